#!/usr/bin/env bash
# The Windows console end to end, as a user meets it: the zip unpacked into a
# fresh folder, every program file in it importing only system DLLs, then
# Orvalo.exe under Wine on an X server of this test's own, its window at its size, Player 1 initialised
# with a song typed into the open dialog, Play clicked, the song heard on the
# PulseAudio null sink (PULSE_SERVER, started by scripts/test-windows), and the
# program closed from its File menu. A screenshot of the window is kept in the
# work folder.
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

# At its one size, whole on the screen.
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "window at $X,$Y, $WIDTH x $HEIGHT"
[ "$WIDTH" -eq "${ORVALO_WINDOW_WIDTH:-$WIDTH}" ] && [ "$HEIGHT" -eq "${ORVALO_WINDOW_HEIGHT:-$HEIGHT}" ] ||
  fail "window is $WIDTH x $HEIGHT, not ${ORVALO_WINDOW_WIDTH} x ${ORVALO_WINDOW_HEIGHT}"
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

# Play, heard.
parecord --latency-msec=20 -d out.monitor --rate=44100 --channels=2 --file-format=wav \
  "$work/heard.wav" &
recorder=$!
sleep 0.3
click 66 358
sleep 2
import -window "$window" "$work/playing.png"
kill -INT "$recorder"
wait "$recorder" || true
recorder=
rms=$(sox "$work/heard.wav" -n stat 2>&1 | sed -n 's/^RMS *amplitude: *//p')
echo "heard: RMS $rms"
awk -v r="$rms" 'BEGIN { exit !(r > 0.1) }' || fail "the song was not heard (RMS $rms)"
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
