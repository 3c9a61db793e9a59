// JPEG XL through libjxl. The decoder turns the picture upright as its orientation says and
// hands out 8-bit samples; the encoder writes lossy at a visually near-lossless distance.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/address_space.h"
#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/io/interleaved.h"
#include "codecs/io/unique_handle.h"
#include "codecs/io/whole_stream.h"
#include "codecs/jxl/quiet_messages.h"
#include "codecs/library_threads.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "codecs/quality_scale.h"
#include "codecs/row_reader.h"
#include "picture/size_gate.h"

namespace {

constexpr const char* kNotJxl = "Not a JPEG XL file";
constexpr const char* kTooLong = "JPEG XL file too long";
constexpr status::Code kTooLarge = status::kPictureTooLarge;
constexpr const char* kDamaged = "JPEG XL data is damaged";
constexpr const char* kTruncated = "JPEG XL file is truncated";
constexpr status::Code kNoMemory = status::kInsufficientMemory;
constexpr const char* kEncoderSetup = "JPEG XL encoder cannot be set up";
constexpr const char* kEncodeFailed = "Error saving JPEG XL file";
constexpr const char* kWriteError = "Write Error";

// libjxl's distance for each of the program's qualities: on the benchmark photos the copies
// then look at least as good as the JPEG copy at the same quality on average (butteraugli) and
// are smaller (two thirds at the default 90, which is libjxl's own distance 1 for quality 90).
constexpr QualityPoint kDistances[] = {{1, 15.0f}, {50, 3.0f}, {75, 1.9f}, {90, 1.0f}, {100, 0.1f}};
// Encoder effort (1 fastest to 9): an 800-pixel copy well under a second.
constexpr int kEffort = 5;

// What libjxl may allocate, which it does not survive failing to (it stops the program): for a
// decode, the output besides libjxl's own planes (measured: 5 bytes a pixel for VarDCT photos,
// 16 for lossless ones, 29 for lossy modular ones); for an encode at effort 5, 85 to 90. A file
// that can give back a JPEG (its jbrd box) holds a VarDCT picture.
constexpr uint64_t kDecodeBytesPerPixel = 32;
constexpr uint64_t kVarDctDecodeBytesPerPixel = 8;
constexpr uint64_t kEncodeBytesPerPixel = 96;
constexpr uint64_t kFixedBytes = uint64_t(16) << 20;
// The most threads a decode is given when cores are free.
constexpr int kMostDecoderThreads = 64;

using Decoder = UniqueHandle<JxlDecoder, JxlDecoderDestroy>;
using Encoder = UniqueHandle<JxlEncoder, JxlEncoderDestroy>;
using Runner = UniqueHandle<void, JxlThreadParallelRunnerDestroy>;

uint64_t ClaimFor(uint64_t pixels, uint64_t bytesPerPixel) { return pixels * bytesPerPixel + kFixedBytes; }

bool FailForLackOfMemory(Picture& picture, const AddressSpaceClaim& claim, const char* work) {
  const std::string text = std::string("not enough memory for libjxl to ") + work + ": " + claim.Refusal();
  picture.SetLastError(text.c_str());
  errno = ENOMEM;
  return false;
}

// Whether the container holds the data to give back a JPEG ('jbrd'), looking at its boxes.
bool HoldsJpegReconstruction(std::span<const uint8_t> file) {
  size_t at = 0;
  while (file.size() - at >= 8) {
    const uint8_t* box = file.data() + at;
    uint64_t size = uint64_t(box[0]) << 24 | uint64_t(box[1]) << 16 | uint64_t(box[2]) << 8 | box[3];
    if (std::memcmp(box + 4, "jbrd", 4) == 0) return true;
    if (size == 1 && file.size() - at >= 16) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | box[i];
    }
    if (size < 8 || size > file.size() - at) return false;  // the last box, or no container
    at += size_t(size);
  }
  return false;
}

