// bans() and lift(), and a lift racing the sweeper's.  Runs on a clock sixty
// times faster than the real one (libfaketime), so the sleeps and the stand-in
// firewall's delays below are in the manager's seconds, a sixtieth of them
// real.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

class Lift : public sped_up_manager_fixture {
 protected:
  std::size_t deletes() const {
    const commands all = firewall.commands();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const std::string& command) {
          return command.find(" ufw delete ") != std::string::npos;
        }));
  }

  // Waits up to 300 of the manager's seconds until the stand-in firewall
  // has seen n deletes.
  bool deletes_reach(std::size_t n) const {
    for (int i = 0; i < 3000 && deletes() < n; ++i) usleep(100000);
    return deletes() >= n;
  }
};

TEST_F(Lift, BansIsACopyOfTheListInItsOrder) {
  const time_t now = time(nullptr);
  write_file(db(), line("192.0.2.1", now - 60) + line("2001:db8::1", now));
  dovrik::gatewarden warden(60, 30, 3, db());
  ASSERT_TRUE(warden.ban("198.51.100.1"));
  const std::vector<dovrik::_ban> listed = warden.bans();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].ip, "192.0.2.1");
  EXPECT_EQ(listed[0].start, now - 60);
  EXPECT_EQ(listed[1].ip, "2001:db8::1");
  EXPECT_EQ(listed[2].ip, "198.51.100.1");
  EXPECT_GE(listed[2].start, now);
}

