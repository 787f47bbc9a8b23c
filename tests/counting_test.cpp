#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

class Counting : public manager_fixture {
 protected:
  // Reports failures of ip until one bans it; returns how many it took.
  static int failures_until_ban(dovrik::gatewarden& warden,
                                const fake_firewall& firewall,
                                const std::string& ip) {
    const std::size_t before = firewall.commands().size();
    for (int failures = 1; failures <= 10; ++failures) {
      EXPECT_TRUE(warden.fail(ip));
      warden.wait_for_bans();
      if (firewall.commands().size() > before) return failures;
    }
    return 0;
  }
};

struct limit_case {
  uint32_t limit;
  int failures_to_ban;
};

class CountingLimits : public Counting,
                       public testing::WithParamInterface<limit_case> {};

// While the ban's rule stands, further failures count nothing and run no
// command: the firewall would refuse a second rule.
TEST_P(CountingLimits, BansAtTheLimitAndCountsNothingWhileTheBanIsInForce) {
  dovrik::gatewarden warden(60, 30, GetParam().limit, db());
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.1"),
            GetParam().failures_to_ban);
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.1"), 0);
  EXPECT_FALSE(warden.unfail("192.0.2.1")) << "a record was opened";
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.1"), cut_command("192.0.2.1")}));
}

// A ban that failed keeps nobody out, so the address is counted again.
TEST_P(CountingLimits, StartsAfreshAfterABanThatFailed) {
  firewall.reply_to_insert("ERROR: could not get lock\n");
  dovrik::gatewarden warden(60, 30, GetParam().limit, db());
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.1"),
            GetParam().failures_to_ban);
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.1"),
            GetParam().failures_to_ban);
}

// The first failure only opens a record, so limits 0, 1 and 2 all ban at the
// second failure.
INSTANTIATE_TEST_SUITE_P(Limits, CountingLimits,
                         testing::Values(limit_case{0, 2}, limit_case{1, 2},
                                         limit_case{2, 2}, limit_case{3, 3},
                                         limit_case{5, 5}));

TEST_F(Counting, UnfailForgetsTheFailuresOfOneAddress) {
  dovrik::gatewarden warden(60, 30, 3, db());
  EXPECT_FALSE(warden.unfail("192.0.2.2"));
  EXPECT_TRUE(warden.fail("192.0.2.2"));
  EXPECT_TRUE(warden.fail("192.0.2.2"));
  EXPECT_TRUE(warden.unfail("192.0.2.2"));
  EXPECT_FALSE(warden.unfail("192.0.2.2"));
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.2"), 3);
}

TEST_F(Counting, DifferentAddressesAreCountedApart) {
  dovrik::gatewarden warden(60, 30, 2, db());
  for (const char* ip :
       {"2001:db8::1", "2001:db8::10", "192.0.2.3", "192.0.2.30"}) {
    EXPECT_TRUE(warden.fail(ip));
  }
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_TRUE(warden.fail("2001:DB8::1"));
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands(), (commands{insert_command("2001:db8::1"),
                                           cut_command("2001:db8::1")}));
}

// A rule that stood already is not the manager's: the address is counted
// again, as after any ban that failed.
TEST_F(Counting, ARefusedBanStillClosesTheRecord) {
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  dovrik::gatewarden warden(60, 30, 2, db());
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.4"), 2);
  EXPECT_EQ(failures_until_ban(warden, firewall, "192.0.2.4"), 2);
}

TEST_F(Counting, AFailureThatCannotBeBannedIsStillCounted) {
  dovrik::gatewarden warden(60, 30, 2, db());
  EXPECT_TRUE(warden.fail("not an address; reboot"));
  EXPECT_TRUE(warden.fail("not an address; reboot"));
  EXPECT_TRUE(firewall.commands().empty());
}

}  // namespace
}  // namespace gatewarden_test
