# Helpers for the scripts that drive the window under Xvfb; sourced, not run.

# Runs the calling script again inside a fresh Xvfb display (once), with a hard time limit.
rerun_in_xvfb() {
  local limit=$1
  shift
  if [ -z "${PIXTRIM_IN_XVFB:-}" ]; then
    export PIXTRIM_IN_XVFB=1
    exec timeout --kill-after=5 "$limit" xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
  fi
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
