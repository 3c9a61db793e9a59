#include "shrink/copy_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "codecs/formats.h"

namespace {

// Raised whenever the words change meaning, so that copies of an older kind are made again.
constexpr int kFingerprintVersion = 1;

// Longer than any fingerprint: a longer attribute is not one of ours.
constexpr size_t kLongestFingerprint = 1024;

// The words that follow the fingerprint of a copy that is not whole, so that it never matches;
// the second for a copy of a damaged file.
constexpr std::string_view kNotWhole = " not-whole=1";
constexpr std::string_view kFromDamagedSource = " damaged=1";

// Enough for the signature check of every format in the table.
constexpr size_t kHeadBytes = 512;

int64_t ModifiedNs(const struct stat& info) {
  return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// A copy without a fingerprint: modified after its source, and of the format expected.
bool LooksUpToDate(const std::string& copy, const struct stat& info, const SourceFacts& source, int32_t copyType,
                   bool sourceTime) {
  if (sourceTime ? ModifiedNs(info) != source.modifiedNs : ModifiedNs(info) <= source.modifiedNs) return false;
  const FormatEntry* format = FormatForId(copyType);
  if (format == nullptr) return false;
  const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t head[kHeadBytes];
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  return got > 0 && format->signature(std::span<const uint8_t>(head, size_t(got)));
}

}  // namespace

// One word per setting that changes the bytes of a copy; a new setting adds its word here
// (and so makes every copy made before it again only when it is not at its default, if the
// word is left out at the default).
std::string CopyFingerprint(const BatchSettings& settings, const CopySize& size, int32_t copyType,
                            const SourceFacts& source) {
  const FormatEntry* format = FormatForId(copyType);
  const ShrinkOptions& options = settings.options;
  std::string text = "pixtrim=" + std::to_string(kFingerprintVersion);
  text += " size=" + size.Name();
  text += " format=" + std::string(format ? format->name : "none");
  text += " quality=" + std::to_string(options.quality);
  text += " fast=" + std::to_string(int(options.fast));
  text += " keep-metadata=" + std::to_string(int(options.keepMetadata));
  text += " strip-location=" + std::to_string(int(options.keepMetadata && options.stripLocation));
  // Words of later settings, left out at their default so that older copies stay up to date.
  if (options.shrinkOnly) text += " shrink-only=1";
  if (options.maxFileBytes > 0) text += " max-file-size=" + std::to_string(options.maxFileBytes);
  if (options.keepDate) text += " keep-date=1";
  if (options.firstFrame) text += " first-frame=1";
  text += " source=" + std::to_string(source.bytes) + "@" + std::to_string(source.modifiedNs);
  return text;
}

bool CopyIsUpToDate(const std::string& copy, const std::string& fingerprint, const SourceFacts& source,
                    int32_t copyType, bool sourceTime) {
  struct stat info {};
  if (::lstat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char stored[kLongestFingerprint];
  const ssize_t length = ::lgetxattr(copy.c_str(), kFingerprintAttribute, stored, sizeof stored);
  if (length >= 0) return std::string_view(stored, size_t(length)) == fingerprint;
  if (errno == ENODATA || errno == ENOTSUP) return LooksUpToDate(copy, info, source, copyType, sourceTime);
  return false;
}

void MarkCopy(int folder, const std::string& name, const std::string& fingerprint, CopyKind kind) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    std::string value = fingerprint;
    if (kind != CopyKind::Whole) value += kNotWhole;
    if (kind == CopyKind::FromDamagedSource) value += kFromDamagedSource;
    ::fsetxattr(fd, kFingerprintAttribute, value.data(), value.size(), 0);
  }
  ::close(fd);
}

bool HoldsBetterThanDamagedCopy(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  char stored[kLongestFingerprint];
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t length = regular ? ::fgetxattr(fd, kFingerprintAttribute, stored, sizeof stored) : -1;
  ::close(fd);
  if (!regular) return false;
  return length < 0 || !std::string_view(stored, size_t(length)).ends_with(kFromDamagedSource);
}
