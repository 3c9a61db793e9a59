// Reading files into a Picture (typed, then by recognition) and writing them back out.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "picture/picture.h"

// Reads the file at `path` as `id`; when that fails (or id is 0) tries every reader in
// recognition order. False without touching lastError when the file cannot be opened.
bool LoadFile(Picture& picture, const std::string& path, int32_t id);
// The same from an open stream, from its position. `ranShort`, when given, is set when a
// reader failed for lack of memory (readers word that in their own ways; the system's
// ENOMEM tells it apart from a refusal by the readers' limits), so that the file can be
// tried again when memory is free.
bool LoadFromStream(Picture& picture, ByteStream& file, int32_t id, bool* ranShort = nullptr);
// LoadFromStream for a file whose read as `id` is known to fail with `error` (its row reader
// said so, and it answers so only where that read fails so for any id asked): only the other
// readers try it, and `error` stays when none takes it.
bool LoadAfterFailedRead(Picture& picture, ByteStream& file, int32_t id, const PictureError& error,
                         bool* ranShort = nullptr);

// The step of a write that failed, and the system's error number when a system call failed
// (0 when the writer itself refused the picture).
enum class WriteStep {
  None,
  Protected,        // the existing file at the target is write-protected; it is kept
  CreateTemporary,  // the temporary file could not be made in the target's folder
  Write,            // the writer failed or its bytes did not reach the file
  Sync,             // the bytes could not be flushed to the disk
  Replace,          // the temporary file could not be renamed to the target
};

struct WriteFailure {
  WriteStep step = WriteStep::None;
  int error = 0;
};

// How a new file is made: its permissions are at most `mode` (and the umask).
class StaleTemporaryScan;

struct WriteOptions {
  unsigned mode = 0666;
  // A batch's shared search for stale temporary files (see StaleTemporaryScan); without one
  // each write lists its folder.
  StaleTemporaryScan* staleScan = nullptr;
  // The folder the file goes in, already open (the caller reached it without following links
  // it must not follow): the file's name is looked up in it, and the folder part of the path
  // only names the file in texts. -1: the path's own folder is opened, as the path says.
  int folder = -1;
};

// Writes the picture to `path` as `id`. The copy is written to a temporary file beside the
// target and renamed over it only when the writer succeeded, so a failed write leaves
// neither a partial file nor a damaged older file behind.
bool SaveFile(Picture& picture, const std::string& path, int32_t id, const WriteOptions& options = {},
              WriteFailure* failure = nullptr);

bool Decode(Picture& picture, ByteStream* file, int32_t id);
// Decode, noting a reader that ran out of memory as LoadFromStream does.
bool DecodeNoting(Picture& picture, ByteStream* file, int32_t id, bool* ranShort);
bool Encode(Picture& picture, ByteStream* file, int32_t id);
// Encode with the blocks stored in the file, for a format with a `writeWithMetadata` writer;
// false without writing for any other.
bool EncodeWithMetadata(Picture& picture, ByteStream* file, int32_t id, const MetadataBlocks& blocks);
bool Decode(Picture& picture, FILE* file, int32_t id);
bool Encode(Picture& picture, FILE* file, int32_t id);

// Runs `write` on a temporary file in the target's folder and renames it to `path` when
// `write` returned true and every byte reached the disk; otherwise removes the temporary
// file and leaves `path` as it was. An existing file at `path` is replaced only when it is
// writable (a file without any write permission counts as protected, for root too); it
// keeps its permissions, at most `options.mode`, and the new bytes are on the disk before
// the rename. A symbolic link at `path` is replaced by the file, never written through.
// Temporary files of `path` left by a process that no longer runs are removed. Every name is
// looked up in the one open folder (options.folder, or the path's folder opened once), so the
// file cannot land elsewhere when a folder of the path is swapped for a link meanwhile.
bool WriteFileReplacing(const std::string& path, const std::function<bool(ByteStream&)>& write,
                        const WriteOptions& options = {}, WriteFailure* failure = nullptr);

// The temporary files of `path` that a process killed while writing left behind, which no
// running process owns; they are removed by the next write of `path`. With `folder` (an open
// folder) the names are looked up there instead of in the path's folder.
std::vector<std::string> StaleTemporaryFiles(const std::string& path, int folder = -1);

// The stale temporary files of a batch's copies, found with one listing of each folder instead
// of one listing per copy (ten thousand copies into one folder would otherwise list it ten
// thousand times). Temporary files that appear after a folder was listed are left to a later
// batch. Threads may share it.
class StaleTemporaryScan {
 public:
  // What StaleTemporaryFiles(path, folder) gives, as far as the listing of the folder, made
  // the first time the folder is asked for, shows; each file is given once.
  std::vector<std::string> Take(const std::string& path, int folder = -1);

 private:
  std::mutex mutex_;
  // By folder, as the system knows it (device and inode): one folder reached by two names
  // is listed once.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> temporaryNames_;
};
