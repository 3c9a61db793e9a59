#include "shrink/shrink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <cstring>
#include <memory>

#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/library_boundary.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "picture/size_gate.h"
#include "shrink/copy_fingerprint.h"
#include "shrink/copy_folder.h"
#include "shrink/copy_metadata.h"
#include "shrink/folders.h"
#include "shrink/session.h"
#include "shrink/streamed_read.h"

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

// A picture whose format hands out its rows in order is resized as it is read, without
// holding the full picture; in exact mode the copy is the same, byte for byte. When that way
// does not apply the file is read and resampled the ordinary way.
StreamedOutcome ReadShrunkWhileDecoding(Picture& picture, ByteStream& file, int32_t type, int32_t size,
                                        const ShrinkOptions& options) {
  const FormatEntry* format = FormatForId(type);
  if (!format) return {};
  const auto targetFor = [size](PictureSize full) {
    const TargetSize target = ComputeTargetSize(full.width, full.height, size);
    return PictureSize{target.width, target.height};
  };
  const StreamedRequest request{targetFor, options.fast ? ShrinkMode::Fast : ShrinkMode::Exact, options.stop};
  // An exception of a C++ library (libheif's, short of memory or threads) leaves the file to
  // the whole read, whose boundary reports it as it reports every reader's failure.
  StreamedOutcome outcome;
  Picture failure;
  if (!CallCodec(failure, [&] {
        outcome = ReadStreamed(picture, file, *format, type, request);
        return true;
      }))
    return {};
  return outcome;
}

bool Stopped(const ShrinkOptions& options) { return options.stop && options.stop->load(); }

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

// Errors that say the machine ran short, not that the file is at fault.
bool ShortOfResources(int error) { return error == ENOMEM || error == EMFILE || error == ENFILE; }

const char* KindOfNonRegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a file";
  if (S_ISFIFO(mode)) return "a named pipe, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

constexpr size_t kSourceBufferBytes = 256 * 1024;

struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, CloseFile>;

// The source, opened for reading; or why it cannot be read. Only regular files are opened,
// and without waiting: a named pipe would block the open (and a device may act on it).
struct OpenedSource {
  std::unique_ptr<char[]> buffer;  // the file's read buffer, released after the file
  FileHandle file;
  mode_t mode = 0;
  std::string refusal;
  int error = 0;
};

