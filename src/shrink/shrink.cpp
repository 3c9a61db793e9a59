#include "shrink/shrink.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "codecs/shrinking_read.h"
#include "picture/picture.h"
#include "shrink/session.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The part of the path after its last "/".
size_t NameStart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Where the extension starts inside the path, or npos when the name holds no ".".
size_t ExtensionStart(const std::string& path) {
  const size_t dot = path.rfind('.');
  return (dot == std::string::npos || dot < NameStart(path)) ? std::string::npos : dot;
}

std::string WithoutDots(std::string text) {
  std::erase(text, '.');
  return text;
}

// Half up from the float scale, saturating where a huge size would leave the int32 range.
int32_t ScaledSide(float scale, int32_t side) {
  const double value = double(scale) * double(side) + 0.5;
  if (value >= 2147483647.0) return INT32_MAX;
  return int32_t(value);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A picture whose format can shrink while it decodes (a colour JPEG shrunk in both directions)
// is resized as it is read, without holding the full picture; in exact mode the copy is the
// same, byte for byte. False when that way does not apply: the file is then read and resampled
// the ordinary way.
bool ReadShrunkWhileDecoding(Picture& picture, const std::string& path, int32_t type, int32_t size,
                             const ShrinkOptions& options) {
  const FormatEntry* format = FormatForId(type);
  if (!format || !format->shrinkingRead) return false;
  StdioStream file;
  if (!file.Open(path.c_str(), "rb")) return false;
  const auto targetFor = [size](PictureSize full) {
    const TargetSize target = ComputeTargetSize(full.width, full.height, size);
    return PictureSize{target.width, target.height};
  };
  const JpegShrinkMode mode = options.fast ? JpegShrinkMode::Fast : JpegShrinkMode::Exact;
  return format->shrinkingRead->read(picture, file, targetFor, mode);
}

// Lays the picture onto white and drops its alpha plane: the copy's format has no place for
// opacity, and transparent pixels would otherwise show whatever colour they hide.
void FlattenOntoWhite(Picture& picture) {
  if (!picture.HasAlphaPlane()) return;
  const bool grey = picture.IsPaletted() && picture.IsIdentityGray();
  if (picture.IsPaletted() && !grey) return;  // kept as the writer takes it
  const auto blend = [](uint8_t colour, uint8_t alpha) { return uint8_t((colour * alpha + 255 * (255 - alpha) + 127) / 255); };
  for (int32_t y = 0; y < picture.Height(); ++y) {
    uint8_t* row = picture.RowStart(y);
    const uint8_t* alpha = picture.AlphaPointer(0, y);
    const int32_t samples = grey ? 1 : 3;
    for (int32_t x = 0; x < picture.Width(); ++x)
      for (int32_t s = 0; s < samples; ++s) row[samples * x + s] = blend(row[samples * x + s], alpha[x]);
  }
  picture.DropAlphaPlane();
}

// The reader's own text when it gave one. Without one the file could not be opened, which
// is asked again here so that the reason printed is the open's own and never a stale errno.
std::string ReadFailureText(const Picture& picture, const std::string& path) {
  if (picture.LastError()[0] != '\0') return picture.LastError();
  struct stat info {};
  int openError = 0;
  if (::stat(path.c_str(), &info) != 0) {
    openError = errno;
  } else if (S_ISDIR(info.st_mode)) {
    openError = EISDIR;
  } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else {
    openError = errno;
  }
  if (openError == 0) return "no picture could be read from it";
  return std::string("cannot be opened: ") + std::strerror(openError);
}

}  // namespace

int32_t ParseShrinkSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // saturates, never wraps
  }
  if (negative) return int32_t(-value);
  return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

std::optional<int32_t> ShrinkFiles(const std::vector<std::string>& paths, std::string_view sizeText,
                                   StorageChoice storage) {
  // The batch keeps drop order wherever it matters (a copy that lands on a later source).
  BatchSettings settings;
  settings.storage = storage;
  ShrinkSession session;
  if (session.Start(paths, sizeText, settings) == SessionStart::Nothing) return std::nullopt;
  session.Finish();
  return int32_t(paths.size());
}

void ShrinkFile(const std::string& path, int32_t size, StorageChoice storage) {
  ShrinkFileReporting(path, size, storage);
}

TargetSize ComputeTargetSize(int32_t width, int32_t height, int32_t size) {
  const int32_t longer = width >= height ? width : height;
  if (longer <= 0) return {};
  const float scale = float(double(size) / double(longer));
  return {ScaledSide(scale, width), ScaledSide(scale, height)};
}

