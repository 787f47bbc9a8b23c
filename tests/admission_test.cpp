// Attempts in flight: admit() keeps a client's failures plus its attempts
// in flight below the failures that ban it, at any parallelism; the verdicts
// count as fail() and unfail() do; white-listed and never-banned addresses
// pass uncounted; a moved attempt holds its place once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

using attempt = dovrik::gatewarden::attempt;

class Admission : public manager_fixture {
 protected:
  // Admits attempts of ip, holding each, until one is refused or ten are
  // held; returns the ones held.
  static std::vector<attempt> admit_all(dovrik::gatewarden& warden,
                                        const std::string& ip) {
    std::vector<attempt> held;
    while (held.size() < 10) {
      attempt next = warden.admit(ip);
      if (!next) {
        EXPECT_FALSE(next.banned()) << ip << " refused as banned";
        break;
      }
      held.push_back(std::move(next));
    }
    return held;
  }
};

struct limit_case {
  uint32_t limit;
  std::size_t in_flight;  // the attempts admitted at once
};

class AdmissionLimits : public Admission,
                        public testing::WithParamInterface<limit_case> {};

// As many as the failures that ban (two for limits below 2), and an
// attempt ended without a verdict counts nothing and makes room again.
TEST_P(AdmissionLimits, AdmitsAtOnceAsManyAsTheFailuresThatBan) {
  dovrik::gatewarden warden(60, 30, GetParam().limit, db());
  std::vector<attempt> held = admit_all(warden, "192.0.2.1");
  EXPECT_EQ(held.size(), GetParam().in_flight);
  held.pop_back();
  EXPECT_TRUE(warden.admit("192.0.2.1"));
  held.clear();
  EXPECT_EQ(admit_all(warden, "192.0.2.1").size(), GetParam().in_flight);
  EXPECT_FALSE(warden.unfail("192.0.2.1")) << "a failure was counted";
  EXPECT_TRUE(firewall.commands().empty());
}

// Every admitted attempt that fails counts, and the last one bans: then the
// address is refused as banned, and no more credentials are checked.
TEST_P(AdmissionLimits, TheAttemptsInFlightFailedBanOnceAtTheLimit) {
  dovrik::gatewarden warden(60, 30, GetParam().limit, db());
  std::vector<attempt> held = admit_all(warden, "192.0.2.2");
  ASSERT_EQ(held.size(), GetParam().in_flight);
  for (attempt& one : held) EXPECT_TRUE(one.failed());
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.2"), cut_command("192.0.2.2")}));
  const attempt refused = warden.admit("192.0.2.2");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.banned());
}

INSTANTIATE_TEST_SUITE_P(Limits, AdmissionLimits,
                         testing::Values(limit_case{0, 2}, limit_case{1, 2},
                                         limit_case{2, 2}, limit_case{3, 3},
                                         limit_case{5, 5}));

TEST_F(Admission, CountsTheFailuresOfFailWithTheAttemptsInFlight) {
  dovrik::gatewarden warden(60, 30, 5, db());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(warden.fail("192.0.2.3"));
  EXPECT_EQ(admit_all(warden, "192.0.2.3").size(), 2u);
  // The other spellings of the address are the one client.
  EXPECT_TRUE(warden.fail("::ffff:192.0.2.3"));
  EXPECT_EQ(admit_all(warden, "::FFFF:192.0.2.3").size(), 1u);
  EXPECT_EQ(admit_all(warden, "192.0.2.30").size(), 5u) << "another client";
}

TEST_F(Admission, SucceededForgetsTheFailuresAsUnfailDoes) {
  dovrik::gatewarden warden(60, 30, 5, db());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(warden.fail("2001:db8::4"));
  attempt last = warden.admit("2001:db8::4");
  ASSERT_TRUE(last);
  EXPECT_FALSE(warden.admit("2001:db8::4"));
  EXPECT_TRUE(last.succeeded());
  EXPECT_FALSE(last.succeeded()) << "a second verdict";
  EXPECT_FALSE(last.failed()) << "a second verdict";
  EXPECT_FALSE(warden.unfail("2001:db8::4"));
  EXPECT_EQ(admit_all(warden, "2001:db8::4").size(), 5u);
  EXPECT_TRUE(firewall.commands().empty());
}

