#include "codecs/tiff/tiff_bridge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codecs/formats.h"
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

int BridgeMap(thandle_t, void**, toff_t*) { return 0; }
void BridgeUnmap(thandle_t, void*, toff_t) {}

// While pixels are decoded, errors and the JPEG decoder's warnings are noted in the bridge.
void NoteMessage(void* user, const char* module, const char* format, va_list args) {
  PixelMessages& messages = static_cast<TiffBridge*>(user)->pixelMessages;
  if (!messages.listening) return;
  if (messages.count++ > 0) return;
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  messages.first = std::string("TIFF: ") + (module && *module ? std::string(module) + ": " : std::string()) + text;
}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  NoteMessage(user, module, format, args);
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

TiffHandle OpenTiff(TiffBridge& bridge, const char* mode) {
  SilenceGlobalWarnings();
  UniqueHandle<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &bridge);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &bridge);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(limits::kMaxTiffBufferBytes));
  return TiffHandle(TIFFClientOpenExt("pixtrim", mode, &bridge, BridgeRead, BridgeWrite, BridgeSeek, BridgeClose,
                                      BridgeSize, BridgeMap, BridgeUnmap, options.get()));
}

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
