#include "address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace dovrik {

namespace {

constexpr unsigned ipv4_bits = 32;
constexpr unsigned ipv6_bits = 128;
// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr unsigned char ipv4_mapped_head[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};

unsigned full_length(const ip_network& network) {
  return network.ipv6 ? ipv6_bits : ipv4_bits;
}

// Clears the bits of network.bytes past network.prefix.
void clear_host_bits(ip_network& network) {
  for (unsigned bit = network.prefix; bit < ipv6_bits; ++bit)
    network.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> bit % 8));
}

// Reads a prefix length: decimal digits, no sign and no leading zero.
bool parse_prefix(const std::string& text, unsigned& prefix) {
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  prefix = static_cast<unsigned>(std::stoul(text));
  return true;
}

}  // namespace

bool is_ip_literal(const std::string& text) {
  ip_network ignored;
  return parse_address(text, ignored);
}

bool parse_address(const std::string& text, ip_network& network) {
  // inet_pton() stops at a NUL, so a text with one inside would be judged by
  // its head alone while the whole of it went to the shell.
  if (text.find('\0') != std::string::npos) return false;
  ip_network read;
  if (inet_pton(AF_INET, text.c_str(), read.bytes.data()) == 1) {
    read.prefix = ipv4_bits;
  } else if (inet_pton(AF_INET6, text.c_str(), read.bytes.data()) == 1) {
    if (std::equal(std::begin(ipv4_mapped_head), std::end(ipv4_mapped_head),
                   read.bytes.begin())) {
      std::copy(read.bytes.begin() + 12, read.bytes.end(), read.bytes.begin());
      std::fill(read.bytes.begin() + 4, read.bytes.end(), 0);
      read.prefix = ipv4_bits;
    } else {
      read.ipv6 = true;
      read.prefix = ipv6_bits;
    }
  } else {
    return false;
  }
  network = read;
  return true;
}

bool parse_network(const std::string& text, ip_network& network) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return parse_address(text, network);
  const std::string address = text.substr(0, slash);
  ip_network read;
  unsigned prefix = 0;
  if (!parse_address(address, read) ||
      !parse_prefix(text.substr(slash + 1), prefix))
    return false;
  // A mapped address was read as IPv4; its prefix counts the 96 bits of the
  // mapping's head, and a shorter one reaches beyond the mapped addresses.
  const bool mapped = !read.ipv6 && address.find(':') != std::string::npos;
  if (mapped) {
    if (prefix > ipv6_bits) return false;
    if (prefix < 96) {
      in6_addr whole{};
      inet_pton(AF_INET6, address.c_str(), &whole);
      std::memcpy(read.bytes.data(), &whole, sizeof whole);
      read.ipv6 = true;
    } else {
      prefix -= 96;
    }
  }
  if (prefix > full_length(read)) return false;
  read.prefix = prefix;
  clear_host_bits(read);
  network = read;
  return true;
}

std::string network_text(const ip_network& network) {
  char address[INET6_ADDRSTRLEN];
  if (inet_ntop(network.ipv6 ? AF_INET6 : AF_INET, network.bytes.data(),
                address, sizeof address) == nullptr)
    return {};
  if (network.prefix >= full_length(network)) return address;
  return std::string(address) + "/" + std::to_string(network.prefix);
}

ip_network widen(const ip_network& network, unsigned prefix) {
  if (prefix >= network.prefix) return network;
  ip_network wider = network;
  wider.prefix = prefix;
  clear_host_bits(wider);
  return wider;
}

bool contains(const ip_network& outer, const ip_network& inner) {
  if (outer.ipv6 != inner.ipv6 || outer.prefix > inner.prefix) return false;
  return widen(inner, outer.prefix).bytes == outer.bytes;
}

std::string address_key(const std::string& text) {
  ip_network network;
  if (!parse_network(text, network)) return text;
  return network_text(network);
}

std::string client_key(const std::string& text, unsigned ipv4_prefix,
                       unsigned ipv6_prefix) {
  ip_network network;
  if (!parse_network(text, network)) return text;
  return network_text(widen(network, network.ipv6 ? ipv6_prefix : ipv4_prefix));
}

bool is_firewall_target(const std::string& text) {
  ip_network network;
  if (!parse_network(text, network)) return false;
  return network.prefix >=
         (network.ipv6 ? min_ipv6_ban_prefix : min_ipv4_ban_prefix);
}

std::string firewall_address(const std::string& text) {
  return address_key(text);
}

}  // namespace dovrik
