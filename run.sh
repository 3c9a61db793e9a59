#!/usr/bin/env bash
# Installs what is missing, builds Pixtrim and runs it: with file arguments it shrinks them
# from the command line, without any it opens the window.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
program="$here/build/src/pixtrim"
log="$here/build/run-build.log"
mkdir -p "$here/build"
# Warnings stay warnings here: a newer compiler's new warning must not stop the program.
build() {
  cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release -DPIXTRIM_WERROR=OFF &&
    cmake --build "$here/build" -j "$(nproc)" --target pixtrim
}
if [ ! -x "$program" ]; then
  # The first build takes minutes: its progress is shown (on stderr, so that the output of
  # the command line run stays its own).
  echo "run.sh: building Pixtrim for the first time (a few minutes)..." >&2
  build 2>&1 | grep --line-buffered -E '^\[ *[0-9]+%\]|[Ee]rror' >&2 || true
  [ -x "$program" ] || { echo "run.sh: the build failed; see above" >&2; exit 1; }
else
  # Later builds are quick and quiet; a failure shows the build's own output.
  build >"$log" 2>&1 || { cat "$log" >&2; echo "run.sh: the build failed" >&2; exit 1; }
fi
exec "$program" "$@"
