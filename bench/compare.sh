#!/usr/bin/env bash
# Times sbxtool against other programs on the same files, taking the runs in
# turn (every operation once per round), so that a comparison holds while the
# machine's speed drifts.
#
#   bench/compare.sh WAVE [RUNS]
#       sbxtool's import and export of one .WAV file against zstd -1,
#       flac -0, their decoders and a plain copy; one table of medians.
#   bench/compare.sh --kinds SIZE [RUNS]
#       makes every kind of recording (bench/make-recordings.sh, SIZE bytes
#       of samples each, suffixes K and M allowed) and prints, per kind, the
#       other program's time divided by ours against zstd, lz4, flac and cp,
#       then one Markdown summary of all kinds.
#   bench/compare.sh --extract SIZE [RUNS]
#       every kind of recording, as --kinds makes them: sbxtool extract of
#       one against zstd -d, lz4 -d and the write floor (cp of the extracted
#       file to a new file on the same file system), and the floor of
#       writing it durably (dd of it in pieces of 1 MiB, synced before dd
#       ends, as sbxtool syncs what it writes); where extract takes
#       --threads, the decoder on 1, 2, 4, 8 and every hardware thread; one
#       Markdown summary.
#   bench/compare.sh --batch N [RUNS]
#       N recordings of 1-5 MB (speech and music, cut from bigger ones):
#       one sbxtool add of them all against zstd -1 over the same files in
#       one process and 15 at a time (xargs -P 15), extract --all likewise
#       where sbxtool has it, and sbxtool pack against a copy of the bytes
#       it keeps.
#   bench/compare.sh --flac SIZE [RUNS]
#       a FLAC of SIZE bytes of music-like samples (flac -5 of music16):
#       sbxtool add of the FLAC against flac -d of it followed by sbxtool add
#       of the .WAV that makes; the same FLAC cut in 8 pieces added in one
#       sbxtool add against --jobs 1; and extract of the record as FLAC
#       against extract as .WAV followed by flac -5, with the sizes of both
#       FLACs and of flac -5 --keep-foreign-metadata's.
#
# RUNS defaults to 5. SBXTOOL names the sbxtool to time (default
# build/bin/sbxtool). Scratch files go to TMPDIR (default /tmp): the inputs
# are copied or made there, so every program reads the same file from the
# same disk. A ratio above 1 means that the other program took longer.
set -euo pipefail
export LC_ALL=C.UTF-8

usage() {
  echo "usage: $0 WAVE [RUNS]" >&2
  echo "       $0 --kinds SIZE [RUNS]" >&2
  echo "       $0 --extract SIZE [RUNS]" >&2
  echo "       $0 --batch N [RUNS]" >&2
  echo "       $0 --flac SIZE [RUNS]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
mode="wave"
case $1 in
  --kinds) mode="kinds"; shift; [ $# -ge 1 ] || usage ;;
  --extract) mode="extract"; shift; [ $# -ge 1 ] || usage ;;
  --batch) mode="batch"; shift; [ $# -ge 1 ] || usage ;;
  --flac) mode="flac"; shift; [ $# -ge 1 ] || usage ;;
  -*) usage ;;
esac
arg=$1
runs=${2:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
sbxtool=${SBXTOOL:-$(cd "$here/.." && pwd)/build/bin/sbxtool}

# Every tool, with the Debian package that brings it.
tools=("$sbxtool" zstd flac /usr/bin/time)
case $mode in
  kinds | extract) tools+=(lz4 sox espeak-ng) ;;
  batch) tools+=(sox espeak-ng xargs md5sum) ;;
  flac) tools+=(sox espeak-ng) ;;
esac
missing=()
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  for tool in "${missing[@]}"; do
    case $tool in
      "$sbxtool") echo "missing: $tool (build it first: cmake --build build, or set SBXTOOL)" >&2 ;;
      /usr/bin/time) echo "missing: $tool (Debian package time)" >&2 ;;
      xargs) echo "missing: $tool (Debian package findutils)" >&2 ;;
      md5sum) echo "missing: $tool (Debian package coreutils)" >&2 ;;
      *) echo "missing: $tool (Debian package $tool)" >&2 ;;
    esac
  done
  echo "scripts/ensure-deps.sh installs zstd, lz4, flac, sox, espeak-ng and time" >&2
  exit 1
