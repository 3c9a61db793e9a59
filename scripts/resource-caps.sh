#!/usr/bin/env bash
# resource-caps.sh - batches of photos under memory, thread and file-handle caps: every file
# is written or skipped with its reason, no run ends on a signal or hangs, a stop ends it.
#
# Usage: scripts/resource-caps.sh [--pixtrim PATH] [--batches LIST] [--caps LIST] [--timeout S]
#                                 [--uid N] [BATCH_ROOT]
#   BATCH_ROOT  holds one folder of photos per batch kind (default /tmp/pixtrim-cap-batches);
#               made from /tmp/pixtrim-photos (the shared make-photo-corpus.sh) when missing:
#               heic and avif through heif-enc, webp through cwebp, jxl through cjxl, and
#               mixed with three photos of each.
#   --batches   comma-separated, from heic,avif,webp,jxl,mixed (default all).
#   --caps      comma-separated caps: vN (address space, MB), pN (processes and threads of
#               the user), nN (open files), none (default v150,v200,v300,v400,v600,v1000,
#               p25,p30,p40,p60,p80,n20).
#   --timeout   seconds after which a run counts as hung and is killed (default 300).
#   --uid       the user the runs are made as (default 47311, a number no account uses, so
#               that the process cap counts only these runs; needs root to switch to it).
#
# Each run shrinks a fresh copy of the batch to 800 px with the default jobs. The table gives
# the summary line's counts, the exit status (a signal is named), copies whose bytes differ
# from an uncapped run's and temporary files left behind. A last column starts the same run
# again and sends SIGTERM after a second: "ends" when the run is over within 30 seconds.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
pixtrim="$here/build/src/pixtrim"
root=/tmp/pixtrim-cap-batches
batches=heic,avif,webp,jxl,mixed
caps=v150,v200,v300,v400,v600,v1000,p25,p30,p40,p60,p80,n20
timeout=300
uid=47311
while [ $# -gt 0 ]; do
  case "$1" in
    --pixtrim) pixtrim=$2; shift 2 ;;
    --batches) batches=$2; shift 2 ;;
    --caps) caps=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --uid) uid=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) root=$1; shift ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "resource-caps.sh: run as root (the runs switch to another user)" >&2; exit 1; }
[ -x "$pixtrim" ] || { echo "resource-caps.sh: build pixtrim first ($pixtrim)" >&2; exit 1; }

# shellcheck source=bench/photos.sh
source "$here/bench/photos.sh"

make_batches() {
  local photos=/tmp/pixtrim-photos
  ensure_photos "$photos" resource-caps.sh
  mkdir -p "$root"/{heic,avif,webp,jxl,mixed}
  for photo in "$photos"/*.jpg; do
    local name
    name=$(basename "${photo%.*}")
    [ -s "$root/heic/$name.heic" ] || heif-enc -q 50 -p preset=medium -o "$root/heic/$name.heic" "$photo" >/dev/null
    [ -s "$root/avif/$name.avif" ] || heif-enc -A -q 60 -p speed=6 -o "$root/avif/$name.avif" "$photo" >/dev/null
    [ -s "$root/webp/$name.webp" ] || cwebp -quiet -q 80 "$photo" -o "$root/webp/$name.webp"
    [ -s "$root/jxl/$name.jxl" ] || cjxl -d 1 -e 7 "$photo" "$root/jxl/$name.jxl" >/dev/null 2>&1
  done
  for kind in heic avif webp jxl; do
    ls "$root/$kind" | head -3 | while read -r file; do cp -n "$root/$kind/$file" "$root/mixed/"; done
  done
}
[ -d "$root/mixed" ] || make_batches

work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-caps.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# The command (in `command`) that runs pixtrim as the test user under one cap; every step
# execs the next, so that its process is pixtrim's own.
capped_command() {  # cap
  local as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  case "$1" in
    none) command=("${as[@]}" "$pixtrim") ;;
    v*) command=("${as[@]}" bash -c 'ulimit -v $(( $1 * 1024 )); shift; exec "$@"' _ "${1#v}" "$pixtrim") ;;
    p*) command=("${as[@]}" prlimit --nproc="${1#p}" "$pixtrim") ;;
    n*) command=("${as[@]}" bash -c 'ulimit -n $1; shift; exec "$@"' _ "${1#n}" "$pixtrim") ;;
  esac
}

fresh_copy() {  # kind, folder
  rm -rf "$2"
  cp -r "$root/$1" "$2"
  chown -R "$uid:$uid" "$2"
}

status_text() {
  local rc=$1
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then echo "HANG"
  elif [ "$rc" -gt 128 ]; then echo "SIG$(kill -l $((rc - 128)))"
  else echo "exit $rc"; fi
}

printf '%-6s %-6s %7s %8s %8s %-9s %6s %5s %-6s\n' batch cap given written skipped status differ temps stop
for kind in ${batches//,/ }; do
  fresh_copy "$kind" "$work/reference"
  capped_command none
  "${command[@]}" -q -s 800 "$work/reference" >/dev/null 2>&1 || true
  for cap in ${caps//,/ }; do
    fresh_copy "$kind" "$work/run"
    rc=0
    capped_command "$cap"
    timeout -s KILL "$timeout" "${command[@]}" -s 800 "$work/run" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
    summary=$(grep -E '^[0-9]+ files? given' "$work/out.txt" | tail -1 || true)
    given=$(echo "$summary" | awk '{print $1}')
    written=$(echo "$summary" | sed -n 's/.* \([0-9]*\) cop.*/\1/p')
    skipped=$(echo "$summary" | sed -n 's/.* \([0-9]*\) skipped.*/\1/p')
    differ=0
    for copy in "$work/run/800"/*; do
      [ -f "$copy" ] || continue
      cmp -s "$copy" "$work/reference/800/$(basename "$copy")" || differ=$((differ + 1))
    done
    temps=$(find "$work/run" -name '*.tmp' | wc -l)
    # The same run, stopped after a second.
    fresh_copy "$kind" "$work/stop"
    (exec "${command[@]}" -q -s 800 "$work/stop" >/dev/null 2>&1) &
    runner=$!
    sleep 1
    kill -TERM "$runner" 2>/dev/null || true
    stop=ends
    for ((i = 0; i < 300; i++)); do
      kill -0 "$runner" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$runner" 2>/dev/null; then stop=HANGS; kill -KILL "$runner" || true; fi
    wait "$runner" 2>/dev/null || true
    printf '%-6s %-6s %7s %8s %8s %-9s %6s %5s %-6s\n' "$kind" "$cap" "${given:--}" "${written:--}" \
      "${skipped:--}" "$(status_text "$rc")" "$differ" "$temps" "$stop"
    grep -h '^pixtrim: skipped' "$work/err.txt" | sed "s|^pixtrim: skipped [^:]*: |    $kind $cap: |" | sort | uniq -c |
      sort -rn | head -3 >>"$work/reasons.txt" || true
  done
done
if [ -s "$work/reasons.txt" ]; then
  echo
  echo "Reasons given for skipped files (most frequent per run):"
  cat "$work/reasons.txt"
fi
