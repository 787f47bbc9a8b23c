// The firewall commands' count and time since a manager started, kept in a
// small histogram of fixed size, so that its memory does not grow with the
// number of commands.

#ifndef GATEWARDEN_COMMAND_TIMES_HPP_
#define GATEWARDEN_COMMAND_TIMES_HPP_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace dovrik {

class command_times {
 public:
  struct summary {
    uint64_t count = 0;
    double total_seconds = 0;
    // Upper bounds of the histogram's bins, within a fifth of the true
    // quantile (each bin is 2^(1/4) times as wide as the one before), never
    // above max_seconds.
    double p50_seconds = 0;
    double p99_seconds = 0;
    double max_seconds = 0;
  };

  command_times() = default;
  command_times(const command_times&) = delete;
  command_times& operator=(const command_times&) = delete;

  // Counts one command that took elapsed.  Any thread; never blocks.
  void add(std::chrono::nanoseconds elapsed) noexcept;

  // What was counted so far.  Any thread; never blocks.  Counts that arrive
  // meanwhile may be seen in part.
  summary read() const noexcept;

 private:
  // Bin 0 holds commands under a microsecond; bin i, [2^((i-1)/4),
  // 2^(i/4)) microseconds; the last, everything longer (about an hour on).
  static constexpr std::size_t bins = 128;

  std::array<std::atomic<uint64_t>, bins> counts_{};
  std::atomic<uint64_t> total_nanoseconds_{0};
  std::atomic<uint64_t> max_nanoseconds_{0};
};

}  // namespace dovrik

#endif  // GATEWARDEN_COMMAND_TIMES_HPP_
