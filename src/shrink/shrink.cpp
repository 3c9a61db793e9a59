#include "shrink/shrink.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "codecs/shrinking_read.h"
#include "picture/picture.h"
#include "shrink/folders.h"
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

std::string ReadFailureText(const Picture& picture, int openError) {
  if (picture.LastError()[0] != '\0') return picture.LastError();
  return std::string("cannot be opened: ") + std::strerror(openError);
}

std::string ResampleFailureText(const Picture& picture, TargetSize target) {
  const std::string size = std::to_string(target.width) + "x" + std::to_string(target.height);
  if (picture.LastError()[0] != '\0') return "cannot resize to " + size + ": " + picture.LastError();
  return "cannot resize to " + size;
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
                          const std::string& outputFolder) {
  const std::string nameExt = GetFileNameExt(path);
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
  // The batch lists a folder's pictures in its place; one that comes here alone is named as
  // what it is, whatever its name looks like.
  if (IsFolder(path)) {
    report.result = ShrinkResult::NotRead;
    report.reason = "is a folder, not a picture file";
    return report;
  }
  const int32_t type = TypeIdFromExtension(WithoutDots(GetFileExt(path)));
  if (type == type_id::kNone) {
    report.result = ShrinkResult::NoFormat;
    report.reason = "no picture format for this extension";
    return report;
  }
  report.outputPath = OutputPathFor(path, size, storage, outputFolder);
  // Sources are only read: a copy that would land on its own source (a hard link, a symbolic
  // link, or an output folder that is the source's folder) is refused.
  if (SameFile(path, report.outputPath)) {
    report.result = ShrinkResult::WouldReplaceSource;
    report.reason = "the copy would replace its source " + report.outputPath;
    return report;
  }

  Picture picture(type_id::kNone);
  std::string damage;  // the resample makes a new picture: the reader's mark is kept here
  if (ReadShrunkWhileDecoding(picture, path, type, size, options)) {
    damage = picture.Damage();
  } else {
    errno = 0;
    if (!LoadFile(picture, path, type)) {
      report.result = ShrinkResult::NotRead;
      report.reason = ReadFailureText(picture, errno);
      return report;
    }
    damage = picture.Damage();
    const TargetSize target = ComputeTargetSize(picture.Width(), picture.Height(), size);
    // A picture that cannot be resized (too large a copy, no memory) gets no copy at all:
    // one at the source's size would pass for the one asked for.
    picture.SetLastError("");
    if (!picture.ScaleTo(target.width, target.height, 4, nullptr)) {
      report.result = ShrinkResult::NotWritten;
      report.reason = ResampleFailureText(picture, target);
      return report;
    }
  }

  if (!outputFolder.empty() || storage == StorageChoice::SubFolder)
    MakeFolderChain(OutputFolderFor(path, size, storage, outputFolder));
  picture.SetLastError("");
  if (options.quality > 0) picture.Settings().jpegQuality = float(options.quality);
  if (!SaveFile(picture, report.outputPath, type)) {
    report.result = ShrinkResult::NotWritten;
    report.reason = picture.LastError()[0] != '\0' ? picture.LastError() : "cannot create " + report.outputPath;
    return report;
  }
  report.result = ShrinkResult::Written;
  report.damage = damage;
  return report;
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
