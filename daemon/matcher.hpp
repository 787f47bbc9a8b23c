// The patterns of every guard, compiled once into one matcher, which tells
// of a log line whether it is a failure or a success of a client of the
// guard, and the client's address as the server wrote it.

#ifndef GATEWARDEN_DAEMON_MATCHER_HPP_
#define GATEWARDEN_DAEMON_MATCHER_HPP_

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gatewardend {

// The patterns of one guard.  Each has one named group "address", written
// (?P<address>...) or (?<address>...), which takes the client's address.
struct guard_patterns {
  std::vector<std::string> failures;   // lines that count a failure
  std::vector<std::string> successes;  // lines that forget the failures
};

enum class line_kind { failure, success };

struct line_match {
  line_kind kind = line_kind::failure;
  std::string address;  // the text of the group "address"
};

// A pattern that does not compile, or has no group "address": what() names
// the guard's position, the pattern and the reason.
class pattern_error : public std::invalid_argument {
 public:
  pattern_error(std::size_t guard, std::string pattern, const std::string& why);
  std::size_t guard() const { return guard_; }
  const std::string& pattern() const { return pattern_; }

 private:
  std::size_t guard_;
  std::string pattern_;
};

class matcher {
 public:
  // Compiles the patterns of all guards; guard i of a match is guards[i].
  // Throws pattern_error for the first pattern that is refused.
  explicit matcher(const std::vector<guard_patterns>& guards);
  ~matcher();
  matcher(const matcher&) = delete;
  matcher& operator=(const matcher&) = delete;
  matcher(matcher&&) noexcept;
  matcher& operator=(matcher&&) noexcept;

  // Whether line, without its line feed, matches a pattern of guard; fills
  // found when it does.  A failure pattern wins over a success pattern.  Any
  // thread, on a matcher that none changes.
  bool match(std::size_t guard, std::string_view line, line_match& found) const;

 private:
  struct compiled;
  std::unique_ptr<compiled> compiled_;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_MATCHER_HPP_
