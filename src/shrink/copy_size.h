// The sizes copies are made at, as a user types them (on the command line and in the window's
// size box alike), and the pixel size each gives a picture.
//
//   800          the longer side becomes 800 pixels (11 or more)
//   50%          both sides scaled by a half (1% or more)
//   1920x1080    the copy fits inside the box, proportions kept (each side 11 or more)
//   800,1600     one copy per size, the picture read once (at most kMostCopySizes of them)
//
// Anything else is refused with its reason: "800px", "1200.5", "1024 768" are no sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TargetSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const TargetSize&) const = default;
};

// The size the copy gets: the longer side becomes `size`, the shorter one follows from the
// scale kept as a 32-bit float, rounded half up. A side of 0 makes the resample decline.
TargetSize ComputeTargetSize(int32_t width, int32_t height, int32_t size);

// Sizes below this make copies too small to be of use (a longer side, a side of a box).
inline constexpr int32_t kSmallestShrinkSize = 11;
// A list of sizes longer than this is refused: every copy of a picture is held at once.
inline constexpr size_t kMostCopySizes = 16;

struct CopySize {
  enum class Form { LongerSide, Percent, Box };
  Form form = Form::LongerSide;
  int32_t first = 800;  // the longer side, the percentage, or the box's width
  int32_t second = 0;   // the box's height

  static CopySize LongerSide(int32_t pixels) { return {Form::LongerSide, pixels, 0}; }

  // The name the copies of this size carry, as the size is written: their folder (800/, 50%/,
  // 1920x1080/) and their prefix (800_).
  std::string Name() const;
  // The copy's size for a picture of `width` x `height`. With `shrinkOnly`, a picture already
  // within the size keeps its own.
  TargetSize TargetFor(int32_t width, int32_t height, bool shrinkOnly = false) const;
  // The picture is no larger than this size on either side: the copy would enlarge it or keep it.
  bool Holds(int32_t width, int32_t height) const;

  bool operator==(const CopySize&) const = default;
};

// What the text asks for, in order; or, when it is no size list, why (`problem` empty when
// the sizes were read).
struct ParsedSizes {
  std::vector<CopySize> sizes;
  std::string problem;
  bool Ok() const { return problem.empty(); }
};
ParsedSizes ParseCopySizes(std::string_view text);

// What a size may be, for the refusals of both front ends.
extern const char kSizeFormsText[];

// Whether `name` is the name Pixtrim gives the copies of a size (a size folder, a prefix):
// a size written as Name() writes it ("800", "50%", "1920x1080"; not "0800" or "5").
bool IsCopySizeName(std::string_view name);
