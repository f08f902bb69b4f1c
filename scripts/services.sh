# Shared set-up for scripts/test, scripts/run and friends. Source it; it
# defines functions and changes nothing by itself.

ORVALO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Every Debian package the build, the tests, the console and the benchmarks use.
ORVALO_PACKAGES=(
  cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
  qt6-base-dev libmpg123-dev portaudio19-dev libasound2-dev libpulse-dev
  pulseaudio pulseaudio-utils libasound2-plugins
  xvfb xdotool x11-utils libx11-dev imagemagick fonts-dejavu-core fonts-liberation2
  lame sox mpg123 ffmpeg
  g++-mingw-w64-i686
  desktop-file-utils appstream dpkg-dev file
)

# Installs what is missing of the project's packages and of those named:
# one apt-get update, then one install.
install_packages() {
  local missing=()
  local p
  for p in "${ORVALO_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# Configures and builds into $1 (default: build/) the targets that follow it,
# or everything, tests included, when none is named.
build_orvalo() {
  local dir=${1:-$ORVALO_ROOT/build}
  cmake -S "$ORVALO_ROOT" -B "$dir" -G Ninja >/dev/null
  ninja -C "$dir" -j2 "${@:2}"
}

# A PulseAudio server of our own with one null sink, "out", whose monitor
# tests can record; arguments go to pulseaudio. Exports PULSE_SERVER and
# ORVALO_PULSE_DIR (its log is "log" there); stop_pulse ends it, also when the
# start failed, so set its trap first.
start_pulse() {
  ORVALO_PULSE_DIR=$(mktemp -d)
  env -u DISPLAY HOME="$ORVALO_PULSE_DIR" XDG_RUNTIME_DIR="$ORVALO_PULSE_DIR" \
    XDG_CONFIG_HOME="$ORVALO_PULSE_DIR" \
    pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no -n \
      --realtime=no --high-priority=no "$@" \
      --load="module-null-sink sink_name=out rate=48000 norewinds=1" \
      --load="module-native-protocol-unix socket=$ORVALO_PULSE_DIR/native auth-anonymous=1" \
      >"$ORVALO_PULSE_DIR/log" 2>&1 &
  ORVALO_PULSE_PID=$!
  export PULSE_SERVER=unix:$ORVALO_PULSE_DIR/native
  local i
  for i in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "PulseAudio did not start:" >&2
  cat "$ORVALO_PULSE_DIR/log" >&2
  return 1
}

# Ends the process whose pid is in the variable named $1 and removes the
# folder named in $2; both variables are cleared.
end_service() {
  local pid=${!1:-} dir=${!2:-}
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  fi
  [ -n "$dir" ] && rm -rf "$dir"
  printf -v "$1" '%s' ''
  printf -v "$2" '%s' ''
  return 0
}

stop_pulse() { end_service ORVALO_PULSE_PID ORVALO_PULSE_DIR; }

# The sound server most desktops run instead: PipeWire with WirePlumber and its
# PulseAudio service (pipewire-pulse), all of our own under one folder, with
# one null sink "out" that pipewire itself owns (so that it outlives a
# restart of pipewire-pulse), whose monitor tests record as on PulseAudio.
# Exports PULSE_SERVER, ORVALO_PIPEWIRE_DIR, what its clients need (the
# runtime folder, a session bus) and ORVALO_PIPEWIRE_RESTART, a command that
# ends pipewire (WirePlumber goes with it, as on a desktop) and starts both
# again, leaving pipewire-pulse running. stop_pipewire ends it all, also when
# the start failed.
ORVALO_PIPEWIRE_PACKAGES=(pipewire pipewire-pulse wireplumber pipewire-bin dbus)

start_pipewire() {
  ORVALO_PIPEWIRE_DIR=$(mktemp -d)
  local g=$ORVALO_PIPEWIRE_DIR
  mkdir -p "$g/xdg" "$g/home" "$g/config/pipewire/pipewire.conf.d"
  chmod 700 "$g/xdg"
  cat >"$g/config/pipewire/pipewire.conf.d/10-out.conf" <<'CONF'
context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink
  node.name = "out" media.class = "Audio/Sink" audio.position = [ FL FR ] audio.rate = 48000
  monitor.channel-volumes = true object.linger = true } } ]