std::string OutputFolderFor(const std::string& path, int32_t size, StorageChoice storage,
                            const std::string& outputFolder) {
  if (!outputFolder.empty()) return outputFolder;
  if (storage == StorageChoice::Prefix) return GetFileFolder(path);
  return GetFileFolder(path) + std::to_string(size);
}

std::string OutputPathFor(const std::string& path, int32_t size, StorageChoice storage,
                          const std::string& outputFolder, const std::string& extension) {
  std::string nameExt = GetFileNameExt(path);
  if (!extension.empty()) nameExt = nameExt.substr(0, nameExt.size() - GetFileExt(path).size()) + "." + extension;
  if (!outputFolder.empty()) {
    return outputFolder.back() == '/' ? outputFolder + nameExt : outputFolder + "/" + nameExt;
  }
  if (storage == StorageChoice::Prefix) return GetFileFolder(path) + std::to_string(size) + "_" + nameExt;
  return GetFileFolder(path) + std::to_string(size) + "/" + nameExt;
}

ShrinkReport ShrinkFileReporting(const std::string& path, int32_t size, StorageChoice storage,
                                 const std::string& outputFolder, const ShrinkOptions& options) {
  ShrinkReport report;
  if (path.empty() || size <= 0) return report;
  const int32_t type = TypeIdFromExtension(WithoutDots(GetFileExt(path)));
  if (type == type_id::kNone) {
    report.result = ShrinkResult::NoFormat;
    report.reason = "no picture format for this extension";
    return report;
  }
  const int32_t copyType = options.toExtension.empty() ? type : WritableFormatFor(options.toExtension);
  if (copyType == type_id::kNone) {
    report.result = ShrinkResult::NoFormat;
    report.reason = "no picture format can be written as " + options.toExtension;
    return report;
  }
  report.outputPath = OutputPathFor(path, size, storage, outputFolder, options.toExtension);
  // Sources are only read: a copy that would land on its own source (a hard link, a symbolic
  // link, or an output folder that is the source's folder) is refused.
  if (SameFile(path, report.outputPath)) {
    report.result = ShrinkResult::WouldReplaceSource;
    report.reason = "the copy would replace its source " + report.outputPath;
    return report;
  }

  Picture picture(type_id::kNone);
  if (!ReadShrunkWhileDecoding(picture, path, type, size, options)) {
    if (!LoadFile(picture, path, type)) {
      report.result = ShrinkResult::NotRead;
      report.reason = ReadFailureText(picture, path);
      return report;
    }
    const TargetSize target = ComputeTargetSize(picture.Width(), picture.Height(), size);
    picture.ScaleTo(target.width, target.height, 4, nullptr);
  }

  if (!outputFolder.empty() || storage == StorageChoice::SubFolder)
    MakeFolderChain(OutputFolderFor(path, size, storage, outputFolder));
  const FormatEntry* copyFormat = FormatForId(copyType);
  if (copyType != type && !copyFormat->writesAlpha) FlattenOntoWhite(picture);
  picture.SetLastError("");
  if (!SaveFile(picture, report.outputPath, copyType)) {
    report.result = ShrinkResult::NotWritten;
    report.reason = picture.LastError()[0] != '\0' ? picture.LastError() : "cannot create " + report.outputPath;
    return report;
  }
  report.result = ShrinkResult::Written;
  return report;
}

int32_t WritableFormatFor(std::string_view extension) {
  const FormatEntry* format = FormatForId(TypeIdFromExtension(extension));
  return format && format->write ? format->id : type_id::kNone;
}

std::vector<std::string> WritableExtensions() {
  std::vector<std::string> extensions;
  for (const FormatEntry& format : Formats()) {
    if (!format.write) continue;
    for (const std::string_view extension : format.extensions) extensions.emplace_back(extension);
  }
  return extensions;
}

void MakeFolderChain(const std::string& folder) {
  std::string text = folder;
  if (text.empty()) return;
  if (text.back() == '/') text.pop_back();
  if (text.empty()) return;  // the root
  struct stat info {};
  if (::stat(text.c_str(), &info) == 0) return;  // anything of that name counts as present
  const size_t slash = text.rfind('/');
  MakeFolderChain(slash == std::string::npos ? std::string() : text.substr(0, slash));
  ::mkdir(text.c_str(), 0777);
}

std::string GetFileExt(const std::string& path) {
  const size_t dot = ExtensionStart(path);
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string GetFileFolder(const std::string& path) { return path.substr(0, NameStart(path)); }

std::string GetFileNameExt(const std::string& path) { return path.substr(NameStart(path)); }
