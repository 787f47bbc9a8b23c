// One address in every spelling, and the addresses of one network as one
// client: the white list, the failure records, is_banned(), the ban file and
// the firewall commands all agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "address.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

// Two spellings of one address, and the one in which the firewall gets it.
struct spelling {
  // The text that the tests hand over first, as white list entry, ban or failure; the ban file
  // must keep it letter for letter.
  const char* listed;
  // The same address written another way, used to look up or add to what the first text left
  // behind.
  const char* given;
  const char* in_the_firewall;
};

// Each a different address, so that one manager can take them all.
const spelling spellings[] = {
    {"192.0.2.10", "::ffff:192.0.2.10", "192.0.2.10"},
    {"192.0.2.11", "::FFFF:c000:20b", "192.0.2.11"},
    {"::ffff:192.0.2.12", "192.0.2.12", "192.0.2.12"},
    {"192.0.2.13", "0:0:0:0:0:ffff:c000:020d", "192.0.2.13"},
    {"2001:db8::10", "2001:DB8::10", "2001:db8::10"},
    {"2001:db8::11", "2001:db8:0::11", "2001:db8::11"},
    {"2001:db8:0:0:0:0:0:12", "2001:0DB8::0012", "2001:db8::12"},
    {"2001:db8:1::", "2001:db8:1:0:0:0:0:0", "2001:db8:1::"},
    {"2001:db8::1:0:0:1", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:db8:0:0:1::", "2001:DB8::1:0:0:0", "2001:db8:0:0:1::"},
};

using SameAddress = manager_fixture;

TEST_F(SameAddress, AWhiteListEntryCoversEverySpelling) {
  // One ban stands in the file beforehand, so that the comparison at the end shows that the
  // refused bans left its content alone, where a missing or empty file would show less.
  write_file(db(), "198.51.100.1-1766371200\n");
  dovrik::gatewarden warden(60, 30, 2, db());
  for (const spelling& s : spellings) warden.add_white_list(s.listed);
  for (const spelling& s : spellings) {
    EXPECT_TRUE(warden.is_in_white_list(s.given)) << s.given;
    EXPECT_TRUE(warden.is_in_white_list(s.in_the_firewall)) << s.given;
    EXPECT_FALSE(warden.ban(s.given)) << s.given;
    // Three calls pass the limit of 2, so a spelling that the list missed would have earned a ban
    // here.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(warden.fail(s.given)) << s.given;
    EXPECT_FALSE(warden.unfail(s.given)) << s.given;
  }
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_EQ(read_file(db()), "198.51.100.1-1766371200\n");
  // The next addresses after the last listed ones, .13 and ::12: an entry covers its own address
  // and not its neighbours.
  EXPECT_FALSE(warden.is_in_white_list("192.0.2.14"));
  EXPECT_FALSE(warden.is_in_white_list("2001:db8::13"));
}

TEST_F(SameAddress, ABanStandsForEverySpellingAndKeepsTheCallersText) {
  dovrik::gatewarden warden(60, 30, 3, db());
  commands expected;
  std::string file;
  for (const spelling& s : spellings) {
    // False at this point since the rows are different addresses, so no ban of an earlier row can
    // answer for this one.
    EXPECT_FALSE(warden.is_banned(s.given)) << s.given;
    EXPECT_TRUE(warden.ban(s.listed)) << s.listed;
    EXPECT_TRUE(warden.is_banned(s.given)) << s.given;
    EXPECT_TRUE(warden.is_banned(s.in_the_firewall)) << s.given;
    // A ban by ban() gives two commands, first the insert of the rule and then the cut, both with
    // the firewall's spelling even where the caller's text differs.
    expected.push_back(insert_command(s.in_the_firewall));
    expected.push_back(cut_command(s.in_the_firewall));
    file += s.listed;
  }
  EXPECT_EQ(firewall.commands(), expected);
  // The file's lines start with the texts as the caller gave them.
  std::string listed;
  const std::string content = read_file(db());
  for (std::size_t line = 0; line < content.size();) {
    const std::size_t end = content.find('\n', line);
    listed += content.substr(line, content.find('-', line) - line);
    line = end + 1;
  }
  EXPECT_EQ(listed, file);
}

// The limit is 3 and a row's address fails once in each of its three columns. Were spellings
// counted apart, none would get past 1 or 2 and the expected commands would not come.
TEST_F(SameAddress, TheFailuresOfEverySpellingAddUp) {
  dovrik::gatewarden warden(60, 30, 3, db());
  for (const spelling& s : spellings) {
    EXPECT_TRUE(warden.fail(s.listed));
    EXPECT_TRUE(warden.fail(s.given));
    EXPECT_TRUE(warden.fail(s.in_the_firewall));
    // Waited for within the loop, so that the commands of this ban are recorded before the next
    // row fails and the list comes out in the order of the table.
    warden.wait_for_bans();
  }
  commands expected;
  for (const spelling& s : spellings) {
    expected.push_back(insert_command(s.in_the_firewall));
    expected.push_back(cut_command(s.in_the_firewall));
  }
  EXPECT_EQ(firewall.commands(), expected);

  EXPECT_TRUE(warden.fail("2001:db8::99"));
  // True because it finds the failure recorded just above under the other spelling.
  EXPECT_TRUE(warden.unfail("2001:DB8:0::99"));
}

TEST_F(SameAddress, TextsThatAreNoAddressesAreComparedAsTheyStand) {
  dovrik::gatewarden warden(60, 30, 2, db());
  warden.add_white_list("gateway");
  EXPECT_TRUE(warden.is_in_white_list("gateway"));
  EXPECT_FALSE(warden.is_in_white_list("Gateway"));
  // A listed text is refused as a client just as a listed address is, while "Gateway" differs in
  // one letter's case and is counted.
  EXPECT_FALSE(warden.fail("gateway"));
  EXPECT_TRUE(warden.fail("Gateway"));
  EXPECT_TRUE(warden.unfail("Gateway"));
  EXPECT_FALSE(warden.is_in_white_list("01.2.3.4"));
  warden.add_white_list("1.2.3.4");
  EXPECT_FALSE(warden.is_in_white_list("01.2.3.4"));
  EXPECT_TRUE(firewall.commands().empty());
}

// The options of a manager that counts IPv6 /64s and IPv4 /24s as one client.
dovrik::gatewarden_options networks(uint32_t ipv4_prefix,
                                    uint32_t ipv6_prefix) {
  // The lengths are the sole settings changed here. With 32 and 128 a network is a single address;
  // shorter lengths put several addresses under one count and one rule.
  dovrik::gatewarden_options options;
  options.ipv4_prefix = ipv4_prefix;
  options.ipv6_prefix = ipv6_prefix;
  return options;
}

TEST_F(SameAddress, TheAddressesOfOneNetworkAreOneClientAndBannedAsIt) {
  dovrik::gatewarden warden(60, 30, 3, db(), networks(24, 64));
  EXPECT_TRUE(warden.fail("2001:db8:a::1"));
  EXPECT_TRUE(warden.fail("2001:DB8:A:0:ffff::2"));
  EXPECT_TRUE(warden.fail("2001:db8:b::1"));  // another /64
  // Three failures have been counted by now, but two are of 2001:db8:a::/64 and one is of
  // 2001:db8:b::/64, so neither network has reached the limit of 3. The next failure is the third
  // of the first network.
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_TRUE(warden.fail("2001:db8:a:0:1:2:3:4"));
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands(), (commands{insert_command("2001:db8:a::/64"),
                                           cut_command("2001:db8:a::/64")}));
  // rfind() with position 0 can match at the very start alone, so this checks that the file begins
  // with the network and not with one of the addresses that failed.
  EXPECT_EQ(read_file(db()).rfind("2001:db8:a::/64-", 0), 0u);
  // The first and last address of the /64, and texts that are networks themselves: one is covered
  // if all of it lies in the banned network, as the /80 does.
  for (const char* inside :
       {"2001:db8:a::", "2001:db8:a::1", "2001:db8:a:0:ffff:ffff:ffff:ffff",
        "2001:db8:a::/64", "2001:db8:a::/80"}) {
    EXPECT_TRUE(warden.is_banned(inside)) << inside;
  }
  // The first of these is the address right after the banned /64, whose fourth group is 0.
  for (const char* outside :
       {"2001:db8:a:1::", "2001:db8:b::1", "2001:db8::/48", "192.0.2.1"}) {
    EXPECT_FALSE(warden.is_banned(outside)) << outside;
  }
  // The network's rule keeps all of it out: its addresses count nothing.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(warden.fail("2001:db8:a::77"));
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands().size(), 2u);

  // IPv4: a /24, also for mapped addresses; a direct ban bans the network.
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  EXPECT_TRUE(warden.fail("::ffff:192.0.2.2"));
  EXPECT_TRUE(warden.unfail("192.0.2.3"));
  EXPECT_TRUE(warden.ban("198.51.100.77"));
  EXPECT_EQ(firewall.commands().back(), cut_command("198.51.100.0/24"));
  EXPECT_TRUE(warden.is_banned("::ffff:198.51.100.1"));
  EXPECT_FALSE(warden.is_banned("198.51.101.1"));
}

