#!/usr/bin/env bash
# Starts the window in Xvfb under an English and a Chinese locale and saves, for each
# language (en, zh): the window as it first opens (window-LANG.png), with its copy options
# changed from the defaults (options-LANG.png), its About box opened with F1
# (about-LANG.png), and the window after a drop of four files, one of them damaged and one not
# a picture, with the status line's list of those two shown (after-drop-LANG.png):
#   scripts/screenshot.sh [pixtrim binary] [output folder]
# Defaults: build/src/pixtrim and docs/. Needs xvfb, xdotool and imagemagick's import.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pixtrim=$(realpath "${1:-$here/../build/src/pixtrim}")
out=$(realpath -m "${2:-$here/../docs}")

for tool in Xvfb xauth mcookie xdotool import timeout; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is not installed" >&2; exit 1; }
done
# shellcheck source=xvfb-common.sh
source "$here/xvfb-common.sh"
rerun_in_xvfb 120 "$0" "$pixtrim" "$out"

mkdir -p "$out"
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp
mkdir -p "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset LC_ALL LC_MESSAGES
app=
trap '[ -n "$app" ] && kill $app 2>/dev/null; rm -rf "$work"' EXIT

# Starts the window in the language of $window_lang with fresh settings (or those written to $config) and the arguments given;
# sets window to its id.
open_window() {
  LANG=$window_lang "$pixtrim" "$@" &
  app=$!
  window=$(wait_for_window '^Pixtrim' 20)
  sleep 1
}

close_window() {
  kill $app 2>/dev/null || true
  wait $app 2>/dev/null || true
  app=
}

# Two photos: the benchmark photos when they are here, the small test pictures otherwise.
drop=$work/drop
mkdir -p "$drop" "$work/shared"
sources=(/tmp/pixtrim-photos/*.jpg)
[ -f "${sources[0]}" ] || sources=("$here/../tests/data/jxl/turned6.jxl" "$here/../tests/data/webp/turned-exif6.webp")
"$pixtrim" --to jpg -s 1600 -o "$drop" "${sources[@]:0:2}" >/dev/null 2>&1 || true
photos=("$drop"/*)
[ ${#photos[@]} -ge 2 ] || { echo "screenshot.sh: no sample pictures were made" >&2; exit 1; }
head -c $(($(stat -c %s "${photos[0]}") * 6 / 10)) "${photos[0]}" >"$drop/holiday-cut-short.jpg"
echo "not a picture" >"$drop/notes.png"

for lang in en zh; do
  case $lang in
    en) window_lang=en_US.UTF-8 about_title='About Pixtrim$' ;;
    # xdotool matches no Chinese in a title: the About box is the window whose title ends so.
    zh) window_lang=zh_CN.UTF-8 about_title='Pixtrim$' ;;
  esac
  export XDG_CONFIG_HOME=$work/config-$lang
  open_window
  import -window "$window" -strip "$out/window-$lang.png"
  # A click on the window's margin gives it the keyboard (Xvfb has no window manager).
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --sync $((X + 3)) $((Y + 3)) click 1
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  sleep 0.3
  xdotool key F1
  about=$(wait_for_window "$about_title" 10)
  sleep 1
  import -window "$about" -strip "$out/about-$lang.png"
  xdotool key Escape
  close_window

  # Every copy option away from its default: JPEG copies at quality 80 within 2 MB, read fast,
  # with their metadata, without GPS, all in one folder.
  mkdir -p "$XDG_CONFIG_HOME/Pixtrim"
  printf '[window]\nformat=jpg\nquality=80\nmaxFileSize=2M\nfast=true\nkeepMetadata=true\nstripLocation=true\nstorage=2\noutputFolder=%s\nsize=1600\n' \
    "$work/shared" >"$XDG_CONFIG_HOME/Pixtrim/Pixtrim.conf"
  open_window
  import -window "$window" -strip "$out/options-$lang.png"
  close_window

  # A drop, handed to the window on its command line as the file manager's "open with" does.
  rm -rf "$XDG_CONFIG_HOME"
  open_window --window -s 320 "${photos[0]}" "${photos[1]}" "$drop/holiday-cut-short.jpg" "$drop/notes.png"
  sleep 2
  # The status line's tooltip lists the damaged and the skipped files: hover over it.
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --sync $((X + 12)) $((Y + HEIGHT - 12))
  sleep 2
  # The tooltip may open left of the window when its lines are long.
  left=$((X > 300 ? X - 300 : 0))
  import -window root -crop "$((WIDTH + X - left + 420))x$((HEIGHT + 70))+$left+$Y" -strip "$out/after-drop-$lang.png"
  close_window
  rm -rf "$drop/320"
done
echo "wrote" "$out"/{window,options,about,after-drop}-{en,zh}.png
