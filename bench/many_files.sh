#!/usr/bin/env bash
# many_files.sh - a list of many small pictures through --files-from, against the same files
# named on the command line, and a re-run with --skip-existing over the finished copies.
#
# Usage: bench/many_files.sh [--count N] [--jobs N] [--pixtrim PATH] [--baseline PATH] [--work DIR]
#   --count N   pictures (default 100000), in folders of 1000 like an archive
#   --jobs N    pixtrim's --jobs (default 4)
#   --pixtrim   the program to time (default build/src/pixtrim of this checkout)
#   --baseline  an older pixtrim, timed with the names on its command line too
#   --work DIR  where the pictures are made (default a new folder under $TMPDIR); removed after
#
# Prints, for each way of giving the names: wall time, files per second and peak memory
# (/usr/bin/time -v); then the peak memory of --files-from for a quarter, a half and the whole
# list (flat memory: it must not grow with the list beyond a few tens of bytes a name); then
# the time of --skip-existing over the finished copies, which reads no picture.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
count=100000
jobs=4
pixtrim="$here/build/src/pixtrim"
baseline=""
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "many_files.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$pixtrim" ] || { echo "many_files.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-many.XXXXXX")
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

picture="$here/tests/data/jpeg/display-p3-cjpeg.jpg"
echo "making $count pictures in $work..." >&2
for ((folder = 0; folder * 1000 < count; folder++)); do
  mkdir -p "p/$folder"
  for ((i = folder * 1000; i < count && i < (folder + 1) * 1000; i++)); do echo "p/$folder/$i.jpg"; done
done > all.list
xargs -a all.list -d '\n' -n 1000 sh -c 'tee "$@" < "$0" > /dev/null' "$picture"  # a file each, not links

# Runs a command with /usr/bin/time; prints "wall_seconds peak_kib".
measure() {
  /usr/bin/time -v -o time.txt "$@" >/dev/null 2>stderr.txt || { cat stderr.txt >&2; exit 1; }
  awk -F': ' '
    /Maximum resident/ {m = $2}
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (k = 1; k <= n; k++) w = w * 60 + p[k] }
    END { printf "%.2f %d\n", w, m }' time.txt
}
clean() { find p -mindepth 2 -maxdepth 2 -name 100 -type d -exec rm -rf {} +; }
report() {  # label wall peak files
  awk -v l="$1" -v w="$2" -v m="$3" -v n="$4" \
    'BEGIN { printf "%-36s %7.2f s  %8.0f files/s  peak %6.1f MiB\n", l, w, n / w, m / 1024 }'
}

ulimit -s 65536  # room for the whole list as arguments
options=(--quiet --size 100 --jobs "$jobs")
clean
mapfile -t names < all.list
if [ -n "$baseline" ]; then
  read -r w m <<<"$(measure "$baseline" "${options[@]}" "${names[@]}")"
  report "baseline, named on the command line" "$w" "$m" "$count"
  clean
fi
read -r w m <<<"$(measure "$pixtrim" "${options[@]}" "${names[@]}")"
report "named on the command line" "$w" "$m" "$count"
clean
read -r w m <<<"$(measure sh -c 'cat all.list | "$0" "$@" --files-from -' "$pixtrim" "${options[@]}")"
report "--files-from - (a pipe)" "$w" "$m" "$count"
unset names

for part in 4 2 1; do
  n=$((count / part))
  head -n "$n" all.list > part.list
  read -r w m <<<"$(measure "$pixtrim" "${options[@]}" --skip-existing --files-from part.list)"
  report "--skip-existing --files-from, $n" "$w" "$m" "$n"
done
for part in 4 2; do
  n=$((count / part))
  head -n "$n" all.list > part.list
  clean  # copies that replace older ones are synced first: each run writes new ones
  read -r w m <<<"$(measure "$pixtrim" "${options[@]}" --files-from part.list)"
  report "--files-from, first $n" "$w" "$m" "$n"
done
