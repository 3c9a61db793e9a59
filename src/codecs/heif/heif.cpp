// HEIF through libheif: HEIC (HEVC) and AVIF (AV1) pictures. One reader serves both, finding
// the kind from the file's brands. A single coded picture of 8-bit colour is decoded as its
// YCbCr planes and converted here, turned after (or by the shrink); libheif decodes any other
// to RGB, applying the rotation and mirroring the file asks for and reducing deeper samples
// to 8 bits.
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codecs/address_space.h"
#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/io/interleaved.h"
#include "codecs/io/orientation.h"
#include "codecs/io/unique_handle.h"
#include "codecs/heif/decoder_limits.h"
#include "codecs/heif/derived_size.h"
#include "codecs/heif/grid_layout.h"
#include "codecs/heif/iso_boxes.h"
#include "codecs/heif/ycbcr_rows.h"
#include "codecs/io/whole_stream.h"
#include "codecs/library_threads.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "codecs/quality_scale.h"
#include "codecs/row_reader.h"
#include "picture/size_gate.h"

namespace {

constexpr const char* kNotHeif = "Not a HEIF file";
constexpr const char* kTooLong = "HEIF file too long";
constexpr status::Code kTooLarge = status::kPictureTooLarge;
constexpr const char* kNoPlane = "HEIF picture has no pixels";
constexpr const char* kNoCanvas = "HEIF grid or overlay without the size of its canvas";
constexpr const char* kDeepCanvas = "HEIF grid or overlay of more than 16 bits a sample";
constexpr const char* kSeveralMeta = "HEIF file with more than one meta box";
constexpr status::Code kNoMemory = status::kInsufficientMemory;
constexpr const char* kNoEncoder = "No HEIF encoder for this format";
constexpr const char* kBlockTooLarge = "metadata block too large for HEIF";
// libheif says only "Decoder plugin generated an error: Unspecified" (with ": Success" at
// times) when the video decoder refuses the picture's data.
constexpr const char* kHevcDamaged = "HEIC picture data cannot be decoded: its HEVC stream is damaged";
constexpr const char* kAv1Damaged = "AVIF picture data cannot be decoded: its AV1 stream is damaged";
constexpr const char* kHevcTooLarge =
    "HEIC picture data cannot be decoded: its HEVC stream holds a picture beyond the size limit";

constexpr const char* kNoThread = "cannot start the thread of the HEVC encoder";
constexpr const char* kNoDecoderThread = "cannot start the threads of the HEVC decoder";

// libheif's quality for each of the program's: on the benchmark photos the HEIC and AVIF
// copies then look as good as the JPEG copy at the same quality on average (butteraugli;
// SSIM a little better) and are smaller (about two thirds at the default 90).
constexpr QualityPoint kHevcQuality[] = {{1, 1}, {50, 38}, {75, 45}, {90, 56}, {100, 100}};
constexpr QualityPoint kAv1Quality[] = {{1, 1}, {50, 58}, {75, 73}, {90, 84}, {100, 100}};
// x265's medium preset makes copies a tenth smaller than its fastest at the same quality, for
// a quarter of a second per 800-pixel copy on one core; AV1 speeds run from 0 (slowest) to 9,
// and 8 compresses as well as 6 here in half the time.
constexpr const char* kHevcPreset = "medium";
constexpr int kAvifSpeed = 8;
// The encoders run on one thread whatever the machine, so that a copy's bytes never depend on
// it (and a batch already has a file per core): x265 without its pools and with one frame
// thread, which it starts itself and never does without; aom without threads.
constexpr const char* const kX265OneThread[][2] = {{"x265:pools", "none"}, {"x265:frame-threads", "1"}};
constexpr int kX265Threads = 1;
// The most threads a decode is given when cores are free (libheif's tiles, libde265, dav1d).
constexpr int kMostDecoderThreads = 64;
// What a HEVC decode may allocate, checked under a memory limit before it begins, since
// libde265 does not check its allocations (measured with libheif's planes and its RGB
// picture: 8.5 bytes a pixel for 8-bit photos; deeper samples take half as much again).
constexpr uint64_t kHevcBytesPerPixel = 12;
constexpr uint64_t kHevcFixedBytes = uint64_t(16) << 20;

using Context = UniqueHandle<heif_context, heif_context_free>;
using ImageHandle = UniqueHandle<const heif_image_handle, heif_image_handle_release>;
using Image = UniqueHandle<const heif_image, heif_image_release>;
using WritableImage = UniqueHandle<heif_image, heif_image_release>;
using Encoder = UniqueHandle<heif_encoder, heif_encoder_release>;
using DecodingOptions = UniqueHandle<heif_decoding_options, heif_decoding_options_free>;

// libheif registers its codecs once per process; the registration is never undone, so that
// pictures can be read from any thread at any time.
void InitialiseLibrary() {
  static const bool done = [] {
    PrepareDecoderLimits();
    heif_init(nullptr);
    return true;
  }();
  (void)done;
}

// Takes libheif's message (SetLastError copies it) before the context that holds it goes.
// Some of its messages end in a line break, which would be shown as an escape in a report.
bool FailWith(Picture& picture, const heif_error& error) {
  std::string text = error.message && *error.message ? error.message : kNotHeif;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return Fail(picture, text.c_str());
}

// ------------------------------------------------------------------ which kind

bool IsAvifBrand(std::string_view brand) { return brand == "avif" || brand == "avis"; }

// AVIF when the major brand says so, or when only AVIF's brands are listed as compatible.
int32_t KindOf(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 16) return type_id::kHeic;
  const auto brandAt = [&](size_t at) { return std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4); };
  if (IsAvifBrand(brandAt(8))) return type_id::kAvif;
  const uint32_t boxSize = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  const size_t end = std::min<size_t>(boxSize, bytes.size());
  bool avif = false;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    const std::string_view brand = brandAt(at);
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return type_id::kHeic;
    avif = avif || IsAvifBrand(brand);
  }
  return avif ? type_id::kAvif : type_id::kHeic;
}

// ------------------------------------------------------------------ reading

// A decode that failed: the video decoder's refusals in words of what went wrong, libheif's
// own message for the rest. `refusedBefore` is RefusedHevcStreams() before the decode.
bool FailDecode(Picture& handler, const heif_error& error, int32_t kind, uint64_t refusedBefore) {
  if (error.code != heif_error_Decoder_plugin_error) return FailWith(handler, error);
  if (kind == type_id::kAvif) return Fail(handler, kAv1Damaged);
  return Fail(handler, RefusedHevcStreams() > refusedBefore ? kHevcTooLarge : kHevcDamaged);
}

