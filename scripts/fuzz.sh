#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan + UBSan) and fuzzes each format in turn.
# Usage: scripts/fuzz.sh [SECONDS per format] [FORMAT ...]
# (formats: "any" for recognition and the lower-case names of the format table, as
# pixtrim_fuzz_formats prints them; they are also the folders of fuzz/corpus)
# New corpus entries go to build-fuzz/work/<format>; crashes to build-fuzz/crashes/<format>.
# A format stops at its first crash, so its minutes are those it really ran.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
PIXTRIM_EXTRA_DEPS=1 ./scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DPIXTRIM_FUZZ=ON \
  -DPIXTRIM_BUILD_APP=OFF -DPIXTRIM_BUILD_TESTS=OFF -DPIXTRIM_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build build-fuzz -j "$(nproc)" --target pixtrim_fuzz pixtrim_fuzz_formats >/dev/null || exit 1
formats=("$@")
if [ ${#formats[@]} -eq 0 ]; then
  mapfile -t formats < <(build-fuzz/fuzz/pixtrim_fuzz_formats)
fi
# The binary fuzzes the format it is named for; crash reports then name the right program.
for f in "${formats[@]}"; do ln -sf pixtrim_fuzz "build-fuzz/fuzz/fuzz_$f"; done

# libimagequant (the GIF writer's quantiser) runs on OpenMP: one thread, as the program keeps it,
# where the fuzzing compiler has no OpenMP library to ask.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}
status=0
printf '%-6s %8s %12s %8s %8s\n' format minutes execs exec/s crashes
for f in "${formats[@]}"; do
  work=build-fuzz/work/$f crashes=build-fuzz/crashes/$f
  mkdir -p "$work" "$crashes"
  # Recognition starts from every format's seeds; a format from its own and its fixtures.
  if [ "$f" = any ]; then
    seeds=(fuzz/corpus/*/)
  else
    seeds=()
    for d in "fuzz/corpus/$f" "tests/data/$f"; do [ -d "$d" ] && seeds+=("$d"); done
  fi
  log=build-fuzz/$f.log
  began=$SECONDS
  ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/fuzz_$f -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "${seeds[@]}" >"$log" 2>&1
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  found=$(find "$crashes" -type f | wc -l)
  printf '%-6s %8s %12s %8s %8s\n' "$f" "$(awk -v s="$((SECONDS - began))" 'BEGIN { printf "%.1f", s / 60 }')" "${execs:-?}" "${rate:-?}" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
