// The failure table in stripes.  fail() takes the lock of its client's
// stripe alone, so that on many threads the failures of different clients
// seldom wait for each other; the same client is always in the same stripe.
// Within a stripe the records are kept by key, in address order; the
// sweeper's pass goes stripe by stripe, holding one stripe's lock at a time,
// so that fail() of other stripes goes on meanwhile.

#ifndef GATEWARDEN_FAILURE_STRIPE_HPP_
#define GATEWARDEN_FAILURE_STRIPE_HPP_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "forget_lock.hpp"
#include "gatewarden.hpp"

namespace dovrik {

// A power of two, so that a key's hash picks its stripe with a mask.  Many
// more stripes than threads: a stripe whose lock threads on other cores took
// last costs a transfer of its cache line, so that with 256 stripes 15
// threads on addresses of their own counted only 2.3 times one thread's
// failures, with 4,096 about 7.5 times.  A stripe takes 256 bytes, all of
// them 1 MiB.
inline constexpr std::size_t failure_stripe_count = 4096;

// On a cache line of its own, so that threads on neighbouring stripes do not
// share one.
struct alignas(64) gatewarden::fail_stripe {
  fail_stripe() = default;
  ~fail_stripe() { forget_lock(fail_mtx); }
  fail_stripe(const fail_stripe&) = delete;
  fail_stripe& operator=(const fail_stripe&) = delete;
  fail_stripe(fail_stripe&&) = delete;
  fail_stripe& operator=(fail_stripe&&) = delete;

  std::mutex fail_mtx;
  // The failure records of addresses, by fail_key(), and of texts that are
  // no address, by the text.
  std::map<table_key, _fail, table_key_less> failed;
  std::map<std::string, _fail> failed_texts;
  // The flights of clients with attempts in flight or bans starting, keyed
  // as failed and failed_texts.
  std::map<table_key, flight, table_key_less> flights;
  std::map<std::string, flight> flight_texts;
  // What stats() sums over the stripes: the failures that fail() counted
  // here, and the attempts that admit() refused (a banned client's without
  // the lock).
  std::atomic<uint64_t> failures_counted{0};
  std::atomic<uint64_t> attempts_refused{0};
};

}  // namespace dovrik

#endif  // GATEWARDEN_FAILURE_STRIPE_HPP_
