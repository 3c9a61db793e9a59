// The command line's --json output: one JSON object per line on standard output for each file
// as it ends, and a last one with the summary, so that scripts can read a run line by line.
//
// File names are bytes, JSON strings are Unicode: in a name that is not valid UTF-8 each byte
// that is not part of a valid sequence is written as U+FFFD, and the name's exact bytes go
// beside it in base64 ("src_base64", "dst_base64"), so that every line parses with any JSON
// reader, strict ones included, and a script can still get back the name as it is on disk.
#pragma once

#include <string>
#include <string_view>

#include "shrink/session.h"

// The text as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);
bool IsValidUtf8(std::string_view text);
std::string Base64(std::string_view bytes);

// One file's line: src, dst (where the copy is, or would have been; with src_base64 and
// dst_base64 for names that are not valid UTF-8), status (written,
// damaged, skipped or unchanged), reason, width and height (of a copy written), bytes (the
// copy's), src_bytes (the source's) and ms (the time the file took).
std::string JsonFileLine(const ShrinkReport& report);

// The last line: {"summary":{...}} with the counts of the run and its exit status.
std::string JsonSummaryLine(const SessionSummary& summary, bool stopped, int exitStatus);
