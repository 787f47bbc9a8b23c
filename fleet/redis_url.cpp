#include "redis_url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace dovrik {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_decode(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the '%' is at 1 and the size is 3, so 1 + 2 >= 3 refuses
    // it.
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // For "%40" this is 4 * 16 + 0 = 64, the character '@'.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool parse_port(const std::string& text, int& port) {
  // Five digits give at most 99999, so value cannot overflow; the range check below refuses what
  // exceeds 65535. port is written only on success.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool is_host_name(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return false;
  }
  return true;
}

}  // namespace

std::string parse_redis_url(const std::string& url, redis_endpoint& endpoint) {
  const std::string scheme = "redis://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    return "it does not begin with redis://";
  std::string rest = url.substr(scheme.size());

  // The password may hold '@' only as "%40", so the last '@' ends it.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    // The split comes before decoding, so a ':' in the user must be written "%3A", while the
    // password may hold a plain one. An empty user, as in ":password@", is accepted.
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos)
      return "the part before '@' is not user:password";
    if (!percent_decode(credentials.substr(0, colon), endpoint.user))
      return "the user holds a '%' not followed by two hexadecimal digits";
    if (!percent_decode(credentials.substr(colon + 1), endpoint.password))
      return "the password holds a '%' not followed by two hexadecimal digits";
    if (endpoint.password.empty()) return "the password is empty";
    rest = rest.substr(at + 1);
  } else {
    // An endpoint that was filled before must not keep its old credentials when the new URL has
    // none.
    endpoint.user.clear();
    endpoint.password.clear();
  }

  std::size_t port_colon;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return "the IPv6 host has no closing ']'";
    if (close + 1 >= rest.size() || rest[close + 1] != ':')
      return "the port is missing after the IPv6 host's ']'";
    // For "[::1]:6379" close is 4, so the host is the three characters "::1" and port_colon
    // becomes 5.
    endpoint.host = rest.substr(1, close - 1);
    if (endpoint.host.empty() ||
        endpoint.host.find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string::npos) {
      return "the host in brackets is not an IPv6 address";
    }
    port_colon = close + 1;
  } else {
    // An IPv6 address without brackets fails here: "::1:6379" leaves the host "::1", whose colons
    // is_host_name() refuses.
    port_colon = rest.rfind(':');
    if (port_colon == std::string::npos) return "the port is missing";
    endpoint.host = rest.substr(0, port_colon);
    if (endpoint.host.empty()) return "the host is missing";
    if (!is_host_name(endpoint.host))
      return "the host holds a character other than A-Z a-z 0-9 . -";
  }
  // Everything after the colon must be the port, so a path as in "6379/0" is refused at its '/'.
  if (!parse_port(rest.substr(port_colon + 1), endpoint.port))
    return "the port is not a number from 1 to 65535";
  return {};
}

namespace {

struct addrinfo_deleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::vector<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo() does not repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  // A failed lookup gives an empty list, the same as a host without IPv4 or IPv6 addresses.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return {};
  const std::unique_ptr<addrinfo, addrinfo_deleter> list(raw);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr;
       entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (entry->ai_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    if (bytes == nullptr ||
        inet_ntop(entry->ai_family, bytes, text, sizeof text) == nullptr)
      continue;
    // Keeps the first of equal addresses, in the resolver's order.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  return addresses;
}

}  // namespace dovrik
