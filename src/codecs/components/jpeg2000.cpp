// JP2 files and JPEG 2000 code streams through OpenJPEG, with OpenJPEG reading and writing
// through our ByteStream.
#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs/components/component_coders.h"
#include "codecs/components/picture_builder.h"
#include "codecs/formats.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"

namespace components {
namespace {

constexpr status::Code kTooLarge = status::kPictureTooLarge;
constexpr const char* kNoSrgb = "cannot convert to sRGB";
constexpr status::Code kNoMemory = status::kInsufficientMemory;
constexpr const char* kUndecodable = "JPEG 2000: OpenJPEG cannot decode the file (damaged or cut short)";
constexpr const char* kEmptyComponent = "JPEG 2000: a component without samples";
constexpr const char* kNoLibrary = "cannot initialize openjpeg";
constexpr const char* kNoImage = "error : opj_image_create";
constexpr const char* kCannotOpenOutput = "error: cannot open standard output";

using CodecPtr = UniqueHandle<opj_codec_t, opj_destroy_codec>;
using StreamPtr = UniqueHandle<opj_stream_t, opj_stream_destroy>;
using ImagePtr = UniqueHandle<opj_image_t, opj_image_destroy>;

void Quiet(const char*, void*) {}

void SilenceCodec(opj_codec_t* codec) {
  opj_set_info_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_set_error_handler(codec, Quiet, nullptr);
}

// OpenJPEG's first error while it decodes, which says what is wrong with the file ("Stream
// too short", "Expected a SOC marker"); its other messages go nowhere.
struct DecodeErrors {
  char first[200] = {};
};

void KeepFirstError(const char* message, void* user) {
  auto* errors = static_cast<DecodeErrors*>(user);
  if (errors->first[0] != '\0' || message == nullptr) return;
  std::snprintf(errors->first, sizeof errors->first, "JPEG 2000: %s", message);
  for (size_t length = std::strlen(errors->first); length > 0 && std::isspace(uint8_t(errors->first[length - 1]));)
    errors->first[--length] = '\0';
}

bool Undecodable(Picture& handler, const DecodeErrors& errors) {
  return Fail(handler, errors.first[0] != '\0' ? errors.first : kUndecodable);
}

// OpenJPEG's offsets count from where the file began when it was handed over.
struct Bridge {
  ByteStream* file;
  int32_t start;
};

OPJ_SIZE_T ReadBytes(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* b = static_cast<Bridge*>(user);
  const size_t got = b->file->Read(buffer, 1, n);
  return got == 0 ? OPJ_SIZE_T(-1) : got;
}

OPJ_SIZE_T WriteBytes(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* b = static_cast<Bridge*>(user);
  return b->file->Write(buffer, 1, n) == n ? n : OPJ_SIZE_T(-1);
}

OPJ_BOOL SeekTo(OPJ_OFF_T offset, void* user) {
  auto* b = static_cast<Bridge*>(user);
  if (offset < 0 || offset > OPJ_OFF_T(INT32_MAX - b->start)) return OPJ_FALSE;
  return b->file->Seek(int32_t(b->start + offset), SEEK_SET) ? OPJ_TRUE : OPJ_FALSE;
}

OPJ_OFF_T SkipBytes(OPJ_OFF_T n, void* user) {
  auto* b = static_cast<Bridge*>(user);
  const int64_t at = b->file->Tell();
  if (at < 0 || at + n < b->start || at + n > INT32_MAX) return -1;
  return b->file->Seek(int32_t(at + n), SEEK_SET) ? n : -1;
}

StreamPtr MakeStream(Bridge& bridge, bool input) {
  StreamPtr stream(opj_stream_create(65536, input ? OPJ_TRUE : OPJ_FALSE));
  if (!stream) return stream;
  opj_stream_set_user_data(stream.get(), &bridge, nullptr);
  if (input) {
    const int32_t size = bridge.file->Size();
    opj_stream_set_user_data_length(stream.get(), OPJ_UINT64(size > bridge.start ? size - bridge.start : 0));
    opj_stream_set_read_function(stream.get(), ReadBytes);
  } else {
    opj_stream_set_write_function(stream.get(), WriteBytes);
  }
  opj_stream_set_skip_function(stream.get(), SkipBytes);
  opj_stream_set_seek_function(stream.get(), SeekTo);
  return stream;
}

// A component as we hand it to the Picture: OpenJPEG's data, or a plane of our own after a
// colour conversion.
struct Plane {
  ComponentInfo info;
  const int32_t* data = nullptr;
};

using Buffer = std::unique_ptr<int32_t[]>;

Buffer AllocatePlane(uint32_t width, uint32_t height) {
  return Buffer(new (std::nothrow) int32_t[size_t(width) * height]);
}

// Components are there, and not more than we show.
bool ComponentCountUsable(const opj_image_t& image, Picture& handler) {
  if (image.numcomps == 0 || !image.comps) return Fail(handler, kBadHeader);
  if (image.numcomps > uint32_t(limits::kMaxComponents)) return Fail(handler, kTooManyComponents);
  return true;
}

// The header's promise, checked before OpenJPEG allocates the decoded samples.
bool HeaderFits(const opj_image_t& image, bool jp2, Picture& handler) {
  if (!ComponentCountUsable(image, handler)) return false;
  uint64_t samples = 0;
  for (uint32_t i = 0; i < image.numcomps; ++i) {
    const auto area = checked::Mul(image.comps[i].w, image.comps[i].h);
    if (!area || *area == 0) return Fail(handler, kEmptyComponent);
    samples += *area;
  }
  // A JP2 palette turns one component into several after decoding.
  if (jp2 && image.numcomps == 1) samples *= 4;
  // The picture made afterwards holds one component, at one bit or more: when no component
  // would be allowed, the read fails anyway, so it fails before the decoding work.
  const bool somePictureAllowed =
      std::any_of(image.comps, image.comps + image.numcomps,
                  [&handler](const opj_image_comp_t& c) { return handler.SizeAllowed(c.w, c.h, 1); });
  if (samples > limits::kMaxJpeg2000Samples || !somePictureAllowed) return Fail(handler, kTooLarge);
  return true;
}

bool UsableComponents(const opj_image_t& image, Picture& handler) {
  if (!ComponentCountUsable(image, handler)) return false;
  for (uint32_t i = 0; i < image.numcomps; ++i) {
    const opj_image_comp_t& c = image.comps[i];
    if (!c.data || c.w == 0 || c.h == 0) return Fail(handler, kEmptyComponent);
    if (c.prec < 1 || c.prec > 31) return Fail(handler, kBadPrecision);
  }
  return true;
}

// Sample of a component at a position of a larger grid, for components stored at a lower
// resolution (subsampled chroma).
int32_t SampleAtGrid(const opj_image_comp_t& c, uint32_t x, uint32_t y, uint32_t gridW, uint32_t gridH) {
  const uint32_t cx = gridW == c.w ? x : uint32_t(uint64_t(x) * c.w / gridW);
  const uint32_t cy = gridH == c.h ? y : uint32_t(uint64_t(y) * c.h / gridH);
  return c.data[size_t(cy) * c.w + cx];
}

// sYCC to RGB (the JPEG 2000 file format's YCbCr, full range), chroma brought to the
// luma's size by replication.
bool ConvertSycc(const opj_image_t& image, std::vector<Plane>& planes, Buffer (&owned)[3]) {
  const opj_image_comp_t& luma = image.comps[0];
  const uint32_t w = luma.w, h = luma.h;
  const int prec = int(luma.prec);
  const int32_t maximum = int32_t((int64_t(1) << prec) - 1);
  const int32_t half = int32_t(int64_t(1) << (prec - 1));
  for (auto& b : owned) {
    b = AllocatePlane(w, h);
    if (!b) return false;
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double yy = luma.data[size_t(y) * w + x] + (luma.sgnd ? half : 0);
      const double cb = SampleAtGrid(image.comps[1], x, y, w, h) - (image.comps[1].sgnd ? 0 : half);
      const double cr = SampleAtGrid(image.comps[2], x, y, w, h) - (image.comps[2].sgnd ? 0 : half);
      const double rgb[3] = {yy + 1.402 * cr, yy - 0.344136 * cb - 0.714136 * cr, yy + 1.772 * cb};
      for (int i = 0; i < 3; ++i) {
        owned[i][size_t(y) * w + x] = std::clamp(int32_t(std::lround(rgb[i])), 0, maximum);
      }
    }
  }
  planes.clear();
  for (auto& b : owned) planes.push_back({ComponentInfo{w, h, prec, false}, b.get()});
  return true;
}

bool ConvertCmyk(const opj_image_t& image, std::vector<Plane>& planes, Buffer (&owned)[3]) {
  const opj_image_comp_t& k = image.comps[3];
  const uint32_t w = image.comps[0].w, h = image.comps[0].h;
  const int prec = int(image.comps[0].prec);
  const int64_t maximum = (int64_t(1) << prec) - 1;
  for (auto& b : owned) {
    b = AllocatePlane(w, h);
    if (!b) return false;
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int64_t black = std::clamp<int64_t>(SampleAtGrid(k, x, y, w, h), 0, maximum);
      for (int i = 0; i < 3; ++i) {
        const int64_t ink = std::clamp<int64_t>(SampleAtGrid(image.comps[i], x, y, w, h), 0, maximum);
        owned[i][size_t(y) * w + x] = int32_t((maximum - ink) * (maximum - black) / maximum);
      }
    }
  }
  planes.clear();
  for (auto& b : owned) planes.push_back({ComponentInfo{w, h, prec, false}, b.get()});
  return true;
}

