# The Windows builds' shared steps, for scripts/test-windows and
# scripts/package-windows. Source it after services.sh; it defines functions
# and changes nothing by itself. install_windows_packages reads WINDOWS_PACKAGES
# and run32 (yes when the i386 architecture is needed).
source "$(dirname "${BASH_SOURCE[0]}")/debian-source.sh"

# Whether this kernel executes a 32-bit x86 Linux program: a 96-byte ELF
# that only calls exit(42).
runs_32bit_programs() {
  [ "${ORVALO_WINDOWS_NO_32BIT:-0}" = 1 ] && return 1
  local probe status=0
  probe=$(mktemp)
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'\
'\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00'\
'\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00'\
'\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'\
'\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'\
'\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  [ $status -eq 42 ]
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# 32-bit Wine needs the i386 architecture; the libraries' sources need
# a deb-src entry for the system's own release. One apt-get update when
# anything is missing, then one install.
install_windows_packages() {
  local update=no missing=() p
  if [ $run32 = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    update=yes
  fi
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    as_root tee /etc/apt/sources.list.d/orvalo-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    update=yes
  fi
  for p in "${WINDOWS_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ $update = yes ] || [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -q
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# libmpg123 (with its runtime choice of x86 decoders) and PortAudio (WMME and
# DirectSound), static, for Windows on $triple, into $deps/prefix. Built once:
# a stamp names the versions built.
build_dependencies() {
  local prefix=$deps/prefix stamp=$deps/prefix/built srcdir=$deps/src
  if [ -f "$stamp" ]; then
    echo "Windows libraries: $(tr '\n' ' ' <"$stamp")(built before)"
    return 0
  fi
  rm -rf "$prefix" && mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  local mpg123_version portaudio_version
  mpg123_version=$(unpack_debian_source mpg123)
  portaudio_version=$(unpack_debian_source portaudio19)

  echo "Building libmpg123 $mpg123_version for $triple"
  local src=$srcdir/mpg123 out=$deps/mpg123-build
  rm -rf "$out" && mkdir -p "$out"
  (cd "$out" && CC=$triple-gcc-posix "$src/configure" --host=$triple --prefix="$prefix" \
      --enable-static --disable-shared --with-cpu="$cpu" --disable-modules \
      --with-audio=dummy --with-default-audio=dummy --disable-network >configure.log 2>&1 &&
    make -j2 src/libmpg123/libmpg123.la >make.log 2>&1) ||
    { tail -30 "$out"/*.log >&2; return 1; }
  cp "$out/src/libmpg123/.libs/libmpg123.a" "$prefix/lib/"
  cp "$out/src/libmpg123/mpg123.h" "$src/src/libmpg123/fmt123.h" "$prefix/include/"
  cp "$out/libmpg123.pc" "$prefix/lib/pkgconfig/"

  echo "Building PortAudio $portaudio_version for $triple"
  src=$srcdir/portaudio19
  # PortAudio builds only in its source tree.
  (cd "$src" && CC=$triple-gcc-posix ./configure --host=$triple --prefix="$prefix" \
      --enable-static --disable-shared --with-winapi=wmme,directx \
      --with-dxdir=/usr/$triple >configure.log 2>&1 &&
    make -j2 >make.log 2>&1 && make install >install.log 2>&1) ||
    { tail -30 "$src"/*.log >&2; return 1; }

  printf 'mpg123 %s\nportaudio19 %s\n' "$mpg123_version" "$portaudio_version" >"$stamp"
}

# Builds for target $1 (a mingw-w64 triple) into folder $2: the libraries in
# $2/deps, then the project with the target's toolchain file; with a third
# argument "console", Qt for the target (built once per machine, outside the
# clone: scripts/build-qt-windows) and the console with it. The arguments after
# it are more cmake options, then "--" and the targets to build (all without).
build_windows() {
  triple=$1
  local build=$2 console=() options=() targets=()
  deps=$build/deps
  if [ "${3:-}" = console ]; then
    local qt
    qt=$("$ORVALO_ROOT/scripts/build-qt-windows" "$triple" | tail -n 1)
    console=(-DORVALO_WINDOWS_QT="$qt" -DQT_HOST_PATH=/usr
      -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
  fi
  shift $(($# < 3 ? $# : 3))
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  case $triple in
    i686-*) cpu=x86 ;;
    x86_64-*) cpu=x86-64 ;;
  esac
  build_dependencies
  cmake -S "$ORVALO_ROOT" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ORVALO_ROOT/cmake/$triple.cmake" \
    -DORVALO_WIN32_PREFIX="$deps/prefix" "${console[@]}" ${options[@]+"${options[@]}"} >/dev/null
  ninja -C "$build" -j2 ${targets[@]+"${targets[@]}"}
}
