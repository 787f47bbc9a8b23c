// A pattern of the shape HEAD.*TAIL$, split at its last ".*", where the
// tail reads back from the line's end in one way only: so that Hyperscan
// needs to find only the head, often fixed text, and the tail is checked
// with a few byte comparisons from the line's end, instead of Hyperscan
// following every place where the ".*" might end.
//
// The tail is fixed characters (plain, or escaped punctuation), runs of a
// class ([0-9]+), and the group "address" (address_group), then $; each run
// and the group right after a fixed character that they cannot hold, the
// first item a fixed character.  Read back from the line's end, each run is
// then the longest one there, and the tail matches at one place at most,
// where the pattern's own match has it: the line matches the pattern when
// the head ends in it at or before that place, and the address is the
// group's text there.  A pattern of another shape (a '|' or flags at the
// top, the last ".*" inside a group or quantified, ...) is not split.

#ifndef GATEWARDEN_DAEMON_PATTERN_TAIL_HPP_
#define GATEWARDEN_DAEMON_PATTERN_TAIL_HPP_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatewardend {

class pattern_tail {
 public:
  struct split;

  // The head and tail of pattern, the group spelled (?P<address>...), or
  // nothing when it has not that shape.
  static std::optional<split> of(std::string_view pattern);

  struct match {
    std::size_t start;         // where the tail's match starts in line
    std::string_view address;  // the group's text
  };
  // The tail's match at the end of line, or nothing.
  std::optional<match> find(std::string_view line) const;

 private:
  enum class item_kind { text, run, address };
  struct item {
    item_kind kind;
    std::string text;    // fixed characters, one after the other
    std::size_t run{0};  // a run's class, in runs_
  };
  std::vector<item> items_;  // in the pattern's order
  std::vector<std::array<bool, 256>> runs_;
};

struct pattern_tail::split {
  std::string head;  // the pattern before its last ".*"
  pattern_tail tail;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_PATTERN_TAIL_HPP_
