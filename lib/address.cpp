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

// The first 12 bytes of the NAT64 prefix 64:ff9b::/96.
constexpr unsigned char nat64_head[12] = {0, 0x64, 0xff, 0x9b, 0, 0,
                                          0, 0,    0,    0,    0, 0};
// The longest interface name that Linux takes (IFNAMSIZ less its NUL).
constexpr std::size_t longest_zone = 15;

unsigned full_length(const ip_network& network) {
  return network.ipv6 ? ipv6_bits : ipv4_bits;
}

// The bits of the byte that a prefix of prefix % 8 bits covers.
unsigned char prefix_mask(unsigned prefix) {
  return static_cast<unsigned char>(0xff00u >> prefix % 8);
}

// Clears the bits of network.bytes past network.prefix.
void clear_host_bits(ip_network& network) {
  std::size_t whole = network.prefix / 8;
  if (network.prefix % 8 != 0) {
    network.bytes[whole] &= prefix_mask(network.prefix);
    ++whole;
  }
  std::fill(network.bytes.begin() + static_cast<std::ptrdiff_t>(whole),
            network.bytes.end(), 0);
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

// Reads a dotted quad as inet_pton(AF_INET) does: four decimal parts of at
// most 255, each without a leading zero.  Written out because every fail()
// and is_banned() reads its address, and this costs a fraction of the copy
// that inet_pton() needs to get its terminating NUL.
bool read_dotted_quad(const char* text, std::size_t length,
                      unsigned char* bytes) {
  const char* const end = text + length;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (text == end || *text++ != '.')) return false;
    if (text == end || *text < '0' || *text > '9') return false;
    unsigned value = 0;
    const char* const first = text;
    while (text != end && *text >= '0' && *text <= '9') {
      value = value * 10 + static_cast<unsigned>(*text++ - '0');
      if (value > 255 || (text - first > 1 && *first == '0')) return false;
    }
    bytes[part] = static_cast<unsigned char>(value);
  }
  return text == end;
}

// The value of each byte as a hexadecimal digit, or -1.
struct hex_digits {
  signed char value[256] = {};
  constexpr hex_digits() {
    for (signed char& each : value) each = -1;
    for (int digit = 0; digit < 10; ++digit)
      value['0' + digit] = static_cast<signed char>(digit);
    for (int digit = 0; digit < 6; ++digit) {
      value['a' + digit] = static_cast<signed char>(10 + digit);
      value['A' + digit] = static_cast<signed char>(10 + digit);
    }
  }
};
constexpr hex_digits hex_digit_of;

int hex_digit(char byte) {
  return hex_digit_of.value[static_cast<unsigned char>(byte)];
}

// Reads an IPv6 literal as inet_pton(AF_INET6) does: groups of one to four
// hexadecimal digits split by ':', one "::" standing for one or more zero
// groups, and the last 32 bits perhaps as a dotted quad.  Written out for the
// reason read_dotted_quad() is; the fuzz target holds it to inet_pton() byte
// for byte.
bool read_ipv6(const char* text, std::size_t length, unsigned char* bytes) {
  constexpr std::size_t size = 16;
  const char* const end = text + length;
  if (text == end) return false;
  // A leading ':' must be the first of "::".
  if (*text == ':' && (++text == end || *text != ':')) return false;
  unsigned char read[size] = {};
  std::size_t filled = 0;
  std::size_t gap = size + 1;  // where "::" stands; none yet
  const char* group = text;
  unsigned value = 0;
  unsigned digits = 0;
  while (text != end) {
    const char byte = *text++;
    const int digit = hex_digit(byte);
    if (digit >= 0) {
      if (digits == 4) return false;
      value = value << 4 | static_cast<unsigned>(digit);
      ++digits;
    } else if (byte == ':') {
      group = text;
      if (digits == 0) {
        if (gap <= size) return false;
        gap = filled;
        continue;
      }
      // A group is written only when another follows it.
      if (text == end || filled + 2 > size) return false;
      read[filled++] = static_cast<unsigned char>(value >> 8);
      read[filled++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
    } else if (byte == '.' && filled + 4 <= size &&
               read_dotted_quad(group, static_cast<std::size_t>(end - group),
                                read + filled)) {
      // The group's digits were the quad's first part: read again as decimal.
      filled += 4;
      digits = 0;
      break;
    } else {
      return false;
    }
  }
  if (digits > 0) {
    if (filled + 2 > size) return false;
    read[filled++] = static_cast<unsigned char>(value >> 8);
    read[filled++] = static_cast<unsigned char>(value);
  }
  if (gap <= size) {
    // "::" must stand for at least one group.
    if (filled == size) return false;
    const std::size_t after = filled - gap;
    std::memmove(read + size - after, read + gap, after);
    std::memset(read + gap, 0, size - after - gap);
    filled = size;
  }
  if (filled != size) return false;
  std::memcpy(bytes, read, size);
  return true;
}

// Reads the address literal of the length bytes at text.  An IPv4 literal
// never holds a ':' and an IPv6 one always does, so that decides the family.
bool read_address(const char* text, std::size_t length, ip_network& network) {
  ip_network read;
  if (std::memchr(text, ':', length) == nullptr) {
    if (!read_dotted_quad(text, length, read.bytes.data())) return false;
    read.prefix = ipv4_bits;
  } else if (!read_ipv6(text, length, read.bytes.data())) {
    return false;
  } else if (std::equal(std::begin(ipv4_mapped_head),
                        std::end(ipv4_mapped_head), read.bytes.begin())) {
    std::copy(read.bytes.begin() + 12, read.bytes.end(), read.bytes.begin());
    std::fill(read.bytes.begin() + 4, read.bytes.end(), 0);
    read.prefix = ipv4_bits;
  } else {
    read.ipv6 = true;
    read.prefix = ipv6_bits;
  }
  network = read;
  return true;
}

// The IPv6 form of the IPv4 network network under the 96 bits of head.
ip_network embedded(const ip_network& network, const unsigned char* head) {
  ip_network embedded;
  embedded.ipv6 = true;
  std::copy(head, head + 12, embedded.bytes.begin());
  std::copy(network.bytes.begin(), network.bytes.begin() + 4,
            embedded.bytes.begin() + 12);
  embedded.prefix = 96 + network.prefix;
  return embedded;
}

bool is_zone(const std::string& text, std::size_t first) {
  const std::size_t length = text.size() - first;
  if (length == 0 || length > longest_zone) return false;
  const std::string zone = text.substr(first);
  if (zone == "." || zone == "..") return false;
  return std::all_of(zone.begin(), zone.end(), [](char byte) {
    return byte > ' ' && byte < 0x7f && byte != '/' && byte != ':' &&
           byte != '%';
  });
}

}  // namespace

