#include "codecs/picture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

constexpr const char* kUnknownFormatRead = "Decode: Unknown or wrong format";
constexpr const char* kUnknownFormatWrite = "Encode: Unknown format";
constexpr const char* kWriteFailed = "Encode: the file could not be written completely";

// Runs one reader on a fresh handler that holds the picture's settings; on success the
// picture takes the handler's result.
bool ReadWith(const FormatEntry& format, Picture& picture, ByteStream& file, int32_t id, bool keepText) {
  Picture handler;  // CopySettings below gives it the caller's settings, typeId included
  handler.CopySettings(picture);
  if (format.read(handler, file, id)) {
    picture.TakeOver(handler, true);
    return true;
  }
  if (keepText) {
    picture.SetLastError(handler.LastError());
    if (format.keepsFrameCount) picture.Settings().frameCount = handler.Settings().frameCount;
  }
  return false;
}

// The first bytes from `start`, for the signature checks; the stream is left at `start`. A
// stream that cannot go back there is not looked at: every reader is then tried.
std::optional<std::vector<uint8_t>> PeekHead(ByteStream& file, int32_t start) {
  if (start < 0 || !file.Seek(start, SEEK_SET)) return std::nullopt;
  std::vector<uint8_t> head(kSignatureBytes);
  head.resize(file.Read(head.data(), 1, head.size()));
  if (!file.Seek(start, SEEK_SET)) return std::nullopt;
  return head;
}

// Tries every reader in recognition order, from the stream's position, skipping those whose
// signature check rules the file out.
bool Recognize(Picture& picture, ByteStream& file) {
  const int32_t start = file.Tell();
  const std::optional<std::vector<uint8_t>> head = PeekHead(file, start);
  for (const FormatEntry& format : Formats()) {
    if (!format.recognize || (head && !format.signature(*head))) continue;
    if (ReadWith(format, picture, file, type_id::kNone, false)) return true;
    file.Seek(start, SEEK_SET);
  }
  picture.SetLastError(kUnknownFormatRead);
  return false;
}

// A name for a temporary file beside `path`, in the same folder so the rename stays atomic.
std::string TemporaryNameFor(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Cut so that the temporary name stays within the 255 bytes a name may have.
  const std::string name = (slash == std::string::npos ? path : path.substr(slash + 1)).substr(0, 200);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return folder + "." + name + "." + suffix + ".tmp";
}

}  // namespace

bool Decode(Picture& picture, ByteStream* file, int32_t id) {
  if (!file) {
    picture.SetLastError("null file handler");
    return false;
  }
  if (id == type_id::kNone) return Recognize(picture, *file);
  const FormatEntry* format = FormatForId(id);
  if (!format) {
    picture.SetLastError(kUnknownFormatRead);
    return false;
  }
  return ReadWith(*format, picture, *file, id, true);
}

bool Encode(Picture& picture, ByteStream* file, int32_t id) {
  const FormatEntry* format = FormatForId(id);
  if (!format) {
    picture.SetLastError(kUnknownFormatWrite);
    return false;
  }
  // Writers take their stream by reference; the missing-stream case is answered here as each
  // writer's precheck would answer it. A format that is never written has nothing to say
  // about a stream it would not use.
  if (!file) {
    if (format->write) picture.SetLastError("null file handler");
    return false;
  }
  if (!format->write) {
    picture.SetLastError(format->writeRefusal);
    return false;
  }
  Picture view(id);
  view.MakeView(picture);
  if (!format->write(view, *file, id)) {
    picture.SetLastError(view.LastError());
    return false;
  }
  // Several writers put their bytes out without looking at what each write answered: a
  // stream that ran out of room part way (a full disk) tells it here, in its error state,
  // so that a cut-off file is never reported as written.
  if (!file->Flush() || file->Error() != 0) {
    picture.SetLastError(kWriteFailed);
    return false;
  }
  return true;
}

bool Decode(Picture& picture, FILE* file, int32_t id) {
  if (!file) return Decode(picture, static_cast<ByteStream*>(nullptr), id);
  StdioStream stream(file);
  return Decode(picture, &stream, id);
}

bool Encode(Picture& picture, FILE* file, int32_t id) {
  if (!file) return Encode(picture, static_cast<ByteStream*>(nullptr), id);
  StdioStream stream(file);
  return Encode(picture, &stream, id);
}

bool WriterPrecheck(Picture& picture, ByteStream* file) {
  if (!file) {
    picture.SetLastError("null file handler");
    return true;
  }
  if (!picture.HasPixels()) {
    picture.SetLastError("null image!!!");
    return true;
  }
  return false;
}

bool LoadFile(Picture& picture, const std::string& path, int32_t id) {
  if (FormatForId(id)) {
    StdioStream file;
    if (!file.Open(path.c_str(), "rb")) return false;
    if (Decode(picture, &file, id)) return true;
  }
  char saved[sizeof picture.Settings().lastError];
  std::memcpy(saved, picture.Settings().lastError, sizeof saved);
  StdioStream file;
  if (!file.Open(path.c_str(), "rb")) return false;
  if (Decode(picture, &file, type_id::kNone)) return true;
  if (id != type_id::kNone) std::memcpy(picture.Settings().lastError, saved, sizeof saved);
  return false;
}

bool WriteFileReplacing(const std::string& path, const std::function<bool(ByteStream&)>& write) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = TemporaryNameFor(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // A replaced file keeps its permissions, as it would when written over in place.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  FILE* handle = ::fdopen(fd, "wb");
  if (!handle) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  bool ok;
  {
    StdioStream stream(handle);
    ok = write(stream);
    ok = stream.Flush() && stream.Error() == 0 && ok;
  }
  ok = (std::fclose(handle) == 0) && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool SaveFile(Picture& picture, const std::string& path, int32_t id) {
  return WriteFileReplacing(path, [&](ByteStream& file) { return Encode(picture, &file, id); });
}