// The primary image decoded to the colour space and chroma asked for: turned and mirrored as
// the file says, or as stored. A failure's text says what went wrong.
bool DecodeImage(Picture& handler, const heif_image_handle* handle, int32_t kind, heif_colorspace space,
                 heif_chroma chroma, bool asStored, Image& decoded) {
  DecodingOptions options(heif_decoding_options_alloc());
  if (!options) return Fail(handler, kNoMemory);
  options->convert_hdr_to_8bit = 1;
  options->ignore_transformations = asStored ? 1 : 0;
  heif_image* image = nullptr;
  const uint64_t refusals = ThreadStartRefusals();
  const uint64_t refused = RefusedHevcStreams();
  const heif_error error = heif_decode_image(handle, &image, space, chroma, options.get());
  decoded.reset(image);
  if (error.code != heif_error_Ok) return FailDecode(handler, error, kind, refused);
  // libde265 went on without a worker it needs for some streams: the pixels are not trusted,
  // and the file ran short of threads as one runs short of memory.
  if (ThreadStartRefusals() != refusals) {
    errno = ENOMEM;
    return Fail(handler, kNoDecoderThread);
  }
  return true;
}

// The primary image decoded to interleaved 8-bit RGB (or RGBA), and where its rows are.
struct DecodedImage {
  Image image;
  const uint8_t* rows = nullptr;
  InterleavedLayout layout;
};

bool DecodePrimary(Picture& handler, const heif_image_handle* handle, int32_t kind, DecodedImage& decoded) {
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  if (!DecodeImage(handler, handle, kind, heif_colorspace_RGB,
                   alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, false, decoded.image))
    return false;
  const heif_image* image = decoded.image.get();
  const heif_channel channel = heif_channel_interleaved;
  int stride = 0;
  const uint8_t* rows = heif_image_get_plane_readonly(image, channel, &stride);
  const int width = heif_image_get_width(image, channel);
  const int height = heif_image_get_height(image, channel);
  if (!rows || width <= 0 || height <= 0 || heif_image_get_bits_per_pixel_range(image, channel) != 8)
    return Fail(handler, kNoPlane);
  const uint32_t channels = alpha ? 4 : 3;
  if (size_t(stride) < size_t(width) * channels) return Fail(handler, kNoPlane);
  decoded.rows = rows;
  decoded.layout = InterleavedLayout{uint32_t(width), uint32_t(height), size_t(stride), channels, alpha};
  // libheif hands every picture out as colour, grey ones too (HEVC streams are 4:2:0 even for
  // them): one whose pixels are all grey is kept as grey.
  decoded.layout.asGrey = AllPixelsGrey(rows, decoded.layout);
  return true;
}

// The primary image's ICC profile; empty when it has none (or only a colour description
// by numbers, nclx).
std::vector<uint8_t> IccProfile(const heif_image_handle* handle) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
  const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
  if (size == 0 || size > limits::kMaxIccProfileBytes) return {};
  std::vector<uint8_t> profile(size);
  if (heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok) return {};
  return profile;
}

// ------------------------------------------------------------------ writing

heif_error WriteToStream(heif_context*, const void* data, size_t size, void* userdata) {
  if (WriteAll(*static_cast<ByteStream*>(userdata), static_cast<const uint8_t*>(data), size))
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
  return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "Write Error"};
}

// The picture as a libheif image: grey or RGB, with alpha when it has an alpha plane.
bool MakeImage(Picture& view, WritableImage& image) {
  const bool alpha = view.HasAlphaPlane();
  const bool grey = !alpha && IsGreyPicture(view);
  heif_image* created = nullptr;
  const heif_error error =
      grey ? heif_image_create(view.Width(), view.Height(), heif_colorspace_monochrome, heif_chroma_monochrome, &created)
           : heif_image_create(view.Width(), view.Height(), heif_colorspace_RGB,
                               alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &created);
  image.reset(created);
  if (error.code != heif_error_Ok) return FailWith(view, error);
  const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
  const heif_error added = heif_image_add_plane(image.get(), channel, view.Width(), view.Height(), 8);
  if (added.code != heif_error_Ok) return FailWith(view, added);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), channel, &stride);
  const std::vector<uint8_t> rows = InterleavedFromPicture(view, grey, alpha);
  if (!plane || rows.empty()) return Fail(view, kNoMemory);
  const size_t rowBytes = rows.size() / size_t(view.Height());
  for (int32_t y = 0; y < view.Height(); ++y)
    std::memcpy(plane + size_t(y) * size_t(stride), rows.data() + size_t(y) * rowBytes, rowBytes);
  const std::span<const uint8_t> profile = icc::ProfileToWrite(view, grey);
  if (!profile.empty()) {
    const heif_error set = heif_image_set_raw_color_profile(image.get(), "prof", profile.data(), profile.size());
    if (set.code != heif_error_Ok) return FailWith(view, set);
  }
  return true;
}

bool SetUpEncoder(Picture& view, heif_context* context, int32_t kind, Encoder& encoder) {
  heif_encoder* found = nullptr;
  const heif_error error = heif_context_get_encoder_for_format(
      context, kind == type_id::kAvif ? heif_compression_AV1 : heif_compression_HEVC, &found);
  encoder.reset(found);
  if (error.code != heif_error_Ok || !encoder) return Fail(view, kNoEncoder);
  const bool avif = kind == type_id::kAvif;
  const float quality = OnWriterScale(view.Settings().jpegQuality, avif ? kAv1Quality : kHevcQuality);
  heif_encoder_set_lossy_quality(encoder.get(), int(quality + 0.5f));
  heif_encoder_set_logging_level(encoder.get(), 0);
  heif_encoder_set_parameter_string(encoder.get(), "chroma", "420");
  if (avif) {
    heif_encoder_set_parameter_integer(encoder.get(), "speed", kAvifSpeed);
    heif_encoder_set_parameter_integer(encoder.get(), "threads", 1);
    return true;
  }
  heif_encoder_set_parameter_string(encoder.get(), "preset", kHevcPreset);
  for (const auto& [name, value] : kX265OneThread)
    if (heif_encoder_set_parameter_string(encoder.get(), name, value).code != heif_error_Ok)
      return Fail(view, kNoEncoder);
  return true;
}

}  // namespace

namespace {

// ------------------------------------------------------------------ metadata blocks

// Larger blocks are no camera's; they are not read whole.
constexpr size_t kLargestMetadataBlock = 16u << 20;

// The first block of the primary picture of the given item type (and content type, when one
// is named); empty when there is none or it is too large.
std::vector<uint8_t> FirstMetadataBlock(const heif_image_handle* handle, const char* type, std::string_view content) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, type);
  if (count <= 0) return {};
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  const int listed = heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    const char* contentType = heif_image_handle_get_metadata_content_type(handle, ids[size_t(i)]);
    if (!content.empty() && (contentType == nullptr || content != contentType)) continue;
    const size_t size = heif_image_handle_get_metadata_size(handle, ids[size_t(i)]);
    if (size == 0 || size > kLargestMetadataBlock) continue;
    std::vector<uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle, ids[size_t(i)], block.data()).code == heif_error_Ok) return block;
  }
  return {};
}

