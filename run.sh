#!/usr/bin/env bash
# Installs what is missing, builds Pixtrim and runs it: with file arguments it shrinks them
# from the command line, without any it opens the window.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
# Warnings stay warnings here: a newer compiler's new warning must not stop the program.
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release -DPIXTRIM_WERROR=OFF >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target pixtrim >/dev/null
exec "$here/build/src/pixtrim" "$@"
