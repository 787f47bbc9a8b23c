// Any bytes as a control socket request line: the parser never crashes, an
// accepted request is one of the three forms, spelled back exactly but for
// an IPv6 zone index it took off, with an address literal (a network, too,
// for lift) that a firewall command may name, and a refusal's reason is one
// printable line; so is the reply to an accepted lift or ban, whatever the
// manager did.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "address.hpp"
#include "control/control_protocol.hpp"

namespace {

void check(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_control_request: %s (%zu bytes)\n", what,
               text.size());
  std::abort();
}

void check_line(const std::string& reply, const char* what,
                const std::string& text) {
  check(!reply.empty() && reply.back() == '\n', what, text);
  for (std::size_t i = 0; i + 1 < reply.size(); ++i)
    check(reply[i] >= 0x20 && reply[i] < 0x7f, what, text);
}

// The replies to a lift or a ban of address for every outcome, its target
// the address or its network as a manager with prefixes bans it.
void check_replies(const dovrik::control_request& request,
                   const std::string& text) {
  const std::string target = dovrik::client_key(request.address, 24, 64);
  const bool logged = text.size() % 2 == 0;
  if (request.what == dovrik::control_request::verb::lift) {
    for (const auto outcome :
         {dovrik::lift_outcome::lifted, dovrik::lift_outcome::rule_kept,
          dovrik::lift_outcome::not_banned, dovrik::lift_outcome::refused,
          dovrik::lift_outcome::not_rewritten})
      check_line(dovrik::lift_reply(outcome, request.address, target, logged),
                 "a lift's reply that is not one printable line", text);
  } else {
    for (const auto outcome :
         {dovrik::ban_outcome::banned, dovrik::ban_outcome::not_an_address,
          dovrik::ban_outcome::white_listed, dovrik::ban_outcome::never_banned,
          dovrik::ban_outcome::rule_stood, dovrik::ban_outcome::not_confirmed,
          dovrik::ban_outcome::not_recorded})
      check_line(dovrik::ban_reply(outcome, request.address, target, logged),
                 "a ban's reply that is not one printable line", text);
  }
}

std::string spelled(const dovrik::control_request& request) {
  switch (request.what) {
    case dovrik::control_request::verb::list:
      return "list";
    case dovrik::control_request::verb::stats:
      return "stats";
    case dovrik::control_request::verb::status:
      return "status";
    case dovrik::control_request::verb::lift:
      return "lift " + request.address;
    case dovrik::control_request::verb::ban:
      return "ban " + request.address;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  dovrik::control_request request;
  std::string problem;
  if (dovrik::parse_control_request(line, request, problem)) {
    const std::string spelling = spelled(request);
    check(spelling == line ||
              (request.what != dovrik::control_request::verb::list &&
               request.what != dovrik::control_request::verb::stats &&
               request.what != dovrik::control_request::verb::status &&
               line.compare(0, spelling.size() + 1, spelling + "%") == 0 &&
               dovrik::without_zone(line.substr(line.find(' ') + 1)) ==
                   request.address),
          "an accepted request spells otherwise", line);
    switch (request.what) {
      case dovrik::control_request::verb::list:
      case dovrik::control_request::verb::stats:
      case dovrik::control_request::verb::status:
        check(request.address.empty(),
              "a list, stats or status with an address", line);
        break;
      case dovrik::control_request::verb::lift:
        check(dovrik::is_firewall_target(request.address),
              "a lift of what no firewall command may name", line);
        check_replies(request, line);
        break;
      case dovrik::control_request::verb::ban:
        check(dovrik::is_ip_literal(request.address),
              "a ban of no address literal", line);
        check_replies(request, line);
        break;
    }
  } else {
    check(!problem.empty(), "a refusal without a reason", line);
    for (const char c : problem)
      check(c >= 0x20 && c < 0x7f, "a reason with an unprintable byte", line);
  }
  return 0;
}
