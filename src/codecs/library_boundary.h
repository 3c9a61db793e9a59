// Where the program calls a codec (a reader or writer of the format table): no exception of a
// C++ library gets past it. libheif throws std::bad_alloc, and std::system_error when it
// cannot start a thread; either ends the read or write as a failure for lack of memory, with
// ENOMEM left behind as every reader and writer that ran short leaves it, so that the batch
// tries the file again with fewer at a time. So does a failure while the system refused thread
// starts.
#pragma once

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "codecs/library_threads.h"
#include "picture/picture.h"

inline bool ShortOfThreadsOrMemory(const std::error_code& code) {
  return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
}

template <typename Call>
bool CallCodec(Picture& picture, Call&& call) noexcept {
  const uint64_t refusals = ThreadStartRefusals();
  bool done = false;
  try {
    done = call();
  } catch (const std::bad_alloc&) {
    picture.SetLastError("Insufficient memory");
    errno = ENOMEM;
    return false;
  } catch (const std::system_error& error) {
    const bool ranShort = ShortOfThreadsOrMemory(error.code());
    picture.SetLastError(ranShort ? ("cannot start a thread: " + error.code().message()).c_str() : error.what());
    errno = ranShort ? ENOMEM : 0;
    return false;
  } catch (const std::exception& error) {
    picture.SetLastError(error.what());
    errno = 0;
    return false;
  } catch (...) {
    picture.SetLastError("the codec library failed");
    errno = 0;
    return false;
  }
  if (!done && ThreadStartRefusals() != refusals) errno = ENOMEM;
  return done;
}
