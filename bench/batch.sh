#!/usr/bin/env bash
# batch.sh - times a whole shrink batch against the djpeg floor on one core.
#
# Usage: bench/batch.sh [--runs N] [--pixtrim PATH] [PHOTO_DIR]
#   PHOTO_DIR   the benchmark photos (default /tmp/pixtrim-photos); made with
#               scripts/make-photo-corpus.sh from the shared scripts when it holds no *.jpg.
#   --runs N    runs of each command; the best is reported (default 3), since the machine
#               is shared and a single run can be slowed by others.
#   --pixtrim   the program to time (default build/src/pixtrim of this checkout).
#
# Times `pixtrim --size 800` over all photos (copies go to a temporary folder) and `djpeg`
# full-size decoding of the same files, each pinned to one core, with /usr/bin/time -v.
# Prints the best wall time, the CPU time and peak memory of each, the ratio to the djpeg
# floor, and peak memory against the decoded size (width x height x 3) of the largest photo.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
pixtrim="$here/build/src/pixtrim"
photos=/tmp/pixtrim-photos
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) photos=$1; shift ;;
  esac
done

# shellcheck source=bench/photos.sh
source "$here/bench/photos.sh"
ensure_photos "$photos" batch.sh
[ -x "$pixtrim" ] || { echo "batch.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "batch.sh: djpeg (libjpeg-turbo-progs) is needed" >&2; exit 1; }

mapfile -t files < <(ls "$photos"/*.jpg)
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs the command `runs` times; prints "wall_seconds cpu_seconds peak_kib" of the fastest run.
best_of() {
  local best=""
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out"
    /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "$@" >/dev/null 2>"$work/stderr.txt" || {
      cat "$work/stderr.txt" >&2; exit 1; }
    local line
    line=$(awk -F': ' '
      /User time/ {u = $2} /System time/ {s = $2} /Maximum resident/ {m = $2}
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (k = 1; k <= n; k++) w = w * 60 + p[k] }
      END { printf "%.2f %.2f %d\n", w, u + s, m }' "$work/time.txt")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN{exit !(a < b)}'; then best=$line; fi
  done
  echo "$best"
}

decode_all() { for f in "$@"; do djpeg -outfile /dev/null "$f"; done; }
export -f decode_all

read -r pw pc pm <<<"$(best_of "$pixtrim" --quiet --size 800 --output-dir "$work/out" "${files[@]}")"
read -r dw dc dm <<<"$(best_of bash -c 'decode_all "$@"' decode_all "${files[@]}")"

largest=$(for f in "${files[@]}"; do
  djpeg -outfile /dev/null -verbose "$f" 2>&1 |
    sed -n 's/.*Start Of Frame.*width=\([0-9]*\), height=\([0-9]*\).*/\1 \2/p' | head -1 |
    awk '{ print $1 * $2 * 3 }'
done | sort -n | tail -1)

echo "photos: ${#files[@]} in $photos (best of $runs runs, one core)"
printf 'pixtrim --size 800: %6.2f s wall, %6.2f s CPU, peak %7.1f MiB\n' "$pw" "$pc" "$(awk -v k="$pm" 'BEGIN{print k/1024}')"
printf 'djpeg full decode:  %6.2f s wall, %6.2f s CPU, peak %7.1f MiB\n' "$dw" "$dc" "$(awk -v k="$dm" 'BEGIN{print k/1024}')"
awk -v p="$pw" -v d="$dw" -v pc="$pc" -v dc="$dc" \
  'BEGIN { printf "batch / djpeg floor: %.2fx wall, %.2fx CPU (goal 1.15x; CPU is the fair figure on a busy machine)\n", p / d, pc / dc }'
awk -v m="$pm" -v l="$largest" 'BEGIN { printf "peak memory / decoded largest photo (%.1f MiB): %.2fx (goal 1.2x)\n", l / 1048576, m * 1024 / l }'
