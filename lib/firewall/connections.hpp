// Which banned addresses the host has TCP connections with, read from the
// kernel's socket tables without privileges, so that a cut that has nothing
// to close costs no ss command.

#ifndef GATEWARDEN_CONNECTIONS_HPP_
#define GATEWARDEN_CONNECTIONS_HPP_

#include <string>
#include <vector>

#include "address.hpp"

namespace dovrik {

// The remote addresses of the sockets in table, the text of /proc/net/tcp
// (ipv6 false) or /proc/net/tcp6 (ipv6 true), listening sockets left out.
// An IPv4-mapped remote address of tcp6 comes back as its IPv4 address.
// Lines that do not read as socket entries are skipped.
std::vector<ip_network> remote_addresses(const std::string& table, bool ipv6);

// Returns those of targets (addresses or networks that is_firewall_target()
// accepts; others are left out) with whom this network namespace has a TCP
// socket that is not listening, in the order given.  When a table cannot be
// read, returns every target, so that the caller closes too much rather than
// too little.  Any thread; reads both tables once.
std::vector<std::string> with_connections(
    const std::vector<std::string>& targets);

}  // namespace dovrik

#endif  // GATEWARDEN_CONNECTIONS_HPP_
