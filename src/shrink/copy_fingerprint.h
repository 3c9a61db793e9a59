// What a copy was made from and with, kept with the copy so that a later run can tell whether
// the copy is still the one its source and settings give (the batch's skip of up-to-date copies).
//
// The fingerprint is a line of "key=value" words: the fingerprint's own version, every setting
// that changes the copy's bytes, and the size and modification time of the source it was made
// from. It is stored in the copy's extended attribute user.pixtrim, which `cp -a`, `rsync -X`
// and `tar --xattrs` carry along. A copy without one (a file system without extended
// attributes, a copy made by an older Pixtrim, or carried by a plain `cp`) is judged by what
// can be read cheaply from it: modified after its source, and its first bytes those of the
// format expected.
#pragma once

#include <cstdint>
#include <string>

#include "shrink/batch.h"

// The source as the fingerprint records it.
struct SourceFacts {
  uint64_t bytes = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970
};

inline constexpr const char* kFingerprintAttribute = "user.pixtrim";

// The fingerprint of the copy of a source at `size` in `copyType` (a format id) with these
// settings.
std::string CopyFingerprint(const BatchSettings& settings, const CopySize& size, int32_t copyType,
                            const SourceFacts& source);

// Whether the regular file at `copy` holds the copy `fingerprint` describes (see above for a
// copy without one; with `sourceTime`, copies are given their source's time, which then
// counts as made after it). Reads the copy's attribute, or its first bytes; never the source.
bool CopyIsUpToDate(const std::string& copy, const std::string& fingerprint, const SourceFacts& source,
                    int32_t copyType, bool sourceTime = false);

// What a copy holds of what was asked of it.
enum class CopyKind {
  Whole,
  NotAsAsked,         // without the metadata asked for, or over the size asked for
  FromDamagedSource,  // made of the part of a damaged file that could be read
};

// Stores the fingerprint with the copy just written as `name` in the open `folder` (reached as
// the write reached it, so that no link is followed); a copy that is not whole is marked so
// that it never matches, and a copy of a damaged file so that a later copy may replace it.
// Where the file system cannot, the copy goes without; a file another user put in the copy's
// place meanwhile is left alone.
void MarkCopy(int folder, const std::string& name, const std::string& fingerprint, CopyKind kind);

// Whether a file stands at `name` in the open `folder` that a copy of a damaged file must not
// replace: any regular file (not a link) that is not marked as made of a damaged file itself
// (a whole copy, one from before fingerprints, or a file of the user's).
bool HoldsBetterThanDamagedCopy(int folder, const std::string& name);