// Colour spaces other than RGB and grey become RGB; alpha channels that a JP2 file names as
// such are left out so that RGB plus alpha still reads as colour (the first of them becomes
// the alpha plane).
bool PlanesToShow(const opj_image_t& image, std::vector<Plane>& planes, Buffer (&owned)[3], Picture& handler) {
  for (uint32_t i = 0; i < image.numcomps; ++i) {
    const opj_image_comp_t& c = image.comps[i];
    planes.push_back({ComponentInfo{c.w, c.h, int(c.prec), c.sgnd != 0}, c.data});
  }
  bool ok = true;
  if (image.color_space == OPJ_CLRSPC_SYCC && image.numcomps >= 3) {
    ok = ConvertSycc(image, planes, owned);
  } else if (image.color_space == OPJ_CLRSPC_CMYK && image.numcomps >= 4) {
    ok = ConvertCmyk(image, planes, owned);
  } else if (image.color_space == OPJ_CLRSPC_EYCC) {
    return Fail(handler, kNoSrgb);
  } else if (image.numcomps > 3 &&
             std::all_of(image.comps + 3, image.comps + image.numcomps, [](const opj_image_comp_t& c) { return c.alpha != 0; })) {
    planes.resize(3);
  }
  return ok || Fail(handler, kNoMemory);
}

