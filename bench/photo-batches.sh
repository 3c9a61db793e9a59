#!/usr/bin/env bash
# photo-batches.sh - the HEIC, AVIF, WebP and JPEG XL batches on one core: Pixtrim against
# vipsthumbnail writing the same format, and one large file at the default jobs against one
# thread (the spare cores going to the file's decoder).
#
# Usage: bench/photo-batches.sh [--runs N] [--pixtrim PATH] [--batches LIST] [--no-single]
#                               [BATCH_ROOT]
#   BATCH_ROOT  one folder of photos per kind (default /tmp/pixtrim-cap-batches, made from
#               /tmp/pixtrim-photos as scripts/resource-caps.sh makes it when missing).
#   --runs N    runs of each command; the median CPU time is reported (default 3).
#   --batches   comma-separated, from heic,avif,webp,jxl (default all).
#   --no-single leave out the large-file rows.
#
# Each batch shrinks its 12 photos to 800 px in its own format, pinned to one core (taskset)
# and asked for one thread (pixtrim -j 1, VIPS_CONCURRENCY=1). vipsthumbnail writes at the
# quality Pixtrim's default 90 gives the same library (libheif quality 56 for HEIC, 84 for
# AVIF; WebP 90; JPEG XL Q 90, libjxl distance 1 in both) and at its own defaults. CPU is
# user + system of the whole process (x265 under vipsthumbnail sets its own threads' cores,
# so its wall time is not one core's). The large-file rows time one photo of the batch at
# the default jobs (every core) and with --jobs 1; the copies are compared byte for byte.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs=3
pixtrim="$here/build/src/pixtrim"
root=/tmp/pixtrim-cap-batches
batches=heic,avif,webp,jxl
single=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --pixtrim) pixtrim=$2; shift 2 ;;
    --batches) batches=$2; shift 2 ;;
    --no-single) single=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) root=$1; shift ;;
  esac
done
[ -x "$pixtrim" ] || { echo "photo-batches.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }
for p in libvips-tools time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || {
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends "$p" >/dev/null; }
done
if [ ! -d "$root/heic" ]; then
  "$here/scripts/resource-caps.sh" --caps none --batches heic "$root" >/dev/null 2>&1 || true
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-batches.XXXXXX")
trap 'rm -rf "$work"' EXIT
core=$(( $(nproc) - 1 ))
pin=(taskset -c "$core")

# The median of `runs` runs: "cpu_seconds wall_seconds" of that run; the output goes to $work/out.
median_of() {
  local lines=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out"; mkdir -p "$work/out"
    /usr/bin/time -f '%U %S %e' -o "$work/time.txt" "$@" >/dev/null 2>&1
    lines+=("$(awk '{printf "%.2f %.2f\n", $1 + $2, $3}' "$work/time.txt")")
  done
  printf '%s\n' "${lines[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

vips_q() {  # kind: the quality Pixtrim's default gives the same library
  case "$1" in heic) echo 56 ;; avif) echo 84 ;; webp) echo 90 ;; jxl) echo 90 ;; esac
}

printf '%-6s %-38s %8s %8s %10s %7s\n' batch tool "cpu s" "wall s" "bytes" "ratio"
for kind in ${batches//,/ }; do
  files=("$root/$kind"/*."$kind")
  line=$(median_of "${pin[@]}" "$pixtrim" -q -j 1 -s 800 -o "$work/out" "${files[@]}")
  ours=${line%% *}
  printf '%-6s %-38s %8s %8s %10s %7s\n' "$kind" "pixtrim -j 1" "$ours" "${line##* }" "$(du -sb "$work/out" | cut -f1)" 1.00
  for q in "$(vips_q "$kind")" default; do
    option="[Q=$q]"
    [ "$q" = default ] && option=""
    line=$(median_of "${pin[@]}" env VIPS_CONCURRENCY=1 vipsthumbnail -s 800 -o "$work/out/%s.$kind$option" "${files[@]}")
    printf '%-6s %-38s %8s %8s %10s %7s\n' "$kind" "vipsthumbnail ${option:-(its defaults)}" "${line%% *}" "${line##* }" \
      "$(du -sb "$work/out" | cut -f1)" "$(awk -v a="$ours" -v b="${line%% *}" 'BEGIN{printf "%.2f", a / b}')"
  done
done

[ "$single" = 1 ] || exit 0
echo
printf '%-6s %-38s %8s %8s %-10s\n' file run "cpu s" "wall s" "same copy"
for kind in ${batches//,/ }; do
  largest=$(ls -S "$root/$kind"/*."$kind" | head -1)
  line=$(median_of "$pixtrim" -q -j 1 -s 800 -o "$work/out" "$largest")
  cp "$work/out/$(basename "$largest")" "$work/one-thread"
  printf '%-6s %-38s %8s %8s %-10s\n' "$kind" "$(basename "$largest") --jobs 1" "${line%% *}" "${line##* }" "-"
  line=$(median_of "$pixtrim" -q -s 800 -o "$work/out" "$largest")
  same=no
  cmp -s "$work/out/$(basename "$largest")" "$work/one-thread" && same=yes
  printf '%-6s %-38s %8s %8s %-10s\n' "$kind" "the same, default jobs ($(nproc) cores)" "${line%% *}" "${line##* }" "$same"
done
