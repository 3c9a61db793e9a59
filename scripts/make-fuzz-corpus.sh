#!/usr/bin/env bash
# Draws the seed pictures and writes them in every format into fuzz/corpus/<format>/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target pixtrim_make_seeds >/dev/null
build/fuzz/pixtrim_make_seeds fuzz/corpus
du -sh fuzz/corpus
