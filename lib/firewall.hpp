// The firewall commands of the ban manager and the replies that mean success.
//
// Each takes an address literal or a network in CIDR form no shorter than
// min_ipv4_ban_prefix or min_ipv6_ban_prefix (see is_firewall_target()), and
// names it in its one spelling (see firewall_address()): "2001:DB8::1" as
// "2001:db8::1", an IPv4-mapped IPv6 address as the IPv4 address it maps,
// "2001:db8:a::5/64" as "2001:db8:a::/64".

#ifndef GATEWARDEN_FIREWALL_HPP_
#define GATEWARDEN_FIREWALL_HPP_

#include <string>

namespace dovrik {

// Runs "sudo -n ufw prepend deny from <ip> to any".  Returns true exactly when
// ufw replied "Rule added", "Rule inserted", "Rule added (v6)" or
// "Rule inserted (v6)", each a whole line.  Returns false at once, running
// nothing, when ip is neither an address literal nor such a network; false when
// the command cannot be started, after printing the runner's message on
// standard output. Safe on any thread; blocks for the command (about 0.3 s with
// ufw).
bool insert_deny_rule(const std::string& ip);

// Runs "sudo -n ufw delete deny from <ip> to any".  Returns true exactly when
// ufw replied "Rule deleted" or "Rule deleted (v6)", a whole line; otherwise
// as insert_deny_rule().
bool delete_deny_rule(const std::string& ip);

// Runs "sudo -n ss -t -K dst <ip>" ("dst [<ip>]" for IPv6), which closes the
// host's open TCP connections with ip, or with every address of the network
// ip: a deny rule stops only new ones.  Its reply is not looked at; a refusal
// by sudo reaches standard error.  Runs nothing when ip is neither an address
// literal nor such a network; prints the runner's message on
// standard output when the command cannot be started.  Safe on any thread;
// blocks for the command (about 16 ms through sudo).
void close_connections(const std::string& ip);

}  // namespace dovrik

#endif  // GATEWARDEN_FIREWALL_HPP_
