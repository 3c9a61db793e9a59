#!/usr/bin/env bash
# Builds the Debian package pixtrim_VERSION_ARCH.deb with CPack (library dependencies from
# dpkg-shlibdeps) in its own build folder configured for /usr, and checks it with lintian:
#   scripts/make-deb.sh [output folder]     (default: the repository's top folder)
# Installs what it needs besides the build's packages (dpkg-dev, lintian, file).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out=$(realpath -m "${1:-$here}")
"$here/scripts/install-deps.sh"
need=()
for p in dpkg-dev lintian file fakeroot; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=$here/build-deb
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPIXTRIM_BUILD_TESTS=OFF -DPIXTRIM_BUILD_BENCH=OFF -DPIXTRIM_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$out"
deb=$(ls "$build"/pixtrim_*.deb)
cp "$deb" "$out/"
deb=$out/$(basename "$deb")
echo "== $deb"
dpkg-deb --field "$deb"
echo "== lintian"
# lintian refuses to run as root unless told; errors fail this script, warnings are shown.
lintian --allow-root --fail-on error "$deb"
echo "lintian: no error"
