#include "codecs/picture_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "codecs/io/unique_fd.h"
#include "codecs/library_boundary.h"

namespace {

constexpr const char* kUnknownFormatRead = "Decode: Unknown or wrong format";
constexpr const char* kUnknownFormatWrite = "Encode: Unknown format";
constexpr const char* kWriteFailed = "Encode: the file could not be written completely";
constexpr const char* kNothingToWrite = "null image!!!";

// Runs one reader on a fresh handler that holds the picture's settings; on success the
// picture takes the handler's result.
// `ranShort` is set when the reader failed where the system had no memory to give: the C
// library leaves ENOMEM whatever the reader made of it (a refusal by the readers' own limits
// allocates nothing and leaves none).
bool ReadWith(const FormatEntry& format, Picture& picture, ByteStream& file, int32_t id, bool keepText,
              bool* ranShort) {
  Picture handler;  // CopySettings below gives it the caller's settings, typeId included
  handler.CopySettings(picture);
  handler.SetIccProfile({});  // the file's own profile or none, never one of an earlier read
  errno = 0;
  if (CallCodec(handler, [&] { return format.read(handler, file, id); })) {
    picture.TakeOver(handler, true);
    return true;
  }
  if (errno == ENOMEM && ranShort) *ranShort = true;
  if (keepText) {
    picture.SetError(handler.Error());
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
// signature check rules the file out, and `known`, a reader already known to refuse the file.
bool Recognize(Picture& picture, ByteStream& file, bool* ranShort, FormatReader known = nullptr) {
  const int32_t start = file.Tell();
  const std::optional<std::vector<uint8_t>> head = PeekHead(file, start);
  for (const FormatEntry& format : Formats()) {
    if (!format.recognize || (head && !format.signature(*head)) || format.read == known) continue;
    if (ReadWith(format, picture, file, type_id::kNone, false, ranShort)) return true;
    file.Seek(start, SEEK_SET);
  }
  picture.SetLastError(kUnknownFormatRead);
  return false;
}

// The folder part of `path` with its "/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name part of `path`, after its last "/".
std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder a file of `path` is looked up in: `folder` when the caller opened it, else the
// path's folder opened here, as the path names it. Not open when that open failed (errno
// says why).
class FolderFor {
 public:
  FolderFor(const std::string& path, int folder) : fd_(folder) {
    if (folder >= 0) return;
    const std::string named = FolderOf(path);
    own_.Reset(::open(named.empty() ? "." : named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fd_ = own_.Get();
  }
  int Get() const { return fd_; }

 private:
  UniqueFd own_;
  int fd_;
};

// How the temporary names of a file begin: its name, cut so that the temporary name stays
// within the 255 bytes a name may have.
std::string TemporaryPrefixFor(const std::string& name) { return "." + name.substr(0, 200) + "."; }

// A name for a temporary file beside the file `name`, in the same folder so the rename stays
// atomic: ".NAME.PID-RANDOM.tmp". The process id tells a later run whether the writer still runs.
std::string TemporaryNameFor(const std::string& name) {
  // Seeded without std::random_device, which may need a file handle and throw when none is
  // left; the name only has to differ from others', and O_EXCL guards the rest.
  static thread_local std::mt19937_64 random{uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                             std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                                             (uint64_t(::getpid()) << 32)};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%ld-%016llx.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(random()));
  return TemporaryPrefixFor(name) + suffix;
}

// The writer's process id from a temporary name of `path`, or nothing when `name` is no
// temporary name of it.
std::optional<pid_t> TemporaryOwner(const std::string& name, const std::string& prefix) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < prefix.size() + kEnd.size() + 18 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return std::nullopt;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - kEnd.size());
  const size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string::npos || middle.size() - dash - 1 != 16) return std::nullopt;
  if (middle.find_first_not_of("0123456789") != dash) return std::nullopt;
  if (middle.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) return std::nullopt;
  errno = 0;
  const long pid = std::strtol(middle.c_str(), nullptr, 10);
  if (errno != 0 || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return pid_t(pid);
}

bool ProcessRuns(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// A temporary file `name` in `folder` that nobody writes: its process is gone and no one
// holds its lock (a process of another pid namespace sharing the folder still does).
bool Abandoned(int folder, const std::string& name, pid_t owner) {
  if (ProcessRuns(owner)) return false;
  const UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  struct stat opened {};
  struct stat named {};
  return ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(file.Get(), &opened) == 0 &&
         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(opened.st_mode) &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// The names in the folder that look like temporary files; none when it cannot be listed.
std::vector<std::string> TemporaryNamesIn(int folder) {
  std::vector<std::string> names;
  // A listing of its own: a duplicated descriptor would share (and move) the folder's offset.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
  if (!listing) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() > 4 && name.front() == '.' && name.substr(name.size() - 4) == ".tmp")
      names.emplace_back(name);
  }
  return names;
}

// Protected: no write permission at all (as rm sees it, for root too), or none for this user.
bool WriteProtected(int folder, const std::string& name, const struct stat& info) {
  return (info.st_mode & 0222) == 0 ||
         (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES);
}

// A regular file `name` in `folder` that must be kept.
bool ProtectedFileAt(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         WriteProtected(folder, name, info);
}

struct OpenTemporary {
  std::string name;
  int fd = -1;
  int error = 0;
};

// Made in `folder` with O_EXCL under a fresh name, and locked while it is written.
OpenTemporary CreateTemporaryFor(int folder, const std::string& name, unsigned mode) {
  OpenTemporary temporary;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary.name = TemporaryNameFor(name);
    temporary.fd = ::openat(folder, temporary.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (temporary.fd >= 0) {
      ::flock(temporary.fd, LOCK_EX | LOCK_NB);
      return temporary;
    }
    temporary.error = errno;
    if (errno != EEXIST) break;
  }
  return temporary;
}

}  // namespace

bool Decode(Picture& picture, ByteStream* file, int32_t id) { return DecodeNoting(picture, file, id, nullptr); }

bool DecodeNoting(Picture& picture, ByteStream* file, int32_t id, bool* ranShort) {
  if (!file) {
    picture.Refuse(status::kNoStream);
    return false;
  }
  if (id == type_id::kNone) return Recognize(picture, *file, ranShort);
  const FormatEntry* format = FormatForId(id);
  if (!format) {
    picture.SetLastError(kUnknownFormatRead);
    return false;
  }
  return ReadWith(*format, picture, *file, id, true, ranShort);
}

namespace {

// The blocks go to the format's metadata writer when given, else the plain writer is used.
bool EncodeWith(Picture& picture, ByteStream* file, int32_t id, const MetadataBlocks* blocks) {
  const FormatEntry* format = FormatForId(id);
  if (!format) {
    picture.SetLastError(kUnknownFormatWrite);
    return false;
  }
  // Writers take their stream by reference and a picture with pixels: both are asked here,
  // once for every writer. A format that is never written has nothing to say about a stream
  // it would not use.
  if (!file) {
    if (format->write) picture.Refuse(status::kNoStream);
    return false;
  }
  if (!format->write) {
    picture.SetLastError(format->writeRefusal);
    return false;
  }
  if (blocks && !format->writeWithMetadata) {
    picture.SetLastError(format->writeRefusal ? format->writeRefusal : "format cannot hold metadata");
    return false;
  }
  if (!picture.HasPixels()) {
    picture.SetLastError(kNothingToWrite);
    return false;
  }
  Picture view(id);
  view.MakeView(picture);
  const bool written = CallCodec(view, [&] {
    return blocks ? format->writeWithMetadata(view, *file, id, *blocks) : format->write(view, *file, id);
  });
  if (!written) {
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

}  // namespace

bool Encode(Picture& picture, ByteStream* file, int32_t id) { return EncodeWith(picture, file, id, nullptr); }

bool EncodeWithMetadata(Picture& picture, ByteStream* file, int32_t id, const MetadataBlocks& blocks) {
  return EncodeWith(picture, file, id, &blocks);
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

bool LoadFile(Picture& picture, const std::string& path, int32_t id) {
  StdioStream file;
  if (!file.Open(path.c_str(), "rb")) return false;
  return LoadFromStream(picture, file, id);
}

bool LoadFromStream(Picture& picture, ByteStream& file, int32_t id, bool* ranShort) {
  const int32_t start = file.Tell();
  if (FormatForId(id)) {
    if (DecodeNoting(picture, &file, id, ranShort)) return true;
    if (!file.Seek(start, SEEK_SET)) return false;
  }
  const PictureError typedFailure = picture.Error();
  if (DecodeNoting(picture, &file, type_id::kNone, ranShort)) return true;
  if (id != type_id::kNone) picture.SetError(typedFailure);
  return false;
}

bool LoadAfterFailedRead(Picture& picture, ByteStream& file, int32_t id, const PictureError& error, bool* ranShort) {
  const FormatEntry* format = FormatForId(id);
  if (!format) return LoadFromStream(picture, file, id, ranShort);
  if (Recognize(picture, file, ranShort, format->read)) return true;
  picture.SetError(error);
  return false;
}

std::vector<std::string> StaleTemporaryFiles(const std::string& path, int folder) {
  const FolderFor opened(path, folder);
  std::vector<std::string> stale;
  if (opened.Get() < 0) return stale;
  const std::string prefix = TemporaryPrefixFor(NameOf(path));
  for (const std::string& name : TemporaryNamesIn(opened.Get())) {
    const std::optional<pid_t> owner = TemporaryOwner(name, prefix);
    if (owner && Abandoned(opened.Get(), name, *owner)) stale.push_back(FolderOf(path) + name);
  }
  return stale;
}

std::vector<std::string> StaleTemporaryScan::Take(const std::string& path, int folder) {
  const FolderFor opened(path, folder);
  struct stat info {};
  if (opened.Get() < 0 || ::fstat(opened.Get(), &info) != 0) return {};
  std::lock_guard lock(mutex_);
  auto [names, added] = temporaryNames_.try_emplace(std::pair(info.st_dev, info.st_ino));
  if (added) names->second = TemporaryNamesIn(opened.Get());
  const std::string prefix = TemporaryPrefixFor(NameOf(path));
  std::vector<std::string> stale;
  std::erase_if(names->second, [&](const std::string& name) {
    const std::optional<pid_t> owner = TemporaryOwner(name, prefix);
    if (!owner || !Abandoned(opened.Get(), name, *owner)) return false;
    stale.push_back(FolderOf(path) + name);
    return true;
  });
  return stale;
}

bool WriteFileReplacing(const std::string& path, const std::function<bool(ByteStream&)>& write,
                        const WriteOptions& options, WriteFailure* failure) {
  WriteFailure unused;
  WriteFailure& failed = failure ? *failure : unused;
  failed = {};
  const auto fail = [&](WriteStep step, int error) {
    failed = {step, error};
    return false;
  };
  const FolderFor opened(path, options.folder);
  if (opened.Get() < 0) return fail(WriteStep::CreateTemporary, errno);
  const int folder = opened.Get();
  const std::string name = NameOf(path);
  struct stat existing {};
  // A link at the target is replaced, never written through: it lends no mode.
  const bool replacing =
      ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  if (replacing && WriteProtected(folder, name, existing)) return fail(WriteStep::Protected, EACCES);
  const std::vector<std::string> stale =
      options.staleScan ? options.staleScan->Take(path, folder) : StaleTemporaryFiles(path, folder);
  for (const std::string& temporary : stale) ::unlinkat(folder, NameOf(temporary).c_str(), 0);

  const OpenTemporary temporary = CreateTemporaryFor(folder, name, options.mode & 0666);
  if (temporary.fd < 0) return fail(WriteStep::CreateTemporary, temporary.error);
  // A replaced file keeps its permissions, as it would when written over in place, but is
  // never made more open than its source.
  if (replacing) ::fchmod(temporary.fd, existing.st_mode & 0777 & options.mode);
  FILE* handle = ::fdopen(temporary.fd, "wb");
  if (!handle) {
    const int error = errno;
    ::close(temporary.fd);
    ::unlinkat(folder, temporary.name.c_str(), 0);
    return fail(WriteStep::Write, error);
  }
  bool ok;
  {
    StdioStream stream(handle);
    errno = 0;
    ok = write(stream);
    // A writer that could not have its memory fails with ENOMEM left behind.
    const int writerError = errno == ENOMEM ? ENOMEM : 0;
    ok = ok && stream.Flush() && stream.Error() == 0;
    if (!ok) fail(WriteStep::Write, stream.SystemError() != 0 ? stream.SystemError() : writerError);
  }
  // An older copy is replaced only by bytes that are on the disk: after a power loss the name
  // holds the old copy or the new one, never an empty file. A new name needs no such care,
  // nor does the folder: before its own sync reaches the disk it holds the old entry or the
  // new one, each naming a whole file.
  if (ok && replacing && ::fsync(::fileno(handle)) != 0) ok = fail(WriteStep::Sync, errno);
  if (std::fclose(handle) != 0 && ok) ok = fail(WriteStep::Write, errno);
  if (ok && ProtectedFileAt(folder, name)) ok = fail(WriteStep::Protected, EACCES);
  // The rename replaces whatever entry has the name (a link too, never its target).
  if (ok && ::renameat(folder, temporary.name.c_str(), folder, name.c_str()) != 0)
    ok = fail(WriteStep::Replace, errno);
  if (!ok) ::unlinkat(folder, temporary.name.c_str(), 0);
  return ok;
}

bool SaveFile(Picture& picture, const std::string& path, int32_t id, const WriteOptions& options,
              WriteFailure* failure) {
  return WriteFileReplacing(path, [&](ByteStream& file) { return Encode(picture, &file, id); }, options, failure);
}