TEST_F(SameAddress, WhiteListedNetworksAreNeverCountedOrBanned) {
  dovrik::gatewarden warden(60, 30, 2, db(), networks(32, 64));
  warden.add_white_list({"10.0.0.0/8", "2001:db8:c::/64", "192.0.2.7/24"});
  for (const char* inside :
       {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3", "2001:db8:c::1",
        "2001:DB8:C:0:FFFF::", "192.0.2.200", "10.20.0.0/16", "192.0.2.0/24"}) {
    EXPECT_TRUE(warden.is_in_white_list(inside)) << inside;
    EXPECT_FALSE(warden.ban(inside)) << inside;
    EXPECT_FALSE(warden.fail(inside)) << inside;
    EXPECT_FALSE(warden.fail(inside)) << inside;
  }
  EXPECT_TRUE(firewall.commands().empty());
  for (const char* outside : {"11.0.0.0", "9.255.255.255", "2001:db8:c:1::",
                              "192.0.3.0", "10.0.0.0/7", "2001:db8::/48"}) {
    EXPECT_FALSE(warden.is_in_white_list(outside)) << outside;
  }
}

TEST_F(SameAddress,
       ANetworkBanThatWouldCoverAWhiteListedAddressIsOfTheAddress) {
  dovrik::gatewarden warden(60, 30, 2, db(), networks(24, 64));
  warden.add_white_list({"2001:db8:a::99", "192.0.2.128/25"});
  EXPECT_TRUE(warden.fail("2001:db8:a::1"));
  EXPECT_TRUE(warden.fail("2001:db8:a::1"));
  warden.wait_for_bans();
  EXPECT_TRUE(warden.ban("192.0.2.1"));
  EXPECT_EQ(
      firewall.commands(),
      (commands{insert_command("2001:db8:a::1"), cut_command("2001:db8:a::1"),
                insert_command("192.0.2.1"), cut_command("192.0.2.1")}));
  EXPECT_TRUE(warden.is_banned("2001:db8:a::1"));
  // Neighbours in the same network stay free, which shows that the ban was narrowed to the address
  // and not merely logged as such.
  EXPECT_FALSE(warden.is_banned("2001:db8:a::2"));
  EXPECT_FALSE(warden.is_banned("2001:db8:a::99"));
  EXPECT_FALSE(warden.is_banned("192.0.2.2"));
}

