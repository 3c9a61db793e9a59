#!/bin/sh
# The README's recipe for one machine: one list, shards run as GNU parallel jobs with a job log,
# each writing its JSON lines to a file of its own. Every picture must be done exactly once,
# a run of the same jobs again must write nothing, and the exit statuses must reach the log.
#
# Usage: parallel_recipe.sh PIXTRIM PICTURE   (exits 77, "skipped", without GNU parallel)
set -eu
pixtrim=$1
picture=$2
command -v parallel >/dev/null 2>&1 || { echo "GNU parallel is not installed" >&2; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pixtrim-parallel.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p photos/2023 photos/2024
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
  cp "$picture" "photos/2023/IMG_$i.jpg"
  cp "$picture" "photos/2024/IMG_$i.jpg"
done
cp "$picture" "photos/2024/with space.jpg"
total=25

run_recipe() {
  find photos -name 800 -prune -o -name '*.jpg' -print0 > photos.list
  seq 0 7 | parallel --joblog shrink.log -j 4 \
    "$pixtrim" --files-from photos.list -0 --shard {}/8 --jobs 2 --skip-existing --json '>' shard-{}.jsonl
}

fail() { echo "parallel recipe: $*" >&2; exit 1; }

run_recipe || fail "a job failed: $(cat shrink.log)"
copies=$(find photos -path '*/800/*' -name '*.jpg' | wc -l)
[ "$copies" -eq "$total" ] || fail "$copies copies for $total pictures"
written=$(cat shard-*.jsonl | grep -c '"status":"written"' || true)
[ "$written" -eq "$total" ] || fail "$written JSON lines say written, for $total pictures"
sources=$(cat shard-*.jsonl | grep -o '"src":"[^"]*"' | sort -u | wc -l)
[ "$sources" -eq "$total" ] || fail "$sources different sources in the JSON lines, for $total pictures"
summaries=$(cat shard-*.jsonl | grep -c '^{"summary":{' || true)
[ "$summaries" -eq 8 ] || fail "$summaries summary lines for 8 shards"
# The job log holds each job's exit status in its seventh column: all 0.
[ "$(awk 'NR > 1 && $7 != 0' shrink.log | wc -l)" -eq 0 ] || fail "exit statuses: $(cat shrink.log)"

# The same jobs again: every copy is up to date, nothing is written.
rm -f shrink.log
run_recipe || fail "a second run failed"
unchanged=$(cat shard-*.jsonl | grep -c '"status":"unchanged"' || true)
[ "$unchanged" -eq "$total" ] || fail "$unchanged unchanged on the second run, for $total pictures"
echo "parallel recipe: $total pictures in 8 shards, each done once; the second run wrote nothing"
