// libjxl 0.7, as Debian builds it, prints debug lines of its own on stderr for damaged files
// ("./lib/jxl/dec_ans.cc:208: JXL_FAILURE: Invalid huffman tree number 0, alphabet size 7",
// "./lib/jxl/fields.cc:357: Skipping 963-bit extension(s)"), which land among the program's
// own lines and say nothing to its users; the reader says what went wrong in its own words.
// libjxl offers no way to turn them off. It prints them through the C library's checked
// printing functions, and the program's definitions of those come before the C library's in
// symbol lookup (as decoder_limits.cpp does for the video decoders under libheif): a line
// printed from inside libjxl is dropped, every other goes on to the C library unchanged.
#include "codecs/jxl/quiet_messages.h"

#include <dlfcn.h>
#include <jxl/decode.h>

#include <cstdarg>
#include <cstdio>

namespace {

using VfprintfChk = int(FILE*, int, const char*, va_list);

VfprintfChk* LibraryVfprintfChk() {
  static VfprintfChk* const library = reinterpret_cast<VfprintfChk*>(dlsym(RTLD_NEXT, "__vfprintf_chk"));
  return library;
}

// Where libjxl is loaded: the start of the object its decoder functions lie in.
const void* LibjxlBase() {
  static const void* const base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&JxlDecoderVersion), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

bool PrintedByLibjxl(const void* caller) {
  Dl_info info{};
  return LibjxlBase() != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == LibjxlBase();
}

int Print(FILE* stream, int flag, const char* format, va_list args, const void* caller) {
  if (stream == stderr && PrintedByLibjxl(caller)) return 0;
  VfprintfChk* const library = LibraryVfprintfChk();
  return library ? library(stream, flag, format, args) : -1;
}

}  // namespace

extern "C" {

int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
  return Print(stream, flag, format, args, __builtin_return_address(0));
}

int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int printed = Print(stream, flag, format, args, __builtin_return_address(0));
  va_end(args);
  return printed;
}

}  // extern "C"

void QuietLibjxlMessages() {
  LibraryVfprintfChk();
  LibjxlBase();
}
