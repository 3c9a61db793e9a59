#include "shrink/size_bound.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "shrink/copy_size.h"

namespace {

// Each step of the picture's sides lies between these, of the step before.
constexpr double kLargestStep = 0.9;
constexpr double kSmallestStep = 0.5;
// A step aims a little below the bound: bytes do not follow the area exactly.
constexpr double kStepMargin = 0.95;

class BoundSearch {
 public:
  BoundSearch(uint64_t bound, const CopyEncoder& encode) : bound_(bound), encode_(encode) {}

  bool Encode(Picture& picture, int quality, std::vector<uint8_t>& bytes) const {
    picture.Settings().jpegQuality = float(quality);
    bytes.clear();
    return encode_(picture, bytes);
  }

  bool Fits(const std::vector<uint8_t>& bytes) const { return bytes.size() <= bound_; }

  // The highest quality from `low` (whose bytes, in `best`, fit) up to `high` whose bytes fit,
  // with those bytes in `best`. `highTried`: the bytes at `high` are known not to fit.
  bool HighestFitting(Picture& picture, int low, int high, bool highTried, std::vector<uint8_t>& best,
                      int& quality) const {
    std::vector<uint8_t> trial;
    if (!highTried && high > low) {
      if (!Encode(picture, high, trial)) return false;
      if (Fits(trial)) {
        best.swap(trial);
        low = high;
      }
    }
    while (high - low > 1) {
      const int middle = low + (high - low) / 2;
      if (!Encode(picture, middle, trial)) return false;
      if (Fits(trial)) {
        low = middle;
        best.swap(trial);
      } else {
        high = middle;
      }
    }
    quality = low;
    picture.Settings().jpegQuality = float(low);
    return true;
  }

  // The factor of the next step for bytes that are over the bound.
  double Step(uint64_t bytes) const {
    const double aim = std::sqrt(double(bound_) / double(std::max<uint64_t>(bytes, 1))) * kStepMargin;
    return std::clamp(aim, kSmallestStep, kLargestStep);
  }

 private:
  const uint64_t bound_;
  const CopyEncoder& encode_;
};

int32_t Side(int32_t side, double scale) { return int32_t(std::lround(double(side) * scale)); }

}  // namespace

bool EncodeWithinBound(Picture& copy, uint64_t bound, const CopyEncoder& encode, BoundedCopy& result) {
  const BoundSearch search(bound, encode);
  const int asked = std::clamp(int(std::lround(copy.Settings().jpegQuality)), 1, 100);
  result = BoundedCopy{};
  result.quality = asked;
  if (!search.Encode(copy, asked, result.bytes)) return false;
  if (search.Fits(result.bytes)) return true;

  // A writer whose bytes do not change with the quality has no quality to search.
  const int lowest = std::min(kLowestBoundQuality, asked);
  std::vector<uint8_t> low;
  if (lowest < asked) {
    if (!search.Encode(copy, lowest, low)) return false;
    result.lossless = low == result.bytes;
  } else {
    low = result.bytes;
  }
  if (!result.lossless && lowest < asked && search.Fits(low)) {
    result.fit = BoundFit::LowerQuality;
    result.bytes.swap(low);
    return search.HighestFitting(copy, lowest, asked, true, result.bytes, result.quality);
  }

  // Smaller pictures, each made from the copy itself, at the lowest quality until one fits.
  const int stepQuality = result.lossless ? asked : lowest;
  result.fit = BoundFit::Over;
  result.quality = stepQuality;
  if (!result.lossless) result.bytes.swap(low);
  copy.Settings().jpegQuality = float(stepQuality);
  double scale = 1.0;
  for (;;) {
    scale *= search.Step(result.bytes.size());
    const int32_t width = Side(copy.Width(), scale);
    const int32_t height = Side(copy.Height(), scale);
    if (std::max(width, height) < kSmallestShrinkSize || width < 1 || height < 1) return true;
    auto smaller = std::make_unique<Picture>(0);
    if (!copy.ScaleTo(width, height, 4, smaller.get())) return true;  // the smallest made so far stays
    std::vector<uint8_t> bytes;
    if (!search.Encode(*smaller, stepQuality, bytes)) return false;
    if (bytes.size() < result.bytes.size() || search.Fits(bytes)) {
      result.bytes.swap(bytes);
      result.smaller = std::move(smaller);
    }
    if (search.Fits(result.bytes)) break;
  }
  result.fit = BoundFit::Smaller;
  if (result.lossless || stepQuality >= asked) return true;
  return search.HighestFitting(*result.smaller, stepQuality, asked, false, result.bytes, result.quality);
}

std::optional<uint64_t> ParseByteCount(const std::string& text) {
  size_t at = 0;
  uint64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + uint64_t(text[at] - '0');
  }
  if (at == 0) return std::nullopt;
  const auto upper = [&](size_t i) { return i < text.size() ? char(std::toupper(static_cast<unsigned char>(text[i]))) : '\0'; };
  int shift = 0;
  if (upper(at) == 'K' || upper(at) == 'M' || upper(at) == 'G') {
    shift = upper(at) == 'K' ? 10 : upper(at) == 'M' ? 20 : 30;
    ++at;
    if (upper(at) == 'I' && upper(at + 1) == 'B') ++at;  // KiB, MiB, GiB
  }
  if (upper(at) == 'B') ++at;
  if (at != text.size() || value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::string ShownBytes(uint64_t bytes) {
  constexpr uint64_t kKilo = 1024;
  constexpr uint64_t kMega = 1024 * 1024;
  if (bytes < kKilo) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < kMega) return std::to_string((bytes + kKilo - 1) / kKilo) + " KB";
  // Tenths of a megabyte, rounded up, so that a copy over a bound never shows as the bound.
  const uint64_t tenths = (bytes * 10 + kMega - 1) / kMega;
  char text[32];
  if (tenths % 10 == 0)
    std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(tenths / 10));
  else
    std::snprintf(text, sizeof text, "%llu.%llu MB", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
  return text;
}
