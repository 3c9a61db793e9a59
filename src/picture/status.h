// The refusals that several readers, writers and the shrink run share, each declared once. A
// status is the address of its message: it is compared by identity, never by its text, and the
// text a user reads is written here alone.
#pragma once

namespace status {

struct Code {
  const char* message = nullptr;  // null: no shared refusal
  friend constexpr bool operator==(Code, Code) = default;
  explicit operator bool() const { return message != nullptr; }
};

namespace text {
inline constexpr char kPictureTooLarge[] = "PICTURE_MAX_MEMORY exceeded";
inline constexpr char kNoPictureMemory[] = "no memory for the picture's pixels";
inline constexpr char kInsufficientMemory[] = "Insufficient memory";
inline constexpr char kNoStream[] = "null file handler";
inline constexpr char kEmptyPicture[] = "the header gives the picture a width or height of 0";
inline constexpr char kEndsBeforeItsPixels[] = "the file ends before the pixel data its header gives";
}  // namespace text

// A picture beyond the memory limit (its size, when the gate saw it, goes with the refusal).
inline constexpr Code kPictureTooLarge{text::kPictureTooLarge};
// The system had no memory for the picture's pixels, or for a reader's buffers.
inline constexpr Code kNoPictureMemory{text::kNoPictureMemory};
inline constexpr Code kInsufficientMemory{text::kInsufficientMemory};
// A read or write was asked of no stream at all.
inline constexpr Code kNoStream{text::kNoStream};
// A header whose width or height is 0: there is no picture to make.
inline constexpr Code kEmptyPicture{text::kEmptyPicture};
// A header that gives more pixel data than the file holds, refused before any picture is made
// (readers that make what they can of such a file mark it damaged instead).
inline constexpr Code kEndsBeforeItsPixels{text::kEndsBeforeItsPixels};
}  // namespace status
