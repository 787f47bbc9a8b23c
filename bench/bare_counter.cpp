/*
 * Keeps one failure record per address, guarded by the mutex; white-listed addresses get none.
 */
#include "bare_counter.hpp"

#include <algorithm>
#include <utility>

namespace gatewarden_bench {

bare_counter::bare_counter(uint32_t limit, std::vector<std::string> white_list)
    : limit_(limit), white_list_(std::move(white_list)) {}

bool bare_counter::fail(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(white_list_.begin(), white_list_.end(), ip) !=
      white_list_.end())
    return false;
  record& r = failed_[ip];
  if (r.count == 0) {
    r.count = 1;
    r.start = time(nullptr);
    return true;
  }
  // At a limit of 3 the third failure erases the record, leaving r dangling, and the fourth starts
  // afresh.
  if (++r.count >= limit_) failed_.erase(ip);
  return true;
}

}  // namespace gatewarden_bench
