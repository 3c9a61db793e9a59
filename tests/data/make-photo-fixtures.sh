#!/usr/bin/env bash
# Remakes the HEIF, AVIF, WebP and JPEG XL fixtures of the photo-format tests with the Debian
# tools of their libraries (heif-enc, cwebp, cjxl) and, for the HEIF rotation the tools do not
# write, a few lines against libheif. Each picture is 32 x 16: the left half red, the right
# half blue (the 16-bit one: orange and teal); the turned ones are stored so that orientation 6
# (a quarter turn clockwise) shows them 16 x 32, red on top. The animation is 12 x 8: a red
# frame, then a blue one.
set -euo pipefail
data=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'EOF'
import struct, zlib
w, h = 32, 16
pix = b''.join(bytes((220, 30, 30)) if x < w // 2 else bytes((30, 30, 220)) for y in range(h) for x in range(w))
open('left-red.ppm', 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + pix)
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
raw = b''.join(b'\0' + b''.join(struct.pack('>HHH', *((0xE000, 0x8000, 0x2000) if x < 16 else (0x2000, 0x8000, 0xE000)))
                                  for x in range(w)) for y in range(h))
open('deep.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 2, 0, 0, 0)) +
                             chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
# A JPEG whose EXIF says Orientation 6, the stored picture being the upright one turned back.
tiff = b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', 1) + struct.pack('<HHII', 0x0112, 3, 1, 6) + struct.pack('<I', 0)
open('exif6.bin', 'wb').write(tiff)
EOF
cjpeg -quality 95 left-red.ppm > plain.jpg
python3 -c "
import struct
j = open('plain.jpg', 'rb').read(); t = b'Exif\0\0' + open('exif6.bin', 'rb').read()
open('turned6.jpg', 'wb').write(j[:2] + b'\xff\xe1' + struct.pack('>H', len(t) + 2) + t + j[2:])"
python3 -c "
open('red.ppm', 'wb').write(b'P6\\n12 8\\n255\\n' + bytes((220, 30, 30)) * 96)
open('blue.ppm', 'wb').write(b'P6\\n12 8\\n255\\n' + bytes((30, 30, 220)) * 96)"
img2webp -lossless red.ppm -d 100 blue.ppm -o "$data/webp/animated-red-blue.webp" >/dev/null
cwebp -quiet -q 95 -metadata exif turned6.jpg -o "$data/webp/turned-exif6.webp"
cjxl --lossless_jpeg=1 turned6.jpg "$data/jxl/turned6.jxl" 2>/dev/null
heif-enc -b 10 -q 95 deep.png -o "$data/heic/deep10.heic"
# aom aborts on 10-bit 4:2:0 and 4:4:4 here; 4:2:2 encodes.
heif-enc -A -b 10 -q 95 -p chroma=422 deep.png -o "$data/avif/deep10.avif"
cjxl -d 0.5 deep.png "$data/jxl/deep16.jxl" 2>/dev/null
cat > irot.cpp <<'EOF'
#include <libheif/heif.h>
#include <cstdio>
#include <cstring>
// Encodes left-red.ppm as HEIC with the rotation and mirroring of EXIF orientation 6.
int main(int, char** argv) {
  FILE* in = std::fopen("left-red.ppm", "rb");
  int w = 0, h = 0, max = 0;
  if (!in || std::fscanf(in, "P6 %d %d %d", &w, &h, &max) != 3) return 1;
  std::fgetc(in);
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) if (std::fread(plane + y * stride, 3, w, in) != size_t(w)) return 1;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = heif_orientation_rotate_90_cw;
  heif_image_handle* handle = nullptr;
  if (heif_context_encode_image(context, image, encoder, options, &handle).code) return 1;
  return heif_context_write_to_file(context, argv[1]).code ? 1 : 0;
}
EOF
g++ -std=c++17 irot.cpp -o irot $(pkg-config --cflags --libs libheif)
./irot "$data/heic/turned-irot.heic"
