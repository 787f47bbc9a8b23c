/*
 * Sorts command durations into logarithmic bins and derives the count and approximate quantiles
 * from them. Threads add through relaxed atomics, with no lock across the counters; a read copies
 * the bins first and walks that copy, so its quantiles agree with its count even while adds go on.
 */
#include "firewall/command_times.hpp"

#include <algorithm>
#include <cmath>

namespace dovrik {

namespace {

// Four bins per doubling: 300 microseconds give 4 * log2(300) = 32.9, so bin 33, whose upper bound
// is 2^(33/4), about 304.
std::size_t bin_of(uint64_t nanoseconds, std::size_t bins) {
  const double microseconds = static_cast<double>(nanoseconds) / 1000;
  if (microseconds < 1) return 0;
  const auto bin = static_cast<std::size_t>(4 * std::log2(microseconds)) + 1;
  return std::min(bin, bins - 1);
}

double upper_bound_seconds(std::size_t bin) {
  return std::exp2(static_cast<double>(bin) / 4) / 1e6;
}

}  // namespace

void command_times::add(std::chrono::nanoseconds elapsed) noexcept {
  // A negative duration would wrap to a huge unsigned number, so it counts as 0.
  const uint64_t nanoseconds = static_cast<uint64_t>(
      std::max<std::chrono::nanoseconds::rep>(elapsed.count(), 0));
  counts_[bin_of(nanoseconds, bins)].fetch_add(1, std::memory_order_relaxed);
  total_nanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
  uint64_t longest = max_nanoseconds_.load(std::memory_order_relaxed);
  // A failed exchange reloads longest, so the loop ends once another thread has stored a time at
  // least as long.
  while (nanoseconds > longest &&
         !max_nanoseconds_.compare_exchange_weak(longest, nanoseconds,
                                                 std::memory_order_relaxed)) {
  }
}

command_times::summary command_times::read() const noexcept {
  std::array<uint64_t, bins> counts{};
  uint64_t count = 0;
  for (std::size_t bin = 0; bin < bins; ++bin) {
    counts[bin] = counts_[bin].load(std::memory_order_relaxed);
    count += counts[bin];
  }
  summary read;
  read.count = count;
  read.total_seconds =
      static_cast<double>(total_nanoseconds_.load(std::memory_order_relaxed)) /
      1e9;
  read.max_seconds =
      static_cast<double>(max_nanoseconds_.load(std::memory_order_relaxed)) /
      1e9;
  const auto quantile = [&](double fraction) {
    if (count == 0) return 0.0;
    // Rounds up to a rank: the median of 3 commands is the 2nd.
    const auto wanted =
        static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count)));
    uint64_t seen = 0;
    for (std::size_t bin = 0; bin < bins; ++bin) {
      seen += counts[bin];
      if (seen >= wanted)
        return std::min(upper_bound_seconds(bin), read.max_seconds);
    }
    return read.max_seconds;
  };
  // The quantiles are capped at read.max_seconds, which must be set before this.
  read.p50_seconds = quantile(0.5);
  read.p99_seconds = quantile(0.99);
  return read;
}

}  // namespace dovrik
