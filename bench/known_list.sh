#!/usr/bin/env bash
# Times `sbxtool list LIB` and `sbxtool list --json LIB` of a library of 100
# recordings of mixed layouts (16-bit mono, 24-bit stereo and 32-bit float
# written as extensible, 8-bit, four channels, with and without INFO texts),
# the given sbxtool against an older one, taken in turn by run_pairs, so
# that the ratio holds while the machine's speed drifts.
#
#   bench/known_list.sh OLD_SBXTOOL [RUNS]      (RUNS defaults to 300)
#
# SBXTOOL names the newer sbxtool (default build/bin/sbxtool); run_pairs is
# taken from beside it. Scratch files go to TMPDIR (default /tmp).
set -euo pipefail
export LC_ALL=C.UTF-8

old=${1:?usage: $0 OLD_SBXTOOL [RUNS]}
runs=${2:-300}
here=$(cd "$(dirname "$0")" && pwd)
sbxtool=${SBXTOOL:-$(cd "$here/.." && pwd)/build/bin/sbxtool}
bin=$(dirname "$sbxtool")
for tool in "$sbxtool" "$old" "$bin/run_pairs"; do
  [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
  [[ $tool != *' '* ]] || { echo "a path with a space cannot be timed here: $tool" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "missing: sox (scripts/ensure-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sbx-known-list.XXXXXX")
trap 'rm -rf "$work"' EXIT
[[ $work != *' '* ]] || { echo "TMPDIR must not hold a space" >&2; exit 1; }

waves=()
for ((i = 0; i < 100; ++i)); do
  length="0.$((1 + i % 5))"
  out="$work/w$i.wav"
  case $((i % 5)) in
    0) sox -q -n -r 22050 -b 16 -c 1 "$out" synth "$length" sine $((200 + 10 * i)) gain -6 ;;
    1) sox -q -n -r 48000 -b 24 -c 2 "$out" synth "$length" sine $((200 + 10 * i)) gain -6 ;;
    2) sox -q -n -r 48000 -e float -b 32 -c 1 "$out" synth "$length" sine $((200 + 10 * i)) gain -6 ;;
    3) sox -q -n -r 11025 -b 8 -c 1 --comment "tone $i" "$out" synth "$length" sine $((200 + 10 * i)) ;;
    4) sox -q -n -r 44100 -b 16 -c 4 "$out" synth "$length" sine $((200 + 10 * i)) gain -6 ;;
  esac
  waves+=("$out")
done
cd "$work"
"$sbxtool" new mixed.sbx >/dev/null
"$sbxtool" add mixed.sbx "${waves[@]}" >/dev/null
[ "$("$sbxtool" list mixed.sbx | wc -l)" -eq 100 ] || { echo "the library did not take 100 records" >&2; exit 1; }
ln -s "$sbxtool" new
ln -s "$old" old
echo "new is $sbxtool"
echo "old is $old"
echo
"$bin/run_pairs" "$runs" "./old list mixed.sbx" "./new list mixed.sbx"
echo
"$bin/run_pairs" "$runs" "./old list --json mixed.sbx" "./new list --json mixed.sbx"
