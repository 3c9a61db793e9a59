// A thread share for tests that lends what it is asked for, up to `most`, as a batch with idle
// cores lends a lone large file's decoder.
#pragma once

#include <algorithm>

#include "codecs/library_threads.h"

namespace support {

class LendingShare final : public ThreadShare {
 public:
  explicit LendingShare(int most) : most_(most) {}
  int Take(int wanted) override {
    const int lent = std::min(wanted, most_);
    taken += lent;
    return lent;
  }
  void Give(int) override {}
  void NoteShortage() override {}
  int taken = 0;  // threads lent so far

 private:
  int most_;
};

}  // namespace support
