// Runs on a clock sixty times faster than the real one (libfaketime), so the
// sleeps below are in the manager's seconds, a sixtieth of them real.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"
#include "until_true.hpp"

namespace gatewarden_test {
namespace {

class Sweeper : public sped_up_manager_fixture {
 protected:
  // Polls once a second of this clock until done() holds, for at most ten
  // minutes of it: what a sweep does is waited for, not timed, since a busy
  // machine can make a command take many of this clock's seconds.
  template <class Predicate>
  static bool eventually(Predicate done) {
    return gatewarden_support::until_true(done, std::chrono::minutes(10),
                                          std::chrono::seconds(1));
  }

  bool commands_ran(std::size_t n) const {
    return eventually([&] { return firewall.commands().size() >= n; });
  }
};

TEST_F(Sweeper, LiftsEveryExpiredBanAtTheFirstSweepAndKeepsTheRest) {
  const time_t now = time(nullptr);
  // An hour's ban: the one that is not due stays so for a minute of real
  // time, far longer than a busy machine can hold the test back from
  // seeing the file that the first sweep left.
  // 192.0.2.4 is listed twice: both of its bans go in the one batch.
  write_file(db(), line("192.0.2.1", now - 7200) +
                       line("192.0.2.2", now - 3601) + line("192.0.2.3", now) +
                       line("192.0.2.4", now - 10800) +
                       line("192.0.2.4", now - 7200));
  dovrik::gatewarden warden(60, 30, 3, db());
  // No sweep at the start: a third of a real second would show its commands,
  // and leaves most of the minute to a machine that holds the test back.
  sleep(20);
  EXPECT_TRUE(firewall.commands().empty());
  ASSERT_TRUE(commands_ran(3));
  EXPECT_EQ(firewall.commands(),
            (commands{delete_command("192.0.2.1"), delete_command("192.0.2.2"),
                      delete_command("192.0.2.4")}));
  EXPECT_TRUE(
      eventually([&] { return read_file(db()) == line("192.0.2.3", now); }));
  EXPECT_TRUE(warden.is_banned("192.0.2.3"));
  for (const char* lifted : {"192.0.2.1", "192.0.2.2", "192.0.2.4"})
    EXPECT_FALSE(warden.is_banned(lifted)) << lifted;
  // The counts that the batch took away are gone whole: a new ban counts
  // from nothing, and its lift leaves nothing behind.
  ASSERT_TRUE(warden.ban("192.0.2.4"));
  EXPECT_TRUE(warden.is_banned("192.0.2.4"));
  ASSERT_TRUE(warden.lift("192.0.2.4"));
  EXPECT_FALSE(warden.is_banned("192.0.2.4"));
}

// The expired bans go in one batch: one nft command deletes all their
// elements, and the file is rewritten once without them.
TEST_F(Sweeper, LiftsTheExpiredBansWithOneCommandAndOneRewrite) {
  const time_t now = time(nullptr);
  std::string lines;
  for (int i = 1; i <= 300; ++i)
    lines += line("2001:db8::" + std::to_string(i), now - 7200);
  write_file(db(), lines + line("192.0.2.1", now));
  const int renames = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(renames, 0);
  ASSERT_GE(inotify_add_watch(renames, files.path().c_str(), IN_MOVED_TO), 0);
  dovrik::gatewarden_options options;
  options.firewall = dovrik::firewall_backend::nftables;
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  ASSERT_TRUE(eventually([&] { return listed() == line("192.0.2.1", now); }));
  std::vector<std::string> lifts;
  for (const std::string& command : firewall.commands())
    if (command.find("timeout 1s") != std::string::npos)
      lifts.push_back(command);
  ASSERT_EQ(lifts.size(), 1u);
  for (int i = 1; i <= 300; ++i)
    EXPECT_NE(lifts[0].find(" 2001:db8::" + std::to_string(i) + " timeout"),
              std::string::npos)
        << i;
  std::size_t renamed = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = read(renames, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name) == "gatewarden.db")
        ++renamed;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  close(renames);
  EXPECT_EQ(renamed, 1u);
  EXPECT_TRUE(warden.is_banned("192.0.2.1"));
}

TEST_F(Sweeper, ABanOfNoMinutesGoesAtTheNextSweep) {
  dovrik::gatewarden warden(0, 30, 3, db());
  ASSERT_TRUE(warden.ban("2001:db8::1"));
  ASSERT_TRUE(eventually([&] { return read_file(db()).empty(); }));
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("2001:db8::1"), cut_command("2001:db8::1"),
                      delete_command("2001:db8::1")}));
  EXPECT_TRUE(std::filesystem::exists(db()));
  EXPECT_EQ(read_file(db()), "");
}

