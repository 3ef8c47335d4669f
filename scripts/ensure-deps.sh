#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
#   scripts/ensure-deps.sh        what ./test.sh and ./run.sh need
#   scripts/ensure-deps.sh --ci   and what .ci/run adds: the layout and lint checks and the fuzz runtime
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  qt6-base-dev libsdl2-dev libebur128-dev
  fonts-liberation2
  alsa-utils bsdutils
  libsndfile1-dev libflac-dev
  zstd flac lz4 sox espeak-ng time vorbis-tools opus-tools lame
)
if [ "${1:-}" = "--ci" ]; then packages+=(clang-format clang-tidy libclang-rt-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
