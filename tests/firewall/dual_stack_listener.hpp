// The listening socket of the test servers that real clients connect to
// from the sandbox's client namespaces.

#ifndef GATEWARDEN_TESTS_FIREWALL_DUAL_STACK_LISTENER_HPP_
#define GATEWARDEN_TESTS_FIREWALL_DUAL_STACK_LISTENER_HPP_

#include <cstdint>

#include "descriptor_io.hpp"

namespace gatewarden_test {

// A TCP socket listening on port of "::" with IPV6_V6ONLY off, so that IPv4
// clients come as IPv4-mapped addresses, with a queue of backlog
// connections.  On failure the descriptor is not open, errno tells why and
// failed_call names the call that failed ("socket", "bind" or "listen").
dovrik::file_descriptor dual_stack_listener(uint16_t port, int backlog,
                                            const char*& failed_call);

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_FIREWALL_DUAL_STACK_LISTENER_HPP_