// A HEIF Exif item starts with the distance from its fifth byte to the TIFF header.
std::vector<uint8_t> TiffDataOfExifItem(const std::vector<uint8_t>& item) {
  if (item.size() < 4) return {};
  const uint64_t offset = uint64_t(item[0]) << 24 | uint64_t(item[1]) << 16 | uint64_t(item[2]) << 8 | item[3];
  if (offset >= item.size() - 4) return {};
  return std::vector<uint8_t>(item.begin() + 4 + std::ptrdiff_t(offset), item.end());
}

// The first EXIF and XMP blocks of the primary picture, for a read asked for them.
MetadataBlocks MetadataOf(const heif_image_handle* handle) {
  MetadataBlocks found;
  found.exif = TiffDataOfExifItem(FirstMetadataBlock(handle, "Exif", {}));
  const std::vector<uint8_t> xmp = FirstMetadataBlock(handle, "mime", "application/rdf+xml");
  found.xmp.assign(xmp.begin(), xmp.end());
  return found;
}

// The file's bytes (libheif reads them in place), its context and its primary image.
struct OpenedHeif {
  std::vector<uint8_t> bytes;
  Context context;
  ImageHandle handle;
  int width = 0;  // as shown, turned and mirrored
  int height = 0;
  bool madeOfTiles = false;  // holds an overlay, or a grid of more than one tile
  std::unique_ptr<AddressSpaceClaim> memory;  // for a HEVC decode: libde265 fails on a null pointer
};

// Opens the file and its primary image, and finds the size it is shown at.
bool OpenFile(Picture& handler, ByteStream& file, OpenedHeif& heif) {
  if (!ReadRestOfStream(file, limits::kMaxEncodedFileBytes, heif.bytes)) {
    return Fail(handler, heif.bytes.empty() ? kNotHeif : kTooLong);
  }
  // The sizes are checked in the meta box libheif reads; a second one would leave that open.
  if (iso::TopLevelBoxes(heif.bytes, "meta") > 1) return Fail(handler, kSeveralMeta);
  InitialiseLibrary();
  heif.context.reset(heif_context_alloc());
  if (!heif.context) return Fail(handler, kNoMemory);
  heif_context_set_maximum_image_size_limit(heif.context.get(), int(limits::kMaxHeifSide));
  const heif_error read =
      heif_context_read_from_memory_without_copy(heif.context.get(), heif.bytes.data(), heif.bytes.size(), nullptr);
  if (read.code != heif_error_Ok) return FailWith(handler, read);
  heif_image_handle* primary = nullptr;
  const heif_error found = heif_context_get_primary_image_handle(heif.context.get(), &primary);
  heif.handle.reset(primary);
  if (found.code != heif_error_Ok) return FailWith(handler, found);
  heif.width = heif_image_handle_get_width(heif.handle.get());
  heif.height = heif_image_handle_get_height(heif.handle.get());
  if (heif.width <= 0 || heif.height <= 0) return Fail(handler, kNotHeif);
  return true;
}

// Whether libheif may decode the primary image whole: its size, turned either way, and the
// canvases of grids and overlays (which name their sizes again, and those are allocated), each
// held to what its decode holds. `canvases` is what the file's grids and overlays ask for.
bool WholeDecodeSizesAllowed(Picture& handler, const OpenedHeif& heif, DerivedCanvases& canvases) {
  if (!handler.SizeAllowed(uint32_t(heif.width), uint32_t(heif.height), 24) ||
      !handler.SizeAllowed(uint32_t(heif.height), uint32_t(heif.width), 24))
    return Fail(handler, kTooLarge);
  canvases = CanvasesOf(heif.bytes);
  if (canvases.someUnknown) return Fail(handler, kNoCanvas);
  for (const CanvasSize& canvas : canvases.sizes) {
    if (canvas.bitsPerSample > 16) return Fail(handler, kDeepCanvas);
    if (!handler.SizeAllowed(canvas.width, canvas.height, 24)) return Fail(handler, kTooLarge);
    // Its decode holds the canvas at its depth, turned and converted, as a picture's decode.
    const uint64_t held =
        HeifDecodeBytes(uint64_t(canvas.width) * canvas.height, false) * ((canvas.bitsPerSample + 7) / 8);
    if (!StreamedMemoryAllowed(held)) return FailDecoderTooLarge(handler, "its HEIF decoder", held);
  }
  return true;
}

// The sizes allowed, and under a memory limit the room for a HEVC decode claimed.
bool WholeDecodeAllowed(Picture& handler, OpenedHeif& heif) {
  DerivedCanvases canvases;
  if (!WholeDecodeSizesAllowed(handler, heif, canvases)) return false;
  heif.madeOfTiles = std::any_of(canvases.sizes.begin(), canvases.sizes.end(),
                                 [](const CanvasSize& canvas) { return canvas.tiles != 1; });
  if (KindOf(heif.bytes) != type_id::kHeic) return true;  // dav1d checks its allocations
  const bool deep = heif_image_handle_get_luma_bits_per_pixel(heif.handle.get()) > 8;
  const uint64_t perPixel = deep ? kHevcBytesPerPixel * 3 / 2 : kHevcBytesPerPixel;
  heif.memory = std::make_unique<AddressSpaceClaim>(uint64_t(heif.width) * uint64_t(heif.height) * perPixel +
                                                    kHevcFixedBytes);
  if (!heif.memory->Granted()) {
    const std::string text = "not enough memory to decode the picture: " + heif.memory->Refusal();
    handler.SetLastError(text.c_str());
    return false;
  }
  return true;
}

// The primary image decoded with the threads the batch can spare: a picture made of tiles has
// them decoded on libheif's threads (their decoders then keep to those); a single picture (a
// grid of one tile too) on this thread, where libde265 or dav1d take the threads parked.
bool DecodePrimaryOf(Picture& handler, const OpenedHeif& heif, DecodedImage& decoded) {
  const LibraryThreads threads(ThreadUse::Decoder, kMostDecoderThreads);
  heif_context_set_max_decoding_threads(heif.context.get(), heif.madeOfTiles ? threads.Count() : 0);
  return DecodePrimary(handler, heif.handle.get(), KindOf(heif.bytes), decoded);
}

