// The lines that a manager's log hook is handed, kept for a test to read,
// and read back as their key=value fields.

#ifndef GATEWARDEN_TESTS_RECORDED_LOG_HPP_
#define GATEWARDEN_TESTS_RECORDED_LOG_HPP_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gatewarden_test {

// The fields of one log line, key=value separated by single spaces, a value
// bare or in double quotes with \" \\ \t \r and \xHH escapes.  A line that is
// not of that form gives an empty map, so that the test sees it fail.
inline std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t equals = line.find('=', at);
    if (equals == std::string::npos || equals == at) return {};
    const std::string key = line.substr(at, equals - at);
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") !=
        std::string::npos)
      return {};
    std::string value;
    at = equals + 1;
    if (at < line.size() && line[at] == '"') {
      ++at;
      for (;;) {
        if (at >= line.size()) return {};
        const char c = line[at++];
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (at >= line.size()) return {};
        const char escaped = line[at++];
        if (escaped == 't') {
          value += '\t';
        } else if (escaped == 'r') {
          value += '\r';
        } else if (escaped == 'x' && at + 2 <= line.size()) {
          value +=
              static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
          at += 2;
        } else {
          value += escaped;
        }
      }
    } else {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      value = line.substr(at, end - at);
      if (value.empty()) return {};
      at = end;
    }
    if (!fields.emplace(key, value).second) return {};
    if (at < line.size()) {
      if (line[at] != ' ') return {};
      ++at;
    }
  }
  return fields;
}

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

  // The message of each line that has one (the reports in sentences:
  // failed commands, the ban file's troubles, a layer's events), unescaped.
  std::vector<std::string> reports() const {
    std::vector<std::string> messages;
    for (const std::string& line : lines()) {
      const auto fields = fields_of(line);
      const auto message = fields.find("message");
      if (message != fields.end()) messages.push_back(message->second);
    }
    return messages;
  }

  // The fields of each line whose event is event.
  std::vector<std::map<std::string, std::string>> records(
      const std::string& event) const {
    std::vector<std::map<std::string, std::string>> found;
    for (const std::string& line : lines()) {
      auto fields = fields_of(line);
      if (fields["event"] == event) found.push_back(std::move(fields));
    }
    return found;
  }

  // How many reports are message.
  std::size_t count(const std::string& message) const {
    const std::vector<std::string> messages = reports();
    return static_cast<std::size_t>(
        std::count(messages.begin(), messages.end(), message));
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> lines_;
};

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_RECORDED_LOG_HPP_
