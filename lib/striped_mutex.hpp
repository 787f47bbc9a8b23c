// A reader-writer lock for data that many threads read at once and few
// change: the white list, which every fail() reads, and the bans of texts
// that are no address.  A shared_mutex's readers all write to its one word, so
// that on many cores they take turns at its cache line; here each thread
// reads under a stripe of its own, on a cache line of its own, and a writer
// takes every stripe.

#ifndef GATEWARDEN_STRIPED_MUTEX_HPP_
#define GATEWARDEN_STRIPED_MUTEX_HPP_

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "forget_lock.hpp"

namespace dovrik {

// Meets the standard's SharedMutex requirements but for the try_ members:
// std::lock_guard and std::unique_lock take it for writing, std::shared_lock
// for reading; either tries a taken stripe for some microseconds before it
// waits in the kernel.  Reading costs one uncontended mutex, whose stripe
// threads are handed in turn; threads that share a stripe (more than 32 of
// them) take turns at it.  Writing takes all 32 stripes in order, so it costs
// 32 uncontended mutexes and waits for every reader.  Neither may be taken
// again by a thread that holds it.
class striped_shared_mutex {
 public:
  striped_shared_mutex() = default;
  ~striped_shared_mutex() {
    for (stripe& each : stripes_) forget_lock(each.mutex);
  }
  striped_shared_mutex(const striped_shared_mutex&) = delete;
  striped_shared_mutex& operator=(const striped_shared_mutex&) = delete;
  striped_shared_mutex(striped_shared_mutex&&) = delete;
  striped_shared_mutex& operator=(striped_shared_mutex&&) = delete;

  void lock() {
    for (stripe& each : stripes_) take(each.mutex);
  }
  void unlock() {
    for (stripe& each : stripes_) each.mutex.unlock();
  }
  void lock_shared() { take(stripes_[own_stripe()].mutex); }
  void unlock_shared() { stripes_[own_stripe()].mutex.unlock(); }

 private:
  // Enough for a thread on each core of a large server; ThreadSanitizer
  // follows at most 64 locks held by one thread, and a writer holds every
  // stripe and the manager's own locks.
  static constexpr std::size_t stripe_count = 32;
  struct alignas(64) stripe {
    std::mutex mutex;
  };

  // Writers hold the stripes for microseconds (the sweeper's lifts, a few
  // bans a hold), and a thread that waits for a mutex in the kernel wakes
  // tens of microseconds after its release: a few tries first keep a
  // reader's wait as short as the hold.
  static void take(std::mutex& mutex) {
    for (int tries = 0; tries < tries_before_waiting; ++tries)
      if (mutex.try_lock()) return;
    mutex.lock();
  }
  static constexpr int tries_before_waiting = 2000;

  // The same stripe for a thread's every call, on every lock of this kind.
  static std::size_t own_stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine =
        next.fetch_add(1, std::memory_order_relaxed) % stripe_count;
    return mine;
  }

  std::array<stripe, stripe_count> stripes_;
};

}  // namespace dovrik

#endif  // GATEWARDEN_STRIPED_MUTEX_HPP_
