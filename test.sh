#!/usr/bin/env bash
# Installs what is missing, builds Pixtrim with every warning an error and runs every test;
# then builds again with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test,
# the fuzz corpus replay included, a second time (each test program in a few shards there).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPIXTRIM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== Release build and tests"
run_suite build
echo "== Sanitizer build (ASan + UBSan) and tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The leaks of codec libraries under libheif, also while ctest lists a program's tests.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
run_suite build-asan -DPIXTRIM_SANITIZE=ON -DPIXTRIM_BUILD_BENCH=OFF
