// What "the same address" is: the test that keeps anything but an address or
// network literal off a command line, the one spelling of an address or a
// network that every comparison and every firewall command uses, the network
// of an address for a prefix length, and the addresses that are never banned.

#ifndef GATEWARDEN_ADDRESS_HPP_
#define GATEWARDEN_ADDRESS_HPP_

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace dovrik {

// The shortest network prefixes that are ever banned: a shorter one would
// shut out a good part of the Internet at once.
inline constexpr unsigned min_ipv4_ban_prefix = 16;
inline constexpr unsigned min_ipv6_ban_prefix = 32;

// An IPv4 or IPv6 network: the address in network byte order (the first 4
// bytes for IPv4), with every bit past prefix cleared.  A single address is
// the network of its full length (32 or 128).
struct ip_network {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};
  unsigned prefix = 0;
};

// Returns whether text is, whole, a literal IPv4 address in dotted-quad form
// (no leading zeros) or a literal IPv6 address, as inet_pton() reads them.
// Everything it accepts consists of hexadecimal digits, '.' and ':' only.
bool is_ip_literal(const std::string& text);

// Reads text as an address literal (as is_ip_literal() accepts it) into
// network, of full length.  An IPv4-mapped IPv6 address ("::ffff:192.0.2.10",
// as a dual-stack server sees an IPv4 client) is read as the IPv4 address it
// maps, whose packets meet only the IPv4 rules.  Returns false, leaving
// network as it was, for any other text.
bool parse_address(const std::string& text, ip_network& network);

// Reads text as an address literal or as a network in CIDR form: an address
// literal, '/' and a prefix length in decimal without leading zeros, at most
// 32 for IPv4 and 128 for IPv6 ("10.0.0.0/8", "2001:db8:c::/64").  Bits past
// the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8).  A mapped address
// with a prefix of 96 or more is the IPv4 network of 96 bits less.  Returns
// false, leaving network as it was, for any other text.
bool parse_network(const std::string& text, ip_network& network);

// Returns text without an IPv6 zone index: "fe80::1" for "fe80::1%eth0" or
// "fe80::1%2", as getnameinfo() writes a client on the same link.  The zone
// names the interface that the client was seen on, which neither a firewall
// rule nor the ban file names; the client is the address.  A zone is 1 to 15
// printable ASCII bytes other than '/', ':' and '%', as an interface's name
// or number is, and not "." or "..".  Any other text, a text with a zone that
// does not read so or one whose head is not an IPv6 literal included, is
// returned unchanged.
std::string without_zone(const std::string& text);

// text without its zone index as without_zone() gives it, copied into
// storage only when text has a '%', so that an address without one costs a
// search for it.  Returns text or storage.
const std::string& unzoned(const std::string& text, std::string& storage);

// Returns what makes network one that is never banned, or null when it may
// be: "a loopback address" when it overlaps 127.0.0.0/8 or is ::1, "in the
// reserved block ::/16" when it overlaps ::/16 otherwise (the unspecified
// address, the IPv4-compatible addresses ::/96; no host on the Internet
// sends from it).  A network that holds such an address counts, as a ban of
// it would shut the address out.  IPv4-mapped addresses are read as IPv4
// (parse_address()), so "::ffff:127.0.0.1" is a loopback address.
const char* never_banned_reason(const ip_network& network);

// Returns whether never_banned_reason() gives a reason for network.
bool is_never_banned(const ip_network& network);

// Returns the network that counts as the client of network (an address, or
// a network cut when it is longer), and that a ban of it names, when all the
// addresses of an IPv4 network of ipv4_prefix bits, or of an IPv6 network of
// ipv6_prefix bits, count as one client.  An address of the NAT64 prefix
// 64:ff9b::/96 is an IPv4 client seen through a gateway: it is widened to
// 96 + ipv4_prefix bits (64:ff9b::c000:200/120 for 64:ff9b::c000:201 with
// ipv4_prefix 24).  Link-local addresses (fe80::/10), whose /64 is every
// neighbour on every link (routers' announcements included), and those that
// are never banned are not widened.
ip_network client_network(const ip_network& network, unsigned ipv4_prefix,
                          unsigned ipv6_prefix);

// Returns whether the two networks share an address, of one family or as
// packets meet them: an IPv4 network also overlaps the IPv6 networks that
// hold its IPv4-mapped form (::ffff:0:0/96), which a server on "::" sees,
// or its NAT64 form (64:ff9b::/96).
bool overlaps(const ip_network& one, const ip_network& other);

// Returns the one spelling of network: inet_ntop()'s form of its address
// (lower case, the longest run of zero groups as "::"), followed by "/" and
// the prefix length unless the network is a single address.
std::string network_text(const ip_network& network);

// Returns network cut to prefix bits when it is longer; unchanged otherwise.
ip_network widen(const ip_network& network, unsigned prefix);

// Returns whether every address of inner lies inside outer (both of one
// family, outer no longer than inner, and equal over outer's prefix).
bool contains(const ip_network& outer, const ip_network& inner);

// Returns the key of an address: the same text for every spelling of one
// address ("2001:DB8::10", "2001:db8:0::10" and "2001:db8::10" all give
// "2001:db8::10"; "::ffff:192.0.2.10" gives "192.0.2.10"), network_text()
// of what parse_network() reads.  A network in CIDR form gives its network's
// key.  Any other text is returned unchanged: it never equals the key of an
// address, since no key has a character outside hexadecimal digits, '.',
// ':' and '/'.
std::string address_key(const std::string& text);

// Returns the key of the client that an address stands for, when all the
// addresses of an IPv4 network of ipv4_prefix bits, or of an IPv6 network of
// ipv6_prefix bits, count as one client: the key of client_network()
// ("2001:db8:a::/64" for "2001:db8:a::5" with ipv6_prefix 64), or the key of
// the address itself with prefixes of 32 and 128.  Any other text is returned
// unchanged, as by address_key().
std::string client_key(const std::string& text, unsigned ipv4_prefix,
                       unsigned ipv6_prefix);

// Returns whether text may be named in a firewall command: an address
// literal, or a network in CIDR form no shorter than min_ipv4_ban_prefix or
// min_ipv6_ban_prefix.
bool is_firewall_target(const std::string& text);

// Returns the spelling in which the firewall is given text: address_key()'s.
std::string firewall_address(const std::string& text);

// Eight bytes of an address as one number, the first the most significant,
// and back: keys of two such words sort as the addresses do.
inline uint64_t address_word(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

inline void put_address_word(uint64_t word, unsigned char* bytes) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  std::memcpy(bytes, &word, sizeof word);
}

}  // namespace dovrik

#endif  // GATEWARDEN_ADDRESS_HPP_
