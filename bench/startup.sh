#!/usr/bin/env bash
# Times how long sbxtool takes to start and finish a short command, as whole
# processes against zstd -V and against the least a C++ program linked to the
# shared libstdc++ takes (startup_floor), all taken in turn by run_pairs.
#
#   bench/startup.sh [RUNS] [OTHER_SBXTOOL ...]      (RUNS defaults to 1000)
#
# Times `sbxtool --help` and `sbxtool list LIB` (a library of 100 short
# recordings) with zstd -V first, so that every ratio is to zstd -V. Each
# OTHER_SBXTOOL (a build with other flags, a stripped copy) is then timed in
# a second table against the first sbxtool, on both commands.
#
# SBXTOOL names the sbxtool (default build/bin/sbxtool); run_pairs and
# startup_floor are taken from beside it, or else from build/bin. Scratch files go to TMPDIR
# (default /tmp).
set -euo pipefail
export LC_ALL=C.UTF-8

runs=${1:-1000}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS] [OTHER_SBXTOOL ...]" >&2; exit 2; }
shift $(($# > 0 ? 1 : 0))
here=$(cd "$(dirname "$0")" && pwd)
sbxtool=${SBXTOOL:-$(cd "$here/.." && pwd)/build/bin/sbxtool}
bin=$(dirname "$sbxtool")
[ -x "$bin/run_pairs" ] || bin=$(cd "$here/.." && pwd)/build/bin
others=("$@")

for tool in "$sbxtool" "$bin/run_pairs" "$bin/startup_floor" "${others[@]}"; do
  [ -x "$tool" ] || { echo "missing: $tool (build the project first: cmake --build build)" >&2; exit 1; }
  # run_pairs splits each command at spaces.
  [[ $tool != *' '* ]] || { echo "a path with a space cannot be timed here: $tool" >&2; exit 1; }
done
for tool in zstd sox; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/ensure-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sbx-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
[[ $work != *' '* ]] || { echo "TMPDIR must not hold a space" >&2; exit 1; }

# A full library of short recordings: tones of a tenth to half a second.
waves=()
for ((i = 0; i < 100; ++i)); do
  sox -q -n -r 22050 -b 16 -c 1 "$work/tone$i.wav" synth "0.$((1 + i % 5))" sine $((200 + 10 * i)) gain -6
  waves+=("$work/tone$i.wav")
done
cd "$work"
"$sbxtool" new full.sbx >/dev/null
"$sbxtool" add full.sbx "${waves[@]}" >/dev/null
[ "$("$sbxtool" list full.sbx | wc -l)" -eq 100 ] || { echo "the library did not take 100 records" >&2; exit 1; }

# Short names for the tables: links in the scratch folder.
ln -s "$sbxtool" sbxtool
ln -s "$bin/startup_floor" startup_floor
echo "sbxtool is $sbxtool"
for i in "${!others[@]}"; do
  ln -s "${others[$i]}" "other$((i + 1))"
  echo "other$((i + 1)) is ${others[$i]}"
done
echo
echo "Against zstd -V (every ratio is the command's time ÷ that of zstd -V):"
echo
"$bin/run_pairs" "$runs" "zstd -V" "./sbxtool --help" "./sbxtool list full.sbx" "./startup_floor"

for i in "${!others[@]}"; do
  echo
  echo "other$((i + 1)) against sbxtool:"
  echo
  "$bin/run_pairs" "$runs" "./sbxtool --help" "./other$((i + 1)) --help"
  echo
  "$bin/run_pairs" "$runs" "./sbxtool list full.sbx" "./other$((i + 1)) list full.sbx"
done
