#!/usr/bin/env bash
# Makes the recordings that the comparison runs on, in DIR (default
# bench-recordings/), each about SIZE bytes of samples (default 52428800,
# 50 MiB; suffixes K and M allowed):
#   alsa.wav      the alsa-utils samples joined into one file
#   speech16.wav  16-bit mono speech from espeak-ng, several voices and speeds
#   speech8.wav   the same speech at 8 bits
#   music16.wav   16-bit stereo music-like material: chords of plucked and
#                 bowed tones that change, with a little noise
#   noise.wav     16-bit stereo random noise: nothing to compress
#   silence.wav   16-bit stereo zeros
#   repeats.wav   16-bit mono: one second of speech over and over
#
#   bench/make-recordings.sh [DIR] [SIZE]
set -euo pipefail
dir=${1:-bench-recordings}
size=${2:-52428800}
case $size in
  *K) size=$((${size%K} * 1024)) ;;
  *M) size=$((${size%M} * 1048576)) ;;
esac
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
cat "${parts[@]}" >"$work/voices.pcm"
# As long as asked, twice over for the 8-bit copy: the voices again and again.
: >"$work/all.pcm"
while [ "$(stat -c %s "$work/all.pcm")" -lt $((2 * size)) ]; do cat "$work/voices.pcm" >>"$work/all.pcm"; done
head -c "$size" "$work/all.pcm" >"$work/speech.pcm"
join "$dir/speech16.wav" 22050 16 1 "$work/speech.pcm"

# 8-bit: the same speech, unsigned around 128.
sox -q -D -t raw -r 22050 -e signed -b 16 -c 1 "$work/all.pcm" -t raw -e unsigned -b 8 "$work/speech8.pcm"
head -c "$size" "$work/speech8.pcm" >"$work/speech8-cut.pcm"
join "$dir/speech8.wav" 22050 8 1 "$work/speech8-cut.pcm"

# Music-like: a round of chords, each a few seconds of plucked and bowed
# tones, joined until long enough.
chords=("C3 E4 G4 C5" "A2 C4 E4 A4" "F2 A3 C4 F4" "G2 B3 D4 G4" "D3 F#4 A4 D5" "E2 G#3 B3 E4")
k=0
: >"$work/music.pcm"
while [ "$(stat -c %s "$work/music.pcm")" -lt "$size" ]; do
  set -- ${chords[$((k % ${#chords[@]}))]}
  sox -q -n -r 44100 -b 16 -c 2 -e signed -t raw "$work/chord.pcm" \
    synth 3.7 pluck "$1" pluck "$2" sine "$3" triangle "$4" tremolo 5 40 fade q 0.05 3.7 0.4 \
    remix 1,3 2,4 gain -9
  sox -q -n -r 44100 -b 16 -c 2 -e signed -t raw "$work/hiss.pcm" synth 3.7 pinknoise gain -42
  sox -q -m -t raw -r 44100 -b 16 -c 2 -e signed "$work/chord.pcm" \
    -t raw -r 44100 -b 16 -c 2 -e signed "$work/hiss.pcm" -t raw "$work/mixed.pcm"
  cat "$work/mixed.pcm" >>"$work/music.pcm"
  k=$((k + 1))
done
head -c "$((size / 4 * 4))" "$work/music.pcm" >"$work/music-cut.pcm"
join "$dir/music16.wav" 44100 16 2 "$work/music-cut.pcm"

# Noise and silence.
head -c "$((size / 4 * 4))" /dev/urandom >"$work/noise.pcm"
join "$dir/noise.wav" 44100 16 2 "$work/noise.pcm"
head -c "$((size / 4 * 4))" /dev/zero >"$work/silence.pcm"
join "$dir/silence.wav" 44100 16 2 "$work/silence.pcm"

# Long repeats: one second of the speech, over and over.
head -c 44100 "$work/speech.pcm" >"$work/second.pcm"
: >"$work/repeats.pcm"
while [ "$(stat -c %s "$work/repeats.pcm")" -lt "$size" ]; do cat "$work/second.pcm" >>"$work/repeats.pcm"; done
head -c "$((size / 2 * 2))" "$work/repeats.pcm" >"$work/repeats-cut.pcm"
join "$dir/repeats.wav" 22050 16 1 "$work/repeats-cut.pcm"
ls -l "$dir"