TEST_F(Lift, LiftsEveryBanOfTheAddressWithOneCommand) {
  const time_t now = time(nullptr);
  write_file(db(), line("192.0.2.1", now) + line("192.0.2.2", now) +
                       line("192.0.2.1", now - 10));
  dovrik::gatewarden warden(60, 30, 3, db());
  EXPECT_TRUE(warden.lift("192.0.2.1"));
  EXPECT_EQ(firewall.commands(), commands{delete_command("192.0.2.1")});
  EXPECT_FALSE(warden.is_banned("192.0.2.1"));
  EXPECT_TRUE(warden.is_banned("192.0.2.2"));
  EXPECT_EQ(listed(), line("192.0.2.2", now));
  ASSERT_EQ(warden.bans().size(), 1u);
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// With many bans listed, neither the first ban after the start nor a lift
// rewrites the file: the ban appends its line, the lift a line that lifts
// every ban of its address listed before it, and the next manager on the
// file reads it so.
TEST_F(Lift, ABanAndALiftAppendTheirLinesAndTheNextStartHonoursThem) {
  const time_t now = time(nullptr);
  std::string lines;
  for (int i = 1; i <= 1000; ++i)
    lines += line("2001:db8::" + std::to_string(i), now);
  lines += line("2001:db8::5", now - 10);
  write_file(db(), lines);
  const ino_t inode = inode_of(db());
  {
    dovrik::gatewarden warden(60, 30, 3, db());
    ASSERT_TRUE(warden.ban("192.0.2.1"));
    ASSERT_TRUE(warden.lift("2001:DB8::5"));
    EXPECT_EQ(inode_of(db()), inode);
    const std::string content = read_file(db());
    EXPECT_EQ(content.compare(0, lines.size(), lines), 0);
    EXPECT_EQ(content.substr(content.size() - 20), "\nlifted 2001:db8::5\n");
    EXPECT_EQ(firewall.commands().back(), delete_command("2001:db8::5"));
  }
  dovrik::gatewarden next(60, 30, 3, db());
  EXPECT_FALSE(next.is_banned("2001:db8::5"));
  EXPECT_TRUE(next.is_banned("2001:db8::6"));
  EXPECT_TRUE(next.is_banned("192.0.2.1"));
  EXPECT_EQ(next.bans().size(), 1000u);
}

TEST_F(Lift, AnAddressWithoutABanRunsNothing) {
  dovrik::gatewarden warden(60, 30, 3, db());
  for (const char* ip : {"192.0.2.9", "not an address", ""})
    EXPECT_FALSE(warden.lift(ip)) << ip;
  EXPECT_TRUE(firewall.commands().empty());
}

// With a prefix, the ban of an address is its network's: the lift of the
// address lifts that network, and only that (the longest one that holds it,
// when a file from a manager of a shorter prefix listed a wider one too).
// An address with a ban of its own has that lifted, not its network's.
TEST_F(Lift, AnAddressThatOnlyABannedNetworkHoldsLiftsThatNetwork) {
  const time_t now = time(nullptr);
  write_file(db(), line("2001:db8:a::/64", now) + line("2001:db8:a::/48", now) +
                       line("2001:db8:b::1", now) +
                       line("2001:db8:b::/64", now));
  dovrik::gatewarden_options options;
  options.ipv6_prefix = 64;
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_TRUE(warden.lift("2001:db8:a::10"));
  EXPECT_TRUE(warden.is_banned("2001:db8:a::10"));  // in the /48 still
  EXPECT_TRUE(warden.lift("2001:db8:a::10"));
  EXPECT_FALSE(warden.is_banned("2001:db8:a::10"));
  EXPECT_TRUE(warden.lift("2001:db8:b::1"));
  EXPECT_TRUE(warden.is_banned("2001:db8:b::2"));
  EXPECT_EQ(firewall.commands(), (commands{delete_command("2001:db8:a::/64"),
                                           delete_command("2001:db8:a::/48"),
                                           delete_command("2001:db8:b::1")}));
  EXPECT_EQ(listed(), line("2001:db8:b::/64", now));
  EXPECT_FALSE(warden.lift("2001:db8:c::1"));
}

TEST_F(Lift, ARefusedDeleteKeepsTheBanListed) {
  const time_t now = time(nullptr);
  write_file(db(), line("192.0.2.1", now));
  dovrik::gatewarden warden(60, 30, 3, db());
  firewall.refuse_as_sudo("delete", "sudo: a password is required\n");
  EXPECT_FALSE(warden.lift("192.0.2.1"));
  EXPECT_TRUE(warden.is_banned("192.0.2.1"));
  EXPECT_EQ(read_file(db()), line("192.0.2.1", now));
  EXPECT_EQ(warden.bans().size(), 1u);
}

TEST_F(Lift, ALiftThatCannotRewriteTheFileStillLiftsAndSaysSo) {
  const time_t now = time(nullptr);
  std::string listed;
  for (int i = 0; i < 50; ++i)
    listed += line("198.51.100." + std::to_string(i), now);
  write_file(db(), listed);
  dovrik::gatewarden warden(60, 30, 3, db());
  {
    const gatewarden_test::file_size_limit full(listed.size() / 2);
    EXPECT_FALSE(warden.lift("198.51.100.7"));
  }
  EXPECT_FALSE(warden.is_banned("198.51.100.7"));
  EXPECT_EQ(read_file(db()), listed);
}

// The sweeper's lift of an expired ban is under way (its delete waits in the
// stand-in firewall) when an operator lifts the same address: the operator's
// lift waits for it and finds nothing left to lift, so the rule is deleted
// once and the file is rewritten without it.
TEST_F(Lift, ALiftDuringTheSweepersWaitsAndRunsNoSecondDelete) {
  write_file(db(), line("192.0.2.1", time(nullptr) - 7200));
  firewall.delay_replies("30");
  dovrik::gatewarden warden(60, 30, 3, db());
  ASSERT_TRUE(deletes_reach(1));
  EXPECT_FALSE(warden.lift("192.0.2.1"));
  EXPECT_EQ(deletes(), 1u);
  EXPECT_FALSE(warden.is_banned("192.0.2.1"));
  EXPECT_EQ(read_file(db()), "");
}

// The other way round: the operator's lift is under way when the sweeper
// comes to the expired ban; the sweeper finds it gone and runs nothing.
TEST_F(Lift, TheSweeperSkipsABanThatALiftUnderWayTakes) {
  const time_t now = time(nullptr);
  write_file(db(), line("192.0.2.1", now - 7200) + line("192.0.2.2", now));
  firewall.delay_replies("90");  // past the first sweep, 60 s after the start
  dovrik::gatewarden warden(60, 30, 3, db());
  std::future<bool> lifted = std::async(
      std::launch::async, [&warden] { return warden.lift("192.0.2.1"); });
  EXPECT_TRUE(lifted.get());
  sleep(5);  // the sweeper, which waited for the lift, has gone on
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(listed(), line("192.0.2.2", now));
  EXPECT_TRUE(warden.is_banned("192.0.2.2"));
}

// A ban under way when a lift of its address comes: the lift waits for the
// ban's command and record, then lifts it.
TEST_F(Lift, ALiftWaitsForABanUnderWay) {
  write_file(db(), line("192.0.2.1", time(nullptr)));
  firewall.delay_replies("20");
  dovrik::gatewarden warden(60, 30, 3, db());
  std::future<bool> banned = std::async(
      std::launch::async, [&warden] { return warden.ban("192.0.2.1"); });
  for (int i = 0; i < 3000 && firewall.commands().empty(); ++i) usleep(100000);
  ASSERT_FALSE(firewall.commands().empty()) << "the ban did not start";
  EXPECT_TRUE(warden.lift("192.0.2.1"));
  EXPECT_TRUE(banned.get());
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.1"), cut_command("192.0.2.1"),
                      delete_command("192.0.2.1")}));
  EXPECT_FALSE(warden.is_banned("192.0.2.1"));
  EXPECT_EQ(listed(), "");
}

}  // namespace
}  // namespace gatewarden_test
