// The test that keeps anything but an address literal off a command line.

#ifndef GATEWARDEN_ADDRESS_HPP_
#define GATEWARDEN_ADDRESS_HPP_

#include <string>

namespace dovrik {

// Returns whether text is, whole, a literal IPv4 address in dotted-quad form
// (no leading zeros) or a literal IPv6 address, as inet_pton() reads them.
// Everything it accepts consists of hexadecimal digits, '.' and ':' only.
bool is_ip_literal(const std::string& text);

}  // namespace dovrik

#endif  // GATEWARDEN_ADDRESS_HPP_
