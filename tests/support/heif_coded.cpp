/*
 * Codes a picture through libheif with the chroma, matrix and range a test asks for, and decodes
 * files through the same library as a reference. The encoder is given interleaved RGB, and the
 * colour profile passed with it settles how that becomes YCbCr. libheif's objects sit in handles
 * that release them, so a step that fails can simply return an empty result.
 */
#include "support/heif_coded.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "codecs/io/unique_handle.h"
#include "support/pictures.h"

namespace support {

namespace {

using Context = UniqueHandle<heif_context, heif_context_free>;
using Encoder = UniqueHandle<heif_encoder, heif_encoder_release>;
using Image = UniqueHandle<heif_image, heif_image_release>;
using Handle = UniqueHandle<const heif_image_handle, heif_image_handle_release>;
using Nclx = UniqueHandle<heif_color_profile_nclx, heif_nclx_color_profile_free>;
using Options = UniqueHandle<heif_encoding_options, heif_encoding_options_free>;

// libheif's write callback: adds each piece to the end of the Bytes passed as userdata, so the
// file comes out whole however many calls it takes.
heif_error Append(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<Bytes*>(userdata);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

}  // namespace

Bytes CodedHeif(const Picture& picture, const HeifCoding& coding) {
  const Context context(heif_context_alloc());
  heif_encoder* found = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), coding.avif ? heif_compression_AV1 : heif_compression_HEVC,
                                          &found)
          .code != heif_error_Ok)
    return {};
  const Encoder encoder(found);
  heif_encoder_set_lossy_quality(encoder.get(), 90);
  heif_encoder_set_logging_level(encoder.get(), 0);
  // The image below goes in as RGB, so the subsampling of the coded planes is chosen here, on the
  // encoder.
  heif_encoder_set_parameter_string(encoder.get(), "chroma", coding.chroma);
  if (coding.avif) heif_encoder_set_parameter_integer(encoder.get(), "speed", 8);
  heif_image* created = nullptr;
  const int width = picture.Width(), height = picture.Height();
  if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &created).code !=
      heif_error_Ok)
    return {};
  const Image image(created);
  heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const RgbQuad pixel = PixelFromTop(picture, x, y);
      // Rows lie stride bytes apart, which may be more than 3 * width: with a stride of 64, pixel
      // (2, 1) starts at byte 70.
      uint8_t* out = plane + size_t(y) * size_t(stride) + 3 * size_t(x);
      out[0] = pixel.red;
      out[1] = pixel.green;
      out[2] = pixel.blue;
    }
  const Nclx nclx(heif_nclx_color_profile_alloc());
  heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), coding.matrix);
  nclx->full_range_flag = coding.fullRange ? 1 : 0;
  heif_image_set_nclx_color_profile(image.get(), nclx.get());
  const Options options(heif_encoding_options_alloc());
  // The options take a bare pointer that nclx still owns, so nclx has to stay alive until the
  // encode is done.
  options->output_nclx_profile = nclx.get();
  heif_image_handle* encoded = nullptr;
  if (heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &encoded).code !=
      heif_error_Ok)
    return {};
  const Handle handle(encoded);
  Bytes file;
  heif_writer writer{1, Append};
  if (heif_context_write(context.get(), &writer, &file).code != heif_error_Ok) return {};
  return file;
}

std::vector<uint8_t> LibheifRgb(const Bytes& file, uint32_t& width, uint32_t& height) {
  const Context context(heif_context_alloc());
  // The context reads the caller's bytes in place, so file must outlive it.
  if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr).code !=
      heif_error_Ok)
    return {};
  heif_image_handle* primary = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok) return {};
  const Handle handle(primary);
  heif_image* decoded = nullptr;
  if (heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
      heif_error_Ok)
    return {};
  const Image image(decoded);
  int stride = 0;
  const uint8_t* rows = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // Set only once the decode has succeeded; an earlier return leaves the caller's values as they
  // were.
  width = uint32_t(heif_image_get_width(image.get(), heif_channel_interleaved));
  height = uint32_t(heif_image_get_height(image.get(), heif_channel_interleaved));
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  // Drops any padding at the end of libheif's rows: for a width of 5, row 2 is 15 bytes copied to
  // offset 30.
  for (uint32_t y = 0; y < height; ++y) std::memcpy(&rgb[size_t(y) * width * 3], rows + size_t(y) * size_t(stride), size_t(width) * 3);
  return rgb;
}

}  // namespace support
