// The threads the codec libraries start for a file. Each file is shrunk on a worker of its
// own, so a library's own pool (libheif's tiles, libde265, dav1d, libjxl's runner, x265)
// must neither multiply the batch's threads nor fail half-way: a library that cannot start a
// thread it counted on waits for ever (x265, libde265) or ends the program (libjxl).
// So the threads a library is given are started here before it is called, parked, and handed
// to it when it starts its own: pthread_create is taken over for that (the program's
// definitions come before the libraries'). A thread that cannot be started is then a clean
// failure before the library runs, never a hang inside it.
//
// How many a decoder may have is asked of the thread share that whoever runs the files (the
// batch) lends the worker: none outside a batch, none while every core has a file of its own.
#pragma once

#include <cstdint>
#include <memory>

// Lends a worker threads beyond its own; the batch's thread budget is one.
class ThreadShare {
 public:
  virtual ~ThreadShare() = default;
  // At most `wanted` threads, perhaps none.
  virtual int Take(int wanted) = 0;
  virtual void Give(int count) = 0;
  // A thread start failed: the system is short of threads or memory.
  virtual void NoteShortage() = 0;
};

// The share the codecs on the calling thread ask while this object lives.
class ScopedThreadShare {
 public:
  explicit ScopedThreadShare(ThreadShare* share);
  ~ScopedThreadShare();
  ScopedThreadShare(const ScopedThreadShare&) = delete;
  ScopedThreadShare& operator=(const ScopedThreadShare&) = delete;

 private:
  ThreadShare* previous_;
};

enum class ThreadUse {
  // A decoder: its output is the same with any number of threads. It gets the calling
  // thread's core and the cores the share lends, up to the number asked for; none at all
  // (the library works on the calling thread) when the share lends no core.
  Decoder,
  // An encoder that starts exactly this many threads whatever the machine, so that its
  // output does not depend on the machine: all are started or none.
  Fixed,
};

class ParkedThreads;

// Threads started ahead for the library called next on this thread. While the object lives,
// the threads that library starts from this thread are the parked ones (as many as there are;
// further starts go to the system as usual).
class LibraryThreads {
 public:
  LibraryThreads(ThreadUse use, int count);
  ~LibraryThreads();
  LibraryThreads(const LibraryThreads&) = delete;
  LibraryThreads& operator=(const LibraryThreads&) = delete;

  // The threads parked for the library: for a decoder 0 or at least 2, for a fixed count
  // that count or 0.
  int Count() const { return count_; }
  // For a fixed count: whether all could be started.
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<ParkedThreads> parked_;
  LibraryThreads* previous_;
  ThreadShare* share_ = nullptr;
  int lent_ = 0;
  int count_ = 0;
  bool ready_ = true;
};

// The parked threads not yet handed over on this thread; what a library that sizes its pool
// itself (libde265, dav1d) is told to start.
int ParkedLibraryThreads();

// How many thread starts the system refused in the process so far. A reader or writer that
// failed while the count grew ran short of resources (or was near others that did).
uint64_t ThreadStartRefusals();

// Tests: the next `count` thread starts in the process are refused as the system refuses
// them (EAGAIN), parked threads' included.
void RefuseThreadStartsForTesting(int count);
