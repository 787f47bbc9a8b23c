#include "address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace dovrik {

bool is_ip_literal(const std::string& text) {
  // inet_pton() stops at a NUL, so a text with one inside would be judged by
  // its head alone while the whole of it went to the shell.
  if (text.find('\0') != std::string::npos) return false;
  in6_addr buffer{};
  return inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

std::string firewall_address(const std::string& address) {
  in6_addr ipv6{};
  if (address.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, address.c_str(), &ipv6) != 1 ||
      !IN6_IS_ADDR_V4MAPPED(&ipv6))
    return address;
  char ipv4[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ipv6.s6_addr[12], ipv4, sizeof ipv4) == nullptr)
    return address;
  return ipv4;
}

}  // namespace dovrik
