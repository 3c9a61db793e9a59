#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 and tries it there: a minimal root made
# with debootstrap, `apt-get install ./pixtrim_*.deb` inside it (apt brings the dependencies
# the package names), then the installed pixtrim shrinks pictures and its window starts
# (Qt's offscreen platform) and shrinks the files it was opened with.
#   scripts/check-deb-install.sh PACKAGE.deb
# Needs root (debootstrap, chroot, mounts) and Debian's package mirror. Not part of ./test.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "check-deb-install.sh: run it as root" >&2; exit 2; }
command -v debootstrap >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null

root=$(mktemp -d /tmp/pixtrim-root.XXXXXX)
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

echo "== debootstrap --variant=minbase bookworm $root"
debootstrap --variant=minbase bookworm "$root" >"$root.log" 2>&1 || { cat "$root.log"; exit 1; }
rm -f "$root.log"
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

echo "== apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$deb")" | tail -n 4
in_root dpkg -s pixtrim | grep -E '^(Status|Version):'
in_root sh -c 'ls /usr/bin/pixtrim /usr/libexec/pixtrim/pixtrim-window /usr/share/applications/*.desktop \
  /usr/share/metainfo/*.xml /usr/share/kio/servicemenus/* /usr/share/nemo/actions/* \
  /usr/share/icons/hicolor/scalable/apps/* /usr/share/doc/pixtrim/copyright'

echo "== pixtrim --version; pixtrim --size 320 --to jpg on a JPEG and a HEIC photo"
mkdir -p "$root/tmp/photos" "$root/tmp/window"
cp "$here/tests/data/jpeg/display-p3-cjpeg.jpg" "$root/tmp/photos/holiday 1.jpg"
cp "$here/tests/data/heic/turned-irot.heic" "$root/tmp/photos/phone.heic"
in_root pixtrim --version
in_root pixtrim --size 320 --to jpg /tmp/photos
ls -l "$root/tmp/photos/320"
for copy in "holiday 1.jpg" phone.jpg; do
  [ -s "$root/tmp/photos/320/$copy" ] || { echo "FAIL: no copy 320/$copy"; exit 1; }
done

echo "== the window (QT_QPA_PLATFORM=offscreen), opened with a photo"
cp "$here/tests/data/jpeg/display-p3-cjpeg.jpg" "$root/tmp/window/a.jpg"
mkdir -m 700 "$root/tmp/runtime"
in_root env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime pixtrim --window /tmp/window/a.jpg \
  >"$root/tmp/window.log" 2>&1 &
window=$!  # chroot, env and pixtrim each become the next (exec): this is the window's process
for _ in $(seq 100); do
  [ -s "$root/tmp/window/800/a.jpg" ] && break
  sleep 0.2
done
sleep 0.5
alive=no
kill -0 $window 2>/dev/null && alive=yes
kill $window 2>/dev/null || true
wait $window 2>/dev/null || true
cat "$root/tmp/window.log"
[ -s "$root/tmp/window/800/a.jpg" ] || { echo "FAIL: the window made no copy"; exit 1; }
[ $alive = yes ] || { echo "FAIL: the window did not stay open"; exit 1; }
ls -l "$root/tmp/window/800"
echo "PASS: the package installs on a clean Debian 12; pixtrim and its window work there"
