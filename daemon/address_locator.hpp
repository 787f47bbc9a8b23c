// Where a pattern writes the client's address, read from the pattern's text,
// so that the address of a line the pattern matched is found with a few
// byte comparisons instead of a second regular-expression match.
//
// A pattern has the simple shape when its group "address" is, exactly,
// (?P<address>[0-9A-Fa-f.:]+(?:%[0-9A-Za-z_.-]+)?) (address_group), stands
// outside any other group, right after a fixed character that no address
// holds (a space, '"', '=', ...) or at the pattern's start after ^, and
// right before fixed text whose first character no address holds (" port
// ", ", server: ") or the pattern's end, $; and when the pattern has no
// '|' outside groups and no flags.  In every
// match of such a pattern, the group's text is then an address-like run with
// that character before it and that text after it: a candidate.  When a line
// holds one candidate only, it is the group's text; when it holds more (the
// client wrote text of that form, say a user name "x from 192.0.2.10 port
// 22"), the caller runs the pattern itself to tell which one the server
// wrote.

#ifndef GATEWARDEN_DAEMON_ADDRESS_LOCATOR_HPP_
#define GATEWARDEN_DAEMON_ADDRESS_LOCATOR_HPP_

#include <optional>
#include <string>
#include <string_view>

namespace gatewardend {

// The address group that the presets use: an IPv4 or IPv6 address as
// servers write them, an IPv6 one with its zone where it has one.
inline constexpr std::string_view address_group =
    "(?P<address>[0-9A-Fa-f.:]+(?:%[0-9A-Za-z_.-]+)?)";

class address_locator {
 public:
  // The locator of pattern, or nothing when the pattern has not the simple
  // shape.
  static std::optional<address_locator> of(std::string_view pattern);

  // The one candidate of line, or nothing when it holds none or several.
  std::optional<std::string_view> find(std::string_view line) const;

 private:
  address_locator(bool at_line_start, char before, std::string after);

  bool at_line_start_;
  char before_;        // the character before the group, unless at the start
  std::string after_;  // the fixed text after the group; empty: the end
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_ADDRESS_LOCATOR_HPP_