bool ShowPlanes(Picture& handler, const std::vector<Plane>& planes, int32_t kindId, int32_t idAsked) {
  std::vector<ComponentInfo> infos;
  for (const Plane& p : planes) infos.push_back(p.info);
  PictureBuilder out(handler);
  if (!out.Begin(infos, kindId, idAsked)) return false;
  for (size_t c = 0; c < planes.size(); ++c) {
    if (!out.Wants(int(c))) continue;
    const Plane& p = planes[c];
    for (uint32_t y = 0; y < p.info.height; ++y) {
      const int32_t* row = p.data + size_t(y) * p.info.width;
      for (uint32_t x = 0; x < p.info.width; ++x) out.Put(int(c), x, y, row[x]);
    }
  }
  return true;
}

int ResolutionsFor(uint32_t width, uint32_t height) {
  // OpenJPEG refuses more resolution levels than the smaller side can be halved.
  int levels = 6;
  while (levels > 1 && (uint32_t(1) << (levels - 1)) > std::min(width, height)) --levels;
  return levels;
}

// The writer's rate is a share of the raw size ("rate=%.3f" from the quality); OpenJPEG
// takes the inverse, a compression ratio. A rate of 1 or more asks for no truncation.
float RatioForQuality(float quality) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(quality) / 100.0);
  const double rate = std::strtod(text, nullptr);
  if (rate >= 1.0) return 0.0f;
  return float(1.0 / std::max(rate, 0.001));
}

// Colour or grey components, then the alpha plane as a component marked as opacity (a JP2
// file names it so in its channel definitions; in a code stream it is the last component,
// where the reader looks for it).
ImagePtr ImageFromPicture(Picture& view) {
  const bool grey = view.IsPaletted();
  const uint32_t colourComps = grey ? 1 : 3;
  const bool withAlpha = view.HasAlphaPlane();
  const uint32_t numcomps = colourComps + (withAlpha ? 1 : 0);
  const uint32_t w = uint32_t(view.Width()), h = uint32_t(view.Height());
  opj_image_cmptparm_t parms[4] = {};
  for (uint32_t c = 0; c < numcomps; ++c) {
    parms[c].dx = parms[c].dy = 1;
    parms[c].w = w;
    parms[c].h = h;
    parms[c].prec = 8;
    parms[c].sgnd = 0;
  }
  ImagePtr image(opj_image_create(numcomps, parms, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image) return image;
  image->x0 = image->y0 = 0;
  image->x1 = w;
  image->y1 = h;
  if (withAlpha) image->comps[colourComps].alpha = 1;
  for (uint32_t y = 0; y < h; ++y) {
    const int32_t row = int32_t(h - 1 - y);
    const uint8_t* source = view.RowStart(row);
    const size_t at = size_t(y) * w;
    for (uint32_t x = 0; x < w; ++x) {
      if (grey) {
        image->comps[0].data[at + x] = source[x];
      } else {
        image->comps[0].data[at + x] = source[3 * x + 2];
        image->comps[1].data[at + x] = source[3 * x + 1];
        image->comps[2].data[at + x] = source[3 * x];
      }
    }
    if (withAlpha) {
      const uint8_t* alpha = view.AlphaPointer(0, row);
      for (uint32_t x = 0; x < w; ++x) image->comps[colourComps].data[at + x] = alpha[x];
    }
  }
  return image;
}

}  // namespace

