#include "firewall/firewall.hpp"

#include <gtest/gtest.h>

#include "address.hpp"
#include "fake_firewall.hpp"

namespace {

using gatewarden_test::cut_command;
using gatewarden_test::delete_command;
using gatewarden_test::fake_firewall;
using gatewarden_test::insert_command;

struct reply_case {
  const char* reply;
  bool insert_succeeds;
  bool delete_succeeds;
};

class FirewallReplies : public testing::TestWithParam<reply_case> {
 protected:
  fake_firewall firewall;
};

TEST_P(FirewallReplies, OnlyTheWholeSuccessTextsCount) {
  firewall.reply_to_insert(GetParam().reply);
  firewall.reply_to_delete(GetParam().reply);
  EXPECT_EQ(dovrik::insert_deny_rule("192.0.2.7"), GetParam().insert_succeeds);
  EXPECT_EQ(dovrik::delete_deny_rule("192.0.2.7"), GetParam().delete_succeeds);
  EXPECT_EQ(firewall.commands(),
            (std::vector<std::string>{insert_command("192.0.2.7"),
                                      delete_command("192.0.2.7")}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FirewallReplies,
    testing::Values(
        reply_case{"Rule added\n", true, false},
        reply_case{"Rule inserted\n", true, false},
        reply_case{"Rule added (v6)\n", true, false},
        reply_case{"Rule inserted (v6)\n", true, false},
        reply_case{"Rule deleted\n", false, true},
        reply_case{"Rule deleted (v6)\n", false, true},
        reply_case{"Rule added", false, false},
        reply_case{"Rule deleted", false, false},
        reply_case{"rule added\n", false, false},
        reply_case{"Rule added\nRule added\n", false, false},
        reply_case{"WARN: something\nRule added\n", false, false},
        reply_case{"Rule deleted\n\n", false, false},
        reply_case{"Skipping inserting existing rule\n", false, false},
        reply_case{"Could not delete non-existent rule\n", false, false},
        reply_case{"ERROR: Invalid position '1'\n", false, false},
        reply_case{"", false, false}));

// Every spelling of one address names it alike, so that a lift meets the rule
// of its ban.  A dual-stack server sees an IPv4 client as an IPv4-mapped IPv6
// address, but the client's packets meet only the IPv4 rules.
struct spelling_case {
  const char* given;
  const char* in_the_firewall;
  // Whether the helper closes its connections: never in ::/16.
  bool cut = true;
};

// Which replies to a ban mean a rule that stood already, whose lift is not
// the manager's; anything else that is no confirmation may have stored one.
TEST(Firewall, TellsARuleThatStoodAlreadyFromOtherRefusals) {
  fake_firewall firewall;
  const auto outcome = [&firewall](const char* reply) {
    firewall.reply_to_insert(reply);
    return dovrik::prepend_deny_rule("192.0.2.7",
                                     dovrik::default_firewall_lock);
  };
  using dovrik::rule_insertion;
  EXPECT_EQ(outcome("Rule inserted (v6)\n"), rule_insertion::inserted);
  EXPECT_EQ(outcome("Skipping inserting existing rule\n"),
            rule_insertion::existed);
  EXPECT_EQ(outcome("Skipping inserting existing rule (v6)\n"),
            rule_insertion::existed);
  EXPECT_EQ(outcome("Skipping inserting existing rule"),
            rule_insertion::failed);
  EXPECT_EQ(outcome("Rules updated\n"), rule_insertion::failed);
  EXPECT_EQ(outcome(""), rule_insertion::failed);
}

class FirewallSpelling : public testing::TestWithParam<spelling_case> {
 protected:
  fake_firewall firewall;
};

TEST_P(FirewallSpelling, EverySpellingReachesTheFirewallAsTheOne) {
  const std::string named = GetParam().in_the_firewall;
  EXPECT_EQ(dovrik::firewall_address(GetParam().given), named);
  dovrik::insert_deny_rule(GetParam().given);
  dovrik::delete_deny_rule(GetParam().given);
  dovrik::close_connections(GetParam().given);
  std::vector<std::string> expected{insert_command(named),
                                    delete_command(named)};
  if (GetParam().cut) expected.push_back(cut_command(named));
  EXPECT_EQ(firewall.commands(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, FirewallSpelling,
    testing::Values(
        spelling_case{"::ffff:192.0.2.10", "192.0.2.10"},
        spelling_case{"::FFFF:c000:20a", "192.0.2.10"},
        spelling_case{"0:0:0:0:0:ffff:c000:020a", "192.0.2.10"},
        spelling_case{"::ffff:0.0.0.0", "0.0.0.0"},
        spelling_case{"::ffff:255.255.255.255", "255.255.255.255"},
        spelling_case{"192.0.2.10", "192.0.2.10"},
        spelling_case{"2001:DB8::1", "2001:db8::1"},
        spelling_case{"2001:db8:0:0::1", "2001:db8::1"},
        spelling_case{"::192.0.2.10", "::192.0.2.10", false},
        spelling_case{"::ffff:0:192.0.2.10", "::ffff:0:c000:20a", false},
        spelling_case{"64:ff9b::192.0.2.10", "64:ff9b::c000:20a"},
        spelling_case{"::fffe:192.0.2.10", "::fffe:c000:20a", false},
        spelling_case{"0::0", "::", false},
        // Networks: their one spelling, host bits cleared.
        spelling_case{"2001:DB8:A::5/64", "2001:db8:a::/64"},
        spelling_case{"198.51.100.7/24", "198.51.100.0/24"}));

TEST(Firewall, ClosesConnectionsWithAnIpv6AddressInBrackets) {
  fake_firewall firewall;
  dovrik::close_connections("2001:db8::1");
  dovrik::close_connections("198.51.100.7");
  dovrik::close_connections("2001:db8:a::/64");
  dovrik::close_connections("198.51.100.0/24");
  EXPECT_EQ(firewall.commands(),
            (std::vector<std::string>{"-n ss -t -K dst [2001:db8::1]",
                                      "-n ss -t -K dst 198.51.100.7",
                                      "-n ss -t -K dst [2001:db8:a::/64]",
                                      "-n ss -t -K dst 198.51.100.0/24"}));
}

class HostileAddress : public testing::TestWithParam<std::string> {};

TEST_P(HostileAddress, NeverReachesAShell) {
  fake_firewall firewall;
  firewall.reply_to_insert("Rule added\n");
  firewall.reply_to_delete("Rule deleted\n");
  EXPECT_FALSE(dovrik::is_ip_literal(GetParam()));
  EXPECT_FALSE(dovrik::insert_deny_rule(GetParam()));
  EXPECT_FALSE(dovrik::delete_deny_rule(GetParam()));
  dovrik::close_connections(GetParam());
  EXPECT_TRUE(firewall.commands().empty());
}

INSTANTIATE_TEST_SUITE_P(
    NotAnAddress, HostileAddress,
    testing::Values("", " ", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4;true",
                    "1.2.3.4 to any; sudo ufw disable", "$(reboot)", "`reboot`",
                    "'1.2.3.4'", "\"1.2.3.4\"", "1.2.3.4\n", "1.2.3.4\nreboot",
                    std::string("1.2.3.4\0;reboot", 15), "01.2.3.4", "1.2.3",
                    "1.2.3.4.5", "256.1.1.1", "0x7f.0.0.1", "fe80::1%eth0",
                    "2001:db8:::1", "[::1]", "any", "localhost", "1.2.3.4-5",
                    // Networks wider than a ban may be, or badly written.
                    "0.0.0.0/0", "::/0", "10.0.0.0/8", "2001:db8::/31",
                    "1.2.3.0/024", "1.2.3.0/ 24", "1.2.3.0/24 ", "1.2.3.0/-24",
                    "1.2.3.0/24/24", "1.2.3.0/", "1.2.3.0/33", "::/129",
                    "1.2.3.0/24;reboot"));

TEST(AddressLiteral, AcceptsBothFamilies) {
  for (const char* address :
       {"0.0.0.0", "1.2.3.4", "255.255.255.255", "::", "::1", "2001:db8::1",
        "2001:DB8:0:0:0:0:0:1", "::ffff:192.0.2.1", "fe80::1:2:3:4"}) {
    EXPECT_TRUE(dovrik::is_ip_literal(address)) << address;
  }
}

TEST(Firewall, PrintsTheRunnerMessageAndFailsWhenNoCommandStarts) {
  fake_firewall firewall;
  firewall.reply_to_insert("Rule added\n");
  testing::internal::CaptureStdout();
  bool inserted = true;
  {
    // One for the lock file, none for the command's pipes.
    const gatewarden_test::no_free_descriptors starved(1);
    inserted = dovrik::insert_deny_rule("192.0.2.7");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] Cant pipe stream in execute command \n");
  EXPECT_FALSE(inserted);
  EXPECT_TRUE(firewall.commands().empty());
}

}  // namespace
