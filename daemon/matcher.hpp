// The patterns of every guard, compiled once into one matcher, which tells
// of a log line whether it is a failure or a success of a client of the
// guard, and the client's address as the server wrote it.
//
// Lines are found by Hyperscan, all patterns of all guards in one scan (of a
// line, or of many lines at once).  A pattern of the shape HEAD.*TAIL$
// whose tail reads back from the line's end one way only (the presets'
// shape, see pattern_tail.hpp) is given to Hyperscan as its head alone, and
// its tail is checked from the line's end; the address of a matched line
// is then taken from that tail, or where the pattern puts it (see
// address_locator.hpp), or, for a pattern of another shape or a line that
// the locator finds ambiguous, by RE2.

#ifndef GATEWARDEN_DAEMON_MATCHER_HPP_
#define GATEWARDEN_DAEMON_MATCHER_HPP_

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gatewardend {

// The patterns of one guard.  Each has one named group "address", written
// (?P<address>...) or (?<address>...), which takes the client's address.
// The syntax is RE2's, where Hyperscan reads it alike (no back references,
// no other named groups), on bytes (a line need not be UTF-8: . is any
// byte); a line is one line without its line feed, so ^ and $ stand at its
// ends.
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
// the pattern and the reason, guard() the guard's position.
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

  // Whether line, without its line feed, matches a pattern of guard whose
  // group "address" holds an IP address (IPv4, or IPv6 with or without a
  // zone: "fe80::1%eth0"); fills found when it does.  A failure pattern
  // wins over a success pattern, an earlier pattern over a later one.  Any
  // thread, at once, on a matcher that none changes; it allocates only the
  // address's text (and, once per thread, Hyperscan's scratch space).
  bool match(std::size_t guard, std::string_view line, line_match& found) const;

  // The matching lines of text, whole lines each ended by a line feed (a
  // last line without one counts too, a CR before it is no part of the
  // line's match): for each line that a pattern of any guard matches as
  // match() does, in the lines' order, calls
  // found(guard, kind, address, line) once, with the guard whose failure
  // pattern matched first, else whose success pattern did.  The views last
  // as long as text.  One scan of the whole text when every pattern matches
  // within a line as in the line alone and no line ends in CR LF, else a
  // scan of each line.  Returns false, having called nothing, when
  // Hyperscan's scratch space cannot be made (memory is short) or its scan
  // fails.  Any thread, as match().
  using on_line =
      std::function<void(std::size_t guard, line_kind kind,
                         std::string_view address, std::string_view line)>;
  bool scan_lines(std::string_view text, const on_line& found) const;

 private:
  struct compiled;
  std::unique_ptr<compiled> compiled_;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_MATCHER_HPP_