// What the decode of the primary picture to `form` holds (HeifDecodeBytes), with the file's
// bytes; an alpha plane is decoded as a picture of its own and held beside it.
uint64_t WholeDecodeBytes(const OpenedHeif& heif, HeifDecodeForm form = HeifDecodeForm::Rgb) {
  const uint64_t pixels = uint64_t(heif.width) * uint64_t(heif.height);
  const bool alpha = heif_image_handle_has_alpha_channel(heif.handle.get()) != 0;
  return heif.bytes.size() + HeifDecodeBytes(pixels, KindOf(heif.bytes) == type_id::kAvif, form) +
         (alpha ? 5 * pixels / 2 : 0) + (4u << 20);
}

// The stored picture turned by quarter turns counterclockwise (irot), as an EXIF orientation:
// the turn the rows still need to stand upright.
int32_t OrientationOf(uint32_t quarterTurns) {
  constexpr int32_t kOrientations[] = {1, 8, 3, 6};
  return kOrientations[quarterTurns & 3];
}

// A single coded picture as libheif can hand it out in its coded form: 8-bit YCbCr planes of
// the picture's own chroma, as stored (turned by the shrink), converted here as libheif
// converts them. Nothing for any other picture: deeper samples, an alpha plane, no colour,
// mirrored or cropped, or a colour description libheif's reading of which is not known.
struct PlanesWay {
  HeifDecodeForm form = HeifDecodeForm::Planes420;
  heif_chroma chroma = heif_chroma_420;
  uint32_t quarterTurns = 0;
};

// Whether libheif converts the picture's planes with BT.601 at full range, as YCbCrToRgb does.
// Measured with libheif 1.15, on pictures it coded itself from RGB with each description: it
// does so whatever their nclx names for a matrix of BT.709, BT.601, BT.470, BT.2020 or none,
// at either range (and codes them so: its RGB is the picture drawn within a level or two,
// where a reading by the description was 9 to 12 levels off on average). Its reading of
// other matrices was not measured: such a picture is decoded to RGB by libheif.
bool ReadAsBt601(const heif_color_profile_nclx* nclx) {
  constexpr heif_matrix_coefficients kReadAsBt601[] = {
      heif_matrix_coefficients_ITU_R_BT_709_5, heif_matrix_coefficients_unspecified,
      heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G, heif_matrix_coefficients_ITU_R_BT_601_6,
      heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance};
  return !nclx ||
         std::find(std::begin(kReadAsBt601), std::end(kReadAsBt601), nclx->matrix_coefficients) != std::end(kReadAsBt601);
}

// The same for a handle's or an image's nclx description (none when it has none).
template <typename Owner, typename Get>
bool ReadAsBt601(const Owner* owner, Get get) {
  heif_color_profile_nclx* nclx = nullptr;
  const bool found = get(owner, &nclx).code == heif_error_Ok;
  const UniqueHandle<heif_color_profile_nclx, heif_nclx_color_profile_free> held(nclx);
  return ReadAsBt601(found ? nclx : nullptr);
}

std::optional<PlanesWay> PlanesWayOf(const OpenedHeif& heif) {
  const heif_image_handle* handle = heif.handle.get();
  if (heif_image_handle_has_alpha_channel(handle) || heif_image_handle_get_luma_bits_per_pixel(handle) != 8 ||
      heif_image_handle_get_chroma_bits_per_pixel(handle) != 8)
    return std::nullopt;
  const std::optional<CodedPicture> coded = CodedPrimary(heif.bytes);
  if (!coded) return std::nullopt;
  PlanesWay way;
  way.quarterTurns = coded->quarterTurns;
  switch (coded->chroma) {
    case CodedChroma::Yuv420: way = {HeifDecodeForm::Planes420, heif_chroma_420, way.quarterTurns}; break;
    case CodedChroma::Yuv422: way = {HeifDecodeForm::Planes422, heif_chroma_422, way.quarterTurns}; break;
    case CodedChroma::Yuv444: way = {HeifDecodeForm::Planes444, heif_chroma_444, way.quarterTurns}; break;
    case CodedChroma::Monochrome: return std::nullopt;
  }
  if (!ReadAsBt601(handle, heif_image_handle_get_nclx_color_profile)) return std::nullopt;
  return way;
}

// The primary image's planes, as stored, decoded on this thread with the threads the batch
// can spare, held to what such a decode holds.
struct DecodedPlanes {
  Image image;
  YCbCrPlanes planes;
  bool asBt601 = false;  // libheif reads the decoded image as BT.601 at full range
};

bool DecodePlanes(Picture& handler, const OpenedHeif& heif, const PlanesWay& way, DecodedPlanes& decoded) {
  const LibraryThreads threads(ThreadUse::Decoder, kMostDecoderThreads);
  heif_context_set_max_decoding_threads(heif.context.get(), 0);
  const HeifDecodeFormScope form(way.form);
  if (!DecodeImage(handler, heif.handle.get(), KindOf(heif.bytes), heif_colorspace_YCbCr, way.chroma, true,
                   decoded.image))
    return false;
  const heif_image* image = decoded.image.get();
  if (heif_image_get_colorspace(image) != heif_colorspace_YCbCr || heif_image_get_chroma_format(image) != way.chroma)
    return Fail(handler, kNoPlane);
  YCbCrPlanes& planes = decoded.planes;
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const uint8_t** starts[3] = {&planes.y, &planes.cb, &planes.cr};
  size_t* strides[3] = {&planes.yStride, &planes.cbStride, &planes.crStride};
  const int width = heif_image_get_width(image, heif_channel_Y);
  const int height = heif_image_get_height(image, heif_channel_Y);
  if (width <= 0 || height <= 0) return Fail(handler, kNoPlane);
  planes.width = uint32_t(width);
  planes.height = uint32_t(height);
  planes.acrossShift = way.chroma == heif_chroma_444 ? 0 : 1;
  planes.downShift = way.chroma == heif_chroma_420 ? 1 : 0;
  for (int c = 0; c < 3; ++c) {
    const uint32_t across = c == 0 ? planes.width : (planes.width + planes.acrossShift) >> planes.acrossShift;
    const uint32_t down = c == 0 ? planes.height : (planes.height + planes.downShift) >> planes.downShift;
    int stride = 0;
    *starts[c] = heif_image_get_plane_readonly(image, channels[c], &stride);
    if (!*starts[c] || heif_image_get_bits_per_pixel_range(image, channels[c]) != 8 ||
        heif_image_get_width(image, channels[c]) != int(across) ||
        heif_image_get_height(image, channels[c]) != int(down) || stride < int(across))
      return Fail(handler, kNoPlane);
    *strides[c] = size_t(stride);
  }
  // The decoded picture's own description, when the decoder gave it one, is the one libheif
  // converts by.
  decoded.asBt601 = ReadAsBt601(image, heif_image_get_nclx_color_profile);
  return true;
}

