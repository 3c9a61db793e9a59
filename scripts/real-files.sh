#!/usr/bin/env bash
# Reads real picture files from Debian packages with Pixtrim and compares the result with
# reference decoders (Pillow, ImageMagick, netpbm, opj_decompress).
#
# Usage: scripts/real-files.sh [--per-package N] [--only FORMAT,...] [--keep]
#   PIXTRIM=path      the binary to check (default build/src/pixtrim, built when missing)
#   CACHE=dir         where packages are kept (default ~/.cache/pixtrim-real-files)
#   LOG=file          the per-file log (default /tmp/pixtrim-real-files.log)
#
# The packages are fetched with `apt-get download` and unpacked with `dpkg-deb -x` into the
# cache, nothing of them is installed; a second run downloads nothing. The reference tools
# are installed with apt-get when missing. For formats that no package carries (WBMP, PGX,
# Sun raster, MNG, JNG, EMF, more JPEG 2000) a few files are made from the real ones with
# netpbm, ImageMagick, OpenJPEG's tools and fig2dev (unpacked, not installed); the table
# counts them apart as "made".
#
# Every file is given to Pixtrim as a link named X.png with --size equal to its longer side
# (a lossless copy at its own size, compared with the reference's pixels and alpha), and
# under its own format's extension at half its size (a copy that must be writable and hold
# what Pixtrim's PNG of that size holds, whose transparency must follow the reference's). One
# line per format is printed: tried, read, refused, differing, crashed, and what the copies in
# the file's own format gave. The log holds the numbers of every file. A run of about 1300
# files takes 20 to 30 minutes on 2 busy cores. Then the animations among them go through
# scripts/real-animations.py (every frame, the delays and the loop count, against Pillow's
# frames). Not part of ./test.sh: it downloads.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cache=${CACHE:-$HOME/.cache/pixtrim-real-files}
log=${LOG:-/tmp/pixtrim-real-files.log}
pixtrim=${PIXTRIM:-$here/build/src/pixtrim}

# Packages holding picture files: test images of picture libraries, toolkit examples, icon
# sets, games' data, documentation, clip art (made into EMF by fig2dev).
packages=(
  gdk-pixbuf-tests libsdl2-image-tests libpython3.11-testsuite python3-glymur python3-skimage
  wx3.2-examples qtbase5-examples pyqt5-examples allegro5-doc lazarus-src-2.2
  libtiff-doc libwmf-doc imagemagick-6-doc gnustep-icons nagios-images
  pinball-data crack-attack gl-117-data xblast-tnt-images njam-data wing-data
  xfig-libs fig2dev
)
tools=(python3-pil python3-numpy imagemagick netpbm libopenjp2-tools webp)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing the reference tools: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$pixtrim" ]; then
  echo "Building pixtrim" >&2
  cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$here/build" -j "$(nproc)" --target pixtrim >/dev/null
fi

# Download what the cache lacks, then unpack every package once into root/NAME.
mkdir -p "$cache/debs" "$cache/root"
need=()
for p in "${packages[@]}"; do
  compgen -G "$cache/debs/${p}_*.deb" >/dev/null || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Downloading ${#need[@]} packages into $cache/debs" >&2
  (cd "$cache/debs" && apt-get download -q "${need[@]}" 2>&1 | grep -v -e '^Get:' -e 'unsandboxed' >&2 || true)
fi
for p in "${packages[@]}"; do
  if [ ! -d "$cache/root/$p" ]; then
    deb=$(compgen -G "$cache/debs/${p}_*.deb" | head -1) || { echo "missing package $p" >&2; exit 1; }
    mkdir -p "$cache/root/$p.part"
    dpkg-deb -x "$deb" "$cache/root/$p.part"
    mv "$cache/root/$p.part" "$cache/root/$p"
  fi
done

roots=()
for p in "${packages[@]}"; do
  [ "$p" = fig2dev ] || roots+=("$cache/root/$p")
done
status=0
/usr/bin/python3 "$here/scripts/real-files.py" --pixtrim "$pixtrim" --cache "$cache" \
  --log "$log" --fig2dev "$cache/root/fig2dev/usr/bin/fig2dev" "$@" -- "${roots[@]}" || status=$?
# The animations among those files (and WebP and APNG animations made from them), frame by
# frame against Pillow's; REAL_ANIMATIONS=0 leaves them out.
if [ "${REAL_ANIMATIONS:-1}" = 1 ]; then
  echo
  /usr/bin/python3 "$here/scripts/real-animations.py" "$pixtrim" "$cache/root" || status=1
fi
exit $status
