#include "firewall.hpp"

#include <algorithm>
#include <initializer_list>

#include "address.hpp"
#include "exec.hpp"

namespace dovrik {

namespace {

// Runs command and returns its reply; reports the command to log (what names
// the operation) and returns nothing when the command cannot be started.
std::string run(const std::string& what, const std::string& command,
                const event_log& log, bool& started, std::string& errors) {
  try {
    started = true;
    return exec(command, errors);
  } catch (const std::string& error) {
    started = false;
    log.not_started(what, command, error);
    return {};
  }
}

// Anything but an address literal is refused before a shell could see it.
bool run_rule_command(const char* what, const char* command_start,
                      const std::string& ip,
                      std::initializer_list<const char*> success_replies,
                      const event_log& log) {
  if (!is_ip_literal(ip)) return false;
  const std::string operation = what + ip;
  const std::string command = command_start + firewall_address(ip) + " to any";
  bool started = false;
  std::string errors;
  const std::string reply = run(operation, command, log, started, errors);
  const bool confirmed =
      std::find(success_replies.begin(), success_replies.end(), reply) !=
      success_replies.end();
  if (started) log.command(operation, command, reply, errors, confirmed);
  return confirmed;
}

}  // namespace

// "prepend" puts the rule at the top of the rules of its address family;
// "insert 1" is refused on an empty rule list, and for IPv6 whenever an IPv4
// rule stands first.  "-n" makes sudo fail at once instead of waiting for a
// password on a terminal.
bool insert_deny_rule(const std::string& ip, const event_log& log) {
  return run_rule_command("ban of ", "sudo -n ufw prepend deny from ", ip,
                          {"Rule added\n", "Rule inserted\n",
                           "Rule added (v6)\n", "Rule inserted (v6)\n"},
                          log);
}

bool delete_deny_rule(const std::string& ip, const event_log& log) {
  return run_rule_command("lift of ", "sudo -n ufw delete deny from ", ip,
                          {"Rule deleted\n", "Rule deleted (v6)\n"}, log);
}

// ss reads an IPv6 address in a filter only in brackets.  Its reply is not
// looked at, so only a refusal on its error stream is reported.
void close_connections(const std::string& ip, const event_log& log) {
  if (!is_ip_literal(ip)) return;
  const std::string address = firewall_address(ip);
  const bool ipv6 = address.find(':') != std::string::npos;
  const std::string operation = "closing the connections of " + ip;
  const std::string command =
      "sudo -n ss -t -K dst " + (ipv6 ? "[" + address + "]" : address);
  bool started = false;
  std::string errors;
  const std::string reply = run(operation, command, log, started, errors);
  if (started) log.command(operation, command, reply, errors, errors.empty());
}

}  // namespace dovrik
