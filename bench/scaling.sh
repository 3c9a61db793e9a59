#!/usr/bin/env bash
# scaling.sh - how a batch of photos speeds up with more jobs.
#
# Usage: bench/scaling.sh [--runs N] [--files N] [--jobs LIST] [--pixtrim PATH] [PHOTO_DIR]
#   PHOTO_DIR   the benchmark photos (default /tmp/pixtrim-photos); made with the shared
#               make-photo-corpus.sh when it holds no *.jpg.
#   --files N   photos in the batch (default 200): the JPEGs of PHOTO_DIR taken in turn, each
#               under a name of its own (hard links, or copies across file systems).
#   --jobs LIST comma-separated job counts (default 1,2,4,8 and the number of cores).
#   --runs N    runs of each count; the median by wall time is reported (default 3).
#   --pixtrim   the program to time (default build/src/pixtrim of this checkout).
#
# Every run shrinks the whole batch to 800 px (`--size 800 --output-dir`, copies in a temporary
# folder) under /usr/bin/time. Prints, per job count, the median wall time, files per second,
# the CPU time of that run, the peak memory of the process (every job's working memory and
# buffers together), the speed-up against one job and that speed-up per job. On a machine that
# others use the speed-up falls short of the cores it was given; the load average at the start
# is printed with the table.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
count=200
pixtrim="$here/build/src/pixtrim"
photos=/tmp/pixtrim-photos
cores=$(nproc)
jobs_list="1,2,4,8,$cores"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --files) count=$2; shift 2 ;;
    --jobs) jobs_list=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) photos=$1; shift ;;
  esac
done

# shellcheck source=bench/photos.sh
source "$here/bench/photos.sh"
ensure_photos "$photos" scaling.sh
[ -x "$pixtrim" ] || { echo "scaling.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "scaling.sh: /usr/bin/time (Debian's time) is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
mapfile -t sources < <(ls "$photos"/*.jpg)
mkdir -p "$work/in"
for ((i = 0; i < count; i++)); do
  source=${sources[$((i % ${#sources[@]}))]}
  target=$(printf '%s/in/%04d-%s' "$work" "$i" "$(basename "$source")")
  ln "$source" "$target" 2>/dev/null || cp "$source" "$target"
done
mapfile -t files < <(ls "$work"/in/*.jpg)
# The batch's size as the program reads it (du would count each hard-linked photo once).
bytes=$(stat -L -c %s "${files[@]}" | awk '{ total += $1 } END { printf "%.0f MB", total / 1e6 }')

# One run at `jobs`: "wall cpu peak_kib".
run_once() {
  rm -rf "$work/out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" \
    "$pixtrim" --quiet --jobs "$1" --size 800 --output-dir "$work/out" "${files[@]}" >/dev/null 2>"$work/stderr.txt" ||
    { cat "$work/stderr.txt" >&2; exit 1; }
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
declare -a rows=()
one_wall=""
IFS=',' read -r -a counts <<<"$jobs_list"
for jobs in "${counts[@]}"; do
  echo "scaling.sh: $count files at --jobs $jobs, $runs runs" >&2
  lines=()
  for ((r = 0; r < runs; r++)); do lines+=("$(run_once "$jobs")"); done
  read -r wall cpu peak <<<"$(printf '%s\n' "${lines[@]}" | sort -n | awk -v n="${#lines[@]}" 'NR == int((n + 1) / 2)')"
  [ -z "$one_wall" ] && [ "$jobs" = 1 ] && one_wall=$wall
  rows+=("$jobs $wall $cpu $peak")
done

echo
echo "$count photos ($bytes, the ${#sources[@]} of $(basename "$photos") in turn) to 800 px; median of $runs runs;"
echo "$cores cores, load average at the start $load."
echo
echo "| --jobs | wall | files/s | CPU | peak memory | speed-up | per job |"
echo "|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  read -r jobs wall cpu peak <<<"$row"
  awk -v j="$jobs" -v w="$wall" -v c="$cpu" -v p="$peak" -v n="$count" -v one="$one_wall" 'BEGIN {
    speed = (one != "" && w > 0) ? sprintf("%.2fx", one / w) : "-"
    per = (one != "" && w > 0) ? sprintf("%.2f", one / w / j) : "-"
    printf "| %d | %.2f s | %.1f | %.2f s | %.0f MB | %s | %s |\n", j, w, n / w, c, p / 1024, speed, per }'
done
