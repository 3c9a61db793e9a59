// The batch's threads. Each file in work has its worker; the threads no file waits for (a
// batch of fewer files than threads, or its last files) are lent to the decoders of the files
// in work, so that one large HEIC or JPEG XL uses the machine while a batch of a file per core
// keeps every library to the worker's own thread. Once the batch ran short of threads or
// memory, none is lent any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "codecs/library_threads.h"

// The threads a batch may keep busy, of the `wanted` ones: under a limit on the address space
// or data (ulimit -v, ulimit -d) no more than it holds pictures of the largest size allowed,
// one for each, and at least one.
int ThreadsTheMemoryLimitHolds(int wanted);

class ThreadBudget final : public ThreadShare {
 public:
  // `threads`: the threads the batch may keep busy (--jobs, or the cores).
  void Start(int threads);
  // A file came into the batch (it waits for a thread, or has one), or is done.
  void FileAdded();
  void FileDone();

  int Take(int wanted) override;
  void Give(int count) override;
  void NoteShortage() override;

 private:
  std::mutex mutex_;
  int threads_ = 1;
  size_t unfinished_ = 0;
  int lent_ = 0;
  std::atomic<bool> short_{false};
};
