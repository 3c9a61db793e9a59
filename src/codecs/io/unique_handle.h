// C library handles owned by std::unique_ptr and released with the library's own function:
// `UniqueHandle<TIFF, TIFFClose>`.
#pragma once

#include <memory>

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

template <class T, auto Release>
using UniqueHandle = std::unique_ptr<T, ReleaseWith<Release>>;
