#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb), for the Windows tests whose
# windows Wine must show: with no display Wine makes no windows.
set -euo pipefail
work=$(mktemp -d)
xvfb=
finish() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
mkfifo "$work/display"
exec 3<>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 10 -u 3 number || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number
"$@"
