#!/usr/bin/env bash
# Builds everything into build/ and starts the program.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/ensure-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
if [ -x build/bin/sonabox ]; then
  exec build/bin/sonabox "$@"
fi
exec build/bin/sbxtool --help
