#include "shrink/shrink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "picture/alpha_weighted_scale.h"
#include "picture/size_gate.h"
#include "shrink/animated_copy.h"
#include "shrink/copy_fingerprint.h"
#include "shrink/copy_folder.h"
#include "shrink/copy_metadata.h"
#include "shrink/folders.h"
#include "shrink/session.h"
#include "shrink/size_bound.h"
#include "shrink/streamed_read.h"

namespace {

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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A picture whose format hands out its rows in order is resized as it is read, without
// holding the full picture, into every copy at once; in exact mode each copy is the same,
// byte for byte. When that way does not apply the file is read and resampled the ordinary way.
StreamedOutcome ReadShrunkWhileDecoding(std::span<Picture* const> copies, ByteStream& file, int32_t type,
                                        std::span<const CopySize* const> sizes, const ShrinkOptions& options) {
  const FormatEntry* format = FormatForId(type);
  if (!format) return {};
  std::vector<std::function<PictureSize(PictureSize)>> targetsFor;
  for (const CopySize* size : sizes)
    targetsFor.push_back([size, shrinkOnly = options.shrinkOnly](PictureSize full) {
      const TargetSize target = size->TargetFor(full.width, full.height, shrinkOnly);
      return PictureSize{target.width, target.height};
    });
  // An exception of a C++ library (libheif's, short of memory or threads) leaves the file to
  // the whole read, whose boundary reports it as it reports every reader's failure.
  StreamedOutcome outcome;
  Picture failure;
  if (!CallCodec(failure, [&] {
        outcome = ReadStreamedCopies(copies, file, *format, type, targetsFor,
                                     options.fast ? ShrinkMode::Fast : ShrinkMode::Exact, options.stop);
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
  struct timespec times[2] = {};  // accessed, modified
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
  source.times[0] = info.st_atim;
  source.times[1] = info.st_mtim;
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
                 const StreamedOutcome& streamed) {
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
  } else if (picture.LastStatus() == status::kPictureTooLarge && !streamed.hindrance.empty()) {
    // Too large to be read whole is why the picture is shrunk while it is decoded: what kept
    // that from working is why it got no copy.
    report.reason = streamed.hindrance;
    report.shortOfResources = streamed.hindranceIsShortage;
  } else if (picture.LastStatus() == status::kPictureTooLarge) {
    report.reason = SizeLimitText(picture, streamed.refusedBytes);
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

std::string ResampleFailureText(const Picture& picture, TargetSize target) {
  const std::string size = std::to_string(target.width) + "x" + std::to_string(target.height);
  if (picture.LastError()[0] != '\0') return "cannot resize to " + size + ": " + picture.LastError();
  return "cannot resize to " + size;
}

// The bytes a memory stream holds.
std::vector<uint8_t> BytesOf(MemoryStream& memory) {
  const uint8_t* data = memory.GetData();
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + memory.Size());
}

bool EncodeInMemory(Picture& picture, int32_t copyType, std::vector<uint8_t>& bytes) {
  MemoryStream memory;
  if (!memory.Open() || !Encode(picture, &memory, copyType)) return false;
  bytes = BytesOf(memory);
  return true;
}

// The copy's bytes in memory, with the source's metadata updated for it when asked. A writer
// that stores the metadata itself gets the updated blocks; when it refuses them the copy is
// encoded again without, and `lost` says why. For the other formats the metadata is written
// into the encoded bytes. Metadata that cannot be kept costs the copy nothing: it goes without.
bool EncodeCopy(Picture& picture, ByteStream& source, int32_t copyType, const ShrinkOptions& options,
                std::vector<uint8_t>& bytes, std::string& lost) {
  lost.clear();
  if (!options.keepMetadata) return EncodeInMemory(picture, copyType, bytes);
  const MetadataUpdate update{picture.Width(), picture.Height(), options.stripLocation};
  if (!FormatForId(copyType)->writeWithMetadata) {
    if (!EncodeInMemory(picture, copyType, bytes)) return false;
    lost = WhatWasNotKept(CarryMetadata(source, picture.Metadata(), bytes, update));
    return true;
  }
  MetadataBlocks blocks;
  lost = WhatWasNotKept(UpdatedMetadata(source, picture.Metadata(), update, blocks));
  if (blocks.Empty()) return EncodeInMemory(picture, copyType, bytes);
  MemoryStream memory;
  if (!memory.Open()) return false;
  if (EncodeWithMetadata(picture, &memory, copyType, blocks)) {
    bytes = BytesOf(memory);
    return true;
  }
  lost = picture.LastError()[0] != '\0' ? picture.LastError() : "the writer refused the metadata";
  picture.SetLastError("");
  return EncodeInMemory(picture, copyType, bytes);
}

// What a copy over its bound came to: the bound, the copy's longer side, its bytes and quality.
std::string OverBoundText(uint64_t bound, const Picture& written, const BoundedCopy& bounded) {
  return ShownBytes(bound) + " at " + std::to_string(std::max(written.Width(), written.Height())) +
         " px: " + ShownBytes(bounded.bytes.size()) +
         (bounded.lossless ? " (the writer is lossless)" : " at quality " + std::to_string(bounded.quality));
}

// The copy's times become its source's, on the copy just written as `name` in the open folder
// (reached as the write reached it). A file another user put there meanwhile is left alone.
void GiveSourceTimes(int folder, const std::string& name, const struct timespec (&times)[2]) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) ::futimens(fd, times);
  ::close(fd);
}

// What every copy of a file shares before it is read: the formats, the source as opened.
struct SourceRead {
  int32_t type = type_id::kNone;
  int32_t copyType = type_id::kNone;
  OpenedSource opened;
};

void Refuse(ShrinkReport& report, ShrinkResult result, std::string reason, bool shortOfResources = false) {
  report.result = result;
  report.reason = std::move(reason);
  report.shortOfResources = shortOfResources;
}

// The copies' places, and the refusals that come before the file is read: the same for every
// copy of it (a folder, a missing file, a name without a format), or a copy's own (one that
// would land on its source). False when no copy is left to make.
bool CheckCopies(const std::string& path, const std::vector<PlannedCopy>& copies, const ShrinkOptions& options,
                 std::vector<ShrinkReport>& reports, SourceRead& read) {
  const auto refuseAll = [&](ShrinkResult result, const std::string& reason) {
    for (ShrinkReport& report : reports) Refuse(report, result, reason);
    return false;
  };
  const auto namePlaces = [&] {
    for (size_t i = 0; i < copies.size(); ++i) reports[i].outputPath = copies[i].place.Path();
  };
  // The batch lists a folder's pictures in its place; one that comes here alone is named as
  // what it is, whatever its name looks like.
  if (IsFolder(path)) return refuseAll(ShrinkResult::NotRead, "is a folder, not a picture file");
  read.type = TypeIdFromExtension(WithoutDots(GetFileExt(path)));
  // A missing file is missing whatever its name says (a folder misspelt on the command line).
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::string reason = std::string("cannot be opened: ") + std::strerror(errno);
    if (read.type != type_id::kNone) namePlaces();
    return refuseAll(ShrinkResult::NotRead, reason);
  }
  if (read.type == type_id::kNone) return refuseAll(ShrinkResult::NoFormat, "no picture format for this extension");
  read.copyType = options.toExtension.empty() ? read.type : WritableFormatFor(options.toExtension);
  if (read.copyType == type_id::kNone)
    return refuseAll(ShrinkResult::NoFormat, "no picture format can be written as " + options.toExtension);
  namePlaces();
  // Sources are only read: a copy that would land on its own source (a hard link, a symbolic
  // link, or an output folder that is the source's folder) is refused.
  bool left = false;
  for (ShrinkReport& report : reports) {
    if (SameFile(path, report.outputPath))
      Refuse(report, ShrinkResult::WouldReplaceSource, "the copy would replace its source " + report.outputPath);
    else
      left = true;
  }
  if (!left) return false;
  read.opened = OpenSource(path);
  if (read.opened.file) return true;
  for (ShrinkReport& report : reports)
    if (report.result == ShrinkResult::Ignored)
      Refuse(report, ShrinkResult::NotRead, read.opened.refusal, ShortOfResources(read.opened.error));
  return false;
}

// The copies still to make: those CheckCopies left.
std::vector<size_t> CopiesLeft(const std::vector<ShrinkReport>& reports) {
  std::vector<size_t> left;
  for (size_t i = 0; i < reports.size(); ++i)
    if (reports[i].result == ShrinkResult::Ignored) left.push_back(i);
  return left;
}

// Writes one copy made from the source: its folder opened, its pixels fitted to its format,
// its bytes (within the bound asked), its fingerprint and times.
void WriteCopy(Picture& copy, const PlannedCopy& planned, const SourceRead& read, ByteStream& file,
               const ShrinkOptions& options, const std::string& damage, ShrinkReport& report) {
  const CopyFolder folder = OpenCopyFolder(planned.place.folder, planned.place.levels);
  if (!folder.folder) return Refuse(report, ShrinkResult::NotWritten, folder.refusal, ShortOfResources(folder.error));
  // A copy of what could be read of a damaged file replaces no copy made before the damage
  // (nor any other file there but such a copy): the older one holds more of the picture.
  if (!damage.empty() && HoldsBetterThanDamagedCopy(folder.folder.Get(), planned.place.name))
    return Refuse(report, ShrinkResult::NotWritten,
                  "damaged (" + damage + "): the copy already at " + report.outputPath + " is kept");
  const FormatEntry* copyFormat = FormatForId(read.copyType);
  if (read.copyType != read.type && !copyFormat->writesAlpha) FlattenOntoWhite(copy);
  // A copy that cannot say what its colours mean shows them as sRGB.
  if (!copyFormat->carriesIccProfile) icc::ConvertToSrgb(copy);
  copy.SetLastError("");
  if (options.quality > 0) copy.Settings().jpegQuality = float(options.quality);
  WriteFailure failure;
  WriteOptions write;
  write.mode = read.opened.mode;
  write.staleScan = options.staleScan;
  write.folder = folder.folder.Get();
  Picture* encoded = &copy;  // the picture the writer saw last: its text says why it refused
  BoundedCopy bounded;
  const auto writeBytes = [](ByteStream& out, const std::vector<uint8_t>& bytes) {
    return out.Write(bytes.data(), 1, bytes.size()) == bytes.size();
  };
  bool saved = false;
  if (options.maxFileBytes > 0) {
    const CopyEncoder encode = [&](Picture& picture, std::vector<uint8_t>& bytes) {
      encoded = &picture;
      return EncodeCopy(picture, file, read.copyType, options, bytes, report.metadataLost);
    };
    saved = WriteFileReplacing(report.outputPath, [&](ByteStream& out) {
      return EncodeWithinBound(copy, options.maxFileBytes, encode, bounded) && writeBytes(out, bounded.bytes);
    }, write, &failure);
  } else if (options.keepMetadata) {
    saved = WriteFileReplacing(report.outputPath, [&](ByteStream& out) {
      std::vector<uint8_t> bytes;
      return EncodeCopy(copy, file, read.copyType, options, bytes, report.metadataLost) && writeBytes(out, bytes);
    }, write, &failure);
  } else {
    saved = SaveFile(copy, report.outputPath, read.copyType, write, &failure);
  }
  if (!saved) {
    report.metadataLost.clear();
    return Refuse(report, ShrinkResult::NotWritten, WriteFailureText(failure, encoded->LastError(), report.outputPath),
                  ShortOfResources(failure.error));
  }
  const Picture& written = bounded.smaller ? *bounded.smaller : copy;
  report.result = ShrinkResult::Written;
  report.damage = damage;
  report.width = written.Width();
  report.height = written.Height();
  report.madeSmaller = bounded.fit == BoundFit::Smaller;
  if (bounded.fit == BoundFit::Over) report.overBound = OverBoundText(options.maxFileBytes, written, bounded);
  if (!planned.fingerprint.empty())
    MarkCopy(folder.folder.Get(), planned.place.name, planned.fingerprint,
             !report.damage.empty()                                    ? CopyKind::FromDamagedSource
             : !report.metadataLost.empty() || !report.overBound.empty() ? CopyKind::NotAsAsked
                                                                         : CopyKind::Whole);
  if (options.keepDate) GiveSourceTimes(folder.folder.Get(), planned.place.name, read.opened.times);
}

// Whether the picture's transparency is a colour key (PNG's tRNS for RGB), which the copies
// show as opacity.
bool HasColourKey(const Picture& picture) {
  return picture.BitCount() == 24 && !picture.IsPaletted() && picture.HasTransparency();
}

// The whole picture resized into `destination` (itself when null). A picture whose colour key
// became opacity (KeyColourToAlpha) has its colours weighted by it, as a viewer shows it: the
// key's colour never bleeds into the edges it borders.
bool ResizeWhole(Picture& whole, TargetSize target, Picture* destination, bool weighted) {
  if (!weighted) return whole.ScaleTo(target.width, target.height, 4, destination);
  if (!destination) return ScaleWeightedByAlpha(whole, target.width, target.height);
  destination->Duplicate(whole, true, false, true);
  if (!destination->HasPixels()) return false;
  if (ScaleWeightedByAlpha(*destination, target.width, target.height)) return true;
  whole.SetLastError(destination->LastError());
  return false;
}

// The source read whole, then resampled to each copy's size: the last copy is the picture
// itself, resampled in place, as a run of one size does it. The resample makes new pictures:
// the reader's mark of a damaged file is kept in `damage`. False when the file cannot be read
// (every report says why).
bool ReadWholeIntoCopies(const std::vector<PlannedCopy>& copies, const std::vector<size_t>& left,
                         std::vector<std::unique_ptr<Picture>>& pictures, StdioStream& file, const SourceRead& read,
                         const StreamedOutcome& streamed, const ShrinkOptions& options,
                         std::vector<ShrinkReport>& reports, std::string& damage) {
  Picture& whole = *pictures.back();
  bool ranShort = streamed.shortOfMemory;
  // A file the row reader refused is not read again as its own format: only the others try it.
  const bool loaded = file.Seek(0, SEEK_SET) &&
                      (streamed.result == StreamedResult::Failed
                           ? LoadAfterFailedRead(whole, file, read.type, streamed.error, &ranShort)
                           : LoadFromStream(whole, file, read.type, &ranShort));
  if (!loaded) {
    ShrinkReport failed;
    ReadFailure(failed, whole, file, ranShort, streamed);
    for (const size_t i : left) Refuse(reports[i], failed.result, failed.reason, failed.shortOfResources);
    return false;
  }
  damage = whole.Damage();
  const int32_t width = whole.Width();
  const int32_t height = whole.Height();
  const bool weighted = HasColourKey(whole);
  if (weighted && !KeyColourToAlpha(whole)) {
    for (const size_t i : left) Refuse(reports[i], ShrinkResult::NotWritten, "out of memory", true);
    return false;
  }
  for (size_t k = 0; k < left.size(); ++k) {
    const size_t i = left[k];
    const CopySize& size = copies[i].size;
    const TargetSize target = size.TargetFor(width, height, options.shrinkOnly);
    reports[i].ownSize = options.shrinkOnly && size.Holds(width, height);
    // A picture that cannot be resized (too large a copy, no memory) gets no copy at all:
    // one at the source's size would pass for the one asked for.
    whole.SetLastError("");
    errno = 0;
    if (Stopped(options)) return true;
    Picture* destination = k + 1 < left.size() ? pictures[k].get() : nullptr;
    if (!ResizeWhole(whole, target, destination, weighted))
      Refuse(reports[i], ShrinkResult::NotWritten, ResampleFailureText(whole, target), errno == ENOMEM);
  }
  return true;
}

// The copy's size for a picture's size.
std::function<PictureSize(PictureSize)> TargetOf(const CopySize& size, bool shrinkOnly) {
  return [&size, shrinkOnly](PictureSize full) {
    const TargetSize target = size.TargetFor(full.width, full.height, shrinkOnly);
    return PictureSize{target.width, target.height};
  };
}

// One copy of an animation in a format that animates: each frame is resized and written
// before the next one is decoded, straight into the copy's temporary file. A bound on the
// copy's bytes is not met by making an animation smaller: a copy over it says so.
void WriteAnimationCopy(RowReader& frames, const PlannedCopy& planned, const SourceRead& read,
                        const ShrinkOptions& options, ShrinkReport& report) {
  const CopyFolder folder = OpenCopyFolder(planned.place.folder, planned.place.levels);
  if (!folder.folder) return Refuse(report, ShrinkResult::NotWritten, folder.refusal, ShortOfResources(folder.error));
  const AnimationRequest request{TargetOf(planned.size, options.shrinkOnly), options.stop};
  AnimationOutcome outcome;
  uint64_t bytes = 0;
  bool keptOlder = false;
  const auto write = [&](ByteStream& copy) {
    const int32_t start = copy.Tell();
    outcome = WriteAnimatedCopy(frames, *FormatForId(read.copyType), copy, options.quality, request);
    bytes = uint64_t(std::max(copy.Tell() - start, 0));
    // As for a still copy, what could be read of a damaged animation replaces no copy made
    // before the damage: the temporary file is dropped instead.
    keptOlder = outcome.result == AnimationResult::Written && !outcome.damage.empty() &&
                HoldsBetterThanDamagedCopy(folder.folder.Get(), planned.place.name);
    return outcome.result == AnimationResult::Written && !keptOlder;
  };
  WriteFailure failure;
  WriteOptions writeOptions;
  writeOptions.mode = read.opened.mode;
  writeOptions.staleScan = options.staleScan;
  writeOptions.folder = folder.folder.Get();
  const bool saved = WriteFileReplacing(report.outputPath, write, writeOptions, &failure);
  if (outcome.result == AnimationResult::Stopped || Stopped(options))
    return Refuse(report, ShrinkResult::Cancelled, "cancelled");
  if (outcome.result == AnimationResult::Failed)
    return Refuse(report, ShrinkResult::NotRead, outcome.error, outcome.shortOfMemory);
  if (keptOlder)
    return Refuse(report, ShrinkResult::NotWritten,
                  "damaged (" + outcome.damage + "): the copy already at " + report.outputPath + " is kept");
  if (!saved)
    return Refuse(report, ShrinkResult::NotWritten, WriteFailureText(failure, "", report.outputPath),
                  ShortOfResources(failure.error));
  const RowFacts& facts = frames.Facts();
  report.result = ShrinkResult::Written;
  report.damage = outcome.damage;
  report.width = outcome.width;
  report.height = outcome.height;
  report.ownSize = options.shrinkOnly && planned.size.Holds(int32_t(facts.width), int32_t(facts.height));
  if (options.maxFileBytes > 0 && bytes > options.maxFileBytes)
    report.overBound = std::to_string(options.maxFileBytes) + " bytes asked: the animation of " +
                       std::to_string(outcome.frames) + " frames came to " + std::to_string(bytes) +
                       " (animations are not made smaller to fit)";
  if (!planned.fingerprint.empty())
    MarkCopy(folder.folder.Get(), planned.place.name, planned.fingerprint,
             !report.damage.empty()      ? CopyKind::FromDamagedSource
             : !report.overBound.empty() ? CopyKind::NotAsAsked
                                         : CopyKind::Whole);
  if (options.keepDate) GiveSourceTimes(folder.folder.Get(), planned.place.name, read.opened.times);
}

enum class AnimationCopies {
  NotAnimated,  // the file is one picture: the still reads make its copies
  FirstFrames,  // the pictures of the copies still to write hold the first frame
  Done,         // every copy is written or refused
};

// A source that is an animation: each copy in a format that animates (unless the first frame
// is asked for) is written frame by frame, in a pass of its own over the file; every other
// copy's picture is the first frame, composited as a viewer shows it and resized.
AnimationCopies CopyAnimation(const std::vector<PlannedCopy>& copies, const std::vector<size_t>& left,
                              std::vector<std::unique_ptr<Picture>>& pictures, StdioStream& file,
                              const SourceRead& read, const ShrinkOptions& options,
                              std::vector<ShrinkReport>& reports, std::string& damage) {
  const FormatEntry& format = *FormatForId(read.type);
  const bool animatedCopies = FormatForId(read.copyType)->writeFrames && !options.firstFrame;
  bool stillsLeft = false;
  for (size_t k = 0; k < left.size(); ++k) {
    ShrinkReport& report = reports[left[k]];
    const AnimationRequest request{TargetOf(copies[left[k]].size, options.shrinkOnly), options.stop};
    AnimationOutcome outcome;
    const std::unique_ptr<RowReader> frames =
        file.Seek(0, SEEK_SET) ? OpenAnimation(file, format, read.type, *pictures[k], request, outcome) : nullptr;
    if (!frames && outcome.result == AnimationResult::NotAnimated) {
      if (k == 0) return file.Seek(0, SEEK_SET) ? AnimationCopies::NotAnimated : AnimationCopies::Done;
      Refuse(report, ShrinkResult::NotRead, "cannot be read again");
      continue;
    }
    if (frames && animatedCopies) {
      WriteAnimationCopy(*frames, copies[left[k]], read, options, report);
      continue;
    }
    if (frames) outcome = ReadFirstFrame(*frames, *pictures[k], request);
    if (outcome.result == AnimationResult::Stopped) return AnimationCopies::FirstFrames;
    if (outcome.result == AnimationResult::Failed) {
      Refuse(report, ShrinkResult::NotRead, outcome.error, outcome.shortOfMemory);
      continue;
    }
    if (frames) {
      const RowFacts& facts = frames->Facts();
      report.ownSize = options.shrinkOnly && copies[left[k]].size.Holds(int32_t(facts.width), int32_t(facts.height));
    }
    damage = outcome.damage;
    stillsLeft = true;
  }
  return stillsLeft ? AnimationCopies::FirstFrames : AnimationCopies::Done;
}

}  // namespace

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

