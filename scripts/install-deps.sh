#!/usr/bin/env bash
# Installs the Debian packages that building and testing Pixtrim need, when any is missing.
# Quiet when everything is already there.
set -euo pipefail

packages=(
  g++ cmake pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev parallel
  libjpeg62-turbo-dev libpng-dev libtiff-dev zlib1g-dev
  libopenjp2-7-dev libmng-dev libcairo2-dev
  libwebp-dev libimagequant-dev libheif-dev libde265-dev libdav1d-dev libjxl-dev liblcms2-dev
  libexiv2-dev libhwy-dev shared-mime-info
  qt6-base-dev qt6-svg-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n qt6-wayland
  desktop-file-utils appstream
  xvfb xauth xdotool fonts-wqy-microhei
  libjpeg-turbo-progs
  webp libheif-examples libjxl-tools
  libimage-exiftool-perl
)
# Extra tools some scripts want (fuzzing, fixtures); requested with PIXTRIM_EXTRA_DEPS=1.
if [ "${PIXTRIM_EXTRA_DEPS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev imagemagick netpbm libuemf-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
