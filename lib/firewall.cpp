#include "firewall.hpp"

#include <algorithm>
#include <initializer_list>
#include <iostream>

#include "address.hpp"
#include "exec.hpp"

namespace dovrik {

namespace {

// Runs command and returns its reply; prints the runner's message and
// returns nothing when the command cannot be started.
std::string run(const std::string& command) {
  try {
    return exec(command);
  } catch (const std::string& error) {
    std::cout << error << std::endl;
    return {};
  }
}

// Anything but an address or network literal is refused before a shell could
// see it.
bool run_rule_command(const char* command_start, const std::string& ip,
                      std::initializer_list<const char*> success_replies) {
  if (!is_firewall_target(ip)) return false;
  const std::string reply =
      run(command_start + firewall_address(ip) + " to any");
  return std::find(success_replies.begin(), success_replies.end(), reply) !=
         success_replies.end();
}

}  // namespace

// "prepend" puts the rule at the top of the rules of its address family;
// "insert 1" is refused on an empty rule list, and for IPv6 whenever an IPv4
// rule stands first.  "-n" makes sudo fail at once instead of waiting for a
// password on a terminal.
bool insert_deny_rule(const std::string& ip) {
  return run_rule_command("sudo -n ufw prepend deny from ", ip,
                          {"Rule added\n", "Rule inserted\n",
                           "Rule added (v6)\n", "Rule inserted (v6)\n"});
}

bool delete_deny_rule(const std::string& ip) {
  return run_rule_command("sudo -n ufw delete deny from ", ip,
                          {"Rule deleted\n", "Rule deleted (v6)\n"});
}

// ss reads an IPv6 address in a filter only in brackets, a network with its
// prefix inside them ("[2001:db8::/64]").
void close_connections(const std::string& ip) {
  if (!is_firewall_target(ip)) return;
  const std::string address = firewall_address(ip);
  const bool ipv6 = address.find(':') != std::string::npos;
  run("sudo -n ss -t -K dst " + (ipv6 ? "[" + address + "]" : address));
}

}  // namespace dovrik
