#!/usr/bin/env bash
# The installer: made by CPack with NSIS, installed silently under Wine into a
# folder of the test's own, with Orvalo.exe, Plugins\ and a Start menu entry,
# then uninstalled, leaving nothing.
#
# usage: installer.sh BUILD_DIR WORK_DIR
# The environment gives WINEPREFIX and ORVALO_WINE (the Wine loader).
set -euo pipefail
build=${1:?usage: installer.sh BUILD_DIR WORK_DIR}
work=${2:?}
wine=${ORVALO_WINE:?the Wine loader}
: "${WINEPREFIX:?}"
unset DISPLAY

fail() {
  echo "installer: $*" >&2
  exit 1
}

rm -rf "$work" && mkdir -p "$work"
(cd "$build" && cpack -G NSIS -B "$work" >"$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
installer=$(ls "$work"/orvalo-*.exe)
echo "$(basename "$installer"): $(du -h "$installer" | cut -f1)"

target='C:\OrvaloInstallTest'
folder=$WINEPREFIX/drive_c/OrvaloInstallTest
menu=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Orvalo
rm -rf "$folder" "$menu"
"$wine" "$installer" /S "/D=$target" || fail "the installer failed"
for file in Orvalo.exe Plugins/in_mp3.dll Plugins/out_ds.dll Uninstall.exe; do
  [ -f "$folder/$file" ] || fail "no $file in the installed folder"
done
[ -f "$menu/Orvalo.lnk" ] || fail "no Start menu entry"
echo "installed: $(cd "$folder" && find . -type f | sort | tr '\n' ' ')"

"$wine" "$target\\Uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller copies itself away and finishes from there.
for _ in $(seq 100); do
  [ -e "$folder" ] || [ -e "$menu" ] || break
  sleep 0.1
done
[ ! -e "$folder" ] || fail "the installed folder is still there"
[ ! -e "$menu" ] || fail "the Start menu entry is still there"
echo "uninstalled"