CONF
  echo 'autospawn = no' >"$g/client.conf"
  export ORVALO_PIPEWIRE_DIR
  export XDG_RUNTIME_DIR=$g/xdg HOME=$g/home XDG_CONFIG_HOME=$g/config GIO_USE_VFS=local
  export PULSE_CLIENTCONFIG=$g/client.conf
  export ORVALO_PIPEWIRE_RESTART=$ORVALO_ROOT/scripts/restart-pipewire
  DBUS_SESSION_BUS_ADDRESS=$(env -u DISPLAY dbus-daemon --session --fork --print-address=1 \
    --print-pid=3 3>"$g/dbus.pid")
  export DBUS_SESSION_BUS_ADDRESS
  start_pipewire_core || return 1
  env -u DISPLAY pipewire-pulse >"$g/pipewire-pulse.log" 2>&1 &
  echo $! >"$g/pipewire-pulse.pid"
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  local i
  for i in $(seq 100); do
    pactl info 2>/dev/null | grep -q PipeWire && pactl list short sinks 2>/dev/null | grep -q '\bout\b' &&
      return 0
    sleep 0.1
  done
  echo "pipewire-pulse did not start:" >&2
  cat "$g"/*.log >&2
  return 1
}

# pipewire, and WirePlumber once pipewire answers; in ORVALO_PIPEWIRE_DIR.
start_pipewire_core() {
  local g=$ORVALO_PIPEWIRE_DIR
  env -u DISPLAY pipewire >>"$g/pipewire.log" 2>&1 &
  echo $! >"$g/pipewire.pid"
  local i
  for i in $(seq 50); do
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
    sleep 0.1
  done
  env -u DISPLAY wireplumber >>"$g/wireplumber.log" 2>&1 &
  echo $! >"$g/wireplumber.pid"
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && return 0
  echo "pipewire did not start:" >&2
  cat "$g/pipewire.log" >&2
  return 1
}

# Ends the processes whose pid files in ORVALO_PIPEWIRE_DIR are named.
end_pipewire_processes() {
  local name pid i
  for name in "$@"; do
    pid=$(cat "$ORVALO_PIPEWIRE_DIR/$name.pid" 2>/dev/null) || continue
    rm -f "$ORVALO_PIPEWIRE_DIR/$name.pid"
    kill "$pid" 2>/dev/null || continue
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}

restart_pipewire() {
  end_pipewire_processes wireplumber pipewire
  rm -f "$XDG_RUNTIME_DIR/pipewire-0"
  start_pipewire_core
}

stop_pipewire() {
  if [ -n "${ORVALO_PIPEWIRE_DIR:-}" ]; then
    end_pipewire_processes pipewire-pulse wireplumber pipewire dbus
    rm -rf "$ORVALO_PIPEWIRE_DIR"
  fi
  ORVALO_PIPEWIRE_DIR=''
  return 0
}

# An X server without a screen, for screenshots and headless runs, on a display
# number that no other server holds (Xvfb picks it). Exports DISPLAY.
start_xvfb() {
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  ORVALO_XVFB_PID=$!
  local number
  if ! read -r -t 10 number <"$fifo" || [ -z "$number" ]; then
    rm -f "$fifo"
    echo "Xvfb did not start" >&2
    return 1
  fi
  rm -f "$fifo"
  export DISPLAY=:$number
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    ORVALO_XDG_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR=$ORVALO_XDG_DIR
  fi
  kill -0 "$ORVALO_XVFB_PID" 2>/dev/null
}

stop_xvfb() { end_service ORVALO_XVFB_PID ORVALO_XDG_DIR; }

# Unpacks Debian's source of package $1, with Debian's patches, into folder $2
# (once). Adds a deb-src entry for the system's own suites if there is none.
debian_source() {
  local package=$1 dir=$2
  [ -d "$dir" ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/orvalo-deb-src.sources >/dev/null
    $sudo apt-get update -q
  fi
  local download
  download=$(mktemp -d)
  # A missing detached signature of the upstream tarball fails the command
  # though every file the unpacking needs has come.
  (cd "$download" && apt-get source -q --download-only "$package" >/dev/null 2>&1) || true
  dpkg-source --no-check -x "$download"/"$package"_*.dsc "$dir" >/dev/null
  rm -rf "$download"
}