bool is_ip_literal(const std::string& text) {
  ip_network ignored;
  return parse_address(text, ignored);
}

bool parse_address(const std::string& text, ip_network& network) {
  return read_address(text.data(), text.size(), network);
}

bool parse_network(const std::string& text, ip_network& network) {
  // The common text first, read in one pass: a dotted quad stops at the
  // first byte that is neither a digit nor a '.', a ':' or a '/' included.
  ip_network quad;
  if (read_dotted_quad(text.data(), text.size(), quad.bytes.data())) {
    quad.prefix = ipv4_bits;
    network = quad;
    return true;
  }
  const std::size_t length = text.find('/');
  if (length == std::string::npos) return parse_address(text, network);
  ip_network read;
  unsigned prefix = 0;
  if (!read_address(text.data(), length, read) ||
      !parse_prefix(text.substr(length + 1), prefix))
    return false;
  // A mapped address was read as IPv4; its prefix counts the 96 bits of the
  // mapping's head, and a shorter one reaches beyond the mapped addresses.
  const bool mapped = !read.ipv6 && text.find(':') < length;
  if (mapped) {
    if (prefix > ipv6_bits) return false;
    if (prefix < 96) {
      std::memcpy(read.bytes.data() + 12, read.bytes.data(), 4);
      std::copy(std::begin(ipv4_mapped_head), std::end(ipv4_mapped_head),
                read.bytes.begin());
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

std::string without_zone(const std::string& text) {
  const std::size_t percent = text.find('%');
  if (percent == std::string::npos || !is_zone(text, percent + 1)) return text;
  std::string address = text.substr(0, percent);
  ip_network read;
  if (address.find(':') == std::string::npos || !parse_address(address, read))
    return text;
  return address;
}

const std::string& unzoned(const std::string& text, std::string& storage) {
  // Inline: for an address's few bytes a call of memchr() costs more.
  if (std::find(text.begin(), text.end(), '%') == text.end()) return text;
  storage = without_zone(text);
  return storage;
}

// Read off the first bytes, as the bits past the prefix are clear: a network
// of fewer bits than a block overlaps it when its own bits match the block's.
const char* never_banned_reason(const ip_network& network) {
  constexpr unsigned char loopback4 = 127;  // 127.0.0.0/8
  if (!network.ipv6) {
    const unsigned char mask =
        network.prefix >= 8 ? 0xff : prefix_mask(network.prefix);
    return network.bytes[0] == (loopback4 & mask) ? "a loopback address"
                                                  : nullptr;
  }
  // ::/16, whose bits are all zero.
  if (network.bytes[0] != 0 || network.bytes[1] != 0) return nullptr;
  const bool loopback6 =
      network.prefix == ipv6_bits && network.bytes[15] == 1 &&
      std::all_of(network.bytes.begin(), network.bytes.end() - 1,
                  [](unsigned char byte) { return byte == 0; });
  return loopback6 ? "a loopback address" : "in the reserved block ::/16";
}

bool is_never_banned(const ip_network& network) {
  return never_banned_reason(network) != nullptr;
}

ip_network client_network(const ip_network& network, unsigned ipv4_prefix,
                          unsigned ipv6_prefix) {
  if (is_never_banned(network)) return network;
  if (!network.ipv6) return widen(network, ipv4_prefix);
  if (network.bytes[0] == 0xfe && (network.bytes[1] & 0xc0) == 0x80)
    return network;
  if (network.prefix >= 96 &&
      std::equal(std::begin(nat64_head), std::end(nat64_head),
                 network.bytes.begin()))
    return widen(network, 96 + ipv4_prefix);
  return widen(network, ipv6_prefix);
}

bool overlaps(const ip_network& one, const ip_network& other) {
  if (one.ipv6 == other.ipv6)
    return contains(one, other) || contains(other, one);
  const ip_network& ipv4 = one.ipv6 ? other : one;
  const ip_network& ipv6 = one.ipv6 ? one : other;
  return overlaps(embedded(ipv4, ipv4_mapped_head), ipv6) ||
         overlaps(embedded(ipv4, nat64_head), ipv6);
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
  const std::size_t whole = outer.prefix / 8;
  if (std::memcmp(outer.bytes.data(), inner.bytes.data(), whole) != 0)
    return false;
  return outer.prefix % 8 == 0 ||
         (inner.bytes[whole] & prefix_mask(outer.prefix)) == outer.bytes[whole];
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
  return network_text(client_network(network, ipv4_prefix, ipv6_prefix));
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
