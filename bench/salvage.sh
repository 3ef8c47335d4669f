#!/usr/bin/env bash
# Times sbxtool salvage of files crafted to hold it up, each against cp of
# the same file, taking the runs in turn, so that how the time grows with
# the file's size shows whatever its bytes.
#
#   bench/salvage.sh [RUNS] [JUNK]
#
# The files: 100 to 64000 record headers side by side (25 KB to 16 MB), each
# naming its own position and claiming the data to the end of the file, so
# that every header's data holds all the headers behind it; headers every 12
# bytes over 1 MiB and 16 MiB; and JUNK bytes of random junk (default 1G,
# suffixes K, M and G allowed). Each ends in one real record (a recording of
# WAVE, default /usr/share/sounds/alsa/Front_Center.wav), which the salvage
# must keep, and only that one.
#
# RUNS defaults to 5. SBXTOOL names the sbxtool to time (default
# build/bin/sbxtool); salvage_craft is taken from beside it, or else from
# build/bin. Scratch files go to TMPDIR (default /tmp). A ratio is
# salvage's time divided by cp's, round by round.
set -euo pipefail
export LC_ALL=C.UTF-8

runs=${1:-5}
junk=${2:-1G}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [RUNS] [JUNK]" >&2; exit 2; }
[[ $junk =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "JUNK must be a number of bytes, with K, M or G allowed" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
sbxtool=${SBXTOOL:-$(cd "$here/.." && pwd)/build/bin/sbxtool}
bin=$(dirname "$sbxtool")
[ -x "$bin/salvage_craft" ] || bin=$(cd "$here/.." && pwd)/build/bin
wave=${WAVE:-/usr/share/sounds/alsa/Front_Center.wav}
for tool in "$sbxtool" "$bin/salvage_craft"; do
  [ -x "$tool" ] || { echo "missing: $tool (build the project first: cmake --build build)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (Debian package time)" >&2; exit 1; }
[ -r "$wave" ] || { echo "missing: $wave (Debian package alsa-utils, or set WAVE)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sbx-salvage.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$sbxtool" new real.sbx >/dev/null
"$sbxtool" add real.sbx "$wave" >/dev/null

# The files: a name, how salvage_craft makes it, and the headers it holds.
names=()
crafts=()
heads=()
for n in 100 400 1600 4000 16000 64000; do
  names+=("$n side by side"); crafts+=("side-by-side $n"); heads+=("$n")
done
for size in 1M 16M; do
  names+=("every 12 bytes of $size"); crafts+=("dense $size"); heads+=("")
done
names+=("$junk of junk"); crafts+=("junk $junk"); heads+=(0)

now_us() { local t=$EPOCHREALTIME; echo "${t/[.,]/}"; }
# The median of a file of microseconds, in milliseconds.
median() { sort -n "$1" | awk '{v[NR] = $1} END {printf "%.1f", v[int((NR + 1) / 2)] / 1000}'; }

printf '| %-24s | %11s | %8s | %10s | %8s | %12s | %11s | %12s |\n' file bytes headers "salvage ms" "cp ms" \
  "salvage ÷ cp" "min–max" "peak memory"
echo "|--------------------------|------------:|---------:|-----------:|---------:|-------------:|------------:|-------------:|"
for i in "${!names[@]}"; do
  # shellcheck disable=SC2086  # the craft's words
  "$bin/salvage_craft" real.sbx in.sbx ${crafts[$i]}
  bytes=$(stat -c %s in.sbx)
  [ -n "${heads[$i]}" ] || heads[i]=$(((bytes - 512) / 12))
  rm -f salvage.us salvage.kb cp.us
  for ((r = 0; r < runs; ++r)); do
    rm -f new.sbx copy.sbx
    start=$(now_us)
    /usr/bin/time -f %M -o mem.now "$sbxtool" salvage in.sbx new.sbx >/dev/null ||
      { echo "salvage failed: ${names[$i]}" >&2; exit 1; }
    end=$(now_us)
    echo $((end - start)) >>salvage.us
    cat mem.now >>salvage.kb
    start=$(now_us)
    cp in.sbx copy.sbx
    end=$(now_us)
    echo $((end - start)) >>cp.us
  done
  # The one real record is kept, and nothing else.
  kept=$("$sbxtool" list --all new.sbx | wc -l)
  [ "$kept" -eq 1 ] || { echo "${names[$i]}: salvage kept $kept records, not the one real record" >&2; exit 1; }
  salvage_ms=$(median salvage.us)
  cp_ms=$(median cp.us)
  read -r ratio low high <<<"$(paste salvage.us cp.us | awk '{print $1 / $2}' | sort -g |
    awk '{v[NR] = $1} END {printf "%.2f %.2f %.2f\n", v[int((NR + 1) / 2)], v[1], v[NR]}')"
  memory=$(sort -n salvage.kb | awk '{v[NR] = $1} END {printf "%.1f MB", v[int((NR + 1) / 2)] / 1024}')
  printf '| %-24s | %11d | %8d | %10s | %8s | %12s | %11s | %12s |\n' "${names[$i]}" "$bytes" "${heads[$i]}" \
    "$salvage_ms" "$cp_ms" "$ratio" "$low–$high" "$memory"
  rm -f in.sbx new.sbx copy.sbx
done
echo
echo "Medians of $runs runs each, taken in turn; the ratio is salvage's time ÷ cp's, round by round;"
echo "peak memory is salvage's largest resident set."
