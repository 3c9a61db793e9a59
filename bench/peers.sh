#!/usr/bin/env bash
# peers.sh - Pixtrim side by side with the tools users would pick instead, on a real photo batch.
#
# Usage: bench/peers.sh [--runs N] [--pixtrim PATH] [--no-install] [PHOTO_DIR]
#   PHOTO_DIR     the benchmark photos (default /tmp/pixtrim-photos); made with the shared
#                 make-photo-corpus.sh when it holds no *.jpg.
#   --runs N      runs of each command; the median is reported (default 3).
#   --pixtrim     the program to time (default build/src/pixtrim of this checkout).
#   --no-install  do not install missing peers; their rows are left out.
#
# Every tool shrinks the whole batch so that the longer side becomes 800 pixels and writes
# JPEG at quality 90 with 4:2:0 chroma (djpeg only decodes: it is the floor). Each row is timed
# with /usr/bin/time: the median wall time of the runs, the CPU time (user + system) of that
# run, and the tool's peak memory on the largest photo alone. "one thread" pins the tool to
# one core and asks it for one thread; "default" lets it use what it would. Ratios are against
# the floor of the tool's kind: a full djpeg decode for tools that decode every pixel, a
# 1/4-scale djpeg decode for shrink-on-load tools.
#
# The peers (Debian's imagemagick, graphicsmagick, libvips-tools, python3-pil,
# libjpeg-turbo-progs) are installed here, with apt-get, only when this script runs; nothing
# else in the build or the tests needs them.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
pixtrim="$here/build/src/pixtrim"
photos=/tmp/pixtrim-photos
install=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) photos=$1; shift ;;
  esac
done

# ---------------------------------------------------------------- peers and photos

peers=(imagemagick graphicsmagick libvips-tools python3-pil libjpeg-turbo-progs time)
if [ "$install" = 1 ]; then
  missing=()
  for p in "${peers[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "peers.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

corpus_script=""
for candidate in "$here/../shared/scripts/make-photo-corpus.sh" /work/shared/scripts/make-photo-corpus.sh; do
  [ -x "$candidate" ] && { corpus_script=$candidate; break; }
done
if ! compgen -G "$photos/*.jpg" >/dev/null; then
  [ -n "$corpus_script" ] || { echo "peers.sh: no photos in $photos and no make-photo-corpus.sh" >&2; exit 1; }
  "$corpus_script" "$photos"
fi
[ -x "$pixtrim" ] || { echo "peers.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "peers.sh: djpeg (libjpeg-turbo-progs) is needed for the floors" >&2; exit 1; }

mapfile -t files < <(ls "$photos"/*.jpg)
# The largest photo (by pixels) for the peak-memory column.
largest=$(for f in "${files[@]}"; do
  djpeg -outfile /dev/null -verbose "$f" 2>&1 |
    sed -n 's/.*Start Of Frame.*width=\([0-9]*\), height=\([0-9]*\).*/\1 \2/p' | head -1 |
    awk -v f="$f" '{ print $1 * $2, f }'
done | sort -n | tail -1 | cut -d' ' -f2-)
megapixels=$(djpeg -outfile /dev/null -verbose "$largest" 2>&1 |
  sed -n 's/.*Start Of Frame.*width=\([0-9]*\), height=\([0-9]*\).*/\1 \2/p' | head -1 | awk '{ printf "%.0f", $1 * $2 / 1e6 }')
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3

# ---------------------------------------------------------------- the commands

# Each command shrinks the photos given after it into $out.
djpeg_full() { shift; for f in "$@"; do djpeg -outfile /dev/null "$f"; done; }
djpeg_quarter() { shift; for f in "$@"; do djpeg -scale 1/4 -outfile /dev/null "$f"; done; }
imagemagick() {
  local threads=$1; shift
  local limit=()
  [ "$threads" = 1 ] && limit=(-limit thread 1)
  /usr/bin/mogrify "${limit[@]}" -path "$out" -resize 800x800 -quality 90 -sampling-factor 4:2:0 "$@"
}
graphicsmagick() {
  local threads=$1; shift
  local limit=()
  [ "$threads" = 1 ] && limit=(-limit threads 1)
  gm mogrify "${limit[@]}" -output-directory "$out" -create-directories -resize 800x800 -quality 90 -sampling-factor 2x2 "$@"
}
vips() {
  local threads=$1; shift
  # libvips leaves chroma whole from quality 90 up unless told otherwise
  local target="$out/%s.jpg[Q=90,subsample-mode=on]"
  if [ "$threads" = 1 ]; then
    VIPS_CONCURRENCY=1 vipsthumbnail -s 800 -o "$target" "$@"
  else
    vipsthumbnail -s 800 -o "$target" "$@"
  fi
}
pillow_box() {
  shift
  "$python" - "$out" "$@" <<'PY'
import os, sys
from PIL import Image
out = sys.argv[1]
for path in sys.argv[2:]:
    with Image.open(path) as im:
        w, h = im.size
        s = 800 / max(w, h)
        im = im.resize((max(1, round(w * s)), max(1, round(h * s))), Image.BOX)
        im.save(os.path.join(out, os.path.basename(path)), quality=90, subsampling=2)
PY
}
pillow_draft() {
  shift
  "$python" - "$out" "$@" <<'PY'
import os, sys
from PIL import Image
out = sys.argv[1]
for path in sys.argv[2:]:
    with Image.open(path) as im:
        im.draft("RGB", (800, 800))
        im.thumbnail((800, 800))
        im.save(os.path.join(out, os.path.basename(path)), quality=90, subsampling=2)
PY
}
pixtrim_exact() { local jobs=$1; shift; "$pixtrim" --quiet --jobs "$jobs" --size 800 --output-dir "$out" "$@"; }
pixtrim_fast() { local jobs=$1; shift; "$pixtrim" --quiet --fast --jobs "$jobs" --size 800 --output-dir "$out" "$@"; }

# ---------------------------------------------------------------- measuring

# Runs `command threads files...` under /usr/bin/time; prints "wall cpu peak_kib".
timed() {
  local pin=()
  [ "$2" = 1 ] && command -v taskset >/dev/null && pin=(taskset -c 0)
  out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${pin[@]}" bash -c "$(declare -f "$1"); out='$out'; pixtrim='$pixtrim'; python='$python'; $1 \"\$@\"" \
    "$1" "${@:2}" >/dev/null 2>"$work/stderr.txt" || { cat "$work/stderr.txt" >&2; return 1; }
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
}

# Median (by wall time) of `runs` runs over the whole batch: "wall cpu".
median_of() {
  local lines=()
  for ((i = 0; i < runs; i++)); do lines+=("$(timed "$@" "${files[@]}")") || return 1; done
  printf '%s\n' "${lines[@]}" | sort -n | awk -v n="${#lines[@]}" 'NR == int((n + 1) / 2) { print $1, $2 }'
}

peak_of() { timed "$@" "$largest" | awk '{ printf "%.0f", $3 / 1024 }'; }

declare -A wall cpu
available() {
  case "$1" in
    imagemagick) [ -x /usr/bin/mogrify ] ;;
    graphicsmagick) command -v gm >/dev/null ;;
    vips) command -v vipsthumbnail >/dev/null ;;
    pillow_*) "$python" -c 'import PIL' 2>/dev/null ;;
    *) true ;;
  esac
}

