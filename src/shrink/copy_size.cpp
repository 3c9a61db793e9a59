#include "shrink/copy_size.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Half up from the float scale, saturating where a huge size would leave the int32 range. A
// side never rounds away to nothing: a thin strip (a ruler, a 5000 x 1 line) keeps one pixel
// across, so that its copy can be made at all.
int32_t ScaledSide(float scale, int32_t side) {
  const double value = double(scale) * double(side) + 0.5;
  if (value >= 2147483647.0) return INT32_MAX;
  return std::max(int32_t(value), int32_t(1));
}

TargetSize Scaled(float scale, int32_t width, int32_t height) {
  return {ScaledSide(scale, width), ScaledSide(scale, height)};
}

// The whole text as a decimal number of at most 32 bits; nothing for anything else.
std::optional<int32_t> Number(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return int32_t(value);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// One size of the list, or why it is none.
std::optional<CopySize> ParseOne(std::string_view text, std::string& problem) {
  const auto tooLarge = [&] {
    problem = Quoted(text) + " is too large";
    return std::nullopt;
  };
  const bool allDigits = !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
  if (allDigits) {
    const std::optional<int32_t> pixels = Number(text);
    if (!pixels) return tooLarge();
    if (*pixels < kSmallestShrinkSize) {
      problem = Quoted(text) + " is less than " + std::to_string(kSmallestShrinkSize) + " pixels";
      return std::nullopt;
    }
    return CopySize::LongerSide(*pixels);
  }
  if (text.size() > 1 && text.back() == '%' && std::all_of(text.begin(), text.end() - 1, IsDigit)) {
    const std::optional<int32_t> percent = Number(text.substr(0, text.size() - 1));
    if (!percent) return tooLarge();
    if (*percent < 1) {
      problem = Quoted(text) + " is less than 1%";
      return std::nullopt;
    }
    return CopySize{CopySize::Form::Percent, *percent, 0};
  }
  const size_t by = text.find_first_of("xX");
  if (by != std::string_view::npos && by > 0) {
    const std::string_view width = text.substr(0, by);
    const std::string_view height = text.substr(by + 1);
    const bool digits = std::all_of(width.begin(), width.end(), IsDigit) && !height.empty() &&
                        std::all_of(height.begin(), height.end(), IsDigit);
    if (digits) {
      const std::optional<int32_t> w = Number(width);
      const std::optional<int32_t> h = Number(height);
      if (!w || !h) return tooLarge();
      if (*w < kSmallestShrinkSize || *h < kSmallestShrinkSize) {
        problem = Quoted(text) + " has a side of less than " + std::to_string(kSmallestShrinkSize) + " pixels";
        return std::nullopt;
      }
      return CopySize{CopySize::Form::Box, *w, *h};
    }
  }
  problem = Quoted(text) + " is no size";
  return std::nullopt;
}

}  // namespace

const char kSizeFormsText[] =
    "a number of pixels of 11 or more for the longer side (800), a percentage (50%), a box WIDTHxHEIGHT the "
    "copy fits in (1920x1080), or a comma list of them (800,1600,2400)";

TargetSize ComputeTargetSize(int32_t width, int32_t height, int32_t size) {
  const int32_t longer = width >= height ? width : height;
  if (longer <= 0) return {};
  return Scaled(float(double(size) / double(longer)), width, height);
}

std::string CopySize::Name() const {
  switch (form) {
    case Form::LongerSide: return std::to_string(first);
    case Form::Percent: return std::to_string(first) + "%";
    case Form::Box: return std::to_string(first) + "x" + std::to_string(second);
  }
  return {};
}

bool CopySize::Holds(int32_t width, int32_t height) const {
  switch (form) {
    case Form::LongerSide: return std::max(width, height) <= first;
    case Form::Percent: return first >= 100;
    case Form::Box: return width <= first && height <= second;
  }
  return false;
}

TargetSize CopySize::TargetFor(int32_t width, int32_t height, bool shrinkOnly) const {
  if (width <= 0 || height <= 0) return {};
  if (shrinkOnly && Holds(width, height)) return {width, height};
  switch (form) {
    case Form::LongerSide: return ComputeTargetSize(width, height, first);
    case Form::Percent: return Scaled(float(double(first) / 100.0), width, height);
    case Form::Box: {
      // The side that meets the box first is the one that decides the scale; a square box
      // gives what its side as a longer side gives.
      const bool widthDecides = int64_t(width) * second >= int64_t(height) * first;
      return Scaled(widthDecides ? float(double(first) / double(width)) : float(double(second) / double(height)),
                    width, height);
    }
  }
  return {};
}

ParsedSizes ParseCopySizes(std::string_view text) {
  ParsedSizes parsed;
  const std::string_view whole = Trimmed(text);
  if (whole.empty()) {
    parsed.problem = "no size is given";
    return parsed;
  }
  for (size_t start = 0; start <= whole.size();) {
    const size_t comma = std::min(whole.find(',', start), whole.size());
    const std::string_view item = Trimmed(whole.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      parsed.problem = "a comma has no size beside it";
      break;
    }
    const std::optional<CopySize> size = ParseOne(item, parsed.problem);
    if (!size) break;
    // Two copies of one size would be one file.
    if (std::find(parsed.sizes.begin(), parsed.sizes.end(), *size) != parsed.sizes.end()) {
      parsed.problem = size->Name() + " is given twice";
      break;
    }
    parsed.sizes.push_back(*size);
    if (parsed.sizes.size() > kMostCopySizes) {
      parsed.problem = "more than " + std::to_string(kMostCopySizes) + " sizes are given";
      break;
    }
  }
  if (!parsed.Ok()) parsed.sizes.clear();
  return parsed;
}

bool IsCopySizeName(std::string_view name) {
  // Quick refusals first: a folder search asks this of every folder and of every prefix.
  if (name.empty() || !IsDigit(name.front()) || name.front() == '0') return false;
  const ParsedSizes parsed = ParseCopySizes(name);
  return parsed.Ok() && parsed.sizes.size() == 1 && parsed.sizes[0].Name() == name;
}
