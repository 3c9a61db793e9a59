#!/usr/bin/env bash
# copy-quality.sh - size, encode time and fidelity of each lossy writer's copies of real photos.
#
# Usage: bench/copy-quality.sh [--pixtrim PATH] [--quality LIST] [--formats LIST] [--photos N]
#                              [--runs N] [PHOTO_DIR]
#   PHOTO_DIR   the benchmark photos (default /tmp/pixtrim-photos; made with the shared
#               make-photo-corpus.sh when it holds no *.jpg).
#   --pixtrim   the program to measure (default build/src/pixtrim of this checkout).
#   --quality   comma-separated --quality values (default 90, the default quality).
#   --formats   comma-separated extensions (default jpg,webp,heic,avif,jxl).
#   --photos N  the first N photos in name order (default 3).
#   --runs N    runs of each encode; the least CPU time is kept (default 3).
#
# For each photo the shrunk picture (800 px, written as PNG) is the reference. Each format's
# copy is made from that PNG (same size: only the writer's work differs from a PNG read), on
# one core, and timed with /usr/bin/time: user + system CPU of a run that writes five such
# copies, over five (reading the PNG and writing BMP takes 0.01 s of it). The copy is decoded
# again by the
# format's own tool (djpeg, dwebp, heif-convert, djxl) and compared with the reference:
# SSIM (mean over R, G, B; 1 is identical) and butteraugli's distance (below 1 no visible
# difference, 1 to 2 at the edge of visibility). The tools are Debian's: libjpeg-turbo-progs,
# webp, libheif-examples, libjxl-tools, butteraugli, python3-skimage (installed here when
# missing, as bench/peers.sh installs its peers).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
pixtrim="$here/build/src/pixtrim"
photos=/tmp/pixtrim-photos
qualities=90
formats=jpg,webp,heic,avif,jxl
count=3
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --pixtrim) pixtrim=$2; shift 2 ;;
    --quality) qualities=$2; shift 2 ;;
    --formats) formats=$2; shift 2 ;;
    --photos) count=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) photos=$1; shift ;;
  esac
done

tools=(libjpeg-turbo-progs webp libheif-examples libjxl-tools butteraugli python3-skimage time)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# shellcheck source=bench/photos.sh
source "$here/bench/photos.sh"
ensure_photos "$photos" copy-quality.sh
[ -x "$pixtrim" ] || { echo "copy-quality.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-quality.XXXXXX")
trap 'rm -rf "$work"' EXIT
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)

# The least CPU seconds (user + system) of `runs` runs of the command.
least_cpu() {
  local best=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%U %S' -o "$work/time.txt" "${pin[@]}" "$@" >/dev/null 2>&1
    local cpu
    cpu=$(awk '{printf "%.3f", $1 + $2}' "$work/time.txt")
    if [ -z "$best" ] || awk -v a="$cpu" -v b="$best" 'BEGIN{exit !(a < b)}'; then best=$cpu; fi
  done
  echo "$best"
}

decode() {  # copy png
  case "$1" in
    *.jpg) djpeg -outfile "$work/decoded.ppm" "$1" && /usr/bin/python3 -c "from PIL import Image; Image.open('$work/decoded.ppm').save('$2')" ;;
    *.webp) dwebp -quiet "$1" -o "$2" ;;
    *.heic|*.avif) heif-convert "$1" "$2" >/dev/null ;;
    *.jxl) djxl "$1" "$2" >/dev/null 2>&1 ;;
  esac
}

ssim() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
import numpy as np
from PIL import Image
from skimage.metrics import structural_similarity
a = np.asarray(Image.open(sys.argv[1]).convert("RGB"))
b = np.asarray(Image.open(sys.argv[2]).convert("RGB"))
print("%.4f" % structural_similarity(a, b, channel_axis=2, data_range=255))
EOF
}

mapfile -t files < <(ls "$photos"/*.jpg | head -n "$count")
printf '%-34s %-5s %4s %9s %8s %7s %7s %11s\n' photo format q bytes "vs jpg" "cpu s" SSIM butteraugli
for photo in "${files[@]}"; do
  name=$(basename "${photo%.*}")
  mkdir -p "$work/$name"
  "$pixtrim" -q -s 800 --to png -o "$work/$name" "$photo" >/dev/null
  reference="$work/$name/$name.png"
  mkdir -p "$work/$name/five"
  for i in 1 2 3 4 5; do ln -f "$reference" "$work/$name/five/$i.png"; done
  five=("$work/$name/five"/*.png)
  for q in ${qualities//,/ }; do
    jpg_bytes=""
    for format in ${formats//,/ }; do
      out="$work/$name/q$q-$format"
      mkdir -p "$out"
      cpu=$(least_cpu "$pixtrim" -q -j 1 -s 800 --quality "$q" --to "$format" -o "$out/five" "${five[@]}")
      "$pixtrim" -q -s 800 --quality "$q" --to "$format" -o "$out" "$reference" >/dev/null
      copy="$out/$name.$format"
      bytes=$(stat -c %s "$copy")
      [ "$format" = jpg ] && jpg_bytes=$bytes
      decode "$copy" "$out/decoded.png"
      relative="-"
      [ -n "$jpg_bytes" ] && relative=$(awk -v a="$bytes" -v b="$jpg_bytes" 'BEGIN{printf "%.2f", a / b}')
      printf '%-34s %-5s %4s %9s %8s %7s %7s %11s\n' "$name" "$format" "$q" "$bytes" "$relative" \
        "$(awk -v a="$cpu" 'BEGIN{printf "%.3f", a / 5}')" \
        "$(ssim "$reference" "$out/decoded.png")" "$(butteraugli "$reference" "$out/decoded.png" 2>/dev/null | tail -1)"
    done
  done
done
