// The sweeper's pause between sweeps, which the manager's destructor cuts
// short.

#ifndef GATEWARDEN_STOP_SIGNAL_HPP_
#define GATEWARDEN_STOP_SIGNAL_HPP_

#include <pthread.h>

#include <chrono>
#include <mutex>

namespace dovrik {

// A condition variable on the monotonic clock with the one flag it guards.
// std::condition_variable would wait through pthread_cond_clockwait(), which
// libfaketime does not see, so a sped-up clock would hold every wait for the
// real length of the fast one; pthread_cond_timedwait() it converts.
// Neither copyable nor movable: waiters refer to it.
class stop_signal {
 public:
  stop_signal();
  ~stop_signal();
  stop_signal(const stop_signal&) = delete;
  stop_signal& operator=(const stop_signal&) = delete;

  // Waits until period has passed on the monotonic clock, which steps of the
  // wall clock do not move, or until request_stop().  Returns true when a
  // stop was requested, at once if it was before.  Any thread.
  bool wait_for(std::chrono::seconds period);

  // Ends every wait, present and future.  Any thread; does not block but on
  // the lock that the waits hold only between their sleeps.
  void request_stop();

 private:
  std::mutex mtx;
  pthread_cond_t cond;
  bool stopped = false;  // guarded by mtx
};

}  // namespace dovrik

#endif  // GATEWARDEN_STOP_SIGNAL_HPP_
