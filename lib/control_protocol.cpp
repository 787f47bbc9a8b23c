#include "control_protocol.hpp"

#include <algorithm>

#include "address.hpp"
#include "quoted.hpp"

namespace dovrik {

bool parse_control_request(const std::string& line, control_request& request,
                           std::string& problem) {
  if (line.size() > control_request_max_bytes) {
    problem = "request longer than " +
              std::to_string(control_request_max_bytes) + " bytes";
    return false;
  }
  const std::string::size_type space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string argument =
      space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb == "list") {
    if (space != std::string::npos) {
      problem = "list takes no address";
      return false;
    }
    request = control_request{control_request::verb::list, {}};
    return true;
  }
  if (verb != "lift" && verb != "ban") {
    problem = "unknown request " + quoted(verb.substr(0, 16)) +
              " (list, lift ADDRESS or ban ADDRESS)";
    return false;
  }
  // A ban of a network is the manager's to choose (its prefix options); a
  // banned network, as "list" shows it, can be lifted.
  const bool lift = verb == "lift";
  // A client on the same link, as a server's log writes it, is its address.
  const std::string address = without_zone(argument);
  if (lift ? !is_firewall_target(address) : !is_ip_literal(address)) {
    problem = verb +
              (lift ? " needs one IPv4 or IPv6 address or banned network, not "
                    : " needs one IPv4 or IPv6 address, not ") +
              quoted(argument.substr(0, 64));
    return false;
  }
  request = control_request{
      verb == "lift" ? control_request::verb::lift : control_request::verb::ban,
      address};
  return true;
}

std::string format_ban_list(const std::vector<_ban>& bans, time_t now,
                            int64_t ban_seconds) {
  std::string reply = "ok\n";
  for (const _ban& ban : bans) {
    // In floating point, as the sweeper ages a ban: a start read from the
    // ban file may be any 64-bit number, whose difference would overflow.
    // A start in the future leaves more than the ban duration, up to a bound
    // that the conversion back can hold.
    const double left = std::min(
        std::max(0.0, static_cast<double>(ban_seconds) -
                          difftime(now, static_cast<time_t>(ban.start))),
        1e18);
    reply += ban.ip + ' ' + std::to_string(ban.start) + ' ' +
             std::to_string(static_cast<int64_t>(left)) + '\n';
  }
  return reply;
}

}  // namespace dovrik