// Opens the primary image and checks its size against the picture size gate, and what its
// decode (to `form`) holds against the memory limit: libheif decodes it whole, so it counts
// as a whole picture, whichever way it is read.
bool DecodeAllowed(Picture& handler, const OpenedHeif& heif, HeifDecodeForm form) {
  const uint64_t held = WholeDecodeBytes(heif, form);
  return StreamedMemoryAllowed(held) || FailDecoderTooLarge(handler, "its HEIF decoder", held);
}

bool PictureFromRgb(Picture& handler, const OpenedHeif& heif) {
  DecodedImage decoded;
  return DecodeAllowed(handler, heif, HeifDecodeForm::Rgb) && DecodePrimaryOf(handler, heif, decoded) &&
         PictureFromInterleaved(handler, decoded.rows, decoded.layout, KindOf(heif.bytes));
}

// The planes converted into the picture, turned upright. A picture whose pixels all come out
// grey is kept as grey, as libheif's RGB would be; only when its chroma is not neutral
// throughout does that take a second pass.
bool PictureFromPlanes(Picture& handler, const OpenedHeif& heif, const PlanesWay& way) {
  DecodedPlanes decoded;
  if (!DecodeAllowed(handler, heif, way.form) || !DecodePlanes(handler, heif, way, decoded)) return false;
  if (!decoded.asBt601) {
    decoded = {};
    return PictureFromRgb(handler, heif);
  }
  const YCbCrPlanes& planes = decoded.planes;
  InterleavedLayout layout{planes.width, planes.height, 3 * size_t(planes.width), 3, false,
                           YCbCrToRgb::ChromaNeutral(planes)};
  const std::unique_ptr<uint8_t[]> row = TryAllocate(layout.stride);
  if (!row) return Fail(handler, kNoMemory);
  const YCbCrToRgb converter;
  // Fills the picture; nothing when it cannot be made, else whether every pixel was grey.
  const auto store = [&]() -> std::optional<bool> {
    if (!CreateForInterleaved(handler, layout, KindOf(heif.bytes))) return std::nullopt;
    const InterleavedLayout oneRow{planes.width, 1, layout.stride, 3};
    bool allGrey = true;
    for (uint32_t y = 0; y < planes.height; ++y) {
      converter.Row(planes, y, row.get());
      allGrey = allGrey && (layout.asGrey || AllPixelsGrey(row.get(), oneRow));
      StoreInterleavedRow(handler, int32_t(planes.height - 1 - y), row.get(), layout);  // stored bottom up
    }
    return allGrey;
  };
  std::optional<bool> allGrey = store();
  if (allGrey == true && !layout.asGrey) {
    layout.asGrey = true;
    allGrey = store();
  }
  if (!allGrey) return false;
  TurnUpright(handler, OrientationOf(way.quarterTurns));
  return true;
}

}  // namespace

// A single coded picture of 8-bit colour is decoded as its planes (as the shrinking read
// decodes it: the same pixels), any other picture to RGB.
bool ReadHeif(Picture& handler, ByteStream& file, int32_t) {
  OpenedHeif heif;
  if (!OpenFile(handler, file, heif) || !WholeDecodeAllowed(handler, heif)) return false;
  const std::optional<PlanesWay> way = PlanesWayOf(heif);
  if (!(way ? PictureFromPlanes(handler, heif, *way) : PictureFromRgb(handler, heif))) return false;
  icc::AttachProfile(handler, IccProfile(heif.handle.get()));
  if (handler.Settings().readMetadata) handler.SetMetadata(MetadataOf(heif.handle.get()));
  return true;
}

namespace {

// libheif decodes the picture whole in its own buffer; taking its rows one at a time from there
// spares the picture a whole read would make of that buffer, the largest thing held. A single
// coded picture of 8-bit colour is decoded as its YCbCr planes, half the bytes of RGB, each row
// converted as the shrink takes it, and turned by the shrink as the file says; any other
// picture is decoded to RGB, which libheif turns and mirrors itself: those rows come upright.
class HeifRowReader final : public RowReader {
 public:
  // Refusals of the file, and of the decode, are the whole read's own, with its texts.
  RowAnswer Open(OpenedHeif&& heif, const Picture& settings) {
    heif_ = std::move(heif);
    row_.CopySettings(settings);
    if (!WholeDecodeAllowed(texts_, heif_)) return RowAnswer::Failed(texts_);
    planesWay_ = PlanesWayOf(heif_);
    facts_.width = heif_.width;
    facts_.height = heif_.height;
    if (planesWay_) {
      facts_.width = heif_image_handle_get_ispe_width(heif_.handle.get());
      facts_.height = heif_image_handle_get_ispe_height(heif_.handle.get());
      facts_.orientation = OrientationOf(planesWay_->quarterTurns);
    }
    facts_.bitCount = 24;  // grey pictures are found only in the decoded pixels
    facts_.alpha = heif_image_handle_has_alpha_channel(heif_.handle.get()) != 0;
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }

  // The file's bytes and the decode (the decoded picture in libheif's buffer at the end), the
  // row with its opacity.
  uint64_t HeldBytes(uint64_t) override {
    const uint64_t width = uint64_t(facts_.width);
    const HeifDecodeForm form = planesWay_ ? planesWay_->form : HeifDecodeForm::Rgb;
    return WholeDecodeBytes(heif_, form) + 3 * width + 4 + (facts_.alpha ? width : 0);
  }

  RowAnswer Start() override { return planesWay_ ? StartFromPlanes() : StartFromRgb(); }

  const Picture& Layout() const override { return row_; }

  RowAnswer ReadRows(RowSink& sink) override { return planesWay_ ? RowsFromPlanes(sink) : RowsFromRgb(sink); }

  std::vector<uint8_t> TakeIccProfile() override { return IccProfile(heif_.handle.get()); }
  MetadataBlocks TakeMetadata() override { return MetadataOf(heif_.handle.get()); }

 private:
  RowAnswer StartFromRgb() {
    if (!DecodePrimaryOf(texts_, heif_, decoded_)) return RowAnswer::Failed(texts_);
    const InterleavedLayout& layout = decoded_.layout;
    if (int64_t(layout.width) != heif_.width || int64_t(layout.height) != heif_.height) return RowAnswer::NotThisWay();
    InterleavedLayout rowLayout = layout;
    rowLayout.height = 1;
    // Colour rows without opacity are handed on as libheif decoded them.
    facts_.redFirst = layout.channels == 3 && !layout.asGrey;
    return CreateForInterleaved(row_, rowLayout, KindOf(heif_.bytes)) ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }

