// The test that keeps anything but an address literal off a command line, and
// the spelling in which the firewall is given an address.

#ifndef GATEWARDEN_ADDRESS_HPP_
#define GATEWARDEN_ADDRESS_HPP_

#include <string>

namespace dovrik {

// Returns whether text is, whole, a literal IPv4 address in dotted-quad form
// (no leading zeros) or a literal IPv6 address, as inet_pton() reads them.
// Everything it accepts consists of hexadecimal digits, '.' and ':' only.
bool is_ip_literal(const std::string& text);

// Returns the IPv4 address in dotted-quad form when address is an IPv4-mapped
// IPv6 address in any spelling that inet_pton() reads ("::ffff:192.0.2.10",
// "::FFFF:c000:20a"), and address unchanged otherwise.  A dual-stack server
// sees its IPv4 clients so, but their packets meet only the IPv4 rules.
std::string firewall_address(const std::string& address);

}  // namespace dovrik

#endif  // GATEWARDEN_ADDRESS_HPP_
