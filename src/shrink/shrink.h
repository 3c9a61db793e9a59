// The shrink run: turns dropped paths, the size text and the storage choice into resized
// copies. Used by the window and by the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shrink/copy_size.h"

enum class StorageChoice : int32_t { Prefix = 0, SubFolder = 1 };

// Every value other than 0 counts as SubFolder.
inline StorageChoice StorageChoiceFromInt(int32_t value) {
  return value == 0 ? StorageChoice::Prefix : StorageChoice::SubFolder;
}

// Runs the shrink for every path in order. Returns nothing when the size text is empty,
// otherwise the number of paths given (whatever happened to each).
std::optional<int32_t> ShrinkFiles(const std::vector<std::string>& paths, std::string_view sizeText,
                                   StorageChoice storage);

// The work for one path; does nothing for an empty path or a size of 0 or less.
void ShrinkFile(const std::string& path, int32_t size, StorageChoice storage);

// Path parts, "/" being the only separator: extension with its dot; folder with its
// trailing "/"; name with extension.
std::string GetFileExt(const std::string& path);
std::string GetFileFolder(const std::string& path);
std::string GetFileNameExt(const std::string& path);

// ---- what became of each file: the batch, the session and both front ends report it ----

enum class ShrinkResult {
  Ignored,              // empty path or a size of 0 or less
  Written,
  NoFormat,             // the extension names no picture format
  NotRead,              // the file could not be opened or no reader took it
  WouldReplaceSource,   // the output name leads back to the source file, or to another one given
  NotWritten,
  Cancelled,            // a batch was stopped before this file was started or while it was read
  Unchanged,            // its copy was already up to date (a batch that skips those): nothing was read
};

struct ShrinkReport {
  ShrinkResult result = ShrinkResult::Ignored;
  std::string outputPath;
  std::string reason;  // why the file was skipped: the Picture's lastError or a short text
  // It failed for lack of memory or file handles: it may well succeed with fewer files at a time.
  bool shortOfResources = false;
  // Written, but from a file that could be read only in part: the reader's text. The copy
  // holds what could be seen.
  std::string damage;
  // Written without the source's metadata, which was asked for and could not be kept: why.
  std::string metadataLost;
  // The copy's pixel size, when written.
  int32_t width = 0;
  int32_t height = 0;
  // Written at the picture's own size: it was already within the size and enlarging was not
  // wanted (ShrinkOptions::shrinkOnly).
  bool ownSize = false;
  // Written smaller than the size asked, so that its bytes stay within the bound asked for
  // (ShrinkOptions::maxFileBytes).
  bool madeSmaller = false;
  // Written over that bound, as the smallest copy that could be made: the bound and what the
  // copy came to ("500 KB at 11 px: 612 KB at quality 40").
  std::string overBound;
  // Filled in by the batch for the reports it hands on: the file as named, its size and the
  // copy's in bytes, and the time the file took.
  std::string source;
  uint64_t sourceBytes = 0;
  uint64_t copyBytes = 0;
  double milliseconds = 0;
};

// How the copies are laid out.
struct CopyLayout {
  StorageChoice storage = StorageChoice::SubFolder;
  // Every copy under this folder, whatever the storage choice; empty: beside each source.
  std::string outputFolder;
  // Without its dot: replaces the name's own extension, or is added to a name without one.
  std::string extension;
  // Several sizes into one output folder: each size has a folder of its own below it.
  bool sizeFolders = false;
};

// Where a copy goes: the folder as named (the source's own folder, or the output folder),
// the levels below it that Pixtrim makes and enters (OpenCopyFolder), and its file name.
struct CopyPlace {
  std::string folder;
  std::vector<std::string> levels;
  std::string name;
  std::string Path() const;
  std::string FolderPath() const;  // the folder the copy lands in, as Path() names it
};

// Where the copy of `path` at `size` goes. Beside the source: `800_name.ext`, or
// `800/name.ext`. In an output folder, under the file's own name; a picture found in a
// folder that was named keeps its path from that folder's name on (`treeStart`, where that
// part of `path` begins; npos for a file named itself): `out/DCIM/100APPLE/IMG_0001.JPG`.
CopyPlace PlaceOfCopy(const std::string& path, size_t treeStart, const CopySize& size, const CopyLayout& layout);

// The same for a longer side of `size` pixels and a file named itself.
std::string OutputFolderFor(const std::string& path, int32_t size, StorageChoice storage,
                            const std::string& outputFolder = {});