  RowAnswer RowsFromRgb(RowSink& sink) {
    const InterleavedLayout& layout = decoded_.layout;
    const uint8_t* alpha = row_.HasAlphaPlane() ? row_.AlphaPointer(0, 0) : nullptr;
    for (uint32_t y = 0; y < layout.height; ++y) {
      const uint8_t* decoded = decoded_.rows + size_t(y) * layout.stride;
      if (!facts_.redFirst) StoreInterleavedRow(row_, 0, decoded, layout);
      if (!sink.Row(facts_.redFirst ? decoded : row_.RowStart(0), alpha)) return RowAnswer::NotThisWay();
    }
    return RowAnswer::Ready();
  }

  // A picture whose chroma is neutral throughout is grey, as the whole read finds it, and its
  // rows are handed on as grey.
  RowAnswer StartFromPlanes() {
    if (!DecodePlanes(texts_, heif_, *planesWay_, planes_)) return RowAnswer::Failed(texts_);
    const YCbCrPlanes& planes = planes_.planes;
    if (int64_t(planes.width) != facts_.width || int64_t(planes.height) != facts_.height) return RowAnswer::NotThisWay();
    if (!planes_.asBt601) return RowAnswer::NotThisWay();
    rowLayout_ = InterleavedLayout{planes.width, 1, 3 * size_t(planes.width), 3, false, YCbCrToRgb::ChromaNeutral(planes)};
    facts_.redFirst = !rowLayout_.asGrey;
    if (!CreateForInterleaved(row_, rowLayout_, KindOf(heif_.bytes))) return RowAnswer::NotThisWay();
    rgbRow_ = TryAllocate(rowLayout_.stride);
    if (!rgbRow_) {
      Fail(texts_, kNoMemory);
      errno = ENOMEM;
      return RowAnswer::Failed(texts_);
    }
    return RowAnswer::Ready();
  }

  RowAnswer RowsFromPlanes(RowSink& sink) {
    const YCbCrPlanes& planes = planes_.planes;
    bool allGrey = true;
    for (uint32_t y = 0; y < planes.height; ++y) {
      converter_.Row(planes, y, rgbRow_.get());
      if (rowLayout_.asGrey) StoreInterleavedRow(row_, 0, rgbRow_.get(), rowLayout_);
      else allGrey = allGrey && AllPixelsGrey(rgbRow_.get(), rowLayout_);
      if (!sink.Row(rowLayout_.asGrey ? row_.RowStart(0) : rgbRow_.get(), nullptr)) return RowAnswer::NotThisWay();
    }
    // Colour whose every pixel came out grey all the same: a whole read keeps it as grey,
    // whose shrink is another one.
    return allGrey && !rowLayout_.asGrey ? RowAnswer::NotThisWay() : RowAnswer::Ready();
  }

  Picture texts_;  // the texts of a failure
  Picture row_;    // one row of the picture as a whole read makes it: bit count, palette, alpha
  OpenedHeif heif_;
  RowFacts facts_;
  DecodedImage decoded_;                // to RGB
  std::optional<PlanesWay> planesWay_;  // or as planes
  DecodedPlanes planes_;
  YCbCrToRgb converter_;
  InterleavedLayout rowLayout_;
  std::unique_ptr<uint8_t[]> rgbRow_;
};

// ------------------------------------------------------------------ a grid, a row of tiles at a time

// One tile as libheif decodes it for its grid: 8-bit planar RGB.
struct DecodedTile {
  Image image;
  const uint8_t* planes[3] = {};
  int strides[3] = {};
  int width = 0;
  int height = 0;
};

// Opens tile `index` of the grid, in its own file (`bytes`, which libheif reads in place).
bool OpenTile(Picture& texts, const GridLayout& grid, size_t index, std::vector<uint8_t>& bytes, Context& context,
              ImageHandle& handle) {
  bytes = TileFile(grid, index);
  context.reset(heif_context_alloc());
  if (!context) return Fail(texts, kNoMemory);
  heif_context_set_maximum_image_size_limit(context.get(), int(limits::kMaxHeifSide));
  const heif_error read = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
  if (read.code != heif_error_Ok) return FailWith(texts, read);
  heif_image_handle* tile = nullptr;
  const heif_error found = heif_context_get_primary_image_handle(context.get(), &tile);
  handle.reset(tile);
  return found.code == heif_error_Ok || FailWith(texts, found);
}

PictureSize TileSize(Picture& texts, const GridLayout& grid) {
  std::vector<uint8_t> bytes;
  Context context;
  ImageHandle handle;
  if (!OpenTile(texts, grid, 0, bytes, context, handle)) return {};
  return PictureSize{heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get())};
}

// Decodes tile `index` as the grid's whole decode does (each tile to planar RGB on its own,
// then pasted), so that its pixels are the ones the whole picture holds.
bool DecodeTile(Picture& texts, const GridLayout& grid, size_t index, DecodedTile& tile) {
  std::vector<uint8_t> bytes;
  Context context;
  ImageHandle handle;
  if (!OpenTile(texts, grid, index, bytes, context, handle)) return false;
  // As a single picture's decode: libde265 checks no allocation, and takes the threads lent.
  const uint64_t pixels = uint64_t(heif_image_handle_get_width(handle.get())) *
                          uint64_t(heif_image_handle_get_height(handle.get()));
  const AddressSpaceClaim memory(grid.coding == "hvc1" ? pixels * kHevcBytesPerPixel + kHevcFixedBytes : 0);
  if (!memory.Granted()) {
    const std::string text = "not enough memory to decode the picture: " + memory.Refusal();
    return Fail(texts, text.c_str());
  }
  // A tile is decoded on this thread, with no threads lent: a tile of 512 pixels gives a
  // decoder's pool too little to share, and starting the pool for each of a grid's hundreds
  // of tiles made a lone 100 MP grid take a fifth (HEVC) to two thirds (AV1) more CPU time,
  // and longer, than on one core.
  heif_context_set_max_decoding_threads(context.get(), 0);
  if (!DecodeImage(texts, handle.get(), grid.coding == "av01" ? type_id::kAvif : type_id::kHeic, heif_colorspace_RGB,
                   heif_chroma_444, false, tile.image))
    return false;
  const heif_image* image = tile.image.get();
  const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
  tile.width = heif_image_get_width(image, heif_channel_R);
  tile.height = heif_image_get_height(image, heif_channel_R);
  for (int c = 0; c < 3; ++c) {
    tile.planes[c] = heif_image_get_plane_readonly(image, channels[c], &tile.strides[c]);
    if (!tile.planes[c] || heif_image_get_bits_per_pixel_range(image, channels[c]) != 8 ||
        heif_image_get_width(image, channels[c]) != tile.width ||
        heif_image_get_height(image, channels[c]) != tile.height || tile.strides[c] < tile.width)
      return Fail(texts, kNoPlane);
  }
  return true;
}

