# free_display: the first X display from :99 up that no server holds, for a
# virtual X server that must not land on (or be mistaken for) a running one.
free_display() {
  local n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do
    n=$((n + 1))
  done
  echo ":$n"
}