std::string CopyPlace::FolderPath() const {
  std::string path = folder;
  for (const std::string& level : levels) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += level;
  }
  return path;
}

std::string CopyPlace::Path() const {
  std::string path = FolderPath();
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

CopyPlace PlaceOfCopy(const std::string& path, size_t treeStart, const CopySize& size, const CopyLayout& layout) {
  CopyPlace place;
  place.name = GetFileNameExt(path);
  if (!layout.extension.empty())
    place.name = place.name.substr(0, place.name.size() - GetFileExt(path).size()) + "." + layout.extension;
  if (layout.outputFolder.empty()) {
    place.folder = GetFileFolder(path);
    if (layout.storage == StorageChoice::Prefix)
      place.name = size.Name() + "_" + place.name;
    else
      place.levels.push_back(size.Name());
    return place;
  }
  place.folder = layout.outputFolder;
  if (layout.sizeFolders) place.levels.push_back(size.Name());
  // The folders between the named folder's name and the file: never one that leaves the tree.
  const size_t nameStart = path.rfind('/');
  if (treeStart < path.size() && nameStart != std::string::npos && nameStart > treeStart) {
    for (size_t at = treeStart; at < nameStart;) {
      const size_t slash = std::min(path.find('/', at), nameStart);
      const std::string level = path.substr(at, slash - at);
      if (!level.empty() && level != "." && level != "..") place.levels.push_back(level);
      at = slash + 1;
    }
  }
  return place;
}

std::string OutputFolderFor(const std::string& path, int32_t size, StorageChoice storage,
                            const std::string& outputFolder) {
  return PlaceOfCopy(path, std::string::npos, CopySize::LongerSide(size), CopyLayout{storage, outputFolder, {}, false})
      .FolderPath();
}

std::string OutputPathFor(const std::string& path, int32_t size, StorageChoice storage,
                          const std::string& outputFolder, const std::string& extension) {
  return PlaceOfCopy(path, std::string::npos, CopySize::LongerSide(size),
                     CopyLayout{storage, outputFolder, extension, false})
      .Path();
}

ShrinkReport ShrinkFileReporting(const std::string& path, int32_t size, StorageChoice storage,
                                 const std::string& outputFolder, const ShrinkOptions& options) {
  if (path.empty() || size <= 0) return {};
  const CopySize copySize = CopySize::LongerSide(size);
  const CopyLayout layout{storage, outputFolder, options.toExtension, false};
  return ShrinkFileToCopies(path, {PlannedCopy{copySize, PlaceOfCopy(path, std::string::npos, copySize, layout), {}}},
                            options)[0];
}

std::vector<ShrinkReport> ShrinkFileToCopies(const std::string& path, const std::vector<PlannedCopy>& copies,
                                             const ShrinkOptions& options) {
  std::vector<ShrinkReport> reports(copies.size());
  if (path.empty() || copies.empty()) return reports;
  SourceRead read;
  if (!CheckCopies(path, copies, options, reports, read)) return reports;
  const std::vector<size_t> left = CopiesLeft(reports);
  StdioStream file(read.opened.file.get());
  std::vector<std::unique_ptr<Picture>> pictures;
  std::vector<Picture*> shown;
  std::vector<const CopySize*> sizes;
  for (const size_t i : left) {
    pictures.push_back(std::make_unique<Picture>(type_id::kNone));
    pictures.back()->Settings().readMetadata = options.keepMetadata;
    shown.push_back(pictures.back().get());
    sizes.push_back(&copies[i].size);
  }
  std::string damage;
  const AnimationCopies animation =
      CopyAnimation(copies, left, pictures, file, read, options, reports, damage);
  if (animation == AnimationCopies::Done) return reports;
  if (animation == AnimationCopies::NotAnimated) {
    const StreamedOutcome streamed = ReadShrunkWhileDecoding(shown, file, read.type, sizes, options);
    if (streamed.result == StreamedResult::Read) {
      damage = pictures.front()->Damage();
    } else if (streamed.result != StreamedResult::Stopped &&
               !ReadWholeIntoCopies(copies, left, pictures, file, read, streamed, options, reports, damage)) {
      return reports;
    }
  }
  // A stop while the file was read leaves no copy, and an older one as it was.
  if (Stopped(options)) {
    for (const size_t i : left)
      if (reports[i].result == ShrinkResult::Ignored) Refuse(reports[i], ShrinkResult::Cancelled, "cancelled");
    return reports;
  }
  // Read: its handle is not held while the copies are written, unless its metadata is still to
  // be read from it.
  if (!options.keepMetadata) read.opened.file.reset();
  for (size_t k = 0; k < left.size(); ++k) {
    ShrinkReport& report = reports[left[k]];
    if (report.result != ShrinkResult::Ignored) continue;  // it could not be resized
    WriteCopy(*pictures[k], copies[left[k]], read, file, options, damage, report);
  }
  return reports;
}

std::vector<ShrinkReport> PlanCopiesOf(const std::string& path, const std::vector<PlannedCopy>& copies,
                                       const ShrinkOptions& options, std::optional<TargetSize> knownSize) {
  std::vector<ShrinkReport> reports(copies.size());
  if (path.empty() || copies.empty()) return reports;
  SourceRead read;
  if (knownSize) {
    for (size_t i = 0; i < copies.size(); ++i) reports[i].outputPath = copies[i].place.Path();
  } else if (!CheckCopies(path, copies, options, reports, read)) {
    return reports;
  }
  TargetSize upright;
  if (knownSize) {
    upright = *knownSize;
  } else {
    StdioStream file(read.opened.file.get());
    Picture settings(type_id::kNone);
    PictureSize header;
    // As the run's read: a C++ library's exception leaves the file to the whole read.
    StreamedOutcome outcome;
    Picture failure;
    if (!CallCodec(failure, [&] {
          outcome = ReadHeaderSize(file, *FormatForId(read.type), read.type, settings, header);
          return true;
        }))
      outcome = {};
    if (outcome.result == StreamedResult::Read) {
      upright = {header.width, header.height};
    } else {
      // Formats without a row reader (and files their reader cannot tell by their header) are
      // read whole, as the run reads them.
      std::vector<std::unique_ptr<Picture>> whole;
      whole.push_back(std::make_unique<Picture>(type_id::kNone));
      bool ranShort = outcome.shortOfMemory;
      const bool loaded = file.Seek(0, SEEK_SET) &&
                          (outcome.result == StreamedResult::Failed
                               ? LoadAfterFailedRead(*whole[0], file, read.type, outcome.error, &ranShort)
                               : LoadFromStream(*whole[0], file, read.type, &ranShort));
      if (!loaded) {
        ShrinkReport failed;
        ReadFailure(failed, *whole[0], file, ranShort, outcome);
        for (ShrinkReport& report : reports)
          if (report.result == ShrinkResult::Ignored) Refuse(report, failed.result, failed.reason);
        return reports;
      }
      upright = {whole[0]->Width(), whole[0]->Height()};
    }
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    ShrinkReport& report = reports[i];
    if (report.result != ShrinkResult::Ignored) continue;
    const TargetSize target = copies[i].size.TargetFor(upright.width, upright.height, options.shrinkOnly);
    if (target.width <= 0 || target.height <= 0) {
      Refuse(report, ShrinkResult::NotWritten,
             "cannot resize to " + std::to_string(target.width) + "x" + std::to_string(target.height));
      continue;
    }
    report.result = ShrinkResult::Written;
    report.width = target.width;
    report.height = target.height;
    report.ownSize = options.shrinkOnly && copies[i].size.Holds(upright.width, upright.height);
  }
  return reports;
}

int32_t WritableFormatFor(std::string_view extension) {
  // A whole extension of the table, not one that only begins like one ("pngfoo").
  const FormatEntry* format = FormatForId(TypeIdFromExtension(extension));
  if (!format || !format->write) return type_id::kNone;
  for (const std::string_view key : format->extensions)
    if (key.size() == extension.size() &&
        std::equal(key.begin(), key.end(), extension.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return format->id;
  return type_id::kNone;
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