// The addresses of one network with a prefix set are one client.
TEST_F(Admission, CountsTheNetworkOfAPrefixAsOneClient) {
  dovrik::gatewarden_options options;
  options.ipv6_prefix = 64;
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  std::vector<attempt> held;
  for (const char* ip : {"2001:db8:a::1", "2001:db8:a::2", "2001:db8:a::3"})
    held.push_back(warden.admit(ip));
  for (const attempt& one : held) EXPECT_TRUE(one);
  EXPECT_FALSE(warden.admit("2001:db8:a::4"));
  EXPECT_TRUE(warden.admit("2001:db8:b::1"));
  for (attempt& one : held) EXPECT_TRUE(one.failed());
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands(), (commands{insert_command("2001:db8:a::/64"),
                                           cut_command("2001:db8:a::/64")}));
  EXPECT_TRUE(warden.admit("2001:db8:a::5").banned());
}

// A white-listed address, and one that is never banned, pass at any number
// at once, and their failures count nothing.
TEST_F(Admission, WhiteListedAndNeverBannedAddressesPassUncounted) {
  dovrik::gatewarden warden(60, 30, 2, db());
  warden.add_white_list("198.51.100.0/24");
  for (const char* ip : {"198.51.100.7", "::ffff:198.51.100.7", "127.0.0.1",
                         "::1", "::ffff:127.0.0.1"}) {
    std::vector<attempt> held;
    held.reserve(5);
    for (int i = 0; i < 5; ++i) held.push_back(warden.admit(ip));
    for (attempt& one : held) {
      EXPECT_TRUE(one) << ip;
      EXPECT_FALSE(one.failed()) << ip;
    }
    EXPECT_FALSE(warden.unfail(ip)) << ip;
  }
  EXPECT_TRUE(firewall.commands().empty());
}

TEST_F(Admission, ATextThatIsNoAddressIsCountedAsItStands) {
  dovrik::gatewarden warden(60, 30, 2, db());
  std::vector<attempt> held = admit_all(warden, "client-7");
  EXPECT_EQ(held.size(), 2u);
  for (attempt& one : held) EXPECT_TRUE(one.failed());
  EXPECT_TRUE(firewall.commands().empty()) << "a text is never banned";
  EXPECT_EQ(admit_all(warden, "client-7").size(), 2u);
}

// A moved attempt holds its place once: the one moved from is false and
// does nothing; assigning over a held attempt ends it.
TEST_F(Admission, AMovedAttemptHoldsItsPlaceOnce) {
  dovrik::gatewarden warden(60, 30, 2, db());
  attempt first = warden.admit("192.0.2.5");
  attempt moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): what it proves
  EXPECT_FALSE(first.failed());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved);
  attempt second = warden.admit("192.0.2.5");
  EXPECT_TRUE(second);
  EXPECT_FALSE(warden.admit("192.0.2.5"));
  second = std::move(moved);  // ends second's place without a verdict
  EXPECT_TRUE(warden.admit("192.0.2.5"));
  EXPECT_TRUE(second.failed());
  EXPECT_TRUE(warden.unfail("192.0.2.5")) << "one failure counted";
  EXPECT_TRUE(firewall.commands().empty());
}

// Threads that each try again as soon as they are refused: the credentials
// are checked exactly as often as the limit, and the address is banned once.
TEST_F(Admission, ManyThreadsGetExactlyTheLimitOfChecks) {
  firewall.delay_replies("0.05");
  dovrik::gatewarden warden(60, 30, 5, db());
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  threads.reserve(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int tries = 0; tries < 200000; ++tries) {
        attempt one = warden.admit("192.0.2.6");
        if (one.banned()) return;
        if (!one) {
          std::this_thread::yield();
          continue;
        }
        ++checks;
        one.failed();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  warden.wait_for_bans();
  EXPECT_EQ(checks.load(), 5);
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.6"), cut_command("192.0.2.6")}));
}

}  // namespace
}  // namespace gatewarden_test