OpenedSource OpenSource(const std::string& path) {
  OpenedSource source;
  const auto refuse = [&](int error, std::string text) {
    source.error = error;
    source.refusal = std::move(text);
    return std::move(source);
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return refuse(errno, std::string("cannot be opened: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse(0, KindOfNonRegularFile(info.st_mode));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(errno, std::string("cannot be opened: ") + std::strerror(errno));
  // Checked again on what was opened: the name may have changed hands in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return refuse(0, KindOfNonRegularFile(info.st_mode));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  source.file.reset(::fdopen(fd, "rb"));
  if (!source.file) {
    const int error = errno;
    ::close(fd);
    return refuse(error, std::string("cannot be opened: ") + std::strerror(error));
  }
  // Readers ask for a strip, a chunk or a few KB at a time, often after a seek; a larger
  // buffer than the default block serves most of those without a system call.
  source.buffer.reset(new (std::nothrow) char[kSourceBufferBytes]);
  if (source.buffer) std::setvbuf(source.file.get(), source.buffer.get(), _IOFBF, kSourceBufferBytes);
  source.mode = info.st_mode & 0777;
  return source;
}

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB", double(bytes) / 1048576.0);
  return text;
}

// The size limit, with the picture's size when the gate saw it, and what shrinking it while
// decoding would have held when that was refused too.
std::string SizeLimitText(const Picture& picture, std::optional<uint64_t> streamed) {
  const std::string limit = "more than the " + Mebibytes(PictureMemoryLimit()) + " a picture may take";
  const RefusedPictureSize& size = picture.Settings().refusedSize;
  if (size.width == 0) return std::string("the picture is too large: ") + limit + " (" + picture.LastError() + ")";
  const uint64_t bytes = uint64_t(size.width) * size.height * size.bitCount / 8;
  return "the picture is " + std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels at " +
         std::to_string(size.bitCount) + (size.bitCount == 1 ? " bit, " : " bits, ") + Mebibytes(bytes) + ", " +
         limit + (streamed ? ", and shrinking it while decoding would hold " + Mebibytes(*streamed) : "");
}

void ReadFailure(ShrinkReport& report, const Picture& picture, const StdioStream& file, bool ranShort,
                 std::optional<uint64_t> streamedBytes) {
  report.result = ShrinkResult::NotRead;
  const std::string_view text = picture.LastError();
  if (file.SystemError() != 0) {
    report.reason = std::string("cannot be read: ") + std::strerror(file.SystemError());
    report.shortOfResources = ShortOfResources(file.SystemError());
  } else if (ranShort) {
    report.reason = "out of memory" + (text.empty() ? std::string() : "; the reader said: " + std::string(text));
    report.shortOfResources = true;
  } else if (text.empty()) {
    report.reason = "cannot be read: no reader recognises its content";
  } else if (picture.LastStatus() == status::kPictureTooLarge) {
    report.reason = SizeLimitText(picture, streamedBytes);
  } else {
    report.reason = text;
  }
}

// A folder the temporary file cannot be made in: missing, not a folder, or closed to us.
bool FolderIsTheTrouble(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

}  // namespace

std::string WriteFailureText(const WriteFailure& failure, std::string_view writerText, const std::string& copy) {
  const std::string system = failure.error != 0 ? std::strerror(failure.error) : "";
  if (failure.error == ENOSPC || failure.error == EDQUOT) return "cannot write " + copy + ": disk full";
  switch (failure.step) {
    case WriteStep::CreateTemporary:
      if (FolderIsTheTrouble(failure.error)) {
        const std::string folder = GetFileFolder(copy);
        return "cannot write in the folder " + (folder.empty() ? std::string(".") : folder) + ": " + system;
      }
      return "cannot create " + copy + ": " + system;
    case WriteStep::Protected: return "cannot replace " + copy + ": " + system;
    case WriteStep::Write:
      // A writer short of memory or threads says which.
      if (failure.error == ENOMEM && !writerText.empty()) return "cannot write " + copy + ": " + std::string(writerText);
      [[fallthrough]];
    case WriteStep::Sync:
    case WriteStep::Replace:
      if (failure.error != 0) return "cannot write " + copy + ": " + system;
      break;
    case WriteStep::None: break;
  }
  return writerText.empty() ? "cannot create " + copy : std::string(writerText);
}

namespace {

// The folder the copy of `path` goes in, open: the source's own folder, its size folder, or
// the output folder (see OpenCopyFolder for the links it does not follow).
CopyFolder OpenFolderOfCopy(const std::string& path, int32_t size, StorageChoice storage,
                            const std::string& outputFolder) {
  if (!outputFolder.empty()) return OpenCopyFolder(outputFolder, {});
  if (storage == StorageChoice::Prefix) return OpenCopyFolder(GetFileFolder(path), {});
  return OpenCopyFolder(GetFileFolder(path), {std::to_string(size)});
}

std::string ResampleFailureText(const Picture& picture, TargetSize target) {
  const std::string size = std::to_string(target.width) + "x" + std::to_string(target.height);
  if (picture.LastError()[0] != '\0') return "cannot resize to " + size + ": " + picture.LastError();
  return "cannot resize to " + size;
}

// A copy whose writer stores the metadata itself: the updated blocks go to the encoder. When
// the writer refuses them the copy is encoded again without, and `lost` says why.
bool SaveCopyWithBlocks(Picture& picture, ByteStream& source, const std::string& copy, int32_t copyType,
                        const MetadataUpdate& update, const WriteOptions& write, WriteFailure* failure,
                        std::string& lost) {
  MetadataBlocks blocks;
  const MetadataOutcome outcome = UpdatedMetadata(source, picture.Metadata(), update, blocks);
  lost = WhatWasNotKept(outcome);
  if (blocks.Empty()) return SaveFile(picture, copy, copyType, write, failure);
  const auto encode = [&](ByteStream& file) {
    MemoryStream memory;
    if (!memory.Open()) return false;
    if (!EncodeWithMetadata(picture, &memory, copyType, blocks)) {
      lost = picture.LastError()[0] != '\0' ? picture.LastError() : "the writer refused the metadata";
      picture.SetLastError("");
      return Encode(picture, &file, copyType);
    }
    const size_t size = size_t(memory.Size());
    return file.Write(memory.GetData(), 1, size) == size;
  };
  return WriteFileReplacing(copy, encode, write, failure);
}

// The copy with the source's metadata: encoded in memory, the metadata written into those
// bytes, and the bytes stored as any copy is. Metadata that cannot be kept costs the copy
// nothing: it is written without, and `lost` says why.
bool SaveCopyWithMetadata(Picture& picture, ByteStream& source, const std::string& copy, int32_t copyType,
                          const ShrinkOptions& options, const WriteOptions& write, WriteFailure* failure,
                          std::string& lost) {
  const MetadataUpdate update{picture.Width(), picture.Height(), options.stripLocation};
  if (FormatForId(copyType)->writeWithMetadata)
    return SaveCopyWithBlocks(picture, source, copy, copyType, update, write, failure, lost);
  const auto encode = [&](ByteStream& file) {
    MemoryStream memory;
    if (!memory.Open() || !Encode(picture, &memory, copyType)) return false;
    std::vector<uint8_t> bytes;
    if (memory.GetData() != nullptr) bytes.assign(memory.GetData(), memory.GetData() + memory.Size());
    lost = WhatWasNotKept(CarryMetadata(source, picture.Metadata(), bytes, update));
    return file.Write(bytes.data(), 1, bytes.size()) == bytes.size();
  };
  return WriteFileReplacing(copy, encode, write, failure);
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

  OpenedSource source = OpenSource(path);
  if (!source.file) {
    report.result = ShrinkResult::NotRead;
    report.reason = source.refusal;
    report.shortOfResources = ShortOfResources(source.error);
    return report;
  }
  StdioStream file(source.file.get());
  Picture picture(type_id::kNone);
  picture.Settings().readMetadata = options.keepMetadata;
  std::string damage;  // the resample makes a new picture: the reader's mark is kept here
  const StreamedOutcome streamed = ReadShrunkWhileDecoding(picture, file, type, size, options);
  if (streamed.result == StreamedResult::Read) {
    damage = picture.Damage();
  } else if (streamed.result != StreamedResult::Stopped) {
    bool ranShort = streamed.shortOfMemory;
    // A file the row reader refused is not read again as its own format: only the others try it.
    const bool read = file.Seek(0, SEEK_SET) &&
                      (streamed.result == StreamedResult::Failed
                           ? LoadAfterFailedRead(picture, file, type, streamed.error, &ranShort)
                           : LoadFromStream(picture, file, type, &ranShort));
    if (!read) {
      ReadFailure(report, picture, file, ranShort, streamed.refusedBytes);
      return report;
    }
    damage = picture.Damage();
    const TargetSize target = ComputeTargetSize(picture.Width(), picture.Height(), size);
    // A picture that cannot be resized (too large a copy, no memory) gets no copy at all:
    // one at the source's size would pass for the one asked for.
    picture.SetLastError("");
    errno = 0;
    if (!Stopped(options) && !picture.ScaleTo(target.width, target.height, 4, nullptr)) {
      report.result = ShrinkResult::NotWritten;
      report.reason = ResampleFailureText(picture, target);
      report.shortOfResources = errno == ENOMEM;
      return report;
    }
  }
  // A stop while the file was read leaves no copy, and an older one as it was.
  if (Stopped(options)) {
    report.result = ShrinkResult::Cancelled;
    report.reason = "cancelled";
    return report;
  }
  // Read: its handle is not held while the copy is written, unless its metadata is still to be
  // read from it.
  if (!options.keepMetadata) source.file.reset();

  const CopyFolder folder = OpenFolderOfCopy(path, size, storage, outputFolder);
  if (!folder.folder) {
    report.result = ShrinkResult::NotWritten;
    report.reason = folder.refusal;
    report.shortOfResources = ShortOfResources(folder.error);
    return report;
  }
  const FormatEntry* copyFormat = FormatForId(copyType);
  if (copyType != type && !copyFormat->writesAlpha) FlattenOntoWhite(picture);
  // A copy that cannot say what its colours mean shows them as sRGB.
  if (!copyFormat->carriesIccProfile) icc::ConvertToSrgb(picture);
  picture.SetLastError("");
  if (options.quality > 0) picture.Settings().jpegQuality = float(options.quality);
  WriteFailure failure;
  WriteOptions write;
  write.mode = source.mode;
  write.staleScan = options.staleScan;
  write.folder = folder.folder.Get();
  const bool saved = options.keepMetadata ? SaveCopyWithMetadata(picture, file, report.outputPath, copyType, options,
                                                                  write, &failure, report.metadataLost)
                                          : SaveFile(picture, report.outputPath, copyType, write, &failure);
  if (!saved) {
    report.metadataLost.clear();
    report.result = ShrinkResult::NotWritten;
    report.reason = WriteFailureText(failure, picture.LastError(), report.outputPath);
    report.shortOfResources = ShortOfResources(failure.error);
    return report;
  }
  report.result = ShrinkResult::Written;
  report.damage = damage;
  report.width = picture.Width();
  report.height = picture.Height();
  if (!options.fingerprint.empty())
    MarkCopy(folder.folder.Get(), GetFileNameExt(report.outputPath), options.fingerprint,
             damage.empty() && report.metadataLost.empty());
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

std::string GetFileExt(const std::string& path) {
  const size_t dot = ExtensionStart(path);
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string GetFileFolder(const std::string& path) { return path.substr(0, NameStart(path)); }

std::string GetFileNameExt(const std::string& path) { return path.substr(NameStart(path)); }