// The component that holds opacity, or -1: the one a JP2 file's channel definitions name so;
// in a code stream, which has none, the second of two components (grey and opacity) or the
// fourth of four (colour and opacity), laid out as JP2 files lay them.
int OpacityComponent(const opj_image_t& image, bool jp2) {
  for (uint32_t i = 1; i < image.numcomps; ++i) {
    if (image.comps[i].alpha != 0) return int(i);
  }
  if (jp2) return -1;
  if (image.numcomps == 2) return 1;
  if (image.numcomps == 4 && image.color_space != OPJ_CLRSPC_CMYK) return 3;
  return -1;
}

// The opacity component becomes the alpha plane, brought to 8 bits and to the picture's size.
bool ShowOpacity(Picture& handler, const opj_image_comp_t& c) {
  if (!handler.EnsureAlphaPlane()) return Fail(handler, kNoMemory);
  const int prec = int(c.prec);
  const int64_t maximum = (int64_t(1) << prec) - 1;
  const int64_t offset = c.sgnd ? int64_t(1) << (prec - 1) : 0;
  const uint32_t w = uint32_t(handler.Width()), h = uint32_t(handler.Height());
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* alpha = handler.AlphaPointer(0, int32_t(h - 1 - y));
    for (uint32_t x = 0; x < w; ++x) {
      const int64_t v = std::clamp<int64_t>(int64_t(SampleAtGrid(c, x, y, w, h)) + offset, 0, maximum);
      alpha[x] = uint8_t(prec >= 8 ? v >> (prec - 8) : (v * 255 + maximum / 2) / maximum);
    }
  }
  return true;
}

bool ReadOpenJpeg(Picture& handler, ByteStream& file, int32_t kindId, int32_t idAsked) {
  const bool jp2 = kindId == type_id::kJp2;
  CodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return Fail(handler, kNoLibrary);
  SilenceCodec(codec.get());
  DecodeErrors errors;
  opj_set_error_handler(codec.get(), KeepFirstError, &errors);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  Bridge bridge{&file, file.Tell()};
  StreamPtr stream = bridge.start >= 0 ? MakeStream(bridge, true) : StreamPtr();
  if (!opj_setup_decoder(codec.get(), &parameters) || !stream) return Fail(handler, kCannotRewind);
  opj_image_t* raw = nullptr;
  const bool headerRead = opj_read_header(stream.get(), codec.get(), &raw);
  ImagePtr image(raw);
  if (!headerRead || !image) return Undecodable(handler, errors);
  if (!HeaderFits(*image, jp2, handler)) return false;
  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
    return Undecodable(handler, errors);
  if (!UsableComponents(*image, handler)) return false;
  std::vector<Plane> planes;
  Buffer owned[3];
  if (!PlanesToShow(*image, planes, owned, handler)) return false;
  const int opacity = OpacityComponent(*image, jp2);
  if (opacity >= 0 && size_t(opacity) < planes.size()) planes.erase(planes.begin() + opacity);
  if (!ShowPlanes(handler, planes, kindId, idAsked)) return false;
  return opacity < 0 || ShowOpacity(handler, image->comps[opacity]);
}

bool WriteOpenJpeg(Picture& view, ByteStream& file, int32_t kindId) {
  ImagePtr image = ImageFromPicture(view);
  if (!image) return Fail(view, kNoImage);
  CodecPtr codec(opj_create_compress(kindId == type_id::kJp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return Fail(view, kNoLibrary);
  SilenceCodec(codec.get());
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.numresolution = ResolutionsFor(uint32_t(view.Width()), uint32_t(view.Height()));
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = RatioForQuality(view.Settings().jpegQuality);
  parameters.cp_disto_alloc = 1;
  parameters.tcp_mct = image->numcomps >= 3 ? 1 : 0;  // the colour transform takes the first three
  Bridge bridge{&file, file.Tell()};
  StreamPtr stream = bridge.start >= 0 ? MakeStream(bridge, false) : StreamPtr();
  if (!stream) return Fail(view, kCannotOpenOutput);
  const bool ok = opj_setup_encoder(codec.get(), &parameters, image.get()) &&
                  opj_start_compress(codec.get(), image.get(), stream.get()) &&
                  opj_encode(codec.get(), stream.get()) && opj_end_compress(codec.get(), stream.get());
  return (ok && file.Flush()) || Fail(view, kCannotEncode);
}

}  // namespace components
