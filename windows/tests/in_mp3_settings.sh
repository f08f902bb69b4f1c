#!/usr/bin/env bash
# Runs the decoder's dialog test (a Windows program) under Wine on an X server
# of its own, in a Wine desktop window, where Wine draws the dialogs with
# their frames; with SHOT, the test saves a screenshot of the settings dialog
# there.
#
# usage: in_mp3_settings.sh PROGRAM [SHOT]
# The environment gives WINEPREFIX and ORVALO_WINE (the Wine loader).
set -euo pipefail
program=${1:?usage: in_mp3_settings.sh PROGRAM [SHOT]}
source "$(dirname "$0")/../../scripts/services.sh"
work=$(mktemp -d)
start_xvfb
trap 'stop_xvfb; rm -rf "$work"' EXIT
if [ -n "${2:-}" ]; then
  rm -f "$2"
  export ORVALO_IN_MP3_SHOT=$2
fi
"${ORVALO_WINE:?the Wine loader}" explorer /desktop=orvalo,1024x768 "$program" \
  --gtest_output="xml:Z:$work/result.xml"
# Wine's desktop does not hand the program's exit status on: its report says
# how the tests went.
head=$(grep -o '<testsuites [^>]*' "$work/result.xml" 2>/dev/null || true)
echo "${head:-no test report}"
[[ $head =~ \ tests=\"[1-9] && $head =~ \ failures=\"0\" && $head =~ \ errors=\"0\" ]]
