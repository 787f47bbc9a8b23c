// Waiting for what another thread or process does, without timing it.

#ifndef GATEWARDEN_SUPPORT_UNTIL_TRUE_HPP_
#define GATEWARDEN_SUPPORT_UNTIL_TRUE_HPP_

#include <chrono>
#include <thread>

namespace gatewarden_support {

// Calls done() until it holds, sleeping step between calls, for at most
// timeout on the monotonic clock (which faketime speeds up with the rest);
// returns whether done() held.  done() is called once more at the end, so
// a slow last step does not count as a failure.
template <class Predicate>
bool until_true(Predicate done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace gatewarden_support

#endif  // GATEWARDEN_SUPPORT_UNTIL_TRUE_HPP_