TEST_F(Sweeper, ANetworkBanIsLiftedAsTheNetworkAndItsAddressesAreFreeAgain) {
  const time_t now = time(nullptr);
  write_file(db(), line("198.51.100.0/24", now - 3600) +
                       line("2001:DB8:C::7", now - 3600));
  dovrik::gatewarden_options networks;
  networks.ipv6_prefix = 64;
  dovrik::gatewarden warden(0, 30, 2, db(), networks);
  ASSERT_TRUE(warden.ban("2001:DB8:A::5"));
  EXPECT_TRUE(warden.is_banned("2001:db8:a::1"));
  EXPECT_TRUE(warden.is_banned("198.51.100.9"));
  ASSERT_TRUE(eventually([&] { return read_file(db()).empty(); }));
  EXPECT_EQ(firewall.commands(), (commands{insert_command("2001:db8:a::/64"),
                                           cut_command("2001:db8:a::/64"),
                                           delete_command("198.51.100.0/24"),
                                           delete_command("2001:db8:c::7"),
                                           delete_command("2001:db8:a::/64")}));
  for (const char* freed : {"2001:db8:a::1", "198.51.100.9", "2001:db8:c::7"})
    EXPECT_FALSE(warden.is_banned(freed)) << freed;
  // Counted afresh: two failures of the network ban it again.
  ASSERT_TRUE(warden.fail("2001:db8:a::1"));
  ASSERT_TRUE(warden.fail("2001:db8:a::2"));
  warden.wait_for_bans();
  const commands after = firewall.commands();
  EXPECT_EQ(
      std::count(after.begin(), after.end(), insert_command("2001:db8:a::/64")),
      2);
}

TEST_F(Sweeper, ABanMadeAfterStartOutlivesTheFirstSweep) {
  // The lift of an expired ban from the file marks the first sweep; the ban
  // made at once after the start is three minutes long, so it stands until
  // at least the third sweep, and the look between is no race with the
  // clock.
  write_file(db(), line("192.0.2.55", time(nullptr) - 3600));
  dovrik::gatewarden warden(3, 30, 3, db());
  ASSERT_TRUE(warden.ban("192.0.2.5"));
  ASSERT_TRUE(commands_ran(3));
  const commands first_sweep{insert_command("192.0.2.5"),
                             cut_command("192.0.2.5"),
                             delete_command("192.0.2.55")};
  // A test held back a second of real time may ban after the first sweep;
  // either order shows no lift of the fresh ban.
  commands seen = firewall.commands();
  std::sort(seen.begin(), seen.end());
  commands expected = first_sweep;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(eventually(
      [&] { return read_file(db()).find("192.0.2.55") == std::string::npos; }));
  EXPECT_EQ(read_file(db()).rfind("192.0.2.5-", 0), 0u) << read_file(db());
  ASSERT_TRUE(eventually([&] { return read_file(db()).empty(); }));
  const commands all = firewall.commands();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back(), delete_command("192.0.2.5"));
}

TEST_F(Sweeper, ARefusedLiftDropsTheBanButLeavesItListed) {
  firewall.reply_to_delete(gatewarden_test::no_such_rule);
  dovrik::gatewarden warden(0, 30, 3, db());
  ASSERT_TRUE(warden.ban("192.0.2.6"));
  const std::string listed = read_file(db());
  ASSERT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.6"); }));
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.6"), cut_command("192.0.2.6"),
                      delete_command("192.0.2.6")}));
  EXPECT_EQ(read_file(db()), listed);

  // Gone from memory: the next rewrite lists only the new ban.
  ASSERT_TRUE(warden.ban("192.0.2.7"));
  const std::string file = read_file(db());
  EXPECT_EQ(file.rfind("192.0.2.7-", 0), 0u) << file;
  EXPECT_EQ(file.find("192.0.2.6"), std::string::npos) << file;
}

// The rule stood before the ban (an operator's own, say): its expiry runs no
// command, and the rule stays.
TEST_F(Sweeper, ABanOfARuleThatStoodAlreadyGoesWithoutADelete) {
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  dovrik::gatewarden warden(0, 30, 3, db());
  EXPECT_FALSE(warden.ban("192.0.2.14"));
  EXPECT_TRUE(warden.is_banned("192.0.2.14"));
  EXPECT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.14"); }));
  EXPECT_EQ(firewall.commands(), commands{insert_command("192.0.2.14")});
}

