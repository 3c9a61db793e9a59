#!/usr/bin/env bash
# Draws the seed pictures and writes them in every format into fuzz/corpus/<format>/.
# Safe to run again: the drawn seeds are written over with the same bytes (and formats whose
# writer has landed since get theirs); the hand-made seeds (hand-*, variants our writers do
# not make: RLE bitmaps, progressive and arithmetic JPEG, Adam7 PNG, PNG icons, metafiles...)
# are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target pixtrim_make_seeds >/dev/null
build/fuzz/pixtrim_make_seeds fuzz/corpus
du -sh fuzz/corpus
