/*
 * Connects libtiff to a ByteStream through client procedures, with a TiffBridge as the handle that
 * each callback gets back. OpenTiff registers the callbacks and the message handlers. From then on
 * libtiff's reads, writes and seeks go to the stream, and its complaints go into the bridge. An
 * error goes to firstError while pixelMessages is not listening and to pixelMessages while it is,
 * so the caller switches listening on around pixel decoding. When opening fails, OpenRefusal turns
 * the header or firstError into the reason given.
 */
#include "codecs/tiff/tiff_bridge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/limits.h"
#include "picture/size_gate.h"

namespace tiff_io {

TiffBridge& BridgeOf(thandle_t handle) { return *static_cast<TiffBridge*>(handle); }

namespace {

tmsize_t BridgeRead(thandle_t handle, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  return tmsize_t(BridgeOf(handle).file->Read(buffer, 1, size_t(size)));
}

tmsize_t BridgeWrite(thandle_t handle, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  return tmsize_t(BridgeOf(handle).file->Write(buffer, 1, size_t(size)));
}

// Translates between libtiff's offsets, which count from bridge.start, and stream positions. With
// start 100, SEEK_SET to 8 moves the stream to 108 and returns 8. A failure returns toff_t(-1).
toff_t BridgeSeek(thandle_t handle, toff_t offset, int whence) {
  TiffBridge& bridge = BridgeOf(handle);
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = bridge.start; break;
    case SEEK_CUR: base = bridge.file->Tell64(); break;
    case SEEK_END: base = bridge.file->Size64(); break;
    default: return toff_t(-1);
  }
  int64_t target = 0;
  // SEEK_CUR and SEEK_END may carry a negative offset in the unsigned argument.
  if (base < 0 || __builtin_add_overflow(base, int64_t(offset), &target)) return toff_t(-1);
  // Bytes before start are not part of the TIFF, and a negative difference would come back as a
  // huge unsigned offset.
  if (target < bridge.start) return toff_t(-1);
  if (!bridge.file->Seek64(target, SEEK_SET)) return toff_t(-1);
  return toff_t(target - bridge.start);
}

int BridgeClose(thandle_t) { return 0; }  // the stream stays the caller's

}  // namespace

toff_t BridgeSize(thandle_t handle) {
  TiffBridge& bridge = BridgeOf(handle);
  return toff_t(std::max<int64_t>(0, bridge.file->Size64() - bridge.start));
}

namespace {

// Returning 0 says that no mapping exists, so libtiff falls back on BridgeRead.
int BridgeMap(thandle_t, void**, toff_t*) { return 0; }
void BridgeUnmap(thandle_t, void*, toff_t) {}

// While pixels are decoded, errors and the JPEG decoder's warnings are noted in the bridge.
// The name libtiff gives the file in its messages.
constexpr std::string_view kClientName = "pixtrim";

// Cuts the formatted message to 255 characters and uses up `args`. Module "JPEGLib" with the text
// "Corrupt data" gives "TIFF: JPEGLib: Corrupt data".
std::string MessageText(const char* module, const char* format, va_list args) {
  char formatted[256];
  std::vsnprintf(formatted, sizeof formatted, format, args);
  std::string_view text = formatted;
  // "pixtrim: Cannot read TIFF header": the name is ours, not the file's.
  if (text.starts_with(kClientName) && text.substr(kClientName.size()).starts_with(": "))
    text.remove_prefix(kClientName.size() + 2);
  std::string_view from = module && *module ? std::string_view(module) : std::string_view();
  if (from == kClientName) from = {};
  return "TIFF: " + (from.empty() ? std::string() : std::string(from) + ": ") + std::string(text);
}

void NoteMessage(void* user, const char* module, const char* format, va_list args) {
  PixelMessages& messages = static_cast<TiffBridge*>(user)->pixelMessages;
  if (!messages.listening) return;
  // Later messages are counted but their text is dropped, so `first` keeps the earliest complaint.
  if (messages.count++ > 0) return;
  messages.first = MessageText(module, format, args);
}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  TiffBridge& bridge = *static_cast<TiffBridge*>(user);
  if (!bridge.pixelMessages.listening && bridge.firstError.empty()) {
    // MessageText uses up the list it is given, so it gets a copy and `args` stays valid for
    // NoteMessage.
    va_list copy;
    va_copy(copy, args);
    bridge.firstError = MessageText(module, format, copy);
    va_end(copy);
  }
  NoteMessage(user, module, format, args);
  // A nonzero result keeps libtiff from passing the message on to its global handler as well.
  return 1;
}

int OnWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
  if (module && std::string_view(module) == "JPEGLib") NoteMessage(user, module, format, args);
  return 1;
}

void SilenceGlobalWarnings() {
  static const bool silenced = [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    return true;
  }();
  (void)silenced;
}

}  // namespace

// libtiff keeps the address of `bridge` for its callbacks, so the bridge must stay in place and
// outlive the returned handle. The options are needed only during the open call.
TiffHandle OpenTiff(TiffBridge& bridge, const char* mode) {
  SilenceGlobalWarnings();
  UniqueHandle<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &bridge);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &bridge);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(limits::kMaxTiffBufferBytes));
  return TiffHandle(TIFFClientOpenExt(kClientName.data(), mode, &bridge, BridgeRead, BridgeWrite, BridgeSeek, BridgeClose,
                                      BridgeSize, BridgeMap, BridgeUnmap, options.get()));
}

// Moves the stream, and reads the header itself because no TIFF handle exists after a failed open.
// A file with fewer than 16 bytes from start skips the directory check.
std::string OpenRefusal(TiffBridge& bridge) {
  uint8_t head[16] = {};
  ByteStream& file = *bridge.file;
  const uint64_t size = BridgeSize(&bridge);
  const bool read = file.Seek64(bridge.start, SEEK_SET) && file.Read(head, 1, sizeof head) == sizeof head;
  const bool little = head[0] == 'I' && head[1] == 'I';
  const bool big = head[0] == 'M' && head[1] == 'M';
  if (read && (little || big)) {
    const uint16_t version = little ? bytes::Le16(head + 2) : bytes::Be16(head + 2);
    // Classic TIFF keeps the first directory's offset in 32 bits at byte 4, BigTIFF in 64 at 8.
    const uint64_t directory = version == 42   ? (little ? bytes::Le32(head + 4) : bytes::Be32(head + 4))
                               : version == 43 ? (little ? bytes::Le64(head + 8) : bytes::Be64(head + 8))
                                               : 0;
    // An offset equal to the size is already past the last byte: 3000 in a 3000-byte file is
    // refused. Zero means no usable offset was found.
    if (directory >= size && directory > 0)
      return "TIFF: its first directory would be at byte " + std::to_string(directory) + ", past the end of the " +
             std::to_string(size) + "-byte file: the file is cut short or its header damaged";
  }
  if (!bridge.firstError.empty()) return bridge.firstError;
  return "TIFF: libtiff cannot open the file";
}

// Zero bytes also gives null, so callers need one check for all refusals.
std::unique_ptr<uint8_t[]> AllocateZeroed(uint64_t bytes) {
  if (bytes == 0 || bytes > limits::kMaxTiffBufferBytes) return nullptr;
  auto buffer = TryAllocate(size_t(bytes));
  if (buffer) std::memset(buffer.get(), 0, size_t(bytes));
  return buffer;
}

size_t TiffSlot() {
  static const size_t slot = size_t(TypeSlotFromId(type_id::kTiff));
  return slot;
}

}  // namespace tiff_io