TEST_F(SameAddress, RemoveWhiteListTakesOffTheEntryInAnySpelling) {
  dovrik::gatewarden warden(60, 30, 3, db());
  warden.add_white_list({"2001:db8::10", "10.0.0.0/8", "gateway"});
  warden.add_white_list("2001:db8:0::10");  // the same entry again
  EXPECT_FALSE(warden.remove_white_list("2001:db8::11"));
  // Adding an entry twice leaves one entry: this single removal, in a third spelling, takes it
  // off, and the next one finds nothing.
  EXPECT_TRUE(warden.remove_white_list("2001:DB8:0::10"));
  EXPECT_FALSE(warden.remove_white_list("2001:db8::10"));
  EXPECT_FALSE(warden.is_in_white_list("2001:db8::10"));
  EXPECT_TRUE(warden.ban("2001:db8::10"));

  // An address inside a listed network is no entry of its own.
  EXPECT_FALSE(warden.remove_white_list("10.1.2.3"));
  EXPECT_TRUE(warden.is_in_white_list("10.1.2.3"));
  EXPECT_TRUE(warden.remove_white_list("10.9.9.9/8"));
  EXPECT_FALSE(warden.is_in_white_list("10.1.2.3"));

  EXPECT_FALSE(warden.remove_white_list("Gateway"));
  EXPECT_TRUE(warden.remove_white_list("gateway"));
  EXPECT_FALSE(warden.is_in_white_list("gateway"));

  // Added again after its removal, it protects again.
  warden.add_white_list("10.0.0.0/8");
  EXPECT_FALSE(warden.ban("10.1.2.3"));
}