# name | command | kind (full or shrink: which floor) | threaded (0: one value for both columns)
rows=(
  "libjpeg-turbo \`djpeg\` full decode (floor for exact tools)|djpeg_full|full|0"
  "\`djpeg -scale 1/4\` (floor for shrink-on-load tools)|djpeg_quarter|shrink|0"
  "ImageMagick \`mogrify -resize\`|imagemagick|full|1"
  "GraphicsMagick \`gm mogrify -resize\`|graphicsmagick|full|1"
  "libvips \`vipsthumbnail\` (shrink-on-load)|vips|shrink|1"
  "Pillow \`resize(BOX)\` full decode|pillow_box|full|0"
  "Pillow \`draft()\` + \`thumbnail\` (shrink-on-load)|pillow_draft|shrink|0"
  "**Pixtrim exact** (default)|pixtrim_exact|full|1"
  "**Pixtrim \`--fast\`** (shrink-on-load)|pixtrim_fast|shrink|1"
)

echo "peers.sh: ${#files[@]} photos in $photos, median of $runs runs, $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
results=()
for row in "${rows[@]}"; do
  IFS='|' read -r name command kind threaded <<<"$row"
  available "$command" || { echo "peers.sh: $command not available, left out" >&2; continue; }
  echo "peers.sh: timing $command" >&2
  wd="="
  cd="="
  if ! one=$(median_of "$command" 1) || { [ "$threaded" = 1 ] && ! all=$(median_of "$command" "$cores"); } ||
    ! peak=$(peak_of "$command" "$cores"); then
    echo "peers.sh: $command failed, left out" >&2
    continue
  fi
  read -r w1 c1 <<<"$one"
  [ "$threaded" = 1 ] && read -r wd cd <<<"$all"
  wall[$command]=$w1
  cpu[$command]=$c1
  results+=("$name|$command|$kind|$w1|$c1|$wd|$cd|$peak")
done

# ---------------------------------------------------------------- the table

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }
echo
echo "Whole batch: ${#files[@]} photos ($(du -ch "${files[@]}" | tail -1 | cut -f1) of JPEG) to 800 px, quality 90, 4:2:0; median of $runs runs;"
echo "$cores cores, load average at the start $(cut -d' ' -f1-3 /proc/loadavg). Times in seconds (wall, then CPU);"
echo "ratios are wall and CPU against the floor of the tool's kind. Peak memory on the ${megapixels} MP photo."
echo
echo "| tool | one thread | × floor | default threads | × floor | peak memory, ${megapixels} MP photo |"
echo "|---|---|---|---|---|---|"
for result in "${results[@]}"; do
  IFS='|' read -r name command kind w1 c1 wd cd peak <<<"$result"
  floor=djpeg_full
  [ "$kind" = shrink ] && floor=djpeg_quarter
  fw=${wall[$floor]:-0}
  fc=${cpu[$floor]:-0}
  one="$w1 s ($c1 s CPU)"
  oneRatio="$(ratio "$w1" "$fw") ($(ratio "$c1" "$fc") CPU)"
  if [ "$wd" = "=" ]; then
    def="="
    defRatio="="
  else
    def="$wd s ($cd s CPU)"
    defRatio="$(ratio "$wd" "$fw") ($(ratio "$cd" "$fc") CPU)"
  fi
  echo "| $name | $one | $oneRatio | $def | $defRatio | $peak MB |"
done
