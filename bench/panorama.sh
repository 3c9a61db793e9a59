#!/usr/bin/env bash
# panorama.sh - time and peak memory of shrinking a panorama in the raw formats that are shrunk
# while they are read (BMP, PPM, PGX): the picture is never held whole, so a 20000 x 12000
# picture (687 MiB of 24-bit pixels, beyond the 256 MiB a whole read may hold) is shrunk in a
# few megabytes.
#
# Usage: bench/panorama.sh [--runs N] [--pixtrim PATH] [--vs OTHER_PIXTRIM] [WIDTH HEIGHT]
#   WIDTH HEIGHT  the panorama's size (default 20000 12000)
#   --runs N      runs of each command; the fastest is reported (default 3)
#   --pixtrim     the program to time (default build/src/pixtrim of this checkout)
#   --vs          a second build timed on the same files (an older one, say)
#
# Writes a bottom-up 24-bit BMP, a binary PPM and an 8-bit PGX of random pixels into a
# temporary folder, shrinks each to 800 pixels with /usr/bin/time -v, and prints the wall and
# CPU seconds and the peak memory of each run, or what the program printed when it refused.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
pixtrim="$here/build/src/pixtrim"
other=""
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    --vs) other=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
width=${sizes[0]:-20000}
height=${sizes[1]:-12000}
[ -x "$pixtrim" ] || { echo "panorama.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-panorama.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Little-endian fields as printf escapes.
le16() { printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

stride=$(((width * 3 + 3) / 4 * 4))
bmp_bytes=$((stride * height))
{
  printf "BM$(le32 $((54 + bmp_bytes)))$(le32 0)$(le32 54)"
  printf "$(le32 40)$(le32 "$width")$(le32 "$height")$(le16 1)$(le16 24)$(le32 0)$(le32 "$bmp_bytes")"
  printf "$(le32 2835)$(le32 2835)$(le32 0)$(le32 0)"
  head -c "$bmp_bytes" /dev/urandom
} >"$work/panorama.bmp"
{ printf 'P6\n%d %d\n255\n' "$width" "$height"; head -c $((width * height * 3)) /dev/urandom; } >"$work/panorama.ppm"
{ printf 'PG ML +8 %d %d\n' "$width" "$height"; head -c $((width * height)) /dev/urandom; } >"$work/panorama.pgx"

# Runs the shrink `runs` times; prints "wall_s cpu_s peak_MiB" of the fastest run, or the
# program's refusal.
best_of() {
  local program=$1 file=$2 best=""
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out"
    mkdir "$work/out"
    if ! /usr/bin/time -v -o "$work/time.txt" "$program" --size 800 --output-dir "$work/out" "$file" \
        >/dev/null 2>"$work/stderr.txt"; then
      grep -m1 skipped "$work/stderr.txt" || cat "$work/stderr.txt"
      return
    fi
    local line
    line=$(awk -F': ' '
      /User time/ {u = $2} /System time/ {s = $2} /Maximum resident/ {m = $2}
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (k = 1; k <= n; k++) w = w * 60 + p[k] }
      END { printf "%.2f s wall, %.2f s cpu, %.1f MiB peak\n", w, u + s, m / 1024 }' "$work/time.txt")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN{exit !(a < b)}'; then best=$line; fi
  done
  echo "$best"
}

echo "${width} x ${height} pixels, best of $runs runs"
for file in panorama.bmp panorama.ppm panorama.pgx; do
  echo "$file ($(($(stat -c %s "$work/$file") / 1048576)) MiB)"
  echo "  $pixtrim: $(best_of "$pixtrim" "$work/$file")"
  [ -z "$other" ] || echo "  $other: $(best_of "$other" "$work/$file")"
done
