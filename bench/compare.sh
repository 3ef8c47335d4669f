#!/usr/bin/env bash
# Times sbxtool's import and export of one .WAV file against zstd -1, flac -0,
# their decoders and a plain copy, all on the same file, taking the runs in
# turn, and prints the medians as one table.
#
#   bench/compare.sh WAVE [RUNS]      (RUNS defaults to 5)
#
# SBXTOOL names the sbxtool to time (default build/bin/sbxtool). Scratch
# files go to TMPDIR (default /tmp); the input is copied there first, so
# every program reads the same file from the same disk.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 WAVE [RUNS]" >&2; exit 2; }
wave=$1
runs=${2:-5}
sbxtool=${SBXTOOL:-$(cd "$(dirname "$0")/.." && pwd)/build/bin/sbxtool}
for tool in "$sbxtool" zstd flac /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/ensure-deps.sh installs zstd and flac)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sbx-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$wave" in.wav
size=$(stat -c %s in.wav)

# What the decoders start from, made once.
"$sbxtool" new ref.sbx >/dev/null
"$sbxtool" add ref.sbx in.wav >/dev/null
zstd -q -1 -f in.wav -o ref.zst
flac -s -0 -f in.wav -o ref.flac

# Each operation: a name, the file it makes, and its command. Setup that
# should not be timed (an empty library to add to) comes before the timing.
names=("sbxtool add" "zstd -1" "flac -0" "cp" "sbxtool extract" "zstd -d" "flac -d")
outputs=(add.sbx out.zst out.flac out.copy out.wav out-zstd.wav out-flac.wav)
run_op() {
  case $1 in
    0) "$sbxtool" add add.sbx in.wav >/dev/null ;;
    1) zstd -q -1 -f in.wav -o out.zst ;;
    2) flac -s -0 -f in.wav -o out.flac ;;
    3) cp in.wav out.copy ;;
    4) "$sbxtool" extract ref.sbx 256 out.wav >/dev/null ;;
    5) zstd -q -d -f ref.zst -o out-zstd.wav ;;
    6) flac -s -d -f ref.flac -o out-flac.wav ;;
  esac
}
setup_op() {
  rm -f "${outputs[$1]}"
  if [ "$1" -eq 0 ]; then "$sbxtool" new add.sbx >/dev/null; fi
}

export -f run_op
for ((r = 0; r < runs; ++r)); do
  for i in "${!names[@]}"; do
    setup_op "$i"
    start=$(date +%s%N)
    /usr/bin/time -f %M -o mem.$i.$r bash -c "$(declare -p sbxtool); $(declare -f run_op); run_op $i"
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) >>time.$i
    cat mem.$i.$r >>mem.$i
  done
done

for f in out.wav out-zstd.wav out-flac.wav; do
  cmp -s in.wav "$f" || { echo "$f differs from the input" >&2; exit 1; }
done

median() { sort -n "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%s: %d bytes, %d runs each, medians\n\n' "$(basename "$wave")" "$size" "$runs"
printf '| %-15s | %9s | %8s | %13s | %12s | %10s |\n' program "wall ms" "MB/s" "peak memory" "output bytes" "time ratio"
printf '|%s|%s|%s|%s|%s|%s|\n' "-----------------" "----------:" "---------:" "--------------:" "-------------:" "-----------:"
base=""
for i in "${!names[@]}"; do
  us=$(median time.$i)
  kb=$(median mem.$i)
  [ "$i" -eq 0 ] && base=$us
  [ "$i" -eq 4 ] && base=$us
  out=$(stat -c %s "${outputs[$i]}")
  awk -v n="${names[$i]}" -v us="$us" -v kb="$kb" -v out="$out" -v size="$size" -v base="$base" 'BEGIN {
    printf "| %-15s | %9.1f | %8.0f | %10.1f MB | %12d | %10.2f |\n", n, us / 1000, size / us, kb / 1024, out, us / base }'
done
echo
echo "MB/s is of the .WAV file's size; peak memory is the maximum resident set size; the time ratio is"
echo "to sbxtool add for the encoders and the copy, and to sbxtool extract for the decoders."
