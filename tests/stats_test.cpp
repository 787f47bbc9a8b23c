// gatewarden::stats(): each count moves where what it counts is decided (a
// counted failure, a refused attempt, a ban made or failed, a lift), the
// active bans are the list's, and every firewall command is counted and
// timed; and the commands' histogram, whose memory is fixed, gives
// quantiles within its bins' width.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "firewall/command_times.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

class Stats : public manager_fixture {
 protected:
  Stats() : manager_fixture(ufw_answers::bans_and_lifts) {}
};

TEST_F(Stats, CountsWhereEachIsDecided) {
  dovrik::gatewarden warden(60, 30, 3, db());
  warden.add_white_list("192.0.2.99");
  const dovrik::gatewarden_stats none = warden.stats();
  EXPECT_EQ(none.failures_counted + none.attempts_refused + none.bans_made +
                none.bans_failed + none.lifts + none.active_bans +
                none.firewall_commands,
            0u);
  EXPECT_EQ(none.firewall_seconds_max, 0.0);

  // Three failures ban; a fourth, while the rule stands, counts nothing, as
  // do a white-listed address's.
  for (int i = 0; i < 4; ++i) warden.fail("198.51.100.7");
  warden.fail("192.0.2.99");
  // Refused: the banned client, and a client with as many attempts as it
  // may fail.
  EXPECT_FALSE(warden.admit("198.51.100.7"));
  {
    dovrik::gatewarden::attempt first = warden.admit("198.51.100.8");
    dovrik::gatewarden::attempt second = warden.admit("198.51.100.8");
    dovrik::gatewarden::attempt third = warden.admit("198.51.100.8");
    EXPECT_TRUE(first && second && third);
    EXPECT_FALSE(warden.admit("198.51.100.8"));
  }
  // Refused bans are neither made nor failed.
  EXPECT_FALSE(warden.ban("192.0.2.99"));
  EXPECT_FALSE(warden.ban("::1"));
  EXPECT_FALSE(warden.ban("no address"));
  EXPECT_TRUE(warden.ban("192.0.2.1"));
  EXPECT_TRUE(warden.lift("192.0.2.1"));
  EXPECT_FALSE(warden.lift("192.0.2.1"));
  firewall.refuse_as_sudo("prepend", "sudo: a password is required");
  EXPECT_FALSE(warden.ban("192.0.2.2"));

  const dovrik::gatewarden_stats stats = warden.stats();
  EXPECT_EQ(stats.failures_counted, 3u);
  EXPECT_EQ(stats.attempts_refused, 2u);
  EXPECT_EQ(stats.bans_made, 2u);
  EXPECT_EQ(stats.bans_failed, 1u);
  EXPECT_EQ(stats.lifts, 1u);
  EXPECT_EQ(stats.active_bans, warden.bans().size());
  EXPECT_EQ(stats.active_bans, 2u);
  // Each command that the stand-in ran, ss's included.
  EXPECT_EQ(stats.firewall_commands, firewall.commands().size());
  EXPECT_GT(stats.firewall_seconds_max, 0.0);
  EXPECT_LE(stats.firewall_seconds_p50, stats.firewall_seconds_p99);
  EXPECT_LE(stats.firewall_seconds_p99, stats.firewall_seconds_max);
  EXPECT_LE(stats.firewall_seconds_max, stats.firewall_seconds_total);
}

TEST(CommandTimes, GivesQuantilesWithinABinAndTheLongestExactly) {
  dovrik::command_times times;
  EXPECT_EQ(times.read().count, 0u);
  EXPECT_EQ(times.read().p99_seconds, 0.0);
  for (int i = 0; i < 1000; ++i) times.add(std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) times.add(std::chrono::seconds(1));
  times.add(std::chrono::nanoseconds(-5));  // a clock that stepped back: 0
  const dovrik::command_times::summary read = times.read();
  EXPECT_EQ(read.count, 1021u);
  EXPECT_DOUBLE_EQ(read.total_seconds, 21.0);
  EXPECT_DOUBLE_EQ(read.max_seconds, 1.0);
  EXPECT_GE(read.p50_seconds, 0.001);
  EXPECT_LE(read.p50_seconds, 0.001 * 1.19);
  // The 1011th of 1021 is one of the seconds; never above the longest.
  EXPECT_DOUBLE_EQ(read.p99_seconds, 1.0);

  // Far beyond the bins: held by the last, the longest still exact.
  times.add(std::chrono::hours(100));
  EXPECT_DOUBLE_EQ(times.read().max_seconds, 360000.0);
  EXPECT_LE(sizeof(dovrik::command_times), 2048u);
}

}  // namespace
}  // namespace gatewarden_test
