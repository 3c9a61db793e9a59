#!/usr/bin/env bash
# Starts the window in Xvfb and saves screenshots of it, of its About box (opened with F1) and
# of the window after a drop of four files, one of them damaged and one not a picture, with the
# status line's list of those two shown:
#   scripts/screenshot.sh [pixtrim binary] [output folder]
# Defaults: build/src/pixtrim and docs/. Needs xvfb, xdotool and imagemagick's import.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pixtrim=$(realpath "${1:-$here/../build/src/pixtrim}")
out=$(realpath -m "${2:-$here/../docs}")

for tool in xvfb-run Xvfb xauth xdotool import timeout; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is not installed" >&2; exit 1; }
done
# shellcheck source=xvfb-common.sh
source "$here/xvfb-common.sh"
rerun_in_xvfb 60 "$0" "$pixtrim" "$out"

mkdir -p "$out"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
# The window as it first opens: no remembered settings.
export XDG_CONFIG_HOME=$(mktemp -d)
"$pixtrim" &
app=$!
trap 'kill $app 2>/dev/null || true' EXIT

window=$(wait_for_window '^Pixtrim' 20)
sleep 1
import -window "$window" -strip "$out/screenshot.png"

xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key F1
about=$(wait_for_window '^关于Pixtrim' 10)
sleep 1
import -window "$about" -strip "$out/about.png"
xdotool key Escape
kill $app 2>/dev/null || true
wait $app 2>/dev/null || true

# A drop, handed to the window on its command line as the file manager's "open with" does.
# Two photos: the benchmark photos when they are here, the small test pictures otherwise.
drop=$(mktemp -d)
sources=(/tmp/pixtrim-photos/*.jpg)
[ -f "${sources[0]}" ] || sources=("$here/../tests/data/jxl/turned6.jxl" "$here/../tests/data/webp/turned-exif6.webp")
"$pixtrim" --to jpg -s 1600 -o "$drop" "${sources[@]:0:2}" >/dev/null 2>&1 || true
photos=("$drop"/*)
[ ${#photos[@]} -ge 2 ] || { echo "screenshot.sh: no sample pictures were made" >&2; exit 1; }
head -c $(($(stat -c %s "${photos[0]}") * 6 / 10)) "${photos[0]}" > "$drop/holiday-cut-short.jpg"
echo "not a picture" > "$drop/notes.png"
XDG_CONFIG_HOME=$(mktemp -d) "$pixtrim" --window -s 320 "${photos[0]}" "${photos[1]}" "$drop/holiday-cut-short.jpg" "$drop/notes.png" &
app=$!
window=$(wait_for_window '^Pixtrim' 20)
sleep 3
# The status line's tooltip lists the damaged and the skipped files: hover over it.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + 12)) $((Y + HEIGHT - 8))
sleep 2
import -window root -crop "$((WIDTH + 420))x$((HEIGHT + 70))+$X+$Y" -strip "$out/after-drop.png"
echo "wrote $out/screenshot.png, $out/about.png and $out/after-drop.png"