// ------------------------------------------------------------------ reading

struct JxlRead {
  JxlPixelFormat format{};
  InterleavedLayout layout{};
  std::vector<uint8_t> rows;
  std::vector<uint8_t> profile;  // the colour space of the decoded samples, when not sRGB
  bool haveInfo = false;
  bool varDct = false;  // known to be VarDCT: libjxl holds less
  std::optional<AddressSpaceClaim> memory;  // for the decode, from its size on
  // With the whole read: what the decoder and the picture hold is held to the limit at the
  // header.
  bool gateDecoder = true;
  uint64_t fileBytes = 0;
  // With a read asked for metadata: the box being taken (Exif or xml), and what was taken.
  std::vector<uint8_t>* box = nullptr;
  std::vector<uint8_t> exifBox, xmpBox;
};

// Larger boxes are no camera's; they are not read whole.
constexpr size_t kLargestMetadataBox = 16u << 20;

// The first Exif and xml boxes are taken, decompressed when they were stored with Brotli.
void OpenBox(JxlDecoder* decoder, JxlRead& read) {
  JxlBoxType type;
  if (JxlDecoderGetBoxType(decoder, type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
  std::vector<uint8_t>* box = std::memcmp(type, "Exif", 4) == 0   ? &read.exifBox
                              : std::memcmp(type, "xml ", 4) == 0 ? &read.xmpBox
                                                                  : nullptr;
  if (!box || !box->empty()) return;
  box->resize(4096);
  if (JxlDecoderSetBoxBuffer(decoder, box->data(), box->size()) != JXL_DEC_SUCCESS) {
    box->clear();
    return;
  }
  read.box = box;
}

// The box buffer is full: it doubles, up to the largest box taken.
bool GrowBox(JxlDecoder* decoder, JxlRead& read) {
  if (!read.box) return true;
  const size_t left = JxlDecoderReleaseBoxBuffer(decoder);
  const size_t filled = read.box->size() - left;
  if (read.box->size() >= kLargestMetadataBox) {
    read.box->clear();
    read.box = nullptr;
    return true;
  }
  read.box->resize(read.box->size() * 2);
  return JxlDecoderSetBoxBuffer(decoder, read.box->data() + filled, read.box->size() - filled) == JXL_DEC_SUCCESS;
}

// Ends the box being taken, if one is: it keeps the bytes written into it.
void CloseBox(JxlDecoder* decoder, JxlRead& read) {
  if (!read.box) return;
  read.box->resize(read.box->size() - JxlDecoderReleaseBoxBuffer(decoder));
  read.box = nullptr;
}

// The blocks of the boxes: an Exif box holds the distance from its fifth byte to the TIFF
// header, then the TIFF data; an xml box the XMP packet.
MetadataBlocks MetadataOf(const JxlRead& read) {
  MetadataBlocks found;
  const std::vector<uint8_t>& exif = read.exifBox;
  if (exif.size() >= 4) {
    const uint64_t offset = uint64_t(exif[0]) << 24 | uint64_t(exif[1]) << 16 | uint64_t(exif[2]) << 8 | exif[3];
    if (offset < exif.size() - 4) found.exif.assign(exif.begin() + 4 + std::ptrdiff_t(offset), exif.end());
  }
  found.xmp.assign(read.xmpBox.begin(), read.xmpBox.end());
  return found;
}

// What libjxl holds while it decodes a picture of `pixels` into 8-bit samples of `channels`
// a pixel, the samples given to it included: its working planes come to about 2.5 bytes a
// pixel beside them (measured with libjxl 0.7 on photos, coded lossy and lossless), and more
// with an alpha plane.
uint64_t DecoderBytes(uint64_t pixels, uint32_t channels) { return pixels * (channels + 3) + (1u << 20); }

// The picture's size as it will be shown (orientations 5 to 8 swap the sides), checked
// against the size gate and libjxl's working memory before anything is decoded. Grey pictures
// are asked for as colour: libjxl 0.7 gives them the same samples in every channel, from a
// third of the memory and time it takes for one channel (its grey output keeps the whole
// picture in floating point); the grey is taken from the first channel.
bool TakeBasicInfo(Picture& handler, JxlDecoder* decoder, JxlRead& read) {
  JxlBasicInfo info;
  if (JxlDecoderGetBasicInfo(decoder, &info) != JXL_DEC_SUCCESS) return Fail(handler, kDamaged);
  const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
  const uint32_t width = turned ? info.ysize : info.xsize;
  const uint32_t height = turned ? info.xsize : info.ysize;
  if (width == 0 || height == 0) return Fail(handler, kNotJxl);
  const uint64_t samples = uint64_t(width) * height * (info.num_color_channels + info.num_extra_channels);
  if (!handler.SizeAllowed(width, height, 24) || samples > limits::kMaxJxlSamples) return Fail(handler, kTooLarge);
  const bool grey = info.num_color_channels == 1;
  const bool alpha = info.alpha_bits > 0;
  const uint32_t channels = alpha ? 4 : 3;
  // A whole read makes the picture beside the decoder, which lives until the read ends.
  const uint64_t pixels = uint64_t(width) * height;
  const uint64_t held = read.fileBytes + DecoderBytes(pixels, channels) + pixels * ((grey ? 1 : 3) + (alpha ? 1 : 0));
  if (read.gateDecoder && !StreamedMemoryAllowed(held)) return FailDecoderTooLarge(handler, "its JPEG XL decoder", held);
  read.format = JxlPixelFormat{channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  read.layout = InterleavedLayout{width, height, size_t(width) * channels, channels, alpha, grey};
  read.haveInfo = true;
  read.memory.emplace(ClaimFor(uint64_t(width) * height, read.varDct ? kVarDctDecodeBytesPerPixel : kDecodeBytesPerPixel));
  if (!read.memory->Granted()) return FailForLackOfMemory(handler, *read.memory, "decode the picture");
  return true;
}

// PQ and HLG pictures are made for HDR displays: libjxl renders them to sRGB itself (and tone
// maps them to an SDR display's peak, set when the decoder is made) where it can, that is for
// pictures coded in its own colour space; others keep their samples and their profile.
bool IsHdr(const JxlColorEncoding& encoding) {
  return encoding.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
         encoding.transfer_function == JXL_TRANSFER_FUNCTION_HLG;
}

void AskForSrgbIfHdr(JxlDecoder* decoder, const JxlRead& read) {
  JxlColorEncoding original;
  if (!read.haveInfo ||
      JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) !=
          JXL_DEC_SUCCESS ||
      !IsHdr(original))
    return;
  JxlColorEncoding srgb;
  JxlColorEncodingSetToSRGB(&srgb, original.color_space == JXL_COLOR_SPACE_GRAY ? JXL_TRUE : JXL_FALSE);
  JxlDecoderSetPreferredColorProfile(decoder, &srgb);
}

bool IsSrgb(const JxlColorEncoding& encoding) {
  return (encoding.color_space == JXL_COLOR_SPACE_RGB || encoding.color_space == JXL_COLOR_SPACE_GRAY) &&
         encoding.white_point == JXL_WHITE_POINT_D65 &&
         (encoding.color_space == JXL_COLOR_SPACE_GRAY || encoding.primaries == JXL_PRIMARIES_SRGB) &&
         encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// The ICC profile of the samples the decoder hands out: the file's own one, or the one libjxl
// makes for a colour space the file names by numbers. Nothing when they are sRGB, so that
// sRGB files give the copies they always gave.
void TakeColourProfile(JxlDecoder* decoder, JxlRead& read) {
  JxlColorEncoding encoding;
  if (JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
          JXL_DEC_SUCCESS &&
      IsSrgb(encoding))
    return;
  size_t size = 0;
  if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS ||
      size == 0 || size > limits::kMaxIccProfileBytes)
    return;
  read.profile.resize(size);
  if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, read.profile.data(), size) !=
      JXL_DEC_SUCCESS)
    read.profile.clear();
}

