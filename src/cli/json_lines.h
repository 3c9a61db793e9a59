// The command line's --json output: one JSON object per line on standard output for each file
// as it ends, and a last one with the summary, so that scripts can read a run line by line.
//
// File names are bytes: a name that is not valid UTF-8 is written with each byte that is not
// part of a valid sequence as the escape \udcXX (XX the byte, 80 to ff), as Python's
// "surrogateescape" reads such names: every line parses, and os.fsencode() of the string
// gives back the name's bytes.
#pragma once

#include <string>
#include <string_view>

#include "shrink/session.h"

// The text as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// One file's line: src, dst (where the copy is, or would have been), status (written,
// damaged, skipped or unchanged), reason, width and height (of a copy written), bytes (the
// copy's), src_bytes (the source's) and ms (the time the file took).
std::string JsonFileLine(const ShrinkReport& report);

// The last line: {"summary":{...}} with the counts of the run and its exit status.
std::string JsonSummaryLine(const SessionSummary& summary, bool stopped, int exitStatus);
