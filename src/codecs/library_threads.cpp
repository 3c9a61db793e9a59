#include "codecs/library_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <vector>

namespace {

using StartRoutine = void* (*)(void*);
using CreateThread = int(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

constinit thread_local ThreadShare* t_share = nullptr;
constinit thread_local LibraryThreads* t_active = nullptr;
constinit thread_local ParkedThreads* t_parked = nullptr;
std::atomic<uint64_t> g_refusals{0};
std::atomic<int> g_refusalsForTesting{0};

// What starts a thread past this file's pthread_create: the C library's, or the sanitizer's
// when the program has one. A sanitizer runtime linked into the program (clang's) defines its
// pthread_create there too, where the program's definition replaces it, and RTLD_NEXT finds
// the C library's beyond it: threads started that way would be unknown to the sanitizer, and
// LeakSanitizer, which scans only the threads it knows, would report what only they hold
// (libFuzzer's own threads' state, for one) as leaked. The runtime's interceptor keeps a name
// of its own for this; a runtime in a shared library of its own (gcc's) is what RTLD_NEXT
// finds anyway.
CreateThread* SystemCreateThread() {
  static CreateThread* const create = [] {
    void* found = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create");
    if (!found) found = dlsym(RTLD_NEXT, "pthread_create");
    return reinterpret_cast<CreateThread*>(found);
  }();
  return create;
}

// Every thread the process starts comes here unless a parked one is handed over.
int StartWithSystem(pthread_t* thread, const pthread_attr_t* attr, StartRoutine start, void* arg) {
  int refusals = g_refusalsForTesting.load();
  while (refusals > 0 && !g_refusalsForTesting.compare_exchange_weak(refusals, refusals - 1)) {
  }
  CreateThread* const create = SystemCreateThread();
  const int result = refusals > 0 || !create ? EAGAIN : create(thread, attr, start, arg);
  if (result != 0) {
    g_refusals.fetch_add(1);
    if (t_share) t_share->NoteShortage();
  }
  return result;
}

// A thread started ahead, waiting for the routine of a thread the library will start.
struct Parked {
  std::mutex mutex;
  std::condition_variable wake;
  StartRoutine start = nullptr;
  void* arg = nullptr;
  bool released = false;
  pthread_t handle{};
};

void* ParkedMain(void* raw) {
  const std::unique_ptr<std::shared_ptr<Parked>> holder(static_cast<std::shared_ptr<Parked>*>(raw));
  StartRoutine start = nullptr;
  void* arg = nullptr;
  {
    Parked& parked = **holder;
    std::unique_lock lock(parked.mutex);
    parked.wake.wait(lock, [&] { return parked.start != nullptr || parked.released; });
    start = parked.start;
    arg = parked.arg;
  }
  return start ? start(arg) : nullptr;
}

// The stack a parked thread has (the default); a library asking for a larger one starts its
// thread itself.
size_t DefaultStackSize() {
  static const size_t size = [] {
    pthread_attr_t defaults;
    size_t bytes = 0;
    if (pthread_getattr_default_np(&defaults) != 0) return bytes;
    pthread_attr_getstacksize(&defaults, &bytes);
    pthread_attr_destroy(&defaults);
    return bytes;
  }();
  return size;
}

bool ParkedThreadServes(const pthread_attr_t* attr) {
  size_t wanted = 0;
  return !attr || (pthread_attr_getstacksize(attr, &wanted) == 0 && wanted <= DefaultStackSize());
}

}  // namespace

class ParkedThreads {
 public:
  // Starts up to `count` threads; Waiting() says how many did.
  explicit ParkedThreads(int count) {
    for (int i = 0; i < count; ++i) {
      auto parked = std::make_shared<Parked>();
      auto holder = std::make_unique<std::shared_ptr<Parked>>(parked);
      if (StartWithSystem(&parked->handle, nullptr, ParkedMain, holder.get()) != 0) break;
      holder.release();  // ParkedMain owns it now
      waiting_.push_back(std::move(parked));
    }
  }

  // The threads not handed over end without having run anything.
  ~ParkedThreads() {
    for (const std::shared_ptr<Parked>& parked : waiting_) {
      {
        std::lock_guard lock(parked->mutex);
        parked->released = true;
      }
      parked->wake.notify_one();
      pthread_join(parked->handle, nullptr);
    }
  }

  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

  int Waiting() const { return int(waiting_.size()); }

  // A parked thread runs the routine as the thread the library starts; its handle is the
  // library's to join (or detached, as the attributes ask).
  bool HandOver(pthread_t* thread, const pthread_attr_t* attr, StartRoutine start, void* arg) {
    if (waiting_.empty() || !ParkedThreadServes(attr)) return false;
    const std::shared_ptr<Parked> parked = std::move(waiting_.back());
    waiting_.pop_back();
    {
      std::lock_guard lock(parked->mutex);
      parked->start = start;
      parked->arg = arg;
    }
    parked->wake.notify_one();
    *thread = parked->handle;
    int detached = PTHREAD_CREATE_JOINABLE;
    if (attr && pthread_attr_getdetachstate(attr, &detached) == 0 && detached == PTHREAD_CREATE_DETACHED)
      pthread_detach(parked->handle);
    return true;
  }

 private:
  std::vector<std::shared_ptr<Parked>> waiting_;
};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, StartRoutine start, void* arg) {
  if (t_parked && t_parked->HandOver(thread, attr, start, arg)) return 0;
  return StartWithSystem(thread, attr, start, arg);
}

ScopedThreadShare::ScopedThreadShare(ThreadShare* share) : previous_(t_share) { t_share = share; }

ScopedThreadShare::~ScopedThreadShare() { t_share = previous_; }

LibraryThreads::LibraryThreads(ThreadUse use, int count) : previous_(t_active) {
  int wanted = count;
  if (use == ThreadUse::Decoder) {
    // The calling thread waits while the library's threads work: its core is one of theirs.
    share_ = t_share;
    lent_ = share_ && count > 1 ? share_->Take(count - 1) : 0;
    wanted = lent_ > 0 ? lent_ + 1 : 0;
  }
  if (wanted > 0) parked_ = std::make_unique<ParkedThreads>(wanted);
  const int parked = parked_ ? parked_->Waiting() : 0;
  const bool enough = use == ThreadUse::Fixed ? parked == count : parked >= 2;
  if (!enough) {
    parked_.reset();
    ready_ = use != ThreadUse::Fixed || count == 0;
  }
  count_ = parked_ ? parked : 0;
  // Cores lent for threads that could not be started go back at once.
  const int used = count_ > 0 ? count_ - 1 : 0;
  if (share_ && lent_ > used) {
    share_->Give(lent_ - used);
    lent_ = used;
  }
  t_active = this;
  t_parked = parked_.get();
}

LibraryThreads::~LibraryThreads() {
  parked_.reset();
  t_active = previous_;
  t_parked = previous_ ? previous_->parked_.get() : nullptr;
  if (share_ && lent_ > 0) share_->Give(lent_);
}

int ParkedLibraryThreads() { return t_parked ? t_parked->Waiting() : 0; }

uint64_t ThreadStartRefusals() { return g_refusals.load(); }

void RefuseThreadStartsForTesting(int count) { g_refusalsForTesting.store(count); }
