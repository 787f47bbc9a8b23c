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

}  // namespace dovrik