bool GiveOutputBuffer(Picture& handler, JxlDecoder* decoder, JxlRead& read) {
  size_t size = 0;
  if (!read.haveInfo || JxlDecoderImageOutBufferSize(decoder, &read.format, &size) != JXL_DEC_SUCCESS ||
      size != read.layout.stride * read.layout.height)
    return Fail(handler, kDamaged);
  try {
    read.rows.resize(size);
  } catch (const std::bad_alloc&) {
    return Fail(handler, kNoMemory);
  }
  if (JxlDecoderSetImageOutBuffer(decoder, &read.format, read.rows.data(), size) != JXL_DEC_SUCCESS)
    return Fail(handler, kDamaged);
  return true;
}

enum class Until { BasicInfo, FirstFrame };

// Runs the decoder up to the header's facts, or up to the first whole frame.
bool DecodeUntil(Picture& handler, JxlDecoder* decoder, JxlRead& read, Until until) {
  for (;;) {
    switch (JxlDecoderProcessInput(decoder)) {
      case JXL_DEC_BASIC_INFO:
        if (!TakeBasicInfo(handler, decoder, read)) return false;
        if (until == Until::BasicInfo) return true;
        break;
      case JXL_DEC_COLOR_ENCODING:
        AskForSrgbIfHdr(decoder, read);
        TakeColourProfile(decoder, read);
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        if (!GiveOutputBuffer(handler, decoder, read)) return false;
        break;
      case JXL_DEC_BOX:
        CloseBox(decoder, read);
        OpenBox(decoder, read);
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        if (!GrowBox(decoder, read)) return Fail(handler, kDamaged);
        break;
      case JXL_DEC_FULL_IMAGE: return true;
      case JXL_DEC_NEED_MORE_INPUT: return Fail(handler, kTruncated);
      case JXL_DEC_SUCCESS: return Fail(handler, kTruncated);  // no frame at all
      case JXL_DEC_ERROR: return Fail(handler, kDamaged);
      default: return Fail(handler, kDamaged);
    }
  }
}

