// The lines that a manager's log hook is handed, kept for a test to read.

#ifndef GATEWARDEN_TESTS_RECORDED_LOG_HPP_
#define GATEWARDEN_TESTS_RECORDED_LOG_HPP_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace gatewarden_test {

// Called from any thread of a manager.  Outlives every manager that it is
// handed to.
class recorded_log {
 public:
  // A gatewarden_options::log that keeps each line.
  std::function<void(const std::string&)> hook() {
    return [this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(mtx_);
      lines_.push_back(line);
    };
  }

  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> lock(mtx_);
    return lines_;
  }

  std::size_t count(const std::string& line) const {
    const std::lock_guard<std::mutex> lock(mtx_);
    return static_cast<std::size_t>(
        std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> lines_;
};

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_RECORDED_LOG_HPP_
