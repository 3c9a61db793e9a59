#!/usr/bin/env bash
# Starts the window in Xvfb and saves screenshots of it and of its About box (opened with F1):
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
echo "wrote $out/screenshot.png and $out/about.png"