// After the frame, for a read asked for metadata: boxes that follow the code stream.
void TakeLaterBoxes(JxlDecoder* decoder, JxlRead& read) {
  for (;;) {
    switch (JxlDecoderProcessInput(decoder)) {
      case JXL_DEC_BOX:
        CloseBox(decoder, read);
        OpenBox(decoder, read);
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        if (!GrowBox(decoder, read)) return;
        break;
      case JXL_DEC_FULL_IMAGE: break;  // the frames of an animation after the first
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        // Later frames are not wanted: their boxes are left unread.
        CloseBox(decoder, read);
        return;
      default:  // the end of the file, or anything else: the boxes so far are kept
        CloseBox(decoder, read);
        return;
    }
  }
}

// ------------------------------------------------------------------ writing

bool DescribePicture(Picture& view, JxlEncoder* encoder, bool grey, bool alpha) {
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = uint32_t(view.Width());
  info.ysize = uint32_t(view.Height());
  info.bits_per_sample = 8;
  info.exponent_bits_per_sample = 0;
  info.num_color_channels = grey ? 1 : 3;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? 8 : 0;
  info.uses_original_profile = JXL_FALSE;
  if (JxlEncoderSetBasicInfo(encoder, &info) != JXL_ENC_SUCCESS) return Fail(view, kEncoderSetup);
  if (alpha) {
    JxlExtraChannelInfo channel;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &channel);
    channel.bits_per_sample = 8;
    if (JxlEncoderSetExtraChannelInfo(encoder, 0, &channel) != JXL_ENC_SUCCESS) return Fail(view, kEncoderSetup);
  }
  const std::span<const uint8_t> profile = icc::ProfileToWrite(view, grey);
  if (!profile.empty()) {
    if (JxlEncoderSetICCProfile(encoder, profile.data(), profile.size()) != JXL_ENC_SUCCESS)
      return Fail(view, kEncoderSetup);
    return true;
  }
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, grey ? JXL_TRUE : JXL_FALSE);
  if (JxlEncoderSetColorEncoding(encoder, &colour) != JXL_ENC_SUCCESS) return Fail(view, kEncoderSetup);
  return true;
}

