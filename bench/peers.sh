#!/usr/bin/env bash
# peers.sh - Pixtrim side by side with the tools users would pick instead, on real photo batches.
#
# Usage: bench/peers.sh [--runs N] [--pixtrim PATH] [--no-install] [--batches LIST] [PHOTO_DIR]
#   PHOTO_DIR     the benchmark photos (default /tmp/pixtrim-photos); made with the shared
#                 make-photo-corpus.sh when it holds no *.jpg.
#   --runs N      runs of each command; the median is reported (default 3).
#   --pixtrim     the program to time (default build/src/pixtrim of this checkout).
#   --no-install  do not install missing peers; their rows are left out.
#   --batches     comma-separated, from jpeg,grey,png,tiff,tiff-lzw,webp,heic,avif,jxl
#                 (default all of them).
#   --core N      the core the "one thread" runs are pinned to (default 0): pick an idle one
#                 (top's per-core view) when other work shares the machine.
#
# A batch is the same photos in one format: the colour JPEGs themselves, and, made from them
# once beside PHOTO_DIR (PHOTO_DIR-grey, -png, -tiff, -tiff-lzw, -webp, -heic, -avif, -jxl),
# grey JPEGs (the luma channel, losslessly), 8-bit RGB PNG, uncompressed TIFF, LZW TIFF
# (horizontal predictor), lossy WebP (cwebp -q 90), HEIC (heif-enc -q 60, x265 preset fast:
# about the JPEG's size, as a phone writes it), AVIF (heif-enc -q 75, aom speed 6) and JPEG XL
# coded from the pixels (cjxl -d 1 -e 7, not the JPEG transcode).
# Every tool shrinks the whole batch so that the longer side becomes 800 pixels and writes the
# batch's own format: JPEG at quality 90 (4:2:0 chroma for colour), PNG at the libraries'
# default compression, TIFF with the batch's compression, WebP, HEIC and AVIF at quality 90
# (AVIF at aom speed 8 where the tool lets it be set) and JPEG XL at distance 1, effort 5, the
# settings Pixtrim writes them with. Each row is timed with
# /usr/bin/time: the median wall time of the runs, the CPU time (user + system) of that run,
# and the tool's peak memory on the largest photo alone. "one thread" pins the tool to one
# core and asks it for one thread; "default" lets it use what it would. Ratios are against
# the floor of the tool's kind in that batch, a plain decode through the format's own library
# (libjpeg-turbo's djpeg, libwebp's dwebp, libjxl's djxl on one thread; libpng, libtiff and
# libheif through bench/decode_floor.cpp): a full decode for tools that decode every pixel, a
# 1/4-scale djpeg decode for shrink-on-load tools on JPEG batches (elsewhere the full decode is
# the floor of every tool, though libvips and Pixtrim `--fast` also scale WebP while decoding it). A further row
# decodes each JPEG at the scale `--fast` picks for it (the smallest that keeps twice the
# copy's size), the decode `--fast` cannot do without. A tool that cannot write a batch's
# format (Pillow and GraphicsMagick for HEIC and AVIF, Pillow and ImageMagick for JPEG XL, as
# Debian builds them) has no row there.
#
# The peers (Debian's imagemagick, graphicsmagick, libvips-tools, python3-pil, and for the
# floors and the batches libjpeg-turbo-progs, netpbm, webp, libheif-examples and libjxl-tools)
# are installed here, with apt-get, only when this script runs.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
pixtrim="$here/build/src/pixtrim"
photos=/tmp/pixtrim-photos
install=1
batches=jpeg,grey,png,tiff,tiff-lzw,webp,heic,avif,jxl
core=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    --batches) batches=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) photos=$1; shift ;;
  esac
done

# ---------------------------------------------------------------- peers and photos

peers=(imagemagick graphicsmagick libvips-tools python3-pil libjpeg-turbo-progs netpbm time webp libheif-examples
  libjxl-tools)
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

