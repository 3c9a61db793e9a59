#!/usr/bin/env bash
# A real drag and drop under Xvfb: a small drag-source program, moved by xdotool, drops JPEG
# files onto the running window; the copies must appear on disk. Then the window is closed
# with Esc and must end the program.
#   scripts/dnd-e2e.sh <pixtrim> <drag_source>
# Exits 77 (skipped) when Xvfb, xdotool or the JPEG tools are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pixtrim=$(realpath "$1")
drag_source=$(realpath "$2")

for tool in Xvfb xauth mcookie xdotool cjpeg djpeg timeout; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# shellcheck source=xvfb-common.sh
source "$here/xvfb-common.sh"
rerun_in_xvfb 100 "$0" "$pixtrim" "$drag_source"

work=$(mktemp -d)
# The window remembers its settings: this run starts from the defaults and keeps its own.
export XDG_CONFIG_HOME=$work/config
# The window in one language, whatever the machine's, so that its controls are where the
# places below expect them.
unset LC_ALL LC_MESSAGES
export LANG=zh_CN.UTF-8
# A window of another run on this machine must not take this run's files: the hand-over
# socket lies in the runtime folder (or the temporary one).
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log "$work"/*.err; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; } >&2
  done
  echo "--- files" >&2
  (cd "$work" && find . -print) >&2
  exit 1
}

# A 200 x 100 picture with something in it, as a JPEG.
make_jpeg() {
  local pixels
  pixels=$(printf '%0600d' 0 | tr 0 '\\')  # 600 bytes: one row, 3 bytes per pixel
  { printf 'P6\n200 100\n255\n'; for _ in $(seq 100); do printf '%s' "$pixels"; done; } | cjpeg -quality 90 >"$1"
}

# The size of a JPEG as "width height".
jpeg_size() {
  djpeg -pnm -outfile "$work/size.pnm" "$1" && sed -n 2p "$work/size.pnm"
}

# Starts the drag source with the files given and presses the mouse on it, once it is on
# the screen.
press_on_source() {
  "$drag_source" "$@" >"$work/drag.log" 2>"$work/drag.err" &
  last_source=$!  # stopped once the copies are there
  pids+=("$last_source")
  wait_until 15 grep -q ready "$work/drag.log" || fail "the drag source did not start"
  wait_for_window '^drag source$' 15 >/dev/null || fail "the drag source did not show"
  xdotool mousemove 80 65 mousedown 1
}

# Moves the pressed mouse in steps to x, y; then, as long as the window there has not said
# that it takes the drop, a pixel to and fro (each move asks it again), up to `seconds`.
move_until_accepted() {
  local x=$1 y=$2 seconds=$3
  for step in 1 2 3 4 5 6 7 8; do
    xdotool mousemove $((80 + (x - 80) * step / 8)) $((65 + (y - 65) * step / 8))
    sleep 0.1
  done
  local deadline=$((SECONDS + seconds)) side=1
  until grep -q accepted "$work/drag.log"; do
    [ $SECONDS -lt $deadline ] || return 1
    xdotool mousemove $((x + side)) "$y"
    side=$((-side))
    sleep 0.2
  done
  xdotool mousemove "$x" "$y"
}

# Drags onto x, y and lets go there.
drag_to() {
  local x=$1 y=$2
  shift 2
  press_on_source "$@"
  move_until_accepted "$x" "$y" 20 || fail "the window did not take the drag"
  sleep 0.3
  xdotool mouseup 1
  wait_until 20 grep -q dropped "$work/drag.log" || fail "the drag did not end"
}

# Waits until the window takes drops again, as it does once it has taken in the end of its
# batch: a drag onto x, y is held there until the window takes it, then let go over the drag
# source, which takes nothing.
wait_until_idle() {
  press_on_source "$work/photos/a.jpg"
  move_until_accepted "$1" "$2" 30 || fail "the window did not take drops again after its batch"
  xdotool mousemove 80 65
  wait_until 10 grep -q refused "$work/drag.log" || fail "the drag source did not refuse its own drag"
  xdotool mouseup 1
  wait_until 20 grep -q "dropped 0" "$work/drag.log" || fail "the drag over the drag source was dropped"
  stop_source
}

stop_source() {
  kill "$last_source" 2>/dev/null || true
  wait "$last_source" 2>/dev/null || true
}

mkdir -p "$work/photos"
make_jpeg "$work/photos/a.jpg"
make_jpeg "$work/photos/照片 2.jpg"
echo "not a picture" >"$work/photos/notes.txt"

cd "$work"
"$pixtrim" >"$work/pixtrim.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
window=$(wait_for_window '^Pixtrim' 20) || fail "the window did not open"
sleep 0.5
window_geometry "$window"
# Places in the window as percentages of its size (its layout under the Chinese texts).
at_x() { echo $((X + WIDTH * $1 / 100)); }
at_y() { echo $((Y + HEIGHT * $1 / 100)); }

# 1. Onto the instructions, with the sub-folder choice that the window opens with.
drag_to "$(at_x 50)" "$(at_y 28)" "$work/photos/a.jpg" "$work/photos/照片 2.jpg" "$work/photos/notes.txt"
# The copies are made on worker threads, in any order.
wait_until 20 test -f "$work/photos/800/照片 2.jpg" -a -f "$work/photos/800/a.jpg" ||
  fail "no copies in photos/800 after the first drop"
for copy in a.jpg "照片 2.jpg"; do
  [ "$(jpeg_size "$work/photos/800/$copy")" = "800 400" ] || fail "photos/800/$copy is not 800 x 400"
done
[ "$(ls "$work/photos/800" | wc -l)" -eq 2 ] || fail "photos/800 holds more than the two copies"
stop_source
# The radio buttons stay disabled until the window has taken in the end of the batch, a
# moment after the last copy is in place (a while on a busy machine).
wait_until_idle "$(at_x 50)" "$(at_y 28)"

# 2. Choose the prefix radio button, then drop onto the size box: its edit field must not
#    take the drop as text, and the copies must follow the new choice.
xdotool mousemove "$(at_x 10)" "$(at_y 43)" click 1  # the 800_ radio button
sleep 0.3
drag_to "$(at_x 66)" "$(at_y 5)" "$work/photos/a.jpg"
grep -q "dropped 1" "$work/drag.log" || fail "the window refused the second drop"
wait_until 20 test -f "$work/photos/800_a.jpg" || fail "no 800_a.jpg after the drop on the size box"
[ "$(jpeg_size "$work/photos/800_a.jpg")" = "800 400" ] || fail "800_a.jpg is not 800 x 400"
stop_source

# 3. Esc closes the window and ends the program.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --clearmodifiers Escape
wait_until 10 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the program did not end on Esc"
wait "$app_pid" || fail "the program ended with status $?"
echo "PASS: drag and drop under Xvfb"
