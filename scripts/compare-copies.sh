#!/usr/bin/env bash
# Shows that two builds of pixtrim make the same copies: every file of the given folders is
# shrunk by both, once under each writable extension (so that each is read by content and
# written in every format), at two sizes, and the copies and the texts printed are compared
# byte for byte. Every extension is also compared with --fast (which changes JPEG sources), and
# the formats that hold EXIF and XMP with --keep-metadata.
#
# Usage: scripts/compare-copies.sh OLD_PIXTRIM NEW_PIXTRIM FOLDER...
# COMPARE_EXTENSIONS="png tif" limits the run to those extensions.
# Prints one line per extension and size, and "same" or the differences at the end; exit 1 on
# any difference.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 OLD_PIXTRIM NEW_PIXTRIM FOLDER..." >&2
  exit 2
fi
old=$(readlink -f "$1")
new=$(readlink -f "$2")
shift 2
extensions=(bmp jpg ico gif png tif mng tga pcx wbmp jp2 j2c pgx pnm ras ska webp heic avif jxl)
if [ -n "${COMPARE_EXTENSIONS:-}" ]; then read -r -a extensions <<<"$COMPARE_EXTENSIONS"; fi
metadata=" jpg png tif webp jp2 heic avif jxl "
work=$(mktemp -d /tmp/pixtrim-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One folder of links per extension, every source under a numbered name.
mapfile -t sources < <(find "$@" -type f | sort)
echo "${#sources[@]} sources"
mapfile -t absolute < <(readlink -f "${sources[@]}")
for ext in "${extensions[@]}"; do
  mkdir -p "$work/in/$ext"
  (cd "$work/in/$ext" && for i in "${!absolute[@]}"; do ln -s "${absolute[$i]}" "$(printf '%05d' "$i").$ext"; done)
done

run() {  # run BINARY TAG EXT ARGS...
  local binary=$1 tag=$2 ext=$3
  shift 3
  local out="$work/out/$tag"
  mkdir -p "$out"
  # Standard error is no terminal: it holds the skipped files with their reasons, in order.
  (cd "$work/in/$ext" && "$binary" "$@" --output-dir "$out" ./*."$ext" >"$out.stdout" 2>"$out.stderr"
   echo "exit $?" >>"$out.stdout")
}

status=0
compare() {  # compare EXT LABEL ARGS...
  local ext=$1 label=$2
  shift 2
  run "$old" "old-$label" "$ext" "$@"
  run "$new" "new-$label" "$ext" "$@"
  if diff -rq "$work/out/old-$label" "$work/out/new-$label" >/dev/null &&
     cmp -s "$work/out/old-$label.stdout" "$work/out/new-$label.stdout" &&
     cmp -s "$work/out/old-$label.stderr" "$work/out/new-$label.stderr"; then
    echo "same       $label ($(find "$work/out/new-$label" -type f | wc -l) copies, $(grep -c . "$work/out/new-$label.stderr") lines of skipped or damaged files)"
  else
    echo "DIFFERENT  $label"
    diff -rq "$work/out/old-$label" "$work/out/new-$label" | head -5
    diff "$work/out/old-$label.stdout" "$work/out/new-$label.stdout" | head -5
    diff "$work/out/old-$label.stderr" "$work/out/new-$label.stderr" | head -5
    status=1
  fi
  rm -rf "$work/out/old-$label" "$work/out/new-$label"
}

for ext in "${extensions[@]}"; do
  compare "$ext" "$ext-800" --size 800
  compare "$ext" "$ext-37" --size 37
  compare "$ext" "$ext-333-fast" --size 333 --fast
  if [[ $metadata == *" $ext "* ]]; then
    compare "$ext" "$ext-800-metadata" --size 800 --keep-metadata
    compare "$ext" "$ext-37-fast-metadata" --size 37 --fast --keep-metadata
  fi
done
if [[ " ${extensions[*]} " == *" jpg "* ]]; then compare jpg jpg-800-fast --size 800 --fast; fi
[ $status -eq 0 ] && echo "same" || echo "differences found"
exit $status