bool AddFrame(Picture& view, JxlEncoder* encoder, bool grey, bool alpha) {
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  const float distance = OnWriterScale(view.Settings().jpegQuality, kDistances);
  if (!settings || JxlEncoderSetFrameDistance(settings, distance) != JXL_ENC_SUCCESS ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, kEffort) != JXL_ENC_SUCCESS)
    return Fail(view, kEncoderSetup);
  const std::vector<uint8_t> rows = InterleavedFromPicture(view, grey, alpha);
  if (rows.empty()) return Fail(view, kNoMemory);
  const JxlPixelFormat format{(grey ? 1u : 3u) + (alpha ? 1u : 0u), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, rows.data(), rows.size()) != JXL_ENC_SUCCESS)
    return Fail(view, kEncodeFailed);
  JxlEncoderCloseInput(encoder);
  return true;
}

// The blocks as boxes of the container, ahead of the picture: "Exif" holds the TIFF data
// after a four-byte distance to its header (none here), "xml " the XMP packet.
bool AddMetadataBoxes(Picture& view, JxlEncoder* encoder, const MetadataBlocks& blocks) {
  if (JxlEncoderUseContainer(encoder, JXL_TRUE) != JXL_ENC_SUCCESS || JxlEncoderUseBoxes(encoder) != JXL_ENC_SUCCESS)
    return Fail(view, kEncoderSetup);
  if (!blocks.exif.empty()) {
    std::vector<uint8_t> box(4, 0);
    box.insert(box.end(), blocks.exif.begin(), blocks.exif.end());
    if (JxlEncoderAddBox(encoder, "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      return Fail(view, kEncoderSetup);
  }
  if (!blocks.xmp.empty() &&
      JxlEncoderAddBox(encoder, "xml ", reinterpret_cast<const uint8_t*>(blocks.xmp.data()), blocks.xmp.size(),
                       JXL_FALSE) != JXL_ENC_SUCCESS)
    return Fail(view, kEncoderSetup);
  JxlEncoderCloseBoxes(encoder);
  return true;
}

// Takes the coded bytes from the encoder a block at a time and writes each to the stream.
bool DrainOutput(Picture& view, JxlEncoder* encoder, ByteStream& file) {
  std::vector<uint8_t> block(size_t(1) << 16);
  for (;;) {
    uint8_t* next = block.data();
    size_t room = block.size();
    const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &room);
    if (status == JXL_ENC_ERROR) return Fail(view, kEncodeFailed);
    if (!WriteAll(file, block.data(), size_t(next - block.data()))) return Fail(view, kWriteError);
    if (status == JXL_ENC_SUCCESS) return true;
  }
}

}  // namespace

