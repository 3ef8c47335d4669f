#!/usr/bin/env bash
# Makes the recordings that the comparison runs on, in DIR (default
# bench-recordings/): the alsa-utils samples joined into one file, and about
# 50 MB of 16-bit mono speech from espeak-ng in several voices and speeds.
set -euo pipefail
dir=${1:-bench-recordings}
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() {  # the 4 little-endian bytes of $1
  printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $((($1 >> 8) & 255)))"
  printf "\\$(printf %03o $((($1 >> 16) & 255)))\\$(printf %03o $((($1 >> 24) & 255)))"
}

# join OUT RATE BITS CHANNELS PCM...: one canonical 44-byte .WAV of the PCM files
join() {
  local out=$1 rate=$2 bits=$3 channels=$4
  shift 4
  cat "$@" >"$work/data"
  local size block
  size=$(stat -c %s "$work/data")
  block=$((channels * bits / 8))
  {
    printf RIFF; le32 $((size + 36)); printf WAVEfmt; printf ' '
    le32 16; printf '\001\000'; printf "\\$(printf %03o "$channels")\\000"
    le32 "$rate"; le32 $((rate * block)); printf "\\$(printf %03o $block)\\000"
    printf "\\$(printf %03o "$bits")\\000"; printf data; le32 "$size"
    cat "$work/data"
  } >"$out"
}

pcm_of() { tail -c +45 "$1" >"$2"; }  # the samples behind a 44-byte header

# The alsa-utils samples are 48 kHz 16-bit mono with 44-byte headers.
alsa=(/usr/share/sounds/alsa/*.wav)
parts=()
for i in "${!alsa[@]}"; do
  pcm_of "${alsa[$i]}" "$work/alsa$i.pcm"
  parts+=("$work/alsa$i.pcm")
done
join "$dir/alsa.wav" 48000 16 1 "${parts[@]}"

text=""
for i in $(seq 1 60); do
  text+="Recording number $i of the library. The quick brown fox jumps over the lazy dog. "
  text+="Sound is kept losslessly compressed, block by block, in one file on the disk. "
done
parts=()
k=0
for voice in en en-us en-gb-x-rp de fr; do
  for speed in 140 175 210; do
    espeak-ng -v "$voice" -s "$speed" -p $((30 + 5 * k)) -w "$work/s$k.wav" "$text"
    pcm_of "$work/s$k.wav" "$work/s$k.pcm"
    parts+=("$work/s$k.pcm")
    k=$((k + 1))
  done
done
cat "${parts[@]}" >"$work/all.pcm"
head -c 52428800 "$work/all.pcm" >"$work/speech.pcm"
join "$dir/speech16.wav" 22050 16 1 "$work/speech.pcm"
ls -l "$dir"
