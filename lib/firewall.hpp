// The firewall commands of the ban manager and the replies that mean success.
//
// Each names the address in its firewall form (see firewall_address()): an
// IPv4-mapped IPv6 address as the IPv4 address it maps, any other exactly as
// given.

#ifndef GATEWARDEN_FIREWALL_HPP_
#define GATEWARDEN_FIREWALL_HPP_

#include <string>

#include "event_log.hpp"

namespace dovrik {

// Runs "sudo -n ufw prepend deny from <ip> to any".  Returns true exactly when
// ufw replied "Rule added", "Rule inserted", "Rule added (v6)" or
// "Rule inserted (v6)", each a whole line.  Returns false at once, running
// nothing, when ip is not an address literal; false when the command cannot
// be started.  What the command wrote on its error stream, a reply that is
// not a success and a command that could not be started are reported to log
// (see event_log; without a hook, the error stream's text goes to standard
// error and the runner's message to standard output).
// Safe on any thread; blocks for the command (about 0.3 s with ufw).
bool insert_deny_rule(const std::string& ip,
                      const event_log& log = event_log::standard());

// Runs "sudo -n ufw delete deny from <ip> to any".  Returns true exactly when
// ufw replied "Rule deleted" or "Rule deleted (v6)", a whole line; otherwise
// as insert_deny_rule().
bool delete_deny_rule(const std::string& ip,
                      const event_log& log = event_log::standard());

// Runs "sudo -n ss -t -K dst <ip>" ("dst [<ip>]" for IPv6), which closes the
// host's open TCP connections with ip: a deny rule stops only new ones.  Its
// reply is not looked at; what it wrote on its error stream (a refusal by
// sudo) and a command that could not be started are reported to log.  Runs
// nothing when ip is not an address literal.  Safe on any thread;
// blocks for the command (about 16 ms through sudo).
void close_connections(const std::string& ip,
                       const event_log& log = event_log::standard());

}  // namespace dovrik

#endif  // GATEWARDEN_FIREWALL_HPP_
