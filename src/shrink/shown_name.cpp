/*
 * Makes text printable in one pass from left to right. ASCII is settled by its value alone; a
 * higher byte goes to Utf8Length, whose result decides whether a whole sequence is copied or bytes
 * are escaped.
 */
#include "shrink/shown_name.h"

#include <cstdint>
#include <cstdio>

namespace {

void AppendEscaped(std::string& shown, uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  shown += text;
}

// The length of the valid UTF-8 sequence starting at `i` (shortest form, no surrogates, at
// most U+10FFFF), or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return uint8_t(text[k]); };
  const uint8_t lead = at(i);
  size_t length;
  uint32_t lowest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + length > text.size()) return 0;
  // For E2 82 AC the mask is 0x0F, leaving 2; the next two bytes turn that into 0x82, then 0x20AC.
  uint32_t code = lead & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at(i + k) & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Reads the byte after `i`, so the caller first establishes a two-byte sequence.
bool IsC1Control(std::string_view text, size_t i) { return uint8_t(text[i]) == 0xC2 && uint8_t(text[i + 1]) < 0xA0; }

}  // namespace

std::string ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const uint8_t byte = uint8_t(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscaped(shown, byte);
      ++i;
    } else if (byte < 0x80) {
      shown += char(byte);
      ++i;
    } else if (const size_t length = Utf8Length(text, i); length == 0) {
      // Only one byte is consumed, since the next may start a valid character: E2 41 becomes
      // \xe2A.
      AppendEscaped(shown, byte);
      ++i;
    } else if (length == 2 && IsC1Control(text, i)) {
      AppendEscaped(shown, uint8_t(text[i]));
      AppendEscaped(shown, uint8_t(text[i + 1]));
      i += 2;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
  }
  return shown;
}