TEST_F(SameAddress, BannedNetworksInTheFileAreHonouredWhateverThePrefixes) {
  // The bans start now, so that with a duration of 60 minutes they are still running when they are
  // checked.
  const std::string now = std::to_string(time(nullptr));
  write_file(db(), "2001:db8:a::/64-" + now + "\n198.51.100.0/24-" + now +
                       "\n2001:DB8::7-" + now + "\n");
  // Built without options: the networks in the file are not ones that this manager would have made
  // from an address, yet it must match clients against them.
  dovrik::gatewarden warden(60, 30, 3, db());
  for (const char* banned : {"2001:db8:a::1", "198.51.100.200",
                             "::ffff:198.51.100.1", "2001:db8::7"}) {
    EXPECT_TRUE(warden.is_banned(banned)) << banned;
  }
  EXPECT_FALSE(warden.is_banned("2001:db8:b::1"));
  EXPECT_FALSE(warden.is_banned("198.51.101.1"));
}

// A client on the same link, as getnameinfo() writes it: its address, and
// the interface it was seen on.
struct zoned {
  const char* given;
  const char* listed;  // in the ban file: the caller's text without the zone
  const char* in_the_firewall;
};

// The rows have a zone by name, by number and on an address that is not link-local. The zone of
// the second holds a '-', the character that ends the address in a line of the ban file, so a zone
// left in would split that line in the wrong place.
const zoned zoned_clients[] = {
    {"fe80::a:10%eth0", "fe80::a:10", "fe80::a:10"},
    {"FE80::A:11%gw-attacker", "FE80::A:11", "fe80::a:11"},
    {"fe80::a:12%3", "fe80::a:12", "fe80::a:12"},
    {"2001:db8::a:13%eth0", "2001:db8::a:13", "2001:db8::a:13"},
};