std::string OutputPathFor(const std::string& path, int32_t size, StorageChoice storage,
                          const std::string& outputFolder = {}, const std::string& extension = {});

class StaleTemporaryScan;

struct ShrinkOptions {
  // JPEG sources are decoded at a reduced libjpeg scale before the area-averaging shrink:
  // much faster, the same size, format, resolution and settings, pixels close to (not equal
  // to) the exact copy's.
  bool fast = false;
  // The extension of another format the copies are written in (--to), without its dot; empty
  // for copies in the format their source's extension names. It must name a format that can
  // be written (WritableFormatFor). Alpha going into a format that cannot keep it is
  // flattened onto white.
  std::string toExtension;
  // Quality of the lossy writers (JPEG, WebP, HEIC, AVIF, JPEG XL, JPEG 2000, JPEG in TIFF),
  // 1 to 100, each mapping it onto its library's scale; 0 keeps the picture's own setting
  // (90 unless the reader set another).
  int quality = 0;
  // The source's EXIF and XMP go into copies whose format holds them (JPEG, PNG, TIFF, WebP,
  // JPEG 2000), updated for the copy: Orientation 1, the copy's pixel size, no thumbnail.
  // Without it a copy holds none of them.
  bool keepMetadata = false;
  // With keepMetadata: the GPS tags are left out.
  bool stripLocation = false;
  // The copy of an animation (GIF, APNG, animated WebP) is its first frame, as a viewer shows
  // it, whatever the copy's format. Without it, a copy in a format that animates keeps every
  // frame, its delay and the loop count; other formats take the first frame.
  bool firstFrame = false;
  // The batch's search for stale temporary files beside the copies; null: each write looks.
  StaleTemporaryScan* staleScan = nullptr;
  // A picture already within the size asked is copied at its own size, not enlarged.
  bool shrinkOnly = false;
  // The copy's access and modification times are its source's.
  bool keepDate = false;
  // At most this many bytes a copy; 0 for no bound. A lossy writer's quality is searched
  // (down to kLowestBoundQuality), then the picture made smaller step by step; a copy that
  // cannot be brought within it is written as the smallest one made, and says so (overBound).
  uint64_t maxFileBytes = 0;
  // Set by another thread to stop: a read that shrinks while it decodes stops between rows,
  // and a stopped file gets no copy (ShrinkResult::Cancelled).
  const std::atomic<bool>* stop = nullptr;
};

// The format id of an extension whose format can be written; 0 for an unknown or read-only one.
int32_t WritableFormatFor(std::string_view extension);
// The extensions of every format that can be written, in the format table's order.
std::vector<std::string> WritableExtensions();

struct WriteFailure;

// Why a copy was not written, in words: the system's text where a system call failed (with
// the folder when the folder is the trouble), "disk full" for a full disk whatever the
// writer said, else the writer's own text.
std::string WriteFailureText(const WriteFailure& failure, std::string_view writerText, const std::string& copy);

// ShrinkFile with an account of what happened.
ShrinkReport ShrinkFileReporting(const std::string& path, int32_t size, StorageChoice storage,
                                 const std::string& outputFolder = {}, const ShrinkOptions& options = {});

// One copy of a source: its size, where it goes, and the fingerprint stored with it (see
// copy_fingerprint.h; none when empty), marked as not whole for a copy of a damaged file, one
// without the metadata asked for, or one over the bound asked for.
struct PlannedCopy {
  CopySize size;
  CopyPlace place;
  std::string fingerprint;
};

// Every copy of one source, from one read of it: one report per copy, in the order given.
// Each copy is the one a run of its size alone makes.
std::vector<ShrinkReport> ShrinkFileToCopies(const std::string& path, const std::vector<PlannedCopy>& copies,
                                             const ShrinkOptions& options);

// What ShrinkFileToCopies would do, without writing anything: the copies' pixel sizes come
// from the picture's header where its format hands out its rows (the row reader's facts), and
// from a whole read otherwise; a file that cannot be read is skipped with its reason, as the
// run would skip it. `knownSize` is the upright size of a source that an earlier file of the
// run would have written first (its planned copy): nothing is read then.
std::vector<ShrinkReport> PlanCopiesOf(const std::string& path, const std::vector<PlannedCopy>& copies,
                                       const ShrinkOptions& options, std::optional<TargetSize> knownSize = {});