fi

case $mode in
  wave) wave=$(realpath "$arg") ;;
  kinds | extract | flac)
    [[ $arg =~ ^[1-9][0-9]*[KM]?$ ]] || { echo "SIZE must be a number of bytes, with K or M allowed" >&2; exit 2; } ;;
  batch)
    if ! [[ $arg =~ ^[1-9][0-9]*$ ]] || [ "$arg" -gt 100 ]; then
      echo "N must be a number of recordings from 1 to 100 (a library holds 100)" >&2
      exit 2
    fi ;;
esac

load_at_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
work=$(mktemp -d "${TMPDIR:-/tmp}/sbx-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
sbx=$(printf %q "$sbxtool")

# The operations of a mode: a name, what runs before it untimed (an empty
# library to add to, a copy to pack) and the command that is timed; both are
# shell text.
op_name=()
op_setup=()
op_cmd=()
op() { op_name+=("$1"); op_setup+=("$2"); op_cmd+=("$3"); }

now_us() { local t=$EPOCHREALTIME; echo "${t/[.,]/}"; }

# Every operation once per round, in turn, RUNS rounds: each one's wall times
# (microseconds) go to time.I, its peak resident memory (KB) to mem.I, the
# processor time it took (user and system seconds, all its threads and
# processes) to cpu.I, a line a round.
rounds() {
  local r i start end
  rm -f time.* mem.* cpu.*
  for ((r = 0; r < runs; ++r)); do
    for i in "${!op_cmd[@]}"; do
      eval "${op_setup[$i]}"
      start=$(now_us)
      /usr/bin/time -f '%M %U %S' -o mem.now bash -c "${op_cmd[$i]}" >/dev/null ||
        { echo "failed: ${op_name[$i]}: ${op_cmd[$i]}" >&2; exit 1; }
      end=$(now_us)
      echo $((end - start)) >>"time.$i"
      cut -d ' ' -f 1 mem.now >>"mem.$i"
      awk '{print $2 + $3}' mem.now >>"cpu.$i"
    done
  done
}

median() { sort -n "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# ratio OTHER OURS: the other's time divided by ours, round by round; prints
# the median, the lowest and the highest of those ratios.
ratio() {
  paste "time.$1" "time.$2" | awk '{print $1 / $2}' | sort -g |
    awk '{v[NR] = $1} END {printf "%.2f %.2f %.2f\n", v[int((NR + 1) / 2)], v[1], v[NR]}'
}

ms() { awk -v us="$(median "time.$1")" 'BEGIN {printf "%.1f", us / 1000}'; }
mb() { awk -v kb="$(median "mem.$1")" 'BEGIN {printf "%.1f MB", kb / 1024}'; }
cpu() { sort -g "cpu.$1" | awk '{v[NR] = $1} END {printf "%.2f s", v[int((NR + 1) / 2)]}'; }

# A row of a table of ratios: OURS OTHER. Cells are padded by characters,
# not bytes, so that the columns line up around "÷" and "–".
cells() {
  local widths=(36 32 8 8 12 11) texts=("$@") line="" i
  for i in "${!widths[@]}"; do
    if ((i < 2)); then
      line+=$(printf '| %s%*s ' "${texts[i]}" $((widths[i] - ${#texts[i]})) '')
    else
      line+=$(printf '| %*s%s ' $((widths[i] - ${#texts[i]})) '' "${texts[i]}")
    fi
  done
  printf '%s|\n' "$line"
}
ratio_row() {
  local r
  read -r -a r <<<"$(ratio "$2" "$1")"
  cells "${op_name[$1]}" "${op_name[$2]}" "$(ms "$1")" "$(ms "$2")" "${r[0]}" "${r[1]}–${r[2]}"
}
ratio_head() {
  cells ours other "ours ms" "other ms" "other ÷ ours" "min–max"
  printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..38})" "$(printf -- '-%.0s' {1..34})" \
    "---------:" "---------:" "-------------:" "------------:"
}

# The offset of the first record in the file: the lowest that list shows.
first_offset() { "$sbxtool" list --all "$1" | cut -f 1 | sort -n | head -n 1; }

# One .WAV file: the table the README shows.
compare_wave() {
  cp "$wave" in.wav
  local size
  size=$(stat -c %s in.wav)

  # What the decoders start from, made once.
  "$sbxtool" new ref.sbx >/dev/null
  "$sbxtool" add ref.sbx in.wav >/dev/null
  zstd -q -1 -f in.wav -o ref.zst
  flac -s -0 -f in.wav -o ref.flac
  local at
  at=$(first_offset ref.sbx)

  local outputs=(add.sbx out.zst out.flac out.copy out.wav out-zstd.wav out-flac.wav)
  op "sbxtool add" "rm -f add.sbx; $sbx new add.sbx >/dev/null" "$sbx add add.sbx in.wav"
  op "zstd -1" "rm -f out.zst" "zstd -q -1 -f in.wav -o out.zst"
  op "flac -0" "rm -f out.flac" "flac -s -0 -f in.wav -o out.flac"
  op cp "rm -f out.copy" "cp in.wav out.copy"
  op "sbxtool extract" "rm -f out.wav" "$sbx extract ref.sbx $at out.wav"
  op "zstd -d" "rm -f out-zstd.wav" "zstd -q -d -f ref.zst -o out-zstd.wav"
  op "flac -d" "rm -f out-flac.wav" "flac -s -d -f ref.flac -o out-flac.wav"
  rounds

  local f
  for f in out.wav out-zstd.wav out-flac.wav; do
    cmp -s in.wav "$f" || { echo "$f differs from the input" >&2; exit 1; }
  done

  printf '%s: %d bytes, %d runs each, medians\n\n' "$(basename "$wave")" "$size" "$runs"
  printf '| %-15s | %9s | %8s | %13s | %12s | %10s |\n' program "wall ms" "MB/s" "peak memory" "output bytes" \
    "time ratio"
  printf '|%s|%s|%s|%s|%s|%s|\n' "-----------------" "----------:" "---------:" "--------------:" \
    "-------------:" "-----------:"
  local base="" i us kb out
  for i in "${!op_name[@]}"; do
    us=$(median "time.$i")
    kb=$(median "mem.$i")
    [ "$i" -eq 0 ] && base=$us
    [ "$i" -eq 4 ] && base=$us
    out=$(stat -c %s "${outputs[$i]}")
    awk -v n="${op_name[$i]}" -v us="$us" -v kb="$kb" -v out="$out" -v size="$size" -v base="$base" 'BEGIN {
      printf "| %-15s | %9.1f | %8.0f | %10.1f MB | %12d | %10.2f |\n", n, us / 1000, size / us, kb / 1024, out, us / base }'
  done
  echo
  echo "MB/s is of the .WAV file's size; peak memory is the maximum resident set size; the time ratio is"
  echo "to sbxtool add for the encoders and the copy, and to sbxtool extract for the decoders."
}

# Every kind of recording at one size: a table of ratios per kind, then the
# summaries.
compare_kinds() {
  local size=$arg kinds=(speech8 speech16 music16 noise silence repeats)
  echo "Making the recordings ($size each)..." >&2
  "$here/make-recordings.sh" rec "$size" >/dev/null

  local outputs=(add.sbx out.zst out.lz4 out.flac out.copy out.wav out-zstd.wav out-lz4.wav out-flac.wav)
  op "sbxtool add" "rm -f add.sbx; $sbx new add.sbx >/dev/null" "$sbx add add.sbx in.wav"
  op "zstd -1" "rm -f out.zst" "zstd -q -1 -f in.wav -o out.zst"
  op "lz4 -1" "rm -f out.lz4" "lz4 -q -1 -f in.wav out.lz4"
  op "flac -0" "rm -f out.flac" "flac -s -0 -f in.wav -o out.flac"
  op cp "rm -f out.copy" "cp in.wav out.copy"
  op "sbxtool extract" "rm -f out.wav" "$sbx extract ref.sbx \$at out.wav"
  op "zstd -d" "rm -f out-zstd.wav" "zstd -q -d -f ref.zst -o out-zstd.wav"
  op "lz4 -d" "rm -f out-lz4.wav" "lz4 -q -d -f ref.lz4 out-lz4.wav"
  op "flac -d" "rm -f out-flac.wav" "flac -s -d -f ref.flac -o out-flac.wav"
  local pairs=("0 1" "0 2" "0 3" "0 4" "5 6" "5 7" "5 8")

  local summary=() sizes=() kind bytes at pair f i r
  for kind in "${kinds[@]}"; do
    echo "Timing $kind..." >&2
    mv "rec/$kind.wav" in.wav
    bytes=$(stat -c %s in.wav)
    rm -f ref.sbx
    "$sbxtool" new ref.sbx >/dev/null
    "$sbxtool" add ref.sbx in.wav >/dev/null
    zstd -q -1 -f in.wav -o ref.zst
    lz4 -q -1 -f in.wav ref.lz4
    flac -s -0 -f in.wav -o ref.flac
    at=$(first_offset ref.sbx)
    export at
    rounds
    for f in out.wav out-zstd.wav out-lz4.wav out-flac.wav; do
      cmp -s in.wav "$f" || { echo "$kind: $f differs from the input" >&2; exit 1; }
    done

    printf '### %s: %d bytes, %d rounds\n\n' "$kind" "$bytes" "$runs"
    ratio_head
    local line="| $kind |"
    for pair in "${pairs[@]}"; do
      ratio_row "${pair% *}" "${pair#* }"
      read -r -a r <<<"$(ratio "${pair#* }" "${pair% *}")"
      line+=" ${r[0]} (${r[1]}–${r[2]}) |"
    done
    line+=" $(mb 0) | $(mb 5) |"
    summary+=("$line")
    line="| $kind |"
    for i in 0 1 2 3; do
      line+=" $(awk -v out="$(stat -c %s "${outputs[$i]}")" -v size="$bytes" 'BEGIN {printf "%.3f", out / size}') |"
    done
    sizes+=("$line")
    echo
    printf 'Peak memory: sbxtool add %s, sbxtool extract %s. Output bytes:' "$(mb 0)" "$(mb 5)"
    local sep=" "
    for i in 0 1 2 3; do
      printf '%s%s %d' "$sep" "${op_name[$i]}" "$(stat -c %s "${outputs[$i]}")"
      sep=", "
    done
    printf '.\n\n'
    rm -f in.wav ref.* out.* out-*.wav add.sbx
  done

  printf '### Every kind, %s each: the other program'"'"'s time ÷ ours, median of %d rounds (min–max)\n\n' \
    "$size" "$runs"
  echo "| kind | zstd -1 | lz4 -1 | flac -0 | cp | zstd -d | lz4 -d | flac -d | peak memory, add | peak memory, extract |"
  echo "|------|--------:|-------:|--------:|---:|--------:|-------:|--------:|-----------------:|---------------------:|"
  printf '%s\n' "${summary[@]}"
  echo
  echo "The first four are against sbxtool add, the next three against sbxtool extract;"
  echo "peak memory is sbxtool's largest resident set (median)."
  echo
  echo "Output size ÷ input size:"
  echo
  echo "| kind | sbxtool add | zstd -1 | lz4 -1 | flac -0 |"
  echo "|------|------------:|--------:|-------:|--------:|"
  printf '%s\n' "${sizes[@]}"
}

# Every kind of recording at one size, extract alone: the decoders and the
# floor of writing what they write.
compare_extract() {
  local size=$arg kinds=(speech8 speech16 music16 noise silence repeats)
  echo "Making the recordings ($size each)..." >&2
  "$here/make-recordings.sh" rec "$size" >/dev/null

  # Each starts once what the one before wrote is on the disk (sync, not
  # timed): zstd, lz4 and cp leave their output to be written back later,
  # which would otherwise go to the disk while the next program runs, and
  # slow whichever of them syncs.
  op "sbxtool extract" "rm -f out.wav; sync" "$sbx extract ref.sbx \$at out.wav"
  op "zstd -d" "rm -f out-zstd.wav; sync" "zstd -q -d -f ref.zst -o out-zstd.wav"
  op "lz4 -d" "rm -f out-lz4.wav; sync" "lz4 -q -d -f ref.lz4 out-lz4.wav"
  op "cp of the extracted file" "rm -f out-copy.wav; sync" "cp extracted.wav out-copy.wav"
  op "dd of it, synced" "rm -f out-dd.wav; sync" "dd if=extracted.wav of=out-dd.wav bs=1M conv=fsync status=none"
  local pairs=("0 1" "0 2" "0 3" "0 4")
  # Where extract takes --threads: the decoder on 1, 2, 4, 8 and every
  # hardware thread, each against the first (the serial decoder).
  local counts=() count
  if "$sbxtool" extract --help 2>&1 | grep -q -- --threads; then
    counts=(1 2 4 8 "$(nproc)")
    for count in "${counts[@]}"; do
      op "sbxtool extract --threads $count" "rm -f out-t.wav; sync" \
        "$sbx extract --threads $count ref.sbx \$at out-t.wav"
    done
  fi
  local scaling=()

  local summary=() kind bytes at pair f r
  for kind in "${kinds[@]}"; do
    echo "Timing $kind..." >&2
    mv "rec/$kind.wav" in.wav
    bytes=$(stat -c %s in.wav)
    rm -f ref.sbx
    "$sbxtool" new ref.sbx >/dev/null
    "$sbxtool" add ref.sbx in.wav >/dev/null
    zstd -q -1 -f in.wav -o ref.zst
    lz4 -q -1 -f in.wav ref.lz4
    at=$(first_offset ref.sbx)
    export at
    "$sbxtool" extract ref.sbx "$at" extracted.wav >/dev/null
    rounds
    for f in out.wav out-zstd.wav out-lz4.wav out-copy.wav out-dd.wav; do
      cmp -s in.wav "$f" || { echo "$kind: $f differs from the input" >&2; exit 1; }
    done

    printf '### %s: %d bytes, %d rounds\n\n' "$kind" "$bytes" "$runs"
    ratio_head
    local line="| $kind | $(ms 0) |"
    for pair in "${pairs[@]}"; do
      ratio_row "${pair% *}" "${pair#* }"
      read -r -a r <<<"$(ratio "${pair#* }" "${pair% *}")"
      line+=" ${r[0]} (${r[1]}–${r[2]}) |"
    done
    line+=" $(mb 0) |"
    summary+=("$line")
    if ((${#counts[@]})); then
      cmp -s in.wav out-t.wav || { echo "$kind: extract --threads differs from the input" >&2; exit 1; }
      line="| $kind | $(ms 5) |"
      for ((f = 0; f < ${#counts[@]}; ++f)); do
        read -r -a r <<<"$(ratio 5 $((5 + f)))"
        line+=" ${r[0]} ($(mb $((5 + f)))) |"
      done
      read -r -a r <<<"$(ratio 5 0)"
      line+=" ${r[0]} |"
      scaling+=("$line")
    fi
    echo
    rm -f in.wav ref.* out*.wav extracted.wav
  done

  printf '### sbxtool extract, %s each: the other program'"'"'s time ÷ ours, median of %d rounds (min–max)\n\n' \
    "$size" "$runs"
  echo "| kind | sbxtool extract ms | zstd -d | lz4 -d | cp of the extracted file | dd of it, synced | peak memory |"
  echo "|------|-------------------:|--------:|-------:|-------------------------:|-----------------:|------------:|"
  printf '%s\n' "${summary[@]}"
  echo
  echo "A ratio above 1 means that the other program took longer; cp is the floor of writing the"
  echo "same bytes to a new file on the same file system, dd the floor of writing them there and"
  echo "syncing them, as sbxtool does (zstd, lz4 and cp do not sync)."
  printf 'Load average at the start: %s; at the end: %s.\n' "$load_at_start" "$(cut -d ' ' -f 1-3 /proc/loadavg)"
  if ((${#counts[@]})); then
    echo
    printf '### sbxtool extract --threads N: the time with 1 ÷ the time with N, median of %d rounds (peak memory)\n\n' "$runs"
    local head="| kind | 1 thread ms |" rule="|------|------------:|"
    for count in "${counts[@]}"; do
      head+=" $count |"
      rule+="---:|"
    done
    echo "$head default |"
    echo "$rule---:|"
    printf '%s\n' "${scaling[@]}"
  fi
}

le32() {  # the 4 little-endian bytes of $1
  printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $((($1 >> 8) & 255)))"
  printf "\\$(printf %03o $((($1 >> 16) & 255)))\\$(printf %03o $((($1 >> 24) & 255)))"
}

# cut_wave SOURCE OFFSET LENGTH OUT: LENGTH bytes of SOURCE's samples from
# OFFSET, behind a header like SOURCE's (which is a 44-byte one).
cut_wave() {
  {
    printf RIFF; le32 $(($3 + 36)); head -c 40 "$1" | tail -c 32; le32 "$3"
    dd if="$1" iflag=skip_bytes,count_bytes skip=$((44 + $2)) count="$3" bs=1M status=none
  } >"$4"
}

# N recordings at once, and pack.
compare_batch() {
  local n=$arg source_size=25165824
  echo "Making the recordings..." >&2
  "$here/make-recordings.sh" rec "$source_size" >/dev/null
  mkdir w
  local files=() i kind block len at
  # Sizes from 1 MiB up to 5 MiB, spread over the range; speech and music in turn.
  for ((i = 0; i < n; ++i)); do
    if ((i % 2 == 0)); then kind=speech16 block=2; else kind=music16 block=4; fi
    len=$((1048576 + (i * 2654435761) % 4194304))
    len=$((len - len % block))
    at=$(((i * 40380371) % (source_size - len)))
    at=$((at - at % block))
    cut_wave "rec/$kind.wav" "$at" "$len" "$(printf 'w/%03d-%s.wav' "$i" "$kind")"
  done
  cut_wave rec/speech16.wav 0 2048 small.wav
  files=(w/*.wav)
  local total
  total=$(cat "${files[@]}" | wc -c)
  local all
  all=$(printf '%q ' "${files[@]}")

  # What extract and pack start from, made once.
  "$sbxtool" new ref.sbx >/dev/null
  "$sbxtool" add ref.sbx "${files[@]}" >/dev/null
  mkdir refz
  zstd -q -1 -f --output-dir-flat refz "${files[@]}"
  cp ref.sbx half.sbx
  local offsets=() k=0
  mapfile -t offsets < <("$sbxtool" list --all half.sbx | cut -f 1 | sort -n)
  for at in "${offsets[@]}"; do
    if ((k++ % 2 == 0)); then "$sbxtool" delete half.sbx "$at" >/dev/null; fi
  done
  cp half.sbx half-packed.sbx
  "$sbxtool" pack half-packed.sbx >/dev/null
  # A library holds 100 records: the small one takes the place of the last.
  local rest=("${files[@]}")
  [ "$n" -eq 100 ] && unset 'rest[99]'
  "$sbxtool" new first.sbx >/dev/null
  "$sbxtool" add first.sbx small.wav "${rest[@]}" >/dev/null
  at=$(first_offset first.sbx)
  local line
  line=$("$sbxtool" list --all first.sbx | awk -F '\t' -v at="$at" '$1 == at')
  [[ $line == *small.wav* ]] || { echo "the small recording is not the library's first record" >&2; exit 1; }
  "$sbxtool" delete first.sbx "$at" >/dev/null
  cp first.sbx first-packed.sbx
  "$sbxtool" pack first-packed.sbx >/dev/null

  local have_all=0 help
  help=$("$sbxtool" extract --help 2>&1 || true)
  [[ $help == *--all* ]] && have_all=1

  op "sbxtool add, all in one" "rm -f add.sbx; $sbx new add.sbx >/dev/null" "$sbx add add.sbx $all"
  op "zstd -1, one after another" "rm -rf z1; mkdir z1" "zstd -q -1 -f --output-dir-flat z1 $all"
  op "xargs -P 15 zstd -1" "rm -rf z15; mkdir z15" \
    "printf '%s\\0' $all | xargs -0 -P 15 -n 1 zstd -q -1 -f --output-dir-flat z15"
  op "sbxtool pack, half deleted" "cp half.sbx pack.sbx" "$sbx pack pack.sbx"
  op "cp of the kept bytes" "rm -f copy.sbx" "cp half-packed.sbx copy.sbx"
  op "sbxtool pack, small first deleted" "cp first.sbx pack.sbx" "$sbx pack pack.sbx"
  op "cp of the kept bytes" "rm -f copy.sbx" "cp first-packed.sbx copy.sbx"
  local pairs=("0 1" "0 2")
  if ((have_all)); then
    op "sbxtool extract --all" "rm -rf x; mkdir x" "$sbx extract ref.sbx --all x"
    op "zstd -d, one after another" "rm -rf zd1; mkdir zd1" "zstd -q -d -f --output-dir-flat zd1 refz/*.zst"
    op "xargs -P 15 zstd -d" "rm -rf zd15; mkdir zd15" \
      "printf '%s\\0' refz/*.zst | xargs -0 -P 15 -n 1 zstd -q -d -f --output-dir-flat zd15"
    pairs+=("7 8" "7 9")
  fi
  pairs+=("3 4" "5 6")
  echo "Timing..." >&2
  rounds

  # Everything that was written holds what it should.
  local f
  sums() { md5sum "$@" | cut -d ' ' -f 1 | sort; }
  if ((have_all)); then
    [ "$(sums "${files[@]}")" = "$(find x -type f -exec md5sum {} + | cut -d ' ' -f 1 | sort)" ] ||
      { echo "extract --all wrote other files than were added" >&2; exit 1; }
  fi
  cmp -s pack.sbx first-packed.sbx || { echo "pack made two different libraries of one" >&2; exit 1; }
  for f in half-packed.sbx first-packed.sbx; do
    "$sbxtool" verify "$f" >/dev/null || { echo "the packed $f does not verify" >&2; exit 1; }
  done

  printf '### %d recordings of 1–5 MB (speech and music), %d bytes in all, %d rounds\n\n' "$n" "$total" "$runs"
  ratio_head
  local pair
  for pair in "${pairs[@]}"; do ratio_row "${pair% *}" "${pair#* }"; done
  echo
  printf 'Peak memory: sbxtool add %s, sbxtool pack %s and %s' "$(mb 0)" "$(mb 3)" "$(mb 5)"
  if ((have_all)); then printf ', sbxtool extract --all %s' "$(mb 7)"; fi
  printf '. Processor time (user and system, medians): sbxtool add %s, zstd -1 one after another %s,' \
    "$(cpu 0)" "$(cpu 1)"
  printf ' xargs -P 15 zstd -1 %s' "$(cpu 2)"
  if ((have_all)); then
    printf ', sbxtool extract --all %s, xargs -P 15 zstd -d %s' "$(cpu 7)" "$(cpu 9)"
  fi
  printf '. Load average at the end: %s.\n' "$(cut -d ' ' -f 1-3 /proc/loadavg)"
  printf 'Kept bytes: %d of %d (half deleted), %d of %d (small first deleted).\n' \
    "$(stat -c %s half-packed.sbx)" "$(stat -c %s half.sbx)" "$(stat -c %s first-packed.sbx)" \
    "$(stat -c %s first.sbx)"
  ((have_all)) || echo "sbxtool extract has no --all here: the extract comparison is left out."
  return 0
}

# Sound files of another kind: a FLAC in, a FLAC out.
compare_flac() {
  echo "Making the recording ($arg)..." >&2
  "$here/make-recordings.sh" rec "$arg" >/dev/null
  mv rec/music16.wav src.wav
  rm -rf rec
  flac -s -5 -f src.wav -o in.flac
  # Eight pieces of the same FLAC, for the batch.
  local size pieces=() i len
  size=$(($(stat -c %s src.wav) - 44))
  len=$((size / 8 - size / 8 % 4))
  mkdir p
  for ((i = 0; i < 8; ++i)); do
    cut_wave src.wav $((i * len)) "$len" piece.wav
    flac -s -5 -f piece.wav -o "p/$i.flac"
    pieces+=("p/$i.flac")
  done
  rm piece.wav
  local all
  all=$(printf '%q ' "${pieces[@]}")
  # What extract starts from: the record of the .WAV.
  "$sbxtool" new ref.sbx >/dev/null
  "$sbxtool" add ref.sbx src.wav >/dev/null
  local at
  at=$(first_offset ref.sbx)
  "$sbxtool" extract ref.sbx "$at" ref.wav >/dev/null
  flac -s -5 -f --keep-foreign-metadata ref.wav -o kept.flac

  op "sbxtool add of the FLAC" "rm -f add.sbx; $sbx new add.sbx >/dev/null" "$sbx add add.sbx in.flac"
  op "flac -d, sbxtool add of its .WAV" "rm -f add2.sbx dec.wav; $sbx new add2.sbx >/dev/null" \
    "flac -s -d -f in.flac -o dec.wav && $sbx add add2.sbx dec.wav"
  op "sbxtool add of 8 FLACs" "rm -f add3.sbx; $sbx new add3.sbx >/dev/null" "$sbx add add3.sbx $all"
  op "the same, --jobs 1" "rm -f add4.sbx; $sbx new add4.sbx >/dev/null" "$sbx add --jobs 1 add4.sbx $all"
  op "sbxtool extract as FLAC" "rm -f out.flac" "$sbx extract ref.sbx $at out.flac"
  op "sbxtool extract, flac -5" "rm -f x.wav x.flac" "$sbx extract ref.sbx $at x.wav && flac -s -5 -f x.wav -o x.flac"
  echo "Timing..." >&2
  rounds

  # The record added from the FLAC is the .WAV flac -d makes; the FLAC
  # extracted decodes to the record.
  "$sbxtool" extract add.sbx "$(first_offset add.sbx)" back.wav >/dev/null
  cmp -s back.wav dec.wav || { echo "the FLAC's record differs from flac -d's .WAV" >&2; exit 1; }
  flac -s -d -f --keep-foreign-metadata out.flac -o out.wav 2>/dev/null
  cmp -s out.wav ref.wav || { echo "the extracted FLAC does not decode to the record" >&2; exit 1; }

  printf '### A FLAC of %s of music16 (%d bytes; the .WAV %d bytes), %d rounds\n\n' "$arg" \
    "$(stat -c %s in.flac)" "$(stat -c %s src.wav)" "$runs"
  ratio_head
  ratio_row 0 1
  ratio_row 2 3
  ratio_row 4 5
  echo
  printf 'FLAC bytes: sbxtool extract %d, flac -5 %d, flac -5 --keep-foreign-metadata %d.\n' \
    "$(stat -c %s out.flac)" "$(stat -c %s x.flac)" "$(stat -c %s kept.flac)"
  printf 'Peak memory: sbxtool add of the FLAC %s, of 8 FLACs %s, sbxtool extract as FLAC %s.\n' \
    "$(mb 0)" "$(mb 2)" "$(mb 4)"
}

case $mode in
  wave) compare_wave ;;
  kinds) compare_kinds ;;
  extract) compare_extract ;;
  batch) compare_batch ;;
  flac) compare_flac ;;
esac
