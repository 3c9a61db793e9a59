#!/usr/bin/env bash
# replace-sync.sh - what syncing a copy to the disk before it replaces an older copy costs.
#
# Usage: bench/replace-sync.sh [--runs N] [--count N] [--old PATH] [--pixtrim PATH] [PHOTO_DIR]
#   PHOTO_DIR   the benchmark photos (default /tmp/pixtrim-photos)
#   --count N   photos in the batch (default 200), made of hard links to the photos in turn
#   --runs N    runs of each case; the median is reported (default 3)
#   --old       a build that renames without syncing (default /tmp/baseline/pixtrim)
#   --pixtrim   the build to measure (default build/src/pixtrim of this checkout)
#
# Three cases, each on the same batch with --fast (so that the writing weighs as much as it
# can against the decoding): the copies are new (no sync is needed), the copies replace
# older ones (each is synced before its rename), and the old build replacing them without
# a sync. The disk is synced before each run so that no run pays for another's writes, and
# the cases take turns so that a busy machine weighs on each alike.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
count=200
old=/tmp/baseline/pixtrim
pixtrim="$here/build/src/pixtrim"
photos=/tmp/pixtrim-photos
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --old) old=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) photos=$1; shift ;;
  esac
done

mapfile -t sources < <(find "$photos" -maxdepth 1 -iname '*.jpg' | sort)
[ ${#sources[@]} -gt 0 ] || { echo "no photos in $photos" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/pixtrim-sync.XXXXXX")
trap 'rm -rf "$work"' EXIT
for ((i = 0; i < count; i++)); do
  ln "${sources[$((i % ${#sources[@]}))]}" "$work/$(printf 'p%03d.jpg' "$i")" 2>/dev/null ||
    cp "${sources[$((i % ${#sources[@]}))]}" "$work/$(printf 'p%03d.jpg' "$i")"
done

# Seconds of one run of BINARY over the batch; with "fresh" the copies are removed first.
run_once() {
  local binary=$1 fresh=$2
  [ "$fresh" = fresh ] && rm -rf "$work/800"
  sync
  local start end
  start=$(date +%s.%N)
  (cd "$work" && "$binary" --fast --quiet p*.jpg >/dev/null)
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# The cases take turns, run by run, so that a busy moment of the machine falls on all alike.
declare -A times
labels=("new copies (no sync)" "replacing copies, synced" "replacing copies, old build (no sync)")
binaries=("$pixtrim" "$pixtrim" "$old")
modes=(fresh replace replace)
for ((r = 0; r < runs; r++)); do
  for c in 0 1 2; do
    [ "${modes[$c]}" = replace ] && [ ! -d "$work/800" ] && (cd "$work" && "${binaries[$c]}" --fast --quiet p*.jpg >/dev/null)
    times[$c]+="$(run_once "${binaries[$c]}" "${modes[$c]}") "
  done
done

echo "$count photos from $photos, --fast, median of $runs runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -a best
for c in 0 1 2; do
  best[$c]=$(printf '%s\n' ${times[$c]} | median)
  printf '%-40s %8.2f s  (%s)\n' "${labels[$c]}" "${best[$c]}" "${times[$c]% }"
done
awk -v s="${best[1]}" -v u="${best[2]}" -v f="${best[0]}" -v n="$count" 'BEGIN {
  printf "sync cost against the old build: %+.2f s over the batch, %+.1f ms a copy, %+.1f%%\n", s - u, 1000 * (s - u) / n, 100 * (s - u) / u
  printf "sync cost against new copies:    %+.2f s over the batch, %+.1f ms a copy, %+.1f%%\n", s - f, 1000 * (s - f) / n, 100 * (s - f) / f
}'
