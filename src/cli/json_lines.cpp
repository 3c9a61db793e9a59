/*
 * Builds the JSON by appending to a string piece by piece and returns each line without a newline.
 * Utf8SequenceAt decides what is valid for both JsonString and IsValidUtf8, so a name gets its
 * base64 field exactly when JsonString had to replace a byte in it. StatusOf and ReasonOf read the
 * same report and have to stay in step when a result is added. Nothing is kept between calls.
 */
#include "cli/json_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when its first byte starts none.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return uint8_t(text[i]); };
  const uint8_t first = byte(at);
  if (first < 0x80) return 1;
  size_t length = 0;
  // The smallest code that needs this length. A lower one is an overlong form: e0 80 80 decodes to
  // 0, below 0x800, and is refused.
  uint32_t lowest = 0;
  uint32_t code = 0;
  // c0 and c1 are left out because they could only begin overlong forms of ASCII; 80 to bf are
  // continuation bytes.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    code = first & 0x1f;
    lowest = 0x80;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    code = first & 0x0f;
    lowest = 0x800;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    code = first & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: c3 a9 starts as 3 and becomes 3 << 6 | 0x29 = 0xe9.
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  return code < lowest || code > 0x10ffff || surrogate ? 0 : length;
}

void AppendEscape(std::string& out, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", value);
  out += escape;
}

const char* StatusOf(const ShrinkReport& report) {
  switch (report.result) {
    // A damaged copy still counts as Written, so its line also carries width, height and bytes.
    case ShrinkResult::Written: return report.damage.empty() ? "written" : "damaged";
    case ShrinkResult::Unchanged: return "unchanged";
    default: return "skipped";
  }
}

std::string ReasonOf(const ShrinkReport& report) {
  switch (report.result) {
    case ShrinkResult::Written:
      // Only one reason is given, damage before bound before metadata. The last two go with the
      // status "written", so a reason does not mean failure.
      if (!report.damage.empty()) return report.damage;
      if (!report.overBound.empty()) return "cannot be made smaller than " + report.overBound;
      return report.metadataLost.empty() ? "" : "metadata not kept: " + report.metadataLost;
    case ShrinkResult::Unchanged: return "";
    case ShrinkResult::Cancelled: return "not started: the run was stopped";
    case ShrinkResult::Ignored: return "an empty name";
    default: return report.reason;
  }
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    const uint8_t c = uint8_t(text[at]);
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      out += "\\ufffd";
      // Moves on by one byte only, so that a valid character right after a bad byte is kept.
      ++at;
      continue;
    }
    // Sequences of several bytes start at 0xc2 or above, so these tests match ASCII only.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      AppendEscape(out, c);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (size_t i = 0; i < 3; ++i) group = group << 8 | (i < count ? uint8_t(bytes[at + i]) : 0);
    // count bytes fill count + 1 digits and the rest is padding: the single byte 0x4d gives digits
    // 19 and 16, so "TQ==".
    for (size_t i = 0; i < 4; ++i) out += i <= count ? kDigits[(group >> (18 - 6 * i)) & 63] : '=';
  }
  return out;
}

namespace {

// "name":"text", and the text's bytes beside it when they are not valid UTF-8.
std::string NameFields(const char* name, const std::string& text) {
  // The field name is not escaped, so it must be plain text. The leading comma lets fields be
  // chained.
  std::string fields = ",\"" + std::string(name) + "\":" + JsonString(text);
  if (!IsValidUtf8(text)) fields += ",\"" + std::string(name) + "_base64\":\"" + Base64(text) + "\"";
  return fields;
}

}  // namespace

std::string JsonFileLine(const ShrinkReport& report) {
  // src comes first in the object, so its leading comma is cut off.
  std::string line = "{" + NameFields("src", report.source).substr(1);
  if (!report.outputPath.empty()) line += NameFields("dst", report.outputPath);
  line += ",\"status\":\"" + std::string(StatusOf(report)) + "\"";
  if (const std::string reason = ReasonOf(report); !reason.empty()) line += ",\"reason\":" + JsonString(reason);
  if (report.result == ShrinkResult::Written) {
    line += ",\"width\":" + std::to_string(report.width) + ",\"height\":" + std::to_string(report.height);
    if (report.ownSize) line += ",\"own_size\":true";
    if (report.madeSmaller) line += ",\"made_smaller\":true";
  }
  if (report.result == ShrinkResult::Written || report.result == ShrinkResult::Unchanged)
    line += ",\"bytes\":" + std::to_string(report.copyBytes);
  line += ",\"src_bytes\":" + std::to_string(report.sourceBytes);
  line += ",\"ms\":" + Number(report.milliseconds);
  return line + "}";
}

std::string JsonSummaryLine(const SessionSummary& summary, bool stopped, int exitStatus) {
  // Starts with a comma, so "files" has to be written before the first call.
  const auto field = [](const char* name, size_t value) { return ",\"" + std::string(name) + "\":" + std::to_string(value); };
  std::string line = "{\"summary\":{\"files\":" + std::to_string(summary.given);
  line += field("copies", summary.Copies());
  line += field("written", summary.written);
  line += field("unchanged", summary.unchanged);
  line += field("damaged", summary.damagedCount);
  line += field("without_metadata", summary.withoutMetadataCount);
  line += field("own_size", summary.ownSize);
  line += field("made_smaller", summary.madeSmaller);
  line += field("over_bound", summary.overBoundCount);
  // Files not started have their own field below and are taken out here: 5 not written with 2 not
  // started gives 3 skipped.
  line += field("skipped", summary.NotWritten() - summary.notStarted);
  line += field("not_started", summary.notStarted);
  line += std::string(",\"stopped\":") + (stopped ? "true" : "false");
  line += ",\"exit\":" + std::to_string(exitStatus);
  return line + "}}";
}
