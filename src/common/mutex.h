// A plain, non-recursive mutex with clang thread-safety annotations, so that a clang build with
// -Wthread-safety checks that guarded fields are only touched under their lock. With g++ the
// annotations compile to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TR_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace tallyrig {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tallyrig