// Phones store their photos as grids of tiles of 512 pixels or so, each coded on its own. A
// grid is decoded a row of tiles at a time: the tiles of one row into a band the canvas's
// width and a tile high, its rows handed on, then the next row of tiles into the same band. A
// grid of any size holds the file, one band and one tile's decode. The grid's turn is left to
// the shrink (its orientation); a grid whose every pixel is grey, which a whole read keeps as
// grey, is left to the whole read once that is known.
class HeifGridReader final : public RowReader {
 public:
  // Ready for a grid of 8-bit tiles without opacity; NotThisWay for any other picture.
  // The file is taken over only when Ready.
  RowAnswer Open(OpenedHeif& heif, const GridLayout& grid, const Picture& settings) {
    if (heif_image_handle_has_alpha_channel(heif.handle.get()) ||
        heif_image_handle_get_luma_bits_per_pixel(heif.handle.get()) != 8 ||
        heif_image_handle_get_chroma_bits_per_pixel(heif.handle.get()) != 8)
      return RowAnswer::NotThisWay();
    if (CanvasesOf(heif.bytes).someUnknown) return RowAnswer::Failed(kNoCanvas);
    tile_ = TileSize(texts_, grid);
    if (tile_.width <= 0 || tile_.height <= 0 || uint64_t(tile_.width) * grid.columns < grid.width ||
        uint64_t(tile_.height) * grid.rows < grid.height)
      return RowAnswer::NotThisWay();
    heif_ = std::move(heif);
    grid_ = grid;
    row_.CopySettings(settings);
    facts_.width = grid_.width;
    facts_.height = grid_.height;
    // Tiles coded without colour are grey throughout, as the whole read finds them.
    facts_.bitCount = grid_.monochrome ? 8 : 24;
    facts_.redFirst = !grid_.monochrome;  // the band's rows are handed on as they are
    facts_.orientation = OrientationOf(grid_.quarterTurns);
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }

  // The file's bytes, the band, the row, and a tile's decode (the decoder's frame and its
  // planes, the tile's YCbCr and RGB copies) for each tile decoded at once: as many as the
  // limit leaves room for beside `otherBytes`, one of a row's tiles per thread lent.
  uint64_t HeldBytes(uint64_t otherBytes) override {
    const uint64_t fixed = heif_.bytes.size() + BandBytes() + 3 * uint64_t(facts_.width) + 4;
    const uint64_t room = PictureMemoryLimit() - std::min(PictureMemoryLimit(), otherBytes + fixed);
    mostDecodes_ = uint32_t(std::clamp<uint64_t>(room / TileDecodeBytes(), 1,
                                                 std::min<uint64_t>(grid_.columns, kMostDecoderThreads)));
    return fixed + mostDecodes_ * TileDecodeBytes();
  }

  RowAnswer Start() override {
    const InterleavedLayout rowLayout = RowLayout();
    if (!CreateForInterleaved(row_, rowLayout, KindOf(heif_.bytes))) return RowAnswer::NotThisWay();
    band_ = TryAllocate(size_t(BandBytes()));
    if (!band_) {
      Fail(texts_, kNoMemory);
      errno = ENOMEM;
      return RowAnswer::Failed(texts_);
    }
    return RowAnswer::Ready();
  }

  const Picture& Layout() const override { return row_; }

  RowAnswer ReadRows(RowSink& sink) override {
    const InterleavedLayout layout = RowLayout();
    const size_t stride = layout.stride;
    bool allGrey = true;
    for (uint32_t tileRow = 0; tileRow < grid_.rows; ++tileRow) {
      const uint32_t top = tileRow * uint32_t(tile_.height);
      if (top >= grid_.height) break;
      const uint32_t rows = std::min(uint32_t(tile_.height), grid_.height - top);
      const RowAnswer pasted = PasteRowOfTiles(tileRow, rows);
      if (!pasted.IsReady()) return pasted;
      for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* row = band_.get() + size_t(y) * stride;
        allGrey = allGrey && (grid_.monochrome || AllPixelsGrey(row, layout));
        if (grid_.monochrome) StoreInterleavedRow(row_, 0, row, layout);
        if (!sink.Row(grid_.monochrome ? row_.RowStart(0) : row, nullptr)) return RowAnswer::NotThisWay();
      }
    }
    // A whole read keeps a picture of colour tiles whose pixels are all grey as grey, whose
    // shrink is another one.
    return allGrey && !grid_.monochrome ? RowAnswer::NotThisWay() : RowAnswer::Ready();
  }

  std::vector<uint8_t> TakeIccProfile() override { return IccProfile(heif_.handle.get()); }
  MetadataBlocks TakeMetadata() override { return MetadataOf(heif_.handle.get()); }

 private:
  // libde265's own tables and buffers, beside the frames counted by their area.
  static constexpr uint64_t kDecoderBytes = 1u << 20;

  uint64_t BandBytes() const { return 3 * uint64_t(facts_.width) * uint64_t(tile_.height); }
  uint64_t TileDecodeBytes() const { return 10 * uint64_t(tile_.width) * uint64_t(tile_.height) + kDecoderBytes; }

  // The tiles of one row of the grid into the band. With threads lent by the batch (a lone
  // large grid), they are decoded side by side, a tile at a time on each thread, each into
  // its own columns of the band; without, one after the other on this thread. Either way
  // each tile is decoded alone, so the band holds the same pixels; a failure is the one of
  // the leftmost tile that failed, as one after the other would find it.
  RowAnswer PasteRowOfTiles(uint32_t tileRow, uint32_t rows) {
    std::vector<RowAnswer> answers(grid_.columns, RowAnswer::Ready());
    std::vector<Picture> texts(grid_.columns);
    std::atomic<uint32_t> next{0};
    const auto decodeTiles = [&] {
      for (uint32_t column; (column = next.fetch_add(1)) < grid_.columns;) {
        try {
          answers[column] = PasteTile(texts[column], tileRow * grid_.columns + column, column, rows);
        } catch (const std::bad_alloc&) {
          Fail(texts[column], kNoMemory);
          answers[column] = RowAnswer::Failed(texts[column]);
        }
      }
    };
    {
      const LibraryThreads threads(ThreadUse::Decoder, int(mostDecodes_));
      std::vector<std::thread> workers;
      try {
        for (int i = 0; i < threads.Count(); ++i) workers.emplace_back(decodeTiles);
      } catch (const std::system_error&) {
        // The tiles the started threads do not reach are decoded here.
      }
      if (workers.size() < size_t(threads.Count()) || workers.empty()) decodeTiles();
      for (std::thread& worker : workers) worker.join();
    }
    for (const RowAnswer& answer : answers)
      if (!answer.IsReady()) return answer;
    return RowAnswer::Ready();
  }
  InterleavedLayout RowLayout() const {
    return InterleavedLayout{grid_.width, 1, 3 * size_t(grid_.width), 3, false, grid_.monochrome};
  }

  // The tile's pixels into the band, cut at the canvas's right edge and `rows` high. A tile
  // that cannot be decoded fails the file as the whole read fails it, when that read could
  // be made; when it could not (a grid larger than the size gate), with libheif's text.
  RowAnswer PasteTile(Picture& texts, size_t index, uint32_t column, uint32_t rows) {
    DecodedTile tile;
    if (!DecodeTile(texts, grid_, index, tile)) {
      Picture gate;
      DerivedCanvases canvases;
      return errno != ENOMEM && WholeDecodeSizesAllowed(gate, heif_, canvases) ? RowAnswer::NotThisWay()
                                                                               : RowAnswer::Failed(texts);
    }
    if (tile.width != tile_.width || tile.height != tile_.height) return RowAnswer::NotThisWay();
    const uint32_t left = column * uint32_t(tile_.width);
    if (left >= grid_.width) return RowAnswer::Ready();
    const uint32_t columns = std::min(uint32_t(tile_.width), grid_.width - left);
    const size_t stride = 3 * size_t(grid_.width);
    for (uint32_t y = 0; y < rows; ++y) {
      uint8_t* out = band_.get() + size_t(y) * stride + 3 * size_t(left);
      const uint8_t* r = tile.planes[0] + size_t(y) * size_t(tile.strides[0]);
      const uint8_t* g = tile.planes[1] + size_t(y) * size_t(tile.strides[1]);
      const uint8_t* b = tile.planes[2] + size_t(y) * size_t(tile.strides[2]);
      for (uint32_t x = 0; x < columns; ++x, out += 3) {
        out[0] = r[x];
        out[1] = g[x];
        out[2] = b[x];
      }
    }
    return RowAnswer::Ready();
  }

  Picture texts_;  // the texts of a failure
  Picture row_;    // one row of the picture as a whole read makes it
  OpenedHeif heif_;
  GridLayout grid_;
  PictureSize tile_;
  std::unique_ptr<uint8_t[]> band_;
  uint32_t mostDecodes_ = 1;  // tiles decoded at once, at most
  RowFacts facts_;
};

}  // namespace

