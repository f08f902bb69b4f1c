#!/usr/bin/env bash
# Makes the songs the plug-in tests play, from tones, into the folder given.
# Each is a few seconds long; the tests know their exact sample counts.
set -euo pipefail
out=${1:?usage: make_fixtures.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tone() {  # tone FILE RATE CHANNELS SECONDS HZ AMPLITUDE
    sox -R -n -r "$2" -c "$3" -b 16 "$1" synth "$4" sine "$5" vol "$6"
}
enc() { lame --quiet "$@"; }
noise() {  # noise BYTES: the same bytes on every run
    sox -R -D -r 8000 -c 1 -n -r 8000 -c 1 -b 8 -e unsigned -t raw - synth "${1}s" whitenoise
}

tone "$tmp/a.wav" 44100 2 3 440 0.5
tone "$tmp/m.wav" 22050 1 3 440 0.5
tone "$tmp/k.wav" 48000 2 3 1000 0.5
tone "$tmp/short.wav" 44100 2 1.5 440 0.5

enc -b 128 "$tmp/a.wav" cbr.mp3
enc -V2 "$tmp/a.wav" vbr.mp3
enc -V2 -t "$tmp/a.wav" vbr_noheader.mp3   # no Xing/LAME frame: only a scan knows
enc -b 64 -m m "$tmp/m.wav" mono_mpeg2.mp3
enc -b 192 "$tmp/k.wav" 48k.mp3
enc -b 320 "$tmp/short.wav" short.mp3   # at 320k the tone keeps its exact level

# A 220 KB picture in the ID3v2 tag, in front of the audio.
{ printf '\377\330\377\340'; noise 220000; } > "$tmp/picture.jpg"
enc -b 128 --ti "$tmp/picture.jpg" --tt "Picture Song" "$tmp/a.wav" picture.mp3
enc -V2 --ti "$tmp/picture.jpg" "$tmp/a.wav" vbr_picture.mp3
enc -b 128 --id3v2-only --tt "Ünïcödé ♪ Title" "$tmp/a.wav" title_v2.mp3
enc -b 128 --id3v1-only --tt "Version One" "$tmp/a.wav" title_v1.mp3

size=$(stat -c %s cbr.mp3)
head -c $((size * 6 / 10)) cbr.mp3 > truncated.mp3
cp cbr.mp3 corrupt.mp3   # 4 KB of noise in the middle of the audio
noise 4096 | dd of=corrupt.mp3 bs=1 seek=$((size / 2)) conv=notrunc status=none
# 300 KB and 1 MB of zeros in the middle, as in a file partly downloaded:
# more than the decoder's resync limit.
{ head -c $((size / 2)) cbr.mp3; head -c 300000 /dev/zero; tail -c +$((size / 2 + 1)) cbr.mp3; } > gap_300k.mp3
{ head -c $((size / 2)) cbr.mp3; head -c 1048576 /dev/zero; tail -c +$((size / 2 + 1)) cbr.mp3; } > gap_1m.mp3
# An ID3v2 tag whose size field leaves out its last bytes, which hold what
# the decoder takes for 4 free-format frames, in front of cbr.mp3.
sox -R -r 44100 -c 2 -n -b 16 "$tmp/f.wav" synth 3000s sine 440 vol 0.5
enc --freeformat -b 320 -t "$tmp/f.wav" "$tmp/free4.mp3"
{ printf 'ID3\3\0\0\0\0\0\144'; head -c 100 /dev/zero; cat "$tmp/free4.mp3" cbr.mp3; } > short_id3v2.mp3
cat cbr.mp3 48k.mp3 > mixed_rates.mp3
cat 48k.mp3 cbr.mp3 > mixed_rates_down.mp3
# Songs joined with cat: the first part's Xing/LAME header tells of that part
# alone.
cat cbr.mp3 short.mp3 vbr.mp3 > joined.mp3
cat vbr_noheader.mp3 vbr_noheader.mp3 vbr_noheader.mp3 > vbr_noheader_joined.mp3
cp cbr.mp3 "tönë ♫.mp3"

# LAME's end padding a frame and more beyond libmpg123's decoder delay (1702
# and 1124 samples): whole frames are cut at the end.
sox -R -r 44100 -c 2 -n -b 16 "$tmp/p1.wav" synth 80666s sine 440 vol 0.5
sox -R -r 22050 -c 1 -n -b 16 "$tmp/p2.wav" synth 28252s sine 440 vol 0.5
enc -V4 "$tmp/p1.wav" padded.mp3
enc -b 64 "$tmp/p2.wav" padded_mpeg2.mp3
cat padded.mp3 cbr.mp3 > padded_joined.mp3
# Frames that are all encoder padding (576 samples a frame, 24 kHz): the LAME
# tag rewritten to no encoder delay and 1200 samples of padding over two
# frames, which is more than a frame plus the decoder's 529, and to 1000 over
# one frame. Nothing of them plays.
sox -R -r 24000 -c 1 -n -b 16 "$tmp/u.wav" synth 3000s sine 440 vol 0.5
enc -b 64 "$tmp/u.wav" "$tmp/u.mp3"   # 192-byte frames, the first an Info frame
lame_tag() {  # lame_tag FILE FRAMES DELAY_PADDING_BYTES: the Info frame's count, LAME's delay and padding
    local info lame
    info=$(grep -obUa Info "$1" | head -1 | cut -d: -f1)
    lame=$(grep -obUa LAME "$1" | head -1 | cut -d: -f1)
    printf "\\0\\0\\0\\$(printf %o "$2")" | dd of="$1" bs=1 seek=$((info + 8)) conv=notrunc status=none
    printf "$3" | dd of="$1" bs=1 seek=$((lame + 21)) conv=notrunc status=none
}
head -c $((3 * 192)) "$tmp/u.mp3" > all_padding.mp3
lame_tag all_padding.mp3 2 '\0\04\260'    # delay 0, padding 0x4B0
head -c $((2 * 192)) "$tmp/u.mp3" > all_padding_one.mp3
lame_tag all_padding_one.mp3 1 '\0\03\350'   # delay 0, padding 0x3E8
# Free format: no bit rate in the headers, and no Xing frame.
enc --freeformat -b 320 -t "$tmp/a.wav" free_format.mp3
# An Info frame without its LAME extension, as other encoders write it.
# MPEG-2.5 at 8 kb/s: its bit reservoir reaches back several frames.
sox -R -r 8000 -c 1 -n -b 16 "$tmp/low.wav" synth 4 sine 200 vol 0.5
enc -b 8 "$tmp/low.wav" low_mpeg25.mp3
cp cbr.mp3 no_lame_tag.mp3
at=$(grep -obUa LAME no_lame_tag.mp3 | head -1 | cut -d: -f1)
head -c 36 /dev/zero | dd of=no_lame_tag.mp3 bs=1 seek="$at" conv=notrunc status=none

: > empty.mp3
printf 'This is a text file, not a song.\n%.0s' {1..200} > text.mp3
noise 65536 > random.mp3
mkdir -p folder.mp3

# 440 Hz for 0.25 s in every 0.5 s, 3 s: onsets to time what is heard.
sox -R -n -r 44100 -c 2 -b 16 "$tmp/markers.wav" synth 0.25 sine 440 vol 0.5 pad 0 0.25 repeat 5
enc -b 320 "$tmp/markers.wav" markers.mp3

# Eight tones at amplitude 0.1, two seconds each, for eight slots at once.
for i in 1 2 3 4 5 6 7 8; do
    tone "$tmp/t$i.wav" 44100 2 2 $((190 + 140 * i)) 0.1
    enc -b 320 "$tmp/t$i.wav" "slot$i.mp3"
done

# For the console's tests: two eight-second songs heard apart, and a short one
# that ends soon.
tone "$tmp/low.wav" 44100 2 8 330 0.3
tone "$tmp/high.wav" 44100 2 8 470 0.3
tone "$tmp/two.wav" 44100 2 2 600 0.3
enc -b 192 "$tmp/low.wav" low.mp3
enc -b 192 "$tmp/high.wav" high.mp3
enc -b 192 "$tmp/two.wav" two_seconds.mp3
# For a loop without a seam: 441 whole periods in one second.
tone "$tmp/loop.wav" 44100 2 1 441 0.3
enc -b 320 "$tmp/loop.wav" loop_441.mp3
# For the console's crossfades: the song on air and the one that takes over.
tone "$tmp/t440.wav" 44100 2 8 440 0.3
tone "$tmp/t660.wav" 44100 2 8 660 0.3
enc -b 192 "$tmp/t440.wav" tone440.mp3
enc -b 192 "$tmp/t660.wav" tone660.mp3
# For the console's warning before a song's end: a song longer than it.
tone "$tmp/t12.wav" 44100 2 12 523 0.3
enc -b 192 "$tmp/t12.wav" twelve_seconds.mp3

# ReplayGain tags, written here byte by byte: ID3v2.4 TXXX frames in front of
# the audio, an APEv2 tag at its end. The audio is one 4-s tone at amplitude
# 0.5 (320 kb/s, which keeps its level) in all of them.
le32() {  # a number as 4 little-endian bytes
    printf "\\$(printf %o $(($1 & 255)))\\$(printf %o $((($1 >> 8) & 255)))\\$(printf %o $((($1 >> 16) & 255)))\\$(printf %o $((($1 >> 24) & 255)))"
}
syncsafe() {  # a size as ID3v2's 4 bytes of 7 bits
    printf "\\$(printf %o $((($1 >> 21) & 127)))\\$(printf %o $((($1 >> 14) & 127)))\\$(printf %o $((($1 >> 7) & 127)))\\$(printf %o $(($1 & 127)))"
}
txxx() {  # txxx KEY VALUE: an ID3v2.4 TXXX frame, UTF-8
    printf 'TXXX'; syncsafe $((1 + ${#1} + 1 + ${#2})); printf '\0\0\3%s\0%s' "$1" "$2"
}
id3v24() {  # id3v24 FRAMES_FILE: the tag around the frames
    printf 'ID3\4\0\0'; syncsafe "$(stat -c %s "$1")"; cat "$1"
}
ape_item() {  # ape_item KEY VALUE
    le32 ${#2}; le32 0; printf '%s\0%s' "$1" "$2"
}
apev2() {  # apev2 ITEMS_FILE COUNT: the items and the footer
    cat "$1"
    printf 'APETAGEX'; le32 2000; le32 $(($(stat -c %s "$1") + 32)); le32 "$2"; le32 0; le32 0; le32 0
}
tone "$tmp/rg.wav" 44100 2 4 440 0.5
enc -b 320 "$tmp/rg.wav" rg_none.mp3
# Track gain -6 dB: half the amplitude. The peak is set higher than the
# tone's own, so that clipping prevention shows (no more than 1 / 0.8).
{ txxx REPLAYGAIN_TRACK_GAIN "-6.00 dB"; txxx replaygain_track_peak "0.800000"; } > "$tmp/rg.frames"
{ id3v24 "$tmp/rg.frames"; cat rg_none.mp3; } > rg_track.mp3
# An APEv2 tag alone, the album a quarter (-12.04 dB) and the track half.
{ ape_item REPLAYGAIN_ALBUM_GAIN "-12.04 dB"; ape_item REPLAYGAIN_TRACK_GAIN "-6.02 dB"; } > "$tmp/rg.items"
{ cat rg_none.mp3; apev2 "$tmp/rg.items" 2; } > rg_ape.mp3
