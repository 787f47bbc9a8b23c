// Any bytes as a control socket request line: the parser never crashes, an
// accepted request is one of the three forms, spelled back exactly but for
// an IPv6 zone index it took off, with an address literal (a network, too,
// for lift) that a firewall command may name, and a refusal's reason is one
// printable line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "address.hpp"
#include "control_protocol.hpp"

namespace {

void check(bool condition, const char* what, const std::string& text) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_control_request: %s (%zu bytes)\n", what,
               text.size());
  std::abort();
}

std::string spelled(const dovrik::control_request& request) {
  switch (request.what) {
    case dovrik::control_request::verb::list:
      return "list";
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
               line.compare(0, spelling.size() + 1, spelling + "%") == 0 &&
               dovrik::without_zone(line.substr(line.find(' ') + 1)) ==
                   request.address),
          "an accepted request spells otherwise", line);
    switch (request.what) {
      case dovrik::control_request::verb::list:
        check(request.address.empty(), "a list with an address", line);
        break;
      case dovrik::control_request::verb::lift:
        check(dovrik::is_firewall_target(request.address),
              "a lift of what no firewall command may name", line);
        break;
      case dovrik::control_request::verb::ban:
        check(dovrik::is_ip_literal(request.address),
              "a ban of no address literal", line);
        break;
    }
  } else {
    check(!problem.empty(), "a refusal without a reason", line);
    for (const char c : problem)
      check(c >= 0x20 && c < 0x7f, "a reason with an unprintable byte", line);
  }
  return 0;
}
