#!/usr/bin/env bash
# The Windows console end to end, as a user meets it: the zip unpacked into a
# fresh folder, every program file in it importing only system DLLs, then
# Orvalo.exe under Wine on an X server of this test's own, its window whole on
# the screen, Player 1 initialised with a song typed into the open dialog, Play
# clicked, the song heard on the PulseAudio null sink (PULSE_SERVER, started by
# scripts/test-windows) and heard again after its end, the slot's plug-in
# copies in the user's temporary folder, and the program closed from its File
# menu. Screenshots of the window are kept in the work folder.
#
# usage: console_end_to_end.sh ZIP SONG WORK_DIR
# The environment gives WINEPREFIX, ORVALO_WINE (the Wine loader) and
# ORVALO_OBJDUMP (the target's objdump).
set -euo pipefail
zip=${1:?usage: console_end_to_end.sh ZIP SONG WORK_DIR}
song=${2:?}
work=${3:?}
wine=${ORVALO_WINE:?the Wine loader}
: "${WINEPREFIX:?}" "${PULSE_SERVER:?a PulseAudio server with the null sink out}"

fail() {
  echo "end to end: $*" >&2
  exit 1
}

rm -rf "$work" && mkdir -p "$work/fresh"

# What the zip holds, and what it needs of the system.
(cd "$work/fresh" && cmake -E tar xf "$zip")
exe=$(find "$work/fresh" -name Orvalo.exe)
[ -n "$exe" ] || fail "no Orvalo.exe in $zip"
folder=$(dirname "$exe")
[ -f "$folder/Plugins/in_mp3.dll" ] && [ -f "$folder/Plugins/out_ds.dll" ] ||
  fail "no Plugins\\in_mp3.dll and out_ds.dll beside Orvalo.exe"
system_dlls='^(api-ms-win-[a-z0-9-]+|kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|winmm|uxtheme|dwmapi|imm32|ws2_32|version|shlwapi|shcore|netapi32|userenv|wtsapi32|setupapi|msvcrt|d3d9|d3d11|dxgi|dwrite|authz|comctl32|mpr|winspool\.drv|crypt32|bcrypt|ntdll)\.dll$'
while IFS= read -r file; do
  imports=$("$ORVALO_OBJDUMP" -p "$file" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')
  echo "$(basename "$file"): $(echo $imports)"
  others=$(grep -Ev "$system_dlls" <<<"$imports" || true)
  [ -z "$others" ] || fail "$(basename "$file") imports $others, not a system DLL"
done < <(find "$folder" -type f)
xvfb= console= recorder=
cleanup() {
  for pid in $recorder $console; do kill "$pid" 2>/dev/null || true; done
  [ -n "$console" ] && wait "$console" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

# An X server of our own: -displayfd says which display it took.
mkfifo "$work/display"
exec 3<>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 10 -u 3 number || fail "Xvfb did not start"
exec 3<&-
export DISPLAY=:$number

start=$SECONDS
"$wine" "$exe" >"$work/console.log" 2>&1 &
console=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Orvalo$' | head -n 1) ||
  fail "no window after $((SECONDS - start)) s"
echo "window after $((SECONDS - start)) s"
sleep 1  # let it paint

# At its size, whole on the screen.
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "window at $X,$Y, $WIDTH x $HEIGHT"
# The console's size on Linux is 482 x 564: the client area's 546 under the
# menu bar, whose height follows the menu font's metrics (Windows' and
# Wine's give it a pixel or a few more or less).
[ "$WIDTH" -eq 482 ] && [ "$HEIGHT" -ge 560 ] && [ "$HEIGHT" -le 580 ] ||
  fail "window is $WIDTH x $HEIGHT, not the console's 482 x 564 (560 to 580 high)"
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le 1024 ] && [ $((Y + HEIGHT)) -le 768 ] ||
  fail "window is not whole on the screen"
import -window "$window" "$work/console.png"

click() {  # click X Y, relative to the window
  xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1
}

# Player 1's Init opens the dialog; its name field has the focus.
click 34 358
timeout 20 bash -c "until [ -n \"\$(xdotool search --onlyvisible --name . | grep -vx $window)\" ]; do sleep 0.1; done" ||
  fail "no open dialog"
sleep 0.5
windows_song="Z:$(realpath "$song" | tr / '\\')"
xdotool type --delay 5 "$windows_song"
xdotool key Return
timeout 10 bash -c "while [ -n \"\$(xdotool search --onlyvisible --name . | grep -vx $window)\" ]; do sleep 0.1; done" ||
  fail "the dialog stayed open"

# Play, heard; at the song's end (3 s) the input plug-in posts its end message
# to the slot's panel window, and with "Replay Current" (the setting at start)
# the song plays again: heard after its end.
parecord --latency-msec=20 -d out.monitor --rate=44100 --channels=2 --file-format=wav \
  "$work/heard.wav" &
recorder=$!
sleep 0.3
click 66 358
sleep 2
import -window "$window" "$work/playing.png"
sleep 3.5
kill -INT "$recorder"
wait "$recorder" || true
recorder=
level() {  # level FROM SECONDS: the recording's RMS level in that stretch
  sox "$work/heard.wav" -n trim "$1" "$2" stat 2>&1 | sed -n 's/^RMS *amplitude: *//p'
}
played=$(level 0.8 2) replayed=$(level 4.3 1)
echo "heard: RMS $played while playing, $replayed after the song's end"
awk -v r="$played" 'BEGIN { exit !(r > 0.1) }' || fail "the song was not heard (RMS $played)"
awk -v r="$replayed" 'BEGIN { exit !(r > 0.1) }' ||
  fail "the song was not played again after its end (RMS $replayed)"
# From the slot's private copies, in the user's temporary folder.
slot="$WINEPREFIX/drive_c/users/$(whoami)/Temp/Player1"
[ -f "$slot/in_mp3.dll" ] && [ -f "$slot/out_ds.dll" ] || fail "no plug-in copies in $slot"

# File > Exit ends the program.
click 14 10
sleep 0.5
xdotool key Up Return
timeout 20 bash -c "while kill -0 $console 2>/dev/null; do sleep 0.1; done" ||
  fail "the program did not end"
wait "$console" || fail "the program ended with $?"
console=
echo "closed"
