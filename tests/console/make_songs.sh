#!/usr/bin/env bash
# Makes the songs the console's sound tests pick, from tones, into the folder given.
set -euo pipefail
out=${1:?usage: make_songs.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

song() {  # song FILE SECONDS HZ
    sox -R -n -r 44100 -c 2 -b 16 "$tmp/s.wav" synth "$2" sine "$3" vol 0.3
    lame --quiet -b 192 "$tmp/s.wav" "$1"
}
song low.mp3 8 330
song high.mp3 8 470
song two_seconds.mp3 2 600
cp low.mp3 "tönë ♫.mp3"