# shellcheck source=bench/photos.sh
source "$here/bench/photos.sh"
ensure_photos "$photos" peers.sh
[ -x "$pixtrim" ] || { echo "peers.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }
decode_floor="$here/build/bench/decode_floor"
[ -x "$decode_floor" ] || { echo "peers.sh: build the decode floor first (cmake --build build --target decode_floor)" >&2; exit 1; }
photos=${photos%/}
for tool in djpeg jpegtran pngtopnm pnmtopng pnmtotiff tifftopnm cwebp dwebp heif-enc cjxl djxl; do
  command -v "$tool" >/dev/null ||
    { echo "peers.sh: $tool (libjpeg-turbo-progs, netpbm, webp, libheif-examples, libjxl-tools) is needed" >&2; exit 1; }
done

# ---------------------------------------------------------------- the batches

# batch | folder | extension of its files
batch_table=(
  "jpeg|$photos|jpg"
  "grey|$photos-grey|jpg"
  "png|$photos-png|png"
  "tiff|$photos-tiff|tif"
  "tiff-lzw|$photos-tiff-lzw|tif"
  "webp|$photos-webp|webp"
  "heic|$photos-heic|heic"
  "avif|$photos-avif|avif"
  "jxl|$photos-jxl|jxl"
)

# Makes the batch's folder from the colour photos when it lacks any of them.
make_batch() {
  local batch=$1 folder=$2 ext=$3 source name target
  mkdir -p "$folder"
  for source in "$photos"/*.jpg; do
    name=$(basename "$source" .jpg)
    target="$folder/$name.$ext"
    [ -s "$target" ] && continue
    echo "peers.sh: making $target" >&2
    case "$batch" in
      grey) jpegtran -grayscale -copy all -outfile "$target.part" "$source" ;;
      png) djpeg -pnm "$source" | pnmtopng >"$target.part" 2>/dev/null ;;
      tiff) djpeg -pnm "$source" | pnmtotiff -none >"$target.part" 2>/dev/null ;;
      tiff-lzw) djpeg -pnm "$source" | pnmtotiff -lzw -predictor 2 >"$target.part" 2>/dev/null ;;
      webp) cwebp -quiet -q 90 -m 4 "$source" -o "$target.part" ;;
      heic) heif-enc -q 60 -p preset=fast -o "$target.part.heic" "$source" >/dev/null && mv "$target.part.heic" "$target.part" ;;
      avif) heif-enc -A -q 75 -p speed=6 -o "$target.part.avif" "$source" >/dev/null && mv "$target.part.avif" "$target.part" ;;
      jxl) cjxl -j 0 -d 1 -e 7 --quiet "$source" "$target.part.jxl" >/dev/null 2>&1 && mv "$target.part.jxl" "$target.part" ;;
    esac
    mv "$target.part" "$target"
  done
}

# The size of a JPEG in pixels, from its frame header.
jpeg_pixels() {
  djpeg -outfile /dev/null -verbose "$1" 2>&1 |
    sed -n 's/.*Start Of Frame.*width=\([0-9]*\), height=\([0-9]*\).*/\1 \2/p' | head -1
}

# The largest photo (by pixels) for the peak-memory column; every batch uses its own copy.
largest_name=$(for f in "$photos"/*.jpg; do jpeg_pixels "$f" | awk -v f="$f" '{ print $1 * $2, f }'; done |
  sort -n | tail -1 | cut -d' ' -f2-)
largest_name=$(basename "$largest_name" .jpg)
megapixels=$(jpeg_pixels "$photos/$largest_name.jpg" | awk '{ printf "%.0f", $1 * $2 / 1e6 }')
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3

# ---------------------------------------------------------------- the commands

# Each command shrinks the photos given after it into $out, writing the batch's format; the
# options of each tool for that format are set by use_batch below.
djpeg_full() { shift; for f in "$@"; do djpeg -outfile /dev/null "$f"; done; }
djpeg_quarter() { shift; for f in "$@"; do djpeg -scale 1/4 -outfile /dev/null "$f"; done; }
# The decode at the scale --fast picks for each photo (fast_scales, set by use_batch).
djpeg_fast_scale() { shift; for f in "$@"; do djpeg -scale "1/${fast_scales[$f]}" -outfile /dev/null "$f"; done; }
# PNG and TIFF: libpng's rows and libtiff's strips or tiles, decoded and dropped
# (bench/decode_floor.cpp, built beside pixtrim).
png_decode() { shift; "$decode_floor" "$@"; }
tiff_decode() { shift; "$decode_floor" "$@"; }
heif_decode() { shift; "$decode_floor" "$@"; }
# WebP and JPEG XL: their own command-line decoders, which decode and write nothing when given
# no output file.
webp_decode() { shift; for f in "$@"; do dwebp -quiet "$f"; done; }
jxl_decode() { shift; for f in "$@"; do djxl "$f" --num_threads=1 >/dev/null 2>&1; done; }
imagemagick() {
  local threads=$1; shift
  local limit=()
  [ "$threads" = 1 ] && limit=(-limit thread 1)
  /usr/bin/mogrify "${limit[@]}" -path "$out" -resize 800x800 "${im_options[@]}" "$@"
}
graphicsmagick() {
  local threads=$1; shift
  local limit=()
  [ "$threads" = 1 ] && limit=(-limit threads 1)
  gm mogrify "${limit[@]}" -output-directory "$out" -create-directories -resize 800x800 "${gm_options[@]}" "$@"
}
vips() {
  local threads=$1; shift
  local target="$out/%s.$vips_target"
  if [ "$threads" = 1 ]; then
    VIPS_CONCURRENCY=1 vipsthumbnail -s 800 -o "$target" "$@"
  else
    vipsthumbnail -s 800 -o "$target" "$@"
  fi
}
pillow_box() {
  shift
  "$python" - "$out" "$pillow_options" "$@" <<'PY'
import json, os, sys
from PIL import Image
out, options = sys.argv[1], json.loads(sys.argv[2])
for path in sys.argv[3:]:
    with Image.open(path) as im:
        w, h = im.size
        s = 800 / max(w, h)
        im = im.resize((max(1, round(w * s)), max(1, round(h * s))), Image.BOX)
        im.save(os.path.join(out, os.path.basename(path)), **options)
PY
}
pillow_draft() {
  shift
  "$python" - "$out" "$pillow_options" "$@" <<'PY'
import json, os, sys
from PIL import Image
out, options = sys.argv[1], json.loads(sys.argv[2])
for path in sys.argv[3:]:
    with Image.open(path) as im:
        im.draft(im.mode, (800, 800))  # a reduced JPEG decode; other formats decode whole
        im.thumbnail((800, 800))
        im.save(os.path.join(out, os.path.basename(path)), **options)
PY
}
pixtrim_exact() { local jobs=$1; shift; "$pixtrim" --quiet --jobs "$jobs" --size 800 --output-dir "$out" "$@"; }
pixtrim_fast() { local jobs=$1; shift; "$pixtrim" --quiet --fast --jobs "$jobs" --size 800 --output-dir "$out" "$@"; }

# The scale --fast decodes a JPEG at: the smallest of 1/8, 1/4 and 1/2 that leaves at least
# twice the 800-px copy on both sides.
fast_denominator() {
  jpeg_pixels "$1" | awk '{
    w = $1; h = $2; longer = (w >= h) ? w : h; s = 800 / longer
    tw = int(w * s + 0.5); th = int(h * s + 0.5)
    for (d = 8; d >= 2; d /= 2)
      if (int((w + d - 1) / d) >= 2 * tw && int((h + d - 1) / d) >= 2 * th) { print d; exit }
    print 1 }'
}

# Sets the batch's files, largest photo, floors and each tool's options for its format.
# Pixtrim writes a TIFF copy with its source's compression and a PNG with libpng's defaults;
# the peers are asked for the same.
use_batch() {
  local folder=$2 ext=$3
  batch=$1
  mapfile -t files < <(ls "$folder"/*."$ext")
  largest="$folder/$largest_name.$ext"
  full_floor=djpeg_full
  shrink_floor=djpeg_quarter
  declare -gA fast_scales=()
  if [ "$ext" = jpg ]; then
    local f
    for f in "${files[@]}" "$largest"; do fast_scales[$f]=$(fast_denominator "$f"); done
  fi
  case "$batch" in
    jpeg)
      im_options=(-quality 90 -sampling-factor 4:2:0)
      gm_options=(-quality 90 -sampling-factor 2x2)
      # libvips leaves chroma whole from quality 90 up unless told otherwise
      vips_target="jpg[Q=90,subsample-mode=on]"
      pillow_options='{"quality": 90, "subsampling": 2}' ;;
    grey)
      im_options=(-quality 90)
      gm_options=(-quality 90)
      vips_target="jpg[Q=90]"
      pillow_options='{"quality": 90}' ;;
    png)
      full_floor=png_decode
      shrink_floor=png_decode
      im_options=()
      gm_options=()
      vips_target="png"
      pillow_options='{}' ;;
    tiff|tiff-lzw)
      full_floor=tiff_decode
      shrink_floor=tiff_decode
      if [ "$batch" = tiff ]; then
        im_options=(-compress None)
        gm_options=(-compress None)
        vips_target="tif"
        pillow_options='{}'
      else
        im_options=(-compress LZW -define tiff:predictor=2)
        gm_options=(-compress LZW)
        vips_target="tif[compression=lzw,predictor=horizontal]"
        pillow_options='{"compression": "tiff_lzw"}'
      fi ;;
    webp)
      full_floor=webp_decode
      shrink_floor=webp_decode
      im_options=(-quality 90 -define webp:method=4)
      gm_options=(-quality 90 -define webp:method=4)
      vips_target="webp[Q=90,effort=4]"
      pillow_options='{"quality": 90, "method": 4}' ;;
    heic|avif)
      full_floor=heif_decode
      shrink_floor=heif_decode
      im_options=(-quality 90)
      gm_options=(-quality 90)
      vips_target="$batch[Q=90]"
      if [ "$batch" = avif ]; then
        im_options+=(-define heic:speed=8)
        vips_target="avif[Q=90,effort=1]"  # libvips' effort 1 is aom's speed 8
      fi
      pillow_options='{}' ;;
    jxl)
      full_floor=jxl_decode
      shrink_floor=jxl_decode
      im_options=(-quality 90)
      gm_options=(-quality 90 -define jxl:effort=5)
      vips_target="jxl[distance=1,effort=5]"
      pillow_options='{}' ;;
  esac
}

# ---------------------------------------------------------------- measuring

# Runs `command threads files...` under /usr/bin/time; prints "wall cpu peak_kib".
timed() {
  local pin=()
  [ "$2" = 1 ] && command -v taskset >/dev/null && pin=(taskset -c "$core")
  out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  local setup
  setup="$(declare -f "$1"); $(declare -p im_options gm_options fast_scales); out='$out'; pixtrim='$pixtrim'; python='$python'"
  setup+="; decode_floor='$decode_floor'"
  setup+="; vips_target='$vips_target'; pillow_options='$pillow_options'"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${pin[@]}" bash -c "$setup; $1 \"\$@\"" \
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
# | batches it runs in (all when empty)
rows=(
  "libjpeg-turbo \`djpeg\` full decode (floor for exact tools)|djpeg_full|full|0|jpeg grey"
  "\`djpeg -scale 1/4\` (floor for shrink-on-load tools)|djpeg_quarter|shrink|0|jpeg grey"
  "\`djpeg\` at the scale \`--fast\` picks for each photo (1/2 or 1)|djpeg_fast_scale|shrink|0|jpeg grey"
  "libpng decode, rows dropped (floor)|png_decode|full|0|png"
  "libtiff decode, strips dropped (floor)|tiff_decode|full|0|tiff tiff-lzw"
  "libwebp \`dwebp\` decode, nothing written (floor)|webp_decode|full|0|webp"
  "libheif decode to RGB, dropped (floor)|heif_decode|full|0|heic avif"
  "libjxl \`djxl\` decode on one thread, nothing written (floor)|jxl_decode|full|0|jxl"
  "ImageMagick \`mogrify -resize\`|imagemagick|full|1|jpeg grey png tiff tiff-lzw webp heic avif"
  "GraphicsMagick \`gm mogrify -resize\`|graphicsmagick|full|1|jpeg grey png tiff tiff-lzw webp jxl"
  "libvips \`vipsthumbnail\` (shrink-on-load)|vips|shrink|1|"
  "Pillow \`resize(BOX)\` full decode|pillow_box|full|0|jpeg grey png tiff tiff-lzw webp"
  "Pillow \`draft()\` + \`thumbnail\` (shrink-on-load)|pillow_draft|shrink|0|jpeg grey png tiff tiff-lzw webp"
  "**Pixtrim exact** (default)|pixtrim_exact|full|1|"
  "**Pixtrim \`--fast\`** (shrink-on-load)|pixtrim_fast|shrink|1|jpeg grey webp"
)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }

# Times every row of one batch and prints its table.
run_batch() {
  local -A wall cpu
  local results=() row name command kind threaded only one all peak w1 c1 wd cd
  echo "peers.sh: batch $batch, ${#files[@]} files, median of $runs runs, $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  for row in "${rows[@]}"; do
    IFS='|' read -r name command kind threaded only <<<"$row"
    [ -z "$only" ] || [[ " $only " == *" $batch "* ]] || continue
    available "$command" || { echo "peers.sh: $command not available, left out" >&2; continue; }
    echo "peers.sh: timing $command on $batch" >&2
    wd="="
    cd="="
    if ! one=$(median_of "$command" 1) || { [ "$threaded" = 1 ] && ! all=$(median_of "$command" "$cores"); } ||
      ! peak=$(peak_of "$command" "$cores"); then
      echo "peers.sh: $command failed on $batch, left out" >&2
      continue
    fi
    read -r w1 c1 <<<"$one"
    [ "$threaded" = 1 ] && read -r wd cd <<<"$all"
    wall[$command]=$w1
    cpu[$command]=$c1
    results+=("$name|$command|$kind|$w1|$c1|$wd|$cd|$peak")
  done

  echo
  echo "Batch \`$batch\`: ${#files[@]} photos ($(du -ch "${files[@]}" | tail -1 | cut -f1)) to 800 px; median of $runs runs;"
  echo "$cores cores, load average at the start $load. Times in seconds (wall, then CPU);"
  echo "ratios are wall and CPU against the floor of the tool's kind. Peak memory on the ${megapixels} MP photo."
  echo
  echo "| tool | one thread | × floor | default threads | × floor | peak memory, ${megapixels} MP photo |"
  echo "|---|---|---|---|---|---|"
  local result floor fw fc oneRatio def defRatio
  for result in "${results[@]}"; do
    IFS='|' read -r name command kind w1 c1 wd cd peak <<<"$result"
    floor=$full_floor
    [ "$kind" = shrink ] && floor=$shrink_floor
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
}

for entry in "${batch_table[@]}"; do
  IFS='|' read -r batch folder ext <<<"$entry"
  [[ ",$batches," == *",$batch,"* ]] || continue
  [ "$batch" = jpeg ] || make_batch "$batch" "$folder" "$ext"
  use_batch "$batch" "$folder" "$ext"
  run_batch
done
