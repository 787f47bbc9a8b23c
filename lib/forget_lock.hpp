// forget_lock(): a mutex's end, told to ThreadSanitizer.

#ifndef GATEWARDEN_FORGET_LOCK_HPP_
#define GATEWARDEN_FORGET_LOCK_HPP_

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define GATEWARDEN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GATEWARDEN_THREAD_SANITIZER 1
#endif
#endif

#ifdef GATEWARDEN_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace dovrik {

// std::mutex ends without pthread_mutex_destroy(), so ThreadSanitizer would
// take a later lock at the same address (of a later manager) for this one
// and see locks taken in an order that no single manager ever takes them.
// Called by the owner's destructor, once no thread can take the lock.
inline void forget_lock(std::mutex& lock) {
#ifdef GATEWARDEN_THREAD_SANITIZER
  __tsan_mutex_destroy(&lock, 0);
#else
  static_cast<void>(lock);
#endif
}

}  // namespace dovrik

#endif  // GATEWARDEN_FORGET_LOCK_HPP_