// Each lift at expiry is recorded with its cause and what the firewall did,
// and counted as a lift whatever it did: the ban leaves the list.
TEST_F(Sweeper, EachExpiryIsRecordedAndCounted) {
  recorded_log log;
  dovrik::gatewarden_options options;
  options.log = log.hook();
  dovrik::gatewarden warden(0, 30, 3, db(), options);
  const auto lifted = [&](const std::string& ip, const std::string& result) {
    return eventually([&] {
      const std::map<std::string, std::string> expected = {{"event", "lift"},
                                                           {"address", ip},
                                                           {"cause", "expiry"},
                                                           {"result", result}};
      const auto lifts = log.records("lift");
      return std::find(lifts.begin(), lifts.end(), expected) != lifts.end();
    });
  };
  ASSERT_TRUE(warden.ban("192.0.2.20"));
  EXPECT_TRUE(lifted("192.0.2.20", "lifted"));
  firewall.reply_to_delete(gatewarden_test::no_such_rule);
  ASSERT_TRUE(warden.ban("192.0.2.21"));
  EXPECT_TRUE(lifted("192.0.2.21", "refused"));
  firewall.reply_to_insert(gatewarden_test::rule_exists);
  EXPECT_FALSE(warden.ban("192.0.2.22"));
  EXPECT_TRUE(lifted("192.0.2.22", "rule_kept"));
  const dovrik::gatewarden_stats stats = warden.stats();
  EXPECT_EQ(stats.bans_made, 3u);
  EXPECT_EQ(stats.lifts, 3u);
  EXPECT_EQ(stats.active_bans, 0u);
}

// Failures count nothing while a ban's rule stands, and again once it is
// lifted.
TEST_F(Sweeper, CountingStartsAgainOnceTheBanIsLifted) {
  dovrik::gatewarden warden(0, 30, 2, db());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(warden.fail("192.0.2.15"));
  warden.wait_for_bans();
  const commands one_ban{insert_command("192.0.2.15"),
                         cut_command("192.0.2.15")};
  EXPECT_EQ(firewall.commands(), one_ban);
  ASSERT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.15"); }));
  commands lifted = one_ban;
  lifted.push_back(delete_command("192.0.2.15"));
  EXPECT_EQ(firewall.commands(), lifted);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(warden.fail("192.0.2.15"));
  warden.wait_for_bans();
  commands banned_again = lifted;
  banned_again.insert(banned_again.end(), one_ban.begin(), one_ban.end());
  EXPECT_EQ(firewall.commands(), banned_again);
}

TEST_F(Sweeper, ALiftThatCannotRewriteTheFileLeavesItWhole) {
  const time_t now = time(nullptr);
  std::string listed = line("192.0.2.11", now - 3600);
  for (int i = 0; i < 100; ++i)
    listed += line("198.51.100." + std::to_string(i), now);
  write_file(db(), listed);
  dovrik::gatewarden warden(60, 30, 3, db());
  {
    const gatewarden_test::file_size_limit full(listed.size() / 2);
    ASSERT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.11"); }));
    sleep(10);  // the rewrite follows the entry's removal at once
  }
  EXPECT_EQ(firewall.commands(), commands{delete_command("192.0.2.11")});
  EXPECT_EQ(read_file(db()), listed);
}

// A ban made while the clock was 30 days ahead: its start is taken as now,
// so it is lifted after its duration, not 30 days later.
TEST_F(Sweeper, ABanWhoseStartLiesAheadIsLiftedAfterItsDuration) {
  write_file(db(), line("192.0.2.20", time(nullptr) + time_t{30} * 24 * 3600));
  dovrik::gatewarden warden(1, 30, 3, db());
  ASSERT_TRUE(commands_ran(1));
  EXPECT_EQ(firewall.commands(), commands{delete_command("192.0.2.20")});
  EXPECT_TRUE(eventually([&] { return read_file(db()).empty(); }));
}

TEST_F(Sweeper, DestructionStopsWithinASecondAfterALastSweep) {
  const time_t now = time(nullptr);
  write_file(db(), line("192.0.2.8", now - 3600) + line("192.0.2.9", now));
  const time_t before = time(nullptr);
  { dovrik::gatewarden warden(1, 30, 3, db()); }
  // Not a timing: a destructor that waited for the sweep it interrupts
  // would take the whole minute.
  EXPECT_LT(difftime(time(nullptr), before), 50);
  EXPECT_EQ(firewall.commands(), commands{delete_command("192.0.2.8")});
  EXPECT_EQ(read_file(db()), line("192.0.2.9", now));
}

