/*
 * A pause that another thread can end: the flag carries the request, and the broadcast only wakes
 * sleepers to check it.
 */
#include "stop_signal.hpp"

#include <ctime>

namespace dovrik {

namespace {

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

stop_signal::stop_signal() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // wait_for() takes its absolute deadline from this clock; the default one would misjudge it.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&cond, &attributes);
  pthread_condattr_destroy(&attributes);
}

stop_signal::~stop_signal() { pthread_cond_destroy(&cond); }

bool stop_signal::wait_for(std::chrono::seconds period) {
  timespec deadline = monotonic_now();
  deadline.tv_sec += static_cast<time_t>(period.count());
  std::unique_lock<std::mutex> lock(mtx);
  // Woken early, by chance or by a clock that libfaketime converts roughly,
  // it waits again for the rest.
  while (!stopped && before(monotonic_now(), deadline))
    pthread_cond_timedwait(&cond, mtx.native_handle(), &deadline);
  return stopped;
}

// Stays set for good, so later waits return at once.
void stop_signal::request_stop() {
  {
    // Under the lock, the flag cannot change between a waiter's check and its sleep, which would
    // lose the wakeup.
    const std::lock_guard<std::mutex> lock(mtx);
    stopped = true;
  }
  pthread_cond_broadcast(&cond);
}

}  // namespace dovrik
