#include "firewall.hpp"

#include <algorithm>
#include <initializer_list>
#include <iostream>

#include "address.hpp"
#include "exec.hpp"

namespace dovrik {

namespace {

// Anything but an address literal is refused before a shell could see it.
bool run_rule_command(const char* command_start, const std::string& ip,
                      std::initializer_list<const char*> success_replies) {
  if (!is_ip_literal(ip)) return false;
  std::string reply;
  try {
    reply = exec(command_start + ip + " to any");
  } catch (const std::string& error) {
    std::cout << error << std::endl;
    return false;
  }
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

}  // namespace dovrik
