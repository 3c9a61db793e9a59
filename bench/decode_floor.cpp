// decode_floor FILE... - decodes each PNG, TIFF, HEIC or AVIF through its own library and
// nothing else: the floor that a tool reading those files every pixel cannot go under. libpng
// hands out rows (png_read_row), libtiff its strips or tiles (TIFFReadEncodedStrip/Tile),
// decompressed and with the predictor undone; libheif the primary picture as interleaved RGB
// (heif_decode_image: the decode and the YCbCr conversion every reader needs). Nothing else is
// converted or kept.
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

bool DecodePng(FILE* file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return false;
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_read_struct(png, info, nullptr); }
  } release{&png, &info};
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);  // read by the caller
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
  png_read_end(png, nullptr);
  return true;
}

bool DecodeTiff(const char* path) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path, "r"), TIFFClose);
  if (!tiff) return false;
  const bool tiled = TIFFIsTiled(tiff.get()) != 0;
  const tmsize_t size = tiled ? TIFFTileSize(tiff.get()) : TIFFStripSize(tiff.get());
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  for (uint32_t i = 0; i < pieces; ++i) {
    const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff.get(), i, buffer.data(), size)
                               : TIFFReadEncodedStrip(tiff.get(), i, buffer.data(), size);
    if (got < 0) return false;
  }
  return true;
}

bool DecodeHeif(const char* path) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
  if (!context || heif_context_read_from_file(context.get(), path, nullptr).code != heif_error_Ok) return false;
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok) return false;
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> owned(handle, heif_image_handle_release);
  heif_image* image = nullptr;
  if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
      heif_error_Ok) {
    return false;
  }
  heif_image_release(image);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    FILE* file = std::fopen(argv[i], "rb");
    unsigned char head[8] = {};
    const bool opened = file && std::fread(head, 1, sizeof head, file) == sizeof head;
    bool decoded = false;
    if (opened && png_sig_cmp(head, 0, sizeof head) == 0) {
      decoded = DecodePng(file);
    } else if (opened && (std::memcmp(head, "II*", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0)) {
      decoded = DecodeTiff(argv[i]);
    } else if (opened && std::memcmp(head + 4, "ftyp", 4) == 0) {
      decoded = DecodeHeif(argv[i]);
    }
    if (file) std::fclose(file);
    if (!decoded) {
      std::fprintf(stderr, "decode_floor: cannot decode %s\n", argv[i]);
      status = 1;
    }
  }
  return status;
}
