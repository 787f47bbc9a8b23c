// "The same address": every spelling of one address, and every address of one
// network, has one key.

#include "address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace {

// One text and the key that address_key() and firewall_address() must both give for it. A text
// that is no address has itself as its key.
struct key_case {
  const char* given;
  const char* key;
};

class AddressKey : public testing::TestWithParam<key_case> {};

TEST_P(AddressKey, EverySpellingOfOneAddressHasOneKey) {
  EXPECT_EQ(dovrik::address_key(GetParam().given), GetParam().key);
  // Both functions must agree on each case of the table, also on the texts that are no address,
  // which either hands back unchanged.
  EXPECT_EQ(dovrik::firewall_address(GetParam().given), GetParam().key);
  // The key is a spelling of the same address, and its own key.
  EXPECT_EQ(dovrik::address_key(GetParam().key), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, AddressKey,
    testing::Values(
        // IPv4-mapped IPv6, as a dual-stack server sees an IPv4 client.
        key_case{"::ffff:192.0.2.10", "192.0.2.10"},
        key_case{"::FFFF:192.0.2.10", "192.0.2.10"},
        key_case{"::ffff:c000:20a", "192.0.2.10"},
        key_case{"0:0:0:0:0:ffff:c000:020a", "192.0.2.10"},
        key_case{"0000:0000:0000:0000:0000:FFFF:C000:020A", "192.0.2.10"},
        key_case{"::ffff:0.0.0.0", "0.0.0.0"},
        key_case{"192.0.2.10", "192.0.2.10"},
        // Upper case, zero groups written out or compressed.
        key_case{"2001:DB8::10", "2001:db8::10"},
        key_case{"2001:db8:0::10", "2001:db8::10"},
        key_case{"2001:0db8:0000:0000:0000:0000:0000:0010", "2001:db8::10"},
        key_case{"2001:db8:0:0:0:0:0:10", "2001:db8::10"},
        key_case{"2001:db8::0:10", "2001:db8::10"},
        // "::" at either end, or alone.
        key_case{"0:0:0:0:0:0:0:0", "::"}, key_case{"::0", "::"},
        key_case{"0::1", "::1"},
        key_case{"2001:db8:1:0:0:0:0:0", "2001:db8:1::"},
        key_case{"2001:DB8:1::0", "2001:db8:1::"},
        // The longest run of zeros is the one compressed.
        key_case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        // Not mapped: other IPv6 addresses that embed an IPv4 one.
        key_case{"::fffe:192.0.2.10", "::fffe:c000:20a"},
        key_case{"64:FF9B::192.0.2.10", "64:ff9b::c000:20a"},
        // Networks: host bits cleared, a full-length prefix dropped.
        key_case{"2001:DB8:A::5/64", "2001:db8:a::/64"},
        key_case{"2001:db8:a:0:ffff::/64", "2001:db8:a::/64"},
        key_case{"10.1.2.3/8", "10.0.0.0/8"},
        key_case{"192.0.2.10/32", "192.0.2.10"},
        key_case{"2001:db8::10/128", "2001:db8::10"},
        key_case{"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        key_case{"::ffff:192.0.2.1/96", "0.0.0.0/0"},
        // Shorter than the mapping's head: an IPv6 network.
        key_case{"::ffff:192.0.2.1/95", "::fffe:0:0/95"},
        key_case{"0.0.0.0/0", "0.0.0.0/0"},
        // Not an address: unchanged.
        key_case{"localhost", "localhost"}, key_case{"01.2.3.4", "01.2.3.4"},
        key_case{"1.2.3.04", "1.2.3.04"}, key_case{"256.1.1.1", "256.1.1.1"},
        key_case{"1.2.3", "1.2.3"}, key_case{"1.2.3.4.", "1.2.3.4."},
        key_case{"1..2.3", "1..2.3"}, key_case{" 1.2.3.4", " 1.2.3.4"},
        key_case{"1.2.3.4 ", "1.2.3.4 "},
        key_case{"10.0.0.0/08", "10.0.0.0/08"},
        key_case{"10.0.0.0/33", "10.0.0.0/33"}, key_case{"::/129", "::/129"},
        key_case{"10.0.0.0/", "10.0.0.0/"}, key_case{"/8", "/8"},
        key_case{"10.0.0.0/+8", "10.0.0.0/+8"},
        key_case{"10.0.0.0/8/8", "10.0.0.0/8/8"}, key_case{"", ""}));

// Both prefixes go into each call, and the address decides which one counts: ipv4_prefix for IPv4,
// mapped and NAT64 addresses, ipv6_prefix for the other IPv6 ones. The one that does not count may
// have any value in a case.
struct client_case {
  const char* given;
  unsigned ipv4_prefix;
  unsigned ipv6_prefix;
  const char* key;
};

class ClientKey : public testing::TestWithParam<client_case> {};

TEST_P(ClientKey, TheAddressesOfOneNetworkAreOneClient) {
  const client_case& c = GetParam();
  // A prefix that leaves a single address, 32 for IPv4 or 128 for IPv6, must give the plain
  // address as key, with no length behind it, so that it equals the address_key() of the same
  // address.
  EXPECT_EQ(dovrik::client_key(c.given, c.ipv4_prefix, c.ipv6_prefix), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, ClientKey,
    testing::Values(
        client_case{"2001:db8:a::5", 32, 128, "2001:db8:a::5"},
        client_case{"2001:DB8:A:0:1:2:3:4", 32, 64, "2001:db8:a::/64"},
        client_case{"2001:db8:a:0:ffff:ffff:ffff:ffff", 32, 64,
                    "2001:db8:a::/64"},
        client_case{"2001:db8:a:1::", 32, 64, "2001:db8:a:1::/64"},
        client_case{"2001:db8:a:ff::1", 32, 56, "2001:db8:a::/56"},
        client_case{"2001:db8:a:ff::1", 32, 48, "2001:db8:a::/48"},
        client_case{"192.0.2.77", 24, 64, "192.0.2.0/24"},
        client_case{"::ffff:192.0.2.77", 24, 64, "192.0.2.0/24"},
        client_case{"192.0.2.77", 32, 64, "192.0.2.77"},
        client_case{"192.0.2.77", 31, 128, "192.0.2.76/31"},
        // A network already wider than the prefix stays as it is.
        client_case{"2001:db8::/48", 32, 64, "2001:db8::/48"},
        client_case{"not an address", 24, 64, "not an address"},
        // NAT64: the IPv4 client behind it, by ipv4_prefix.
        client_case{"64:ff9b::c000:201", 24, 64, "64:ff9b::c000:200/120"},
        client_case{"64:FF9B::192.0.2.1", 16, 32, "64:ff9b::c000:0/112"},
        client_case{"64:ff9b::c000:201", 32, 64, "64:ff9b::c000:201"},
        client_case{"64:ff9b::1:c000:201", 24, 64, "64:ff9b::/64"},
        // Never widened: the reserved block, and link-local
        // addresses, whose /64 is every neighbour on every link.
        client_case{"::1.2.3.4", 24, 64, "::1.2.3.4"},
        client_case{"::1", 24, 32, "::1"},
        client_case{"fe80::a:10", 24, 64, "fe80::a:10"},
        client_case{"FEBF::1", 24, 64, "febf::1"},
        client_case{"fec0::1", 24, 64, "fec0::/64"},
        client_case{"::ffff:127.0.0.1", 24, 64, "127.0.0.1"}));

// Where the zone is not taken off, the percent sign stays in the text, which is then no address,
// so that given, without and key are all the same.
struct zone_case {
  const char* given;
  const char* without;  // without_zone()'s text
  const char* key;      // address_key() of that
};

class Zone : public testing::TestWithParam<zone_case> {};

TEST_P(Zone, AnInterfacesNameOrNumberIsTakenOffAndNothingElse) {
  const zone_case& c = GetParam();
  EXPECT_EQ(dovrik::without_zone(c.given), c.without);
  EXPECT_EQ(dovrik::address_key(dovrik::without_zone(c.given)), c.key);
}

// Fifteen characters after the percent sign are taken and sixteen are not: a Linux interface name
// has room for 15 and a closing zero byte. A zone that is empty, is one or two dots, or holds a
// space, a control byte, a slash, a colon or a second percent sign leaves the text whole. So does
// a zone behind anything but a single IPv6 address: IPv4, a network, a malformed address or
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Texts, Zone,
    testing::Values(
        zone_case{"fe80::1%eth0", "fe80::1", "fe80::1"},
        zone_case{"FE80::A:10%gw-attacker", "FE80::A:10", "fe80::a:10"},
        zone_case{"fe80::1%2", "fe80::1", "fe80::1"},
        zone_case{"ff02::1%br.lan_0", "ff02::1", "ff02::1"},
        zone_case{"fe80::1%123456789012345", "fe80::1", "fe80::1"},
        zone_case{"::ffff:192.0.2.1%eth0", "::ffff:192.0.2.1", "192.0.2.1"},
        zone_case{"fe80::1", "fe80::1", "fe80::1"},
        // No interface's name or number: left as it is, no address.
        zone_case{"fe80::1%1234567890123456", "fe80::1%1234567890123456",
                  "fe80::1%1234567890123456"},
        zone_case{"fe80::1%", "fe80::1%", "fe80::1%"},
        zone_case{"fe80::1%eth 0", "fe80::1%eth 0", "fe80::1%eth 0"},
        zone_case{"fe80::1%eth0\n", "fe80::1%eth0\n", "fe80::1%eth0\n"},
        zone_case{"fe80::1%eth\x7f", "fe80::1%eth\x7f", "fe80::1%eth\x7f"},
        zone_case{"fe80::1%eth0/64", "fe80::1%eth0/64", "fe80::1%eth0/64"},
        zone_case{"fe80::1%a:b", "fe80::1%a:b", "fe80::1%a:b"},
        zone_case{"fe80::1%eth0%eth1", "fe80::1%eth0%eth1",
                  "fe80::1%eth0%eth1"},
        zone_case{"fe80::1%.", "fe80::1%.", "fe80::1%."},
        zone_case{"fe80::1%..", "fe80::1%..", "fe80::1%.."},
        zone_case{"192.0.2.1%eth0", "192.0.2.1%eth0", "192.0.2.1%eth0"},
        zone_case{"fe80::g%eth0", "fe80::g%eth0", "fe80::g%eth0"},
        zone_case{"%eth0", "%eth0", "%eth0"},
        zone_case{"fe80::/64%eth0", "fe80::/64%eth0", "fe80::/64%eth0"}));

// reason is the exact text expected from never_banned_reason(), so a case also fixes which of the
// two reasons wins where both could apply.
struct never_banned_case {
  const char* network;
  const char* reason;  // null: it may be banned
};

class NeverBanned : public testing::TestWithParam<never_banned_case> {};

TEST_P(NeverBanned, LoopbackAndTheReservedBlockInAnySpelling) {
  const never_banned_case& c = GetParam();
  dovrik::ip_network network{};
  // Ends the case when the text does not parse, so that no reason is asked for a network that was
  // never read.
  ASSERT_TRUE(dovrik::parse_network(c.network, network)) << c.network;
  const char* const reason = dovrik::never_banned_reason(network);
  // Null becomes the text none on both sides: a std::string must not be built from a null pointer,
  // and strings compare by their text where two pointers would compare by address.
  EXPECT_EQ(reason == nullptr ? std::string("none") : reason,
            c.reason == nullptr ? std::string("none") : c.reason);
  // The yes-or-no form must agree with the reason: true exactly when there is one.
  EXPECT_EQ(dovrik::is_never_banned(network), c.reason != nullptr);
}

constexpr const char* loopback = "a loopback address";
// The block is every address whose first group is zero, so ::fffe:c000:20a and 0:ffff::1 are in it
// and 1:: is the first address past it.
constexpr const char* reserved = "in the reserved block ::/16";

INSTANTIATE_TEST_SUITE_P(
    Networks, NeverBanned,
    testing::Values(
        never_banned_case{"127.0.0.1", loopback},
        never_banned_case{"127.255.255.254", loopback},
        never_banned_case{"::ffff:127.0.0.1", loopback},
        never_banned_case{"::FFFF:7f00:2", loopback},
        never_banned_case{"127.1.0.0/16", loopback},
        never_banned_case{"127.0.0.0/8", loopback},
        // Networks that hold loopback: a ban of them would shut it out.
        never_banned_case{"96.0.0.0/3", loopback},
        never_banned_case{"0.0.0.0/0", loopback},
        never_banned_case{"::1", loopback},
        never_banned_case{"0:0:0:0:0:0:0:1", loopback},
        never_banned_case{"::1/128", loopback},
        never_banned_case{"::", reserved}, never_banned_case{"::2", reserved},
        never_banned_case{"::1.2.3.4", reserved},
        never_banned_case{"::0102:0304", reserved},
        never_banned_case{"::fffe:c000:20a", reserved},
        never_banned_case{"0:ffff::1", reserved},
        never_banned_case{"::/64", reserved},
        never_banned_case{"::/16", reserved},
        never_banned_case{"::ffff:192.0.2.1/95", reserved},
        never_banned_case{"::/0", reserved},
        never_banned_case{"126.255.255.255", nullptr},
        never_banned_case{"128.0.0.1", nullptr},
        never_banned_case{"192.0.2.1", nullptr},
        never_banned_case{"::ffff:192.0.2.1", nullptr},
        never_banned_case{"1::", nullptr}, never_banned_case{"1::1", nullptr},
        never_banned_case{"2001:db8::1", nullptr},
        never_banned_case{"64:ff9b::c000:201", nullptr},
        never_banned_case{"64:ff9b::7f00:1", nullptr},
        never_banned_case{"fe80::1", nullptr},
        never_banned_case{"2001:db8::/32", nullptr}));

// shared tells whether some address, in one of the forms its packets can take, falls in both
// networks.
struct overlap_case {
  const char* one;
  const char* other;
  bool shared;
};

class Overlap : public testing::TestWithParam<overlap_case> {};

TEST_P(Overlap, IPv4NetworksMeetTheIPv6FormsThatTheirPacketsTake) {
  const overlap_case& c = GetParam();
  dovrik::ip_network one{};
  dovrik::ip_network other{};
  ASSERT_TRUE(dovrik::parse_network(c.one, one));
  ASSERT_TRUE(dovrik::parse_network(c.other, other));
  EXPECT_EQ(dovrik::overlaps(one, other), c.shared);
  // Asked the other way round too: each pair stands in the table in one order only, and the answer
  // must not depend on which side is the IPv4 one.
  EXPECT_EQ(dovrik::overlaps(other, one), c.shared);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Overlap,
    testing::Values(overlap_case{"10.0.0.0/8", "10.1.0.0/16", true},
                    overlap_case{"10.0.0.0/8", "10.0.0.0/8", true},
                    overlap_case{"10.0.0.0/8", "11.0.0.0/8", false},
                    overlap_case{"2001:db8::/32", "2001:db8:a::/64", true},
                    overlap_case{"2001:db8::/32", "2001:db9::1", false},
                    // As a server on "::" sees an IPv4 client: ::ffff:0:0/96.
                    overlap_case{"192.0.2.7", "::/64", true},
                    overlap_case{"192.0.2.0/24", "::ffff:192.0.2.1/95", true},
                    overlap_case{"192.0.2.7", "::ffff:192.0.2.0/120", true},
                    // Through a NAT64 gateway: 64:ff9b::/96.
                    overlap_case{"192.0.2.7", "64:ff9b::c000:200/120", true},
                    overlap_case{"192.0.2.0/24", "64:ff9b::c000:207", true},
                    overlap_case{"192.0.2.7", "64:ff9b::c000:300/120", false},
                    overlap_case{"192.0.2.7", "64:ff9b::/64", true},
                    overlap_case{"192.0.2.7", "2001:db8::/32", false},
                    overlap_case{"192.0.2.7", "::1", false}));

TEST(Network, ContainsEveryAddressInsideAndNoOther) {
  dovrik::ip_network white{};
  ASSERT_TRUE(dovrik::parse_network("2001:db8:c::/64", white));
  dovrik::ip_network address{};
  // The first and the last address of the /64, and one between them in upper case.
  for (const char* inside :
       {"2001:db8:c::", "2001:DB8:C::1", "2001:db8:c:0:ffff:ffff:ffff:ffff"}) {
    ASSERT_TRUE(dovrik::parse_address(inside, address)) << inside;
    EXPECT_TRUE(dovrik::contains(white, address)) << inside;
  }
  // The first two lie right outside the /64: c:1:: follows its last address, and
  // b:ffff:ffff:ffff:ffff:ffff comes just before its first. The other two are far off, one of them
  // of the other family.
  for (const char* outside :
       {"2001:db8:c:1::", "2001:db8:b:ffff:ffff:ffff:ffff:ffff",
        "::", "192.0.2.1"}) {
    ASSERT_TRUE(dovrik::parse_address(outside, address)) << outside;
    EXPECT_FALSE(dovrik::contains(white, address)) << outside;
  }
  dovrik::ip_network network{};
  // contains() takes a network as its second argument as well: this /80 begins at the same address
  // as the /64 but is narrower, so all of it lies inside.
  ASSERT_TRUE(dovrik::parse_network("2001:db8:c::/80", network));
  EXPECT_TRUE(dovrik::contains(white, network));
  // This /48 is wider than the /64 and also lies elsewhere, as its third group is 0 and not c.
  ASSERT_TRUE(dovrik::parse_network("2001:db8::/48", network));
  EXPECT_FALSE(dovrik::contains(white, network));

  dovrik::ip_network ten{};
  ASSERT_TRUE(dovrik::parse_network("10.0.0.0/8", ten));
  ASSERT_TRUE(dovrik::parse_address("::ffff:10.200.0.1", address));
  EXPECT_TRUE(dovrik::contains(ten, address));
  ASSERT_TRUE(dovrik::parse_address("11.0.0.0", address));
  EXPECT_FALSE(dovrik::contains(ten, address));
  // IPv4 0.0.0.0/0 holds no IPv6 address.
  ASSERT_TRUE(dovrik::parse_network("0.0.0.0/0", network));
  // A prefix of 0 leaves no bits to compare, so the family alone must keep ::1 out.
  ASSERT_TRUE(dovrik::parse_address("::1", address));
  EXPECT_FALSE(dovrik::contains(network, address));
}

TEST(Network, OnlyNetworksNoWiderThanTheLimitsReachTheFirewall) {
  // The widest networks that pass are a /16 of IPv4 and a /32 of IPv6. A mapped network is
  // measured by its IPv4 part: /112 is 112 - 96 = 16 and passes, /111 is 15 and does not.
  for (const char* target :
       {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1", "192.0.0.0/16",
        "2001:db8::/32", "2001:db8:a::/64", "::ffff:192.0.0.0/112"}) {
    EXPECT_TRUE(dovrik::is_firewall_target(target)) << target;
  }
  for (const char* wide :
       {"0.0.0.0/0", "::/0", "10.0.0.0/8", "192.0.0.0/15", "2001:db8::/31",
        "::ffff:192.0.0.0/111", "any", "", "10.0.0.0/016"}) {
    EXPECT_FALSE(dovrik::is_firewall_target(wide)) << wide;
  }
}

// The library reads address literals with a reader of its own; it must take
// exactly the texts that inet_pton() takes, into the same bytes.
void expect_read_as_inet_pton_does(const std::string& text) {
  // inet_pton() must be told the family, which parse_address() finds by itself; a text without a
  // colon can only be IPv4.
  const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  in6_addr expected{};
  // Only 1 means that the text was taken; 0 is a text that is no address. The text must hold no
  // zero byte, since inet_pton() stops at the first one.
  const bool pton = inet_pton(family, text.c_str(), &expected) == 1;
  dovrik::ip_network read;
  // A failed ASSERT returns from this function only, and the calling test goes on with its next
  // text.
  ASSERT_EQ(dovrik::parse_address(text, read), pton) << '"' << text << '"';
  if (!pton) return;
  const unsigned char* const bytes = expected.s6_addr;
  const bool mapped = family == AF_INET6 && !read.ipv6;
  const unsigned char* const first = mapped ? bytes + 12 : bytes;
  const std::ptrdiff_t length = read.ipv6 ? 16 : 4;
  EXPECT_TRUE(std::equal(first, first + length, read.bytes.begin()))
      << '"' << text << '"';
}

TEST(AddressReader, TakesWhatInetPtonTakesAndNothingElse) {
  for (const char* text : {"::",
                           "::1",
                           "1::",
                           "1::2",
                           "::ffff:192.0.2.1",
                           "::192.0.2.1",
                           "1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:7::",
                           "::2:3:4:5:6:7:8",
                           "1::3:4:5:6:7:8",
                           "1:2:3:4:5:6:7:8::",
                           "::1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:7",
                           "1:2:3:4:5:6:7:8:9",
                           ":1::",
                           "1::2:",
                           ":::",
                           "1:::2",
                           "1::2::3",
                           "2001:DB8::a",
                           "2001:db8:0000:0::1",
                           "12345::",
                           "2001:db8::01.2.3.4",
                           "1:2:3:4:5:6:1.2.3.4",
                           "1:2:3:4:5:6:7:1.2.3.4",
                           "::1.2.3.4.5",
                           "::1.2.3",
                           "::256.1.1.1",
                           "::1.2.3.4:1",
                           "::a.2.3.4",
                           "::1234.1.1.1",
                           ":",
                           "",
                           "1.2.3.4:",
                           "g::",
                           "::ffff:1.2.3.04",
                           "192.0.2.1",
                           "192.0.2.01",
                           "1.2.3.4.",
                           "0.0.0.0"})
    expect_read_as_inet_pton_does(text);
}

TEST(AddressReader, AgreesWithInetPtonOnRandomTexts) {
  // Short texts of the bytes that literals are made of reach every state of
  // the reader; the seed is fixed so that a failure repeats.
  std::mt19937 random(20261226);
  // The colon and the dot stand here four times each, so that either is drawn 4 times in 31 and
  // texts with several separators come up often. The x belongs to no literal and makes the reader
  // meet a foreign byte.
  const std::string bytes = "0123456789abcdefABCDEF::::....x";
  // The distribution includes both its ends, hence the - 1: 31 bytes give the indexes 0 to 30.
  std::uniform_int_distribution<std::size_t> byte(0, bytes.size() - 1);
  // 0 gives the empty text. 24 leaves room for eight short groups, as 1:2:3:4:5:6:7:8 takes 15
  // characters, and for an IPv4 tail.
  std::uniform_int_distribution<std::size_t> length(0, 24);
  for (int round = 0; round < 300000; ++round) {
    std::string text(length(random), ' ');
    for (char& each : text) each = bytes[byte(random)];
    expect_read_as_inet_pton_does(text);
    // Stops at the first text on which the two readers differ, since the helper's ASSERT does not
    // end this loop and the rounds after it could print thousands more.
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
