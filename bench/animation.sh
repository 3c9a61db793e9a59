#!/usr/bin/env bash
# The memory and time of an animated copy: a 600-frame 1280 x 720 GIF (drawn by Pillow once,
# kept beside the other bench pictures) shrunk to 800 pixels as an animated GIF, WebP and APNG,
# and as its first frame (a still GIF with --first-frame, and a JPEG), each with its peak memory (GNU time's maximum resident size). The
# frames go through one at a time, so the peak stays near a few frames' worth however long the
# animation is.
#   bench/animation.sh [--pixtrim PATH] [--frames N] [FOLDER]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
pixtrim=$here/build/src/pixtrim
frames=600
while [ $# -gt 0 ]; do
  case $1 in
    --pixtrim) pixtrim=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    *) break ;;
  esac
done
folder=${1:-/tmp/pixtrim-animation-bench}
mkdir -p "$folder"
source="$folder/moving-$frames.gif"
if [ ! -f "$source" ]; then
  /usr/bin/python3 - "$source" "$frames" <<'PY'
import sys
from PIL import Image, ImageDraw
path, count = sys.argv[1], int(sys.argv[2])
frames = []
for i in range(count):
    # A sky gradient with a ball crossing it and a striped band: every frame differs.
    im = Image.linear_gradient("L").resize((1280, 720)).convert("RGB")
    draw = ImageDraw.Draw(im)
    x = (i * 7) % 1280
    draw.ellipse((x - 60, 300 - 60, x + 60, 300 + 60), fill=(230, 60 + i % 150, 40))
    for s in range(0, 1280, 40):
        draw.rectangle((s + i % 40, 600, s + i % 40 + 18, 700), fill=(20, 120, 200))
    frames.append(im.quantize(256))
frames[0].save(path, save_all=True, append_images=frames[1:], duration=40, loop=0)
PY
fi
printf '%-14s %8s %10s %10s\n' copy frames seconds "peak MiB"
for to in gif webp png first-frame jpg; do
  out=$(mktemp -d)
  args=(--size 800 --output-dir "$out")
  case $to in
    gif) ;;
    first-frame) args+=(--first-frame) ;;
    *) args+=(--to "$to") ;;
  esac
  /usr/bin/time -f '%e %M' -o "$out/time" "$pixtrim" "${args[@]}" "$source" >/dev/null
  read -r seconds kib <"$out/time"
  copy=$(find "$out" -name 'moving-*' | head -1)
  count=$(/usr/bin/python3 -c "from PIL import Image; print(getattr(Image.open('$copy'), 'n_frames', 1))")
  printf '%-14s %8s %10s %10.0f\n' "$to" "$count" "$seconds" "$(echo "$kib / 1024" | bc -l)"
  rm -rf "$out"
done