// The commands of firewall from the first'th on.
commands commands_since(const fake_firewall& firewall, std::size_t first) {
  // Copied once, so that both iterators belong to the same list. The caller passes a count taken
  // earlier, which is never beyond the end as the list only grows in between.
  const commands all = firewall.commands();
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

TEST_F(SameAddress, AZoneIndexIsTakenOffTheClientEverywhere) {
  // lift() below sends a delete command and must return true, so the fake firewall has to answer
  // it with success.
  firewall.reply_to_delete(rule_deleted);
  dovrik::gatewarden warden(60, 30, 3, db());
  for (const zoned& z : zoned_clients) {
    EXPECT_EQ(warden.client_key(z.given), z.in_the_firewall) << z.given;
    // Earlier rows leave insert, cut and delete commands behind, so this row's commands are
    // compared from here on.
    const std::size_t first = firewall.commands().size();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(warden.fail(z.given)) << z.given;
    warden.wait_for_bans();
    EXPECT_EQ(commands_since(firewall, first),
              (commands{insert_command(z.in_the_firewall),
                        cut_command(z.in_the_firewall)}))
        << z.given;
    EXPECT_TRUE(warden.is_banned(z.given)) << z.given;
    EXPECT_TRUE(warden.is_banned(z.in_the_firewall)) << z.given;
    EXPECT_EQ(warden.bans().back().ip, z.listed) << z.given;
    EXPECT_NE(read_file(db()).find(std::string(z.listed) + "-"),
              std::string::npos)
        << z.given;
    EXPECT_TRUE(warden.fail(z.given)) << z.given;  // counts nothing
    EXPECT_TRUE(warden.lift(z.given)) << z.given;
    EXPECT_EQ(firewall.commands().back(), delete_command(z.in_the_firewall));
    EXPECT_FALSE(warden.is_banned(z.in_the_firewall)) << z.given;
  }
  // A ban and an unfail of a zoned text are of the address.
  EXPECT_TRUE(warden.ban("fe80::a:14%eth0"));
  EXPECT_EQ(firewall.commands().back(), cut_command("fe80::a:14"));
  EXPECT_TRUE(warden.fail("fe80::a:20%eth1"));
  // Another interface than the one that failed: the record is of the address, whatever link it was
  // seen on.
  EXPECT_TRUE(warden.unfail("fe80::a:20%eth2"));

  warden.add_white_list("fe80::b:1%eth0");
  EXPECT_TRUE(warden.is_in_white_list("fe80::b:1"));
  EXPECT_TRUE(warden.is_in_white_list("FE80::B:1%eth1"));
  EXPECT_FALSE(warden.fail("fe80::b:1%eth1"));
  EXPECT_FALSE(warden.ban("fe80::b:1%eth1"));
  EXPECT_TRUE(warden.remove_white_list("fe80::b:1%2"));
  EXPECT_FALSE(warden.is_in_white_list("fe80::b:1"));
  EXPECT_EQ(read_file(db()).find('%'), std::string::npos);
}

TEST_F(SameAddress, ATextWhoseZoneIsNoInterfaceIsNoAddress) {
  dovrik::gatewarden warden(60, 30, 2, db());
  // In order: nothing after the '%', a space, 16 characters where Linux allows an interface name
  // 15, a second zone, a slash, and a zone on an IPv4 address.
  for (const char* text :
       {"fe80::c:1%", "fe80::c:1%eth 0", "fe80::c:1%1234567890123456",
        "fe80::c:1%eth0%eth1", "fe80::c:1%a/b", "192.0.2.1%eth0"}) {
    EXPECT_FALSE(warden.ban(text)) << text;
    // Such a text is still counted, as plain text under its own key, and fail() returns true; but
    // passing the limit of 2 must lead to no command, since there is no address to put in a rule.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(warden.fail(text)) << text;
    EXPECT_FALSE(warden.is_banned(text)) << text;
    EXPECT_EQ(warden.client_key(text), text);
  }
  EXPECT_TRUE(firewall.commands().empty());
}

// Each a loopback address or one of ::/16, in a spelling a caller may use.
const char* const never_banned[] = {
    "127.0.0.1", "127.1.2.3",         "::ffff:127.0.0.1", "::FFFF:7f00:2",
    "::1",       "0:0:0:0:0:0:0:1",   "::1%lo",           "::",
    "::1.2.3.4", "::ffff:0:0:c000:2", "0:1::1",           "::fffe:c000:20a",
};

TEST_F(SameAddress, LoopbackAndTheReservedBlockAreNeverCountedOrBanned) {
  firewall.reply_to_delete(rule_deleted);
  // Run with single addresses as clients and then with the shortest prefixes accepted, so that
  // widening to a /16 or /32 does not carry a ban past the check.
  for (const auto& [ipv4_prefix, ipv6_prefix] :
       {std::pair<uint32_t, uint32_t>{32, 128}, {16, 32}}) {
    const std::size_t first = firewall.commands().size();
    std::vector<std::string> events;
    dovrik::gatewarden_options options = networks(ipv4_prefix, ipv6_prefix);
    options.log = [&events](const std::string& line) {
      events.push_back(line);
    };
    dovrik::gatewarden warden(60, 30, 2, db(), options);
    for (const char* ip : never_banned) {
      EXPECT_FALSE(warden.ban(ip)) << ip;
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(warden.fail(ip)) << ip;
      EXPECT_FALSE(warden.unfail(ip)) << ip;
      EXPECT_FALSE(warden.is_banned(ip)) << ip;
    }
    EXPECT_EQ(firewall.commands().size(), first);
    // The second manager reads the file of the first, so this also depends on the lifts at the end
    // of the loop.
    EXPECT_TRUE(warden.bans().empty());
    EXPECT_EQ(listed(), "");
    // One line for each refused ban, which says why.
    ASSERT_EQ(events.size(), std::size(never_banned));
    const auto refusal = [](const char* address, const char* detail) {
      return std::string("event=refusal action=ban address=") + address +
             " reason=never_banned detail=\"" + detail + "\" cause=api";
    };
    EXPECT_EQ(events[0], refusal("127.0.0.1", "a loopback address"));
    EXPECT_EQ(events[2], refusal("127.0.0.1", "a loopback address"));
    EXPECT_EQ(events[6], refusal("::1", "a loopback address"));
    EXPECT_EQ(events[8], refusal("::1.2.3.4", "in the reserved block ::/16"));
    // A neighbour of them is banned as ever.
    EXPECT_TRUE(warden.ban("128.0.0.1"));
    EXPECT_TRUE(warden.ban("1::1"));
    EXPECT_EQ(firewall.commands().size(), first + 4);
    // For the next manager.
    EXPECT_TRUE(warden.lift(warden.client_key("128.0.0.1")));
    EXPECT_TRUE(warden.lift(warden.client_key("1::1")));
  }
}

TEST_F(SameAddress, ANat64ClientIsWidenedAsTheIPv4ClientBehindIt) {
  dovrik::gatewarden warden(60, 30, 2, db(), networks(24, 64));
  warden.add_white_list("198.51.100.7");
  EXPECT_TRUE(warden.fail("64:ff9b::c000:201"));
  EXPECT_TRUE(warden.fail("64:FF9B::192.0.2.99"));
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("64:ff9b::c000:200/120"),
                      cut_command("64:ff9b::c000:200/120")}));
  EXPECT_TRUE(warden.is_banned("64:ff9b::c000:2ff"));
  EXPECT_FALSE(warden.is_banned("64:ff9b::c000:301"));
  EXPECT_FALSE(warden.is_banned("192.0.2.1"));  // its own packets: not NAT64
  // Its /24 holds a white-listed address: the ban is of the address alone.
  EXPECT_TRUE(warden.ban("64:ff9b::198.51.100.1"));
  EXPECT_EQ(firewall.commands().back(), cut_command("64:ff9b::c633:6401"));
  // Link-local: a /64 would be every neighbour on every link.
  EXPECT_TRUE(warden.fail("fe80::a:10%eth0"));
  EXPECT_TRUE(warden.fail("fe80::a:10%eth0"));
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands().back(), cut_command("fe80::a:10"));
  EXPECT_FALSE(warden.is_banned("fe80::a:11"));
}