TEST_F(Sweeper, AFailureRecordIsForgottenOnceOlderThanItsInterval) {
  // Bans of no minutes mark the sweeps: each goes at the next one.  The
  // failures are placed half a minute from the sweeps they fall between,
  // counted from the lifts that show those sweeps, not from the start.
  dovrik::gatewarden warden(0, 1, 3, db());
  const auto lift_seen = [&](const std::string& ip) {
    return eventually([&] {
      const commands ran = firewall.commands();
      return std::find(ran.begin(), ran.end(), delete_command(ip)) != ran.end();
    });
  };
  sleep(5);
  ASSERT_TRUE(warden.fail("192.0.2.10"));
  ASSERT_TRUE(warden.fail("gateway"));  // a text's record ages alike
  ASSERT_TRUE(warden.ban("192.0.2.16"));
  ASSERT_TRUE(lift_seen("192.0.2.16"));
  sleep(30);  // the first sweep kept the record, 55 seconds old
  ASSERT_TRUE(warden.fail("192.0.2.10"));
  ASSERT_TRUE(warden.ban("192.0.2.17"));
  ASSERT_TRUE(lift_seen("192.0.2.17"));
  sleep(30);  // the second dropped it, 115 seconds old, though it failed since
  ASSERT_TRUE(warden.fail("192.0.2.10"));
  ASSERT_TRUE(warden.fail("192.0.2.10"));
  const commands marks{
      insert_command("192.0.2.16"), cut_command("192.0.2.16"),
      delete_command("192.0.2.16"), insert_command("192.0.2.17"),
      cut_command("192.0.2.17"),    delete_command("192.0.2.17")};
  EXPECT_EQ(firewall.commands(), marks);
  ASSERT_TRUE(warden.fail("192.0.2.10"));
  warden.wait_for_bans();
  commands banned = marks;
  banned.push_back(insert_command("192.0.2.10"));
  banned.push_back(cut_command("192.0.2.10"));
  EXPECT_EQ(firewall.commands(), banned);
  EXPECT_FALSE(warden.unfail("gateway"));
}

TEST_F(Sweeper, IsBannedHoldsUntilTheLastBanOfAnAddressIsLifted) {
  const time_t now = time(nullptr);
  write_file(db(),
             line("192.0.2.12", now - 3600) + line("192.0.2.13", now - 3600));
  // Three minutes leave the fresh ban a wide margin over the first sweep,
  // which reads the clock afresh after each delete command: that takes
  // seconds of this clock under a sanitizer, so the second ban is made well
  // before the sweep and checked well after it.
  dovrik::gatewarden warden(3, 30, 3, db());
  sleep(20);
  ASSERT_TRUE(warden.ban("192.0.2.12"));  // banned twice: from the file, now
  EXPECT_TRUE(warden.is_banned("192.0.2.12"));
  // The first sweep lifts the loaded ban only.
  ASSERT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.13"); }));
  EXPECT_EQ(
      firewall.commands(),
      (commands{insert_command("192.0.2.12"), cut_command("192.0.2.12"),
                delete_command("192.0.2.12"), delete_command("192.0.2.13")}));
  EXPECT_TRUE(warden.is_banned("192.0.2.12"));
  EXPECT_FALSE(warden.is_banned("192.0.2.13"));
  // A later sweep lifts the other; ten minutes is far more than it needs.
  for (int waited = 0; warden.is_banned("192.0.2.12") && waited < 600;
       waited += 10)
    sleep(10);
  EXPECT_FALSE(warden.is_banned("192.0.2.12"));
}

// With nftables a flushed ruleset takes every element: each sweep lists the
// table and puts back the bans that it lacks, each with the time it has
// left, and says so in the log.
TEST_F(Sweeper, PutsBackTheBansThatTheNftablesTableLacks) {
  const time_t now = time(nullptr);
  write_file(db(),
             line("192.0.2.1", now - 600) + line("192.0.2.2", now - 1200));
  std::mutex log_mutex;
  std::string logged;
  dovrik::gatewarden_options options;
  options.firewall = dovrik::firewall_backend::nftables;
  options.log = [&](const std::string& text) {
    const std::lock_guard<std::mutex> lock(log_mutex);
    logged += text + "\n";
  };
  firewall.reply_to_nft_listing(nft_listing_json({"192.0.2.1"}));
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  const std::regex put_back(
      "-n nft add element inet gatewarden banned4 [{] 192\\.0\\.2\\.2 timeout "
      "[0-9]+s [}]; "
      ".* [{] 192\\.0\\.2\\.2 timeout ([0-9]+)s [}]");
  int seconds = -1;
  const auto put_back_after_a_listing = [&] {
    bool listed = false;
    for (const std::string& command : firewall.commands()) {
      listed = listed || command == "-n nft -j list table inet gatewarden";
      std::smatch match;
      if (listed && std::regex_match(command, match, put_back)) {
        seconds = std::stoi(match[1]);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(put_back_after_a_listing));
  // 40 minutes left at the start, less the first sweep's minute.
  EXPECT_LE(seconds, 40 * 60 - 50);
  EXPECT_GE(seconds, 30 * 60);
  // The one that the table holds is left alone after the start's restore.
  bool listed = false;
  for (const std::string& command : firewall.commands()) {
    listed = listed || command == "-n nft -j list table inet gatewarden";
    if (listed) {
      EXPECT_EQ(command.find("192.0.2.1"), std::string::npos);
    }
  }
  const std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_NE(logged.find("1 of the 2 bans listed are missing from the table; "
                        "putting them back with the time each has left: "
                        "192.0.2.2"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace gatewarden_test
