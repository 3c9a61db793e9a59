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
inline constexpr char kNoPictureMemory[] = "Picture::Create can't allocate memory";
inline constexpr char kInsufficientMemory[] = "Insufficient memory";
inline constexpr char kNoStream[] = "null file handler";
}  // namespace text

// A picture beyond the memory limit (its size, when the gate saw it, goes with the refusal).
inline constexpr Code kPictureTooLarge{text::kPictureTooLarge};
// The system had no memory for the picture's pixels, or for a reader's buffers.
inline constexpr Code kNoPictureMemory{text::kNoPictureMemory};
inline constexpr Code kInsufficientMemory{text::kInsufficientMemory};
// A read or write was asked of no stream at all.
inline constexpr Code kNoStream{text::kNoStream};
}  // namespace status