struct prefix_case {
  uint32_t ipv4_prefix;
  uint32_t ipv6_prefix;
  bool accepted;
};

class Prefixes : public testing::TestWithParam<prefix_case> {
 protected:
  scratch_dir files;
};

TEST_P(Prefixes, TooShortOrTooLongAreRefusedAtConstruction) {
  const prefix_case& c = GetParam();
  // The manager is built inside a lambda so that the constructor runs, and may throw, within the
  // macro that checks it.
  const auto make = [&] {
    dovrik::gatewarden warden(60, 30, 3, files.file("gatewarden.db"),
                              networks(c.ipv4_prefix, c.ipv6_prefix));
  };
  if (c.accepted)
    EXPECT_NO_THROW(make());
  else
    EXPECT_THROW(make(), std::invalid_argument);
}

// IPv4 takes 16 to 32 and IPv6 32 to 128. Both ends are tried, and one step beyond each with the
// other length valid, so that a refusal can be put down to one value.
INSTANTIATE_TEST_SUITE_P(
    Limits, Prefixes,
    testing::Values(prefix_case{32, 128, true}, prefix_case{16, 32, true},
                    prefix_case{24, 64, true}, prefix_case{15, 128, false},
                    prefix_case{32, 31, false}, prefix_case{0, 0, false},
                    prefix_case{33, 128, false}, prefix_case{32, 129, false}));

}  // namespace
// The white list finds a client's network by its prefix lengths, not by
// trying each network in turn: it must find exactly what trying each would.
TEST_F(SameAddress, ManyNetworksOfManyLengthsAreFoundAsAPlainSearchFindsThem) {
  dovrik::gatewarden warden(60, 30, 3, db());
  // A fixed seed, so that a failure comes back on the next run with the same standard library; the
  // distribution's algorithm may differ between libraries.
  std::mt19937 random(20261226);
  const auto pick = [&](unsigned low, unsigned high) {
    return std::uniform_int_distribution<unsigned>(low, high)(random);
  };
  // 512 addresses of each family and networks of up to 64 of them, so that
  // networks hold one another and about half the addresses fall inside
  // some; wider networks elsewhere add prefix lengths that hold none.
  const auto address = [&](bool ipv6) {
    // The decimal digits are read as hex in the IPv6 text, so host 511 is ::511, still a different
    // address for each host. For IPv4, host 300 is 10.0.1.44.
    const unsigned host = pick(0, 511);
    return ipv6 ? "2001:db8::" + std::to_string(host)
                : "10.0." + std::to_string(host / 256) + "." +
                      std::to_string(host % 256);
  };
  std::vector<std::string> listed;
  for (int entry = 0; entry < 80; ++entry) {
    const bool ipv6 = pick(0, 1) == 1;
    // The shortest lengths, /122 and /26, each hold 64 addresses. The drawn address often has host
    // bits set, so entries may be different texts for one network.
    const unsigned prefix = ipv6 ? pick(122, 128) : pick(26, 32);
    listed.push_back(address(ipv6) + "/" + std::to_string(prefix));
    listed.push_back(ipv6 ? "2001:db8:ff::/" + std::to_string(pick(48, 121))
                          : "192.168.0.0/" + std::to_string(pick(8, 25)));
  }
  for (const std::string& entry : listed) warden.add_white_list(entry);
  // About every other entry off again, with its other spellings.
  for (std::size_t entry = 0; entry < listed.size(); entry += 2) {
    // Taken before the erase, which changes what stands at this index. Entries of the same key
    // leave the plain list together, as one removal takes the network off the white list whatever
    // its spellings.
    const std::string key = dovrik::address_key(listed[entry]);
    EXPECT_TRUE(warden.remove_white_list(listed[entry])) << listed[entry];
    // The later entries move down, so the step of 2 then skips two of them: where nothing but the
    // entry itself goes, those taken off are 0, 3, 6 and so on of the first list.
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [&](const std::string& other) {
                                  return dovrik::address_key(other) == key;
                                }),
                 listed.end());
  }
  int found = 0;
  for (int client = 0; client < 2000; ++client) {
    const bool ipv6 = pick(0, 1) == 1;
    const std::string ip = address(ipv6);
    dovrik::ip_network read;
    ASSERT_TRUE(dovrik::parse_network(ip, read));
    bool inside = false;
    for (const std::string& entry : listed) {
      dovrik::ip_network network;
      ASSERT_TRUE(dovrik::parse_network(entry, network));
      // The plain search that serves as the reference: a client is inside if any remaining entry
      // contains it.
      inside = inside || dovrik::contains(network, read);
    }
    ASSERT_EQ(warden.is_in_white_list(ip), inside) << ip;
    found += inside ? 1 : 0;
  }
  // Both answers were asked for often.
  EXPECT_GT(found, 200);
  EXPECT_LT(found, 1800);
}

}  // namespace gatewarden_test