std::unique_ptr<RowReader> OpenHeifRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest&,
                                        RowAnswer& answer) {
  Picture texts;
  OpenedHeif heif;
  if (!OpenFile(texts, file, heif)) {
    answer = RowAnswer::Failed(texts);
    return nullptr;
  }
  if (const std::optional<GridLayout> grid = GridOfPrimary(heif.bytes)) {
    std::unique_ptr<RowReader> reader = OpenedOrNull(std::make_unique<HeifGridReader>(), answer,
                                                     [&](HeifGridReader& r) { return r.Open(heif, *grid, settings); });
    // Not this way: the primary picture is decoded whole, below.
    if (reader || answer.step == RowStep::Failed) return reader;
  }
  return OpenedOrNull(std::make_unique<HeifRowReader>(), answer,
                      [&](HeifRowReader& reader) { return reader.Open(std::move(heif), settings); });
}

namespace {

// The blocks belong to the primary (only) picture. libheif finds the TIFF header in the EXIF
// data itself and stores its distance in front of it, as HEIF's Exif item asks.
bool AddMetadata(Picture& view, heif_context* context, const heif_image_handle* handle,
                 const MetadataBlocks& blocks) {
  constexpr size_t kLargest = size_t(std::numeric_limits<int>::max());  // libheif takes an int size
  if (blocks.exif.size() > kLargest || blocks.xmp.size() > kLargest) return Fail(view, kBlockTooLarge);
  if (!blocks.exif.empty()) {
    const heif_error added = heif_context_add_exif_metadata(context, handle, blocks.exif.data(), int(blocks.exif.size()));
    if (added.code != heif_error_Ok) return FailWith(view, added);
  }
  if (!blocks.xmp.empty()) {
    const heif_error added = heif_context_add_XMP_metadata(context, handle, blocks.xmp.data(), int(blocks.xmp.size()));
    if (added.code != heif_error_Ok) return FailWith(view, added);
  }
  return true;
}

bool EncodeHeif(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks* blocks) {
  InitialiseLibrary();
  Context context(heif_context_alloc());
  if (!context) return Fail(view, kNoMemory);
  const int32_t kind = id == type_id::kAvif ? type_id::kAvif : type_id::kHeic;
  Encoder encoder;
  if (!SetUpEncoder(view, context.get(), kind, encoder)) return false;
  WritableImage image;
  if (!MakeImage(view, image)) return false;
  const LibraryThreads encoderThreads(ThreadUse::Fixed, kind == type_id::kHeic ? kX265Threads : 0);
  if (!encoderThreads.Ready()) return Fail(view, kNoThread);
  heif_image_handle* encoded = nullptr;
  const heif_error error = heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &encoded);
  ImageHandle handle(encoded);
  if (error.code != heif_error_Ok) return FailWith(view, error);
  if (blocks && !AddMetadata(view, context.get(), handle.get(), *blocks)) return false;
  heif_writer writer{1, WriteToStream};
  const heif_error written = heif_context_write(context.get(), &writer, &file);
  if (written.code != heif_error_Ok) return FailWith(view, written);
  return true;
}

}  // namespace

bool WriteHeif(Picture& view, ByteStream& file, int32_t id) { return EncodeHeif(view, file, id, nullptr); }

bool WriteHeifWithMetadata(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks) {
  return EncodeHeif(view, file, id, &blocks);
}

// An ISO media file type box listing a brand of HEIF still pictures (HEVC or AV1) as its
// major brand or a compatible one. A box that runs past the head may list it further on.
bool MayBeHeif(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  if (head.size() < 8) return true;
  if (std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  const uint32_t boxSize = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (boxSize > head.size()) return true;
  constexpr std::array kBrands{"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv,
                               "mif1"sv, "msf1"sv, "avif"sv, "avis"sv};
  for (size_t at = 8; at + 4 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version
    const std::string_view brand(reinterpret_cast<const char*>(head.data() + at), 4);
    if (std::find(kBrands.begin(), kBrands.end(), brand) != kBrands.end()) return true;
  }
  return false;
}
