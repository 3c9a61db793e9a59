# Helpers for the scripts that drive the window under Xvfb; sourced, not run.

# Runs the calling script again inside a display of its own (once), with a hard time limit,
# and ends with its status. Xvfb chooses the display's number (-displayfd) and takes only one
# whose every socket it could open: a number chosen by the lock files in /tmp, as xvfb-run -a
# chooses, may belong to a server whose /tmp is another one (another container), and whose
# abstract socket the window would then reach, and be refused by.
rerun_in_xvfb() {
  local limit=$1
  shift
  [ -z "${PIXTRIM_IN_XVFB:-}" ] || return 0
  export PIXTRIM_IN_XVFB=1
  local x cookie server number status=0
  x=$(mktemp -d)
  cookie=$(mcookie)
  # The server takes every cookie of its file, whatever display it is written for.
  touch "$x/server" "$x/client"
  xauth -q -f "$x/server" add :0 . "$cookie"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth "$x/server" 3>"$x/display" 2>"$x/xvfb.log" &
  server=$!
  wait_until 30 test -s "$x/display" || {
    echo "Xvfb did not start" >&2
    cat "$x/xvfb.log" >&2
    kill "$server" 2>/dev/null || true
    rm -rf "$x"
    exit 1
  }
  number=$(head -n 1 "$x/display")
  xauth -q -f "$x/client" add ":$number" . "$cookie"
  DISPLAY=:$number XAUTHORITY=$x/client timeout --kill-after=5 "$limit" "$@" || status=$?
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$x"
  exit "$status"
}

# Prints the id of the first visible window whose name matches `pattern`, waiting up to
# `seconds`; fails when none shows.
wait_for_window() {
  local pattern=$1 seconds=$2 id
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  echo "no window matching '$pattern' within ${seconds}s" >&2
  return 1
}

# Waits until `condition` (a command) succeeds, up to `seconds`.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Sets X, Y, WIDTH, HEIGHT for the window.
window_geometry() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
}