namespace {

// The peak of the SDR display that HDR pictures are tone mapped to: libjxl's own figure for
// pictures that name none.
constexpr float kSdrPeakNits = 255;

// The file in memory (libjxl decodes from one block), the runner of libjxl's threads and the
// decoder, which uses the runner and reads the bytes in place.
struct JxlDecoding {
  std::vector<uint8_t> bytes;
  Runner runner;
  Decoder decoder;
};

// The file read, checked to be JPEG XL, and a decoder on it. The Exif and xml boxes only for
// a read asked for the file's metadata.
bool OpenDecoder(Picture& handler, ByteStream& file, bool metadata, JxlDecoding& decoding) {
  std::vector<uint8_t>& bytes = decoding.bytes;
  if (!ReadRestOfStream(file, limits::kMaxEncodedFileBytes, bytes)) {
    return Fail(handler, bytes.empty() ? kNotJxl : kTooLong);
  }
  const JxlSignature signature = JxlSignatureCheck(bytes.data(), bytes.size());
  if (signature != JXL_SIG_CODESTREAM && signature != JXL_SIG_CONTAINER) return Fail(handler, kNotJxl);
  QuietLibjxlMessages();
  // Spare cores go to libjxl's runner; without any it decodes on this thread.
  const LibraryThreads threads(ThreadUse::Decoder, kMostDecoderThreads);
  decoding.runner.reset(threads.Count() > 0 ? JxlThreadParallelRunnerCreate(nullptr, size_t(threads.Count())) : nullptr);
  decoding.decoder.reset(JxlDecoderCreate(nullptr));
  JxlDecoder* decoder = decoding.decoder.get();
  if (!decoder) return Fail(handler, kNoMemory);
  if (decoding.runner &&
      JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, decoding.runner.get()) != JXL_DEC_SUCCESS)
    return Fail(handler, kDamaged);
  const int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE | (metadata ? JXL_DEC_BOX : 0);
  if (JxlDecoderSubscribeEvents(decoder, events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(decoder, JXL_FALSE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetDesiredIntensityTarget(decoder, kSdrPeakNits) != JXL_DEC_SUCCESS ||
      (metadata && JxlDecoderSetDecompressBoxes(decoder, JXL_TRUE) != JXL_DEC_SUCCESS) ||
      JxlDecoderSetInput(decoder, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
    return Fail(handler, kDamaged);
  // The input is left open: a file that ends early then asks for more input, which is the
  // truncation, instead of failing with a message libjxl prints.
  return true;
}

}  // namespace

bool ReadJxl(Picture& handler, ByteStream& file, int32_t) {
  const bool metadata = handler.Settings().readMetadata;
  JxlDecoding decoding;
  if (!OpenDecoder(handler, file, metadata, decoding)) return false;
  JxlRead read;
  read.varDct = HoldsJpegReconstruction(decoding.bytes);
  read.fileBytes = decoding.bytes.size();
  if (!DecodeUntil(handler, decoding.decoder.get(), read, Until::FirstFrame)) return false;
  if (!PictureFromInterleaved(handler, read.rows.data(), read.layout, type_id::kJxl)) return false;
  icc::AttachProfile(handler, std::move(read.profile));
  if (metadata) {
    TakeLaterBoxes(decoding.decoder.get(), read);
    handler.SetMetadata(MetadataOf(read));
  }
  return true;
}

namespace {

// libjxl decodes the frame whole into the buffer it is given (its callback for rows instead
// holds the picture in floating point: more memory and time, measured with libjxl 0.7);
// taking the rows one at a time from that buffer spares the picture a whole read would make
// of it. libjxl turns the picture upright itself.
class JxlRowReader final : public RowReader {
 public:
  RowAnswer Open(ByteStream& file, const Picture& settings) {
    row_.CopySettings(settings);
    metadata_ = settings.Settings().readMetadata;
    read_.gateDecoder = false;  // the driver holds what HeldBytes says to the limit
    if (!OpenDecoder(texts_, file, metadata_, decoding_)) return RowAnswer::Failed(texts_);
    read_.varDct = HoldsJpegReconstruction(decoding_.bytes);
    if (!DecodeUntil(texts_, decoding_.decoder.get(), read_, Until::BasicInfo))
      return RowAnswer::Failed(texts_);
    facts_.width = read_.layout.width;
    facts_.height = read_.layout.height;
    facts_.bitCount = read_.layout.asGrey ? 8 : 24;
    facts_.alpha = read_.layout.alpha;
    // Colour rows without opacity are handed on as libjxl decodes them.
    facts_.redFirst = read_.layout.channels == 3 && !read_.layout.asGrey;
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }

  uint64_t HeldBytes(uint64_t) override {
    const uint64_t pixels = uint64_t(facts_.width) * uint64_t(facts_.height);
    return decoding_.bytes.size() + DecoderBytes(pixels, read_.layout.channels) + 4 * uint64_t(facts_.width) + 4;
  }

  RowAnswer Start() override {
    if (!DecodeUntil(texts_, decoding_.decoder.get(), read_, Until::FirstFrame)) return RowAnswer::Failed(texts_);
    InterleavedLayout rowLayout = read_.layout;
    rowLayout.height = 1;
    return CreateForInterleaved(row_, rowLayout, type_id::kJxl) ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }

  const Picture& Layout() const override { return row_; }

  RowAnswer ReadRows(RowSink& sink) override {
    const InterleavedLayout& layout = read_.layout;
    const uint8_t* alpha = row_.HasAlphaPlane() ? row_.AlphaPointer(0, 0) : nullptr;
    for (uint32_t y = 0; y < layout.height; ++y) {
      const uint8_t* decoded = read_.rows.data() + size_t(y) * layout.stride;
      if (!facts_.redFirst) StoreInterleavedRow(row_, 0, decoded, layout);
      if (!sink.Row(facts_.redFirst ? decoded : row_.RowStart(0), alpha)) return RowAnswer::NotThisWay();
    }
    read_.rows = {};
    return RowAnswer::Ready();
  }

  std::vector<uint8_t> TakeIccProfile() override { return std::move(read_.profile); }
  MetadataBlocks TakeMetadata() override {
    if (!metadata_) return {};
    TakeLaterBoxes(decoding_.decoder.get(), read_);
    return MetadataOf(read_);
  }

 private:
  Picture texts_;  // the texts of a failure
  Picture row_;    // one row of the picture as a whole read makes it
  bool metadata_ = false;
  JxlDecoding decoding_;
  JxlRead read_;
  RowFacts facts_;
};

}  // namespace

std::unique_ptr<RowReader> OpenJxlRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest&,
                                       RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<JxlRowReader>(), answer,
                      [&](JxlRowReader& reader) { return reader.Open(file, settings); });
}

namespace {

bool EncodeJxl(Picture& view, ByteStream& file, const MetadataBlocks* blocks) {
  const AddressSpaceClaim memory(ClaimFor(uint64_t(view.Width()) * uint64_t(view.Height()), kEncodeBytesPerPixel));
  if (!memory.Granted()) return FailForLackOfMemory(view, memory, "encode the copy");
  Encoder encoder(JxlEncoderCreate(nullptr));
  if (!encoder) return Fail(view, kNoMemory);
  const bool alpha = view.HasAlphaPlane();
  const bool grey = IsGreyPicture(view);
  if (blocks && !AddMetadataBoxes(view, encoder.get(), *blocks)) return false;
  if (!DescribePicture(view, encoder.get(), grey, alpha)) return false;
  if (!AddFrame(view, encoder.get(), grey, alpha)) return false;
  return DrainOutput(view, encoder.get(), file);
}

}  // namespace

bool WriteJxl(Picture& view, ByteStream& file, int32_t) { return EncodeJxl(view, file, nullptr); }

bool WriteJxlWithMetadata(Picture& view, ByteStream& file, int32_t, const MetadataBlocks& blocks) {
  return EncodeJxl(view, file, &blocks);
}

// A bare code stream opens with FF 0A; the container with its twelve-byte signature box.
bool MayBeJxl(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  if (head.size() < 2) return true;
  if (bytes::StartsWith(head, "\xFF\x0A"sv)) return true;
  constexpr std::string_view kBox = "\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A"sv;
  return std::memcmp(head.data(), kBox.data(), std::min(head.size(), kBox.size())) == 0;
}
