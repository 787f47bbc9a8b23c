/*
 * Turns a request line into a control_request, and the manager's outcomes, counts and bans into
 * reply text. Parsing splits the line at its first space, checks the verb, then holds the address
 * to the rule of that verb. The reply functions keep no state: they begin with "ok" or "error" and
 * end each line with a line feed, so a caller can send the string as it is.
 */
#include "control/control_protocol.hpp"

#include <algorithm>
#include <cstdio>

#include "address.hpp"
#include "quoted.hpp"

namespace dovrik {

// request is written only on success and problem only on failure, so a caller must look at the
// result before it reads either.
bool parse_control_request(const std::string& line, control_request& request,
                           std::string& problem) {
  // Checked before anything is copied out of the line: 256 bytes pass, 257 do not.
  if (line.size() > control_request_max_bytes) {
    problem = "request longer than " +
              std::to_string(control_request_max_bytes) + " bytes";
    return false;
  }
  const std::string::size_type space = line.find(' ');
  // Without a space, find() gives npos and substr(0, npos) is the whole line, so "list" is its own
  // verb with an empty argument.
  const std::string verb = line.substr(0, space);
  const std::string argument =
      space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb == "list" || verb == "stats" || verb == "status") {
    // The space itself is refused, not just a word after it: "list " fails too, although its
    // argument is empty.
    if (space != std::string::npos) {
      problem = verb + " takes no address";
      return false;
    }
    request = control_request{verb == "list"    ? control_request::verb::list
                              : verb == "stats" ? control_request::verb::stats
                                                : control_request::verb::status,
                              {}};
    return true;
  }
  if (verb != "lift" && verb != "ban") {
    // Only the first 16 bytes of the verb are echoed, which keeps the reply short whatever was
    // sent.
    problem = "unknown request " + quoted(verb.substr(0, 16)) +
              " (list, stats, status, lift ADDRESS or ban ADDRESS)";
    return false;
  }
  // A ban of a network is the manager's to choose (its prefix options); a
  // banned network, as "list" shows it, can be lifted.
  const bool lift = verb == "lift";
  // A client on the same link, as a server's log writes it, is its address.
  const std::string address = without_zone(argument);
  // The argument is everything after the first space, so a second space stays in it and reaches
  // this check as part of the address.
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

namespace {

// "the network N, which holds A" when target is a network around address;
// target alone otherwise.
std::string target_text(const std::string& address, const std::string& target,
                        const char* holds) {
  // The keys are compared, not the texts, to decide whether the target is the address itself.
  if (address_key(target) == address_key(address)) return target;
  return "the network " + target + ", which " + holds + " " + address;
}

// Supplies the line feed in both cases, so a reply that ends with this call must not add its own.
std::string see_log(bool logged) {
  return logged ? " (see the server's log)\n" : "\n";
}

}  // namespace

// Only banned answers "ok". rule_stood and not_confirmed answer "error" although the ban is
// listed, so their texts say so.
std::string ban_reply(ban_outcome outcome, const std::string& address,
                      const std::string& target, bool logged) {
  switch (outcome) {
    case ban_outcome::banned:
      return "ok banned " + target_text(address, target, "holds") + "\n";
    case ban_outcome::not_an_address:
      return "error " + address + " is not an IPv4 or IPv6 address\n";
    case ban_outcome::white_listed:
      return "error " + address + " is white-listed\n";
    case ban_outcome::never_banned: {
      ip_network read;
      // read is used only if parse_address() succeeded; otherwise, or when no reason is found, the
      // text falls back to "an address" rather than append a null pointer.
      const char* const reason =
          parse_address(address, read) ? never_banned_reason(read) : nullptr;
      return "error " + address + " is " +
             (reason != nullptr ? reason : "an address") +
             ", which is never banned\n";
    }
    case ban_outcome::rule_stood:
      return "error the firewall had a rule for " + target +
             " already, not this server's: it is listed as banned until the "
             "ban ends, and that rule is left alone\n";
    case ban_outcome::not_confirmed:
      return "error the firewall did not confirm the ban of " + target +
             "; it is listed all the same, and its end runs the delete" +
             see_log(logged);
    case ban_outcome::not_recorded:
      return "error the ban file could not record the ban of " + target +
             ", so it was not made and no command ran" + see_log(logged);
  }
  // Reached only by a value outside the enumeration, since each named outcome returns above; a new
  // outcome needs its own case.
  return "error the server cannot tell what the ban of " + address + " did\n";
}

// Both lifted and rule_kept answer "ok". not_rewritten answers "error" even though the lift took
// place, because the ban file still lists the ban.
std::string lift_reply(lift_outcome outcome, const std::string& address,
                       const std::string& target, bool logged) {
  switch (outcome) {
    case lift_outcome::lifted:
      return "ok lifted " + target_text(address, target, "held") + "\n";
    case lift_outcome::rule_kept:
      return "ok lifted " + target_text(address, target, "held") +
             " from the ban list; its firewall rule stood before the ban and "
             "is not this server's, so it stays\n";
    case lift_outcome::not_banned:
      return "error " + address + " is not banned\n";
    case lift_outcome::refused:
      return "error the firewall did not delete the rule of " + target +
             "; it stays banned" + see_log(logged);
    case lift_outcome::not_rewritten:
      return "error lifted " + target_text(address, target, "held") +
             ", but the ban file could not be rewritten and lists it still" +
             see_log(logged);
  }
  return "error the server cannot tell what the lift of " + address + " did\n";
}

namespace {

// Seconds with a microsecond's precision, as "0.012345".
std::string seconds_text(double seconds) {
  // snprintf() cuts off what does not fit, so a huge value loses digits but cannot overrun the
  // buffer. 0.0123456 becomes "0.012346".
  char text[48];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

}  // namespace

std::string format_stats(const gatewarden_stats& stats) {
  std::string reply = "ok\n";
  const auto count = [&reply](const char* name, uint64_t value) {
    reply += std::string(name) + ' ' + std::to_string(value) + '\n';
  };
  const auto seconds = [&reply](const char* name, double value) {
    reply += std::string(name) + ' ' + seconds_text(value) + '\n';
  };
  // These names are part of the protocol: gatewarden-ctl ignores those it does not know, so
  // renaming one would silently drop its value there.
  count("failures_counted", stats.failures_counted);
  count("attempts_refused", stats.attempts_refused);
  count("bans_made", stats.bans_made);
  count("bans_failed", stats.bans_failed);
  count("lifts", stats.lifts);
  count("active_bans", stats.active_bans);
  count("firewall_commands", stats.firewall_commands);
  seconds("firewall_seconds_total", stats.firewall_seconds_total);
  seconds("firewall_seconds_p50", stats.firewall_seconds_p50);
  seconds("firewall_seconds_p99", stats.firewall_seconds_p99);
  seconds("firewall_seconds_max", stats.firewall_seconds_max);
  return reply;
}

std::string format_ban_list(const std::vector<_ban>& bans, time_t now,
                            int64_t ban_seconds) {
  std::string reply = "ok\n";
  for (const _ban& ban : bans) {
    // A negative duration means the ban has none of its own and takes ban_seconds; 0 is kept as a
    // length.
    const int64_t length = ban.duration < 0 ? ban_seconds : ban.duration;
    // In floating point, as the sweeper ages a ban: a start read from the
    // ban file may be any 64-bit number, whose difference would overflow.
    // A start in the future leaves more than the ban duration, up to a bound
    // that the conversion back can hold.
    const double left = std::min(
        std::max(0.0, static_cast<double>(length) -
                          difftime(now, static_cast<time_t>(ban.start))),
        1e18);
    // With now 1000, a ban started at 900 for 300 seconds gives "900 200 300" after its address.
    // Had it started at 100, the difference of -600 would be raised to 0.
    reply += ban.ip + ' ' + std::to_string(ban.start) + ' ' +
             std::to_string(static_cast<int64_t>(left)) + ' ' +
             std::to_string(length) + '\n';
  }
  return reply;
}

}  // namespace dovrik
