// The floor for fail(): the same counting done by a bare ordered map under
// one mutex, with a linear search of a white list beside it, and nothing
// else.  It bans nobody; a record that reaches the limit is only dropped.

#ifndef GATEWARDEN_BENCH_BARE_COUNTER_HPP_
#define GATEWARDEN_BENCH_BARE_COUNTER_HPP_

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gatewarden_bench {

class bare_counter {
 public:
  bare_counter(uint32_t limit, std::vector<std::string> white_list);
  bare_counter(const bare_counter&) = delete;
  bare_counter& operator=(const bare_counter&) = delete;

  // Defined out of line, in a file of its own, so that the call costs what a
  // call of gatewarden::fail() costs.
  bool fail(const std::string& ip);

 private:
  struct record {
    time_t start = 0;
    uint32_t count = 0;
  };

  const uint32_t limit_;
  const std::vector<std::string> white_list_;
  std::mutex mutex_;
  std::map<std::string, record> failed_;
};

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_BARE_COUNTER_HPP_
