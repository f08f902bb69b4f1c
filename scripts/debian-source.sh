# Debian source packages for the Windows builds. Source it; it defines
# functions and changes nothing by itself.

# Fetches Debian's source package $1 (at version $2 if given) into the
# caller's $srcdir, checks every file against the .dsc, and unpacks it with
# Debian's patches applied into $srcdir/$1. Prints the version. The upstream signature (.asc) that some .dsc files list
# is not needed: the .dsc's own checksums vouch for the tarballs.
unpack_debian_source() {
  local package=$1 version=${2:-} dsc
  mkdir -p "$srcdir"
  (cd "$srcdir" && apt-get source --download-only -q "$package${version:+=$version}" >/dev/null 2>&1) || true
  if [ -n "$version" ]; then
    dsc=$srcdir/${package}_${version#*:}.dsc
    [ -f "$dsc" ] || dsc=
  else
    dsc=$(ls -t "$srcdir/${package}"_*.dsc 2>/dev/null | head -1)
  fi
  [ -n "$dsc" ] || { echo "apt-get source $package${version:+=$version} fetched nothing" >&2; return 1; }
  local sum size file orig="" debian=""
  while read -r sum size file; do
    case $file in
      *.asc) continue ;;
      *.orig.tar.*) orig=$file ;;
      *.debian.tar.*) debian=$file ;;
    esac
    echo "$sum  $srcdir/$file" | sha256sum -c --quiet - >&2 ||
      { echo "$file does not match $dsc" >&2; return 1; }
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  [ -n "$orig" ] && [ -n "$debian" ] || { echo "$dsc: no orig or debian tarball" >&2; return 1; }

  local dir=$srcdir/$package
  rm -rf "$dir" && mkdir -p "$dir"
  tar -xf "$srcdir/$orig" -C "$dir" --strip-components=1
  tar -xf "$srcdir/$debian" -C "$dir"
  if [ -f "$dir/debian/patches/series" ]; then
    local patchfile
    while read -r patchfile _; do
      case $patchfile in ''|'#'*) continue ;; esac
      patch -d "$dir" -p1 -s <"$dir/debian/patches/$patchfile" >&2
    done <"$dir/debian/patches/series"
  fi
  sed -n 's/^Version: //p' "$dsc"
}

