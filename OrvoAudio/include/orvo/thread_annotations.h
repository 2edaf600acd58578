#pragma once
// Clang's thread-safety analysis over a plain mutex. Other compilers see no-ops.

#include <mutex>

#if defined(__clang__)
#define ORVO_TSA(x) __attribute__((x))
#else
#define ORVO_TSA(x)
#endif

#define ORVO_CAPABILITY(x) ORVO_TSA(capability(x))
#define ORVO_SCOPED_CAPABILITY ORVO_TSA(scoped_lockable)
#define ORVO_GUARDED_BY(x) ORVO_TSA(guarded_by(x))
#define ORVO_PT_GUARDED_BY(x) ORVO_TSA(pt_guarded_by(x))
#define ORVO_REQUIRES(...) ORVO_TSA(requires_capability(__VA_ARGS__))
#define ORVO_EXCLUDES(...) ORVO_TSA(locks_excluded(__VA_ARGS__))
#define ORVO_ACQUIRE(...) ORVO_TSA(acquire_capability(__VA_ARGS__))
#define ORVO_RELEASE(...) ORVO_TSA(release_capability(__VA_ARGS__))
// For state that stops changing at a known point (published, then read without a lock): the
// function states that the point has passed, and the compiler takes the reads after it as safe.
#define ORVO_ASSERT_SHARED_CAPABILITY(x) ORVO_TSA(assert_shared_capability(x))

namespace orvo {

class ORVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() ORVO_ACQUIRE() { m_.lock(); }
  void unlock() ORVO_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class ORVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ORVO_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ORVO_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace orvo
