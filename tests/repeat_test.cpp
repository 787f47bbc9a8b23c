// Repeat offenders: each ban of a client banned again within the memory is
// longer, up to the cap, each ban keeps its own length through the sweeper,
// the ban file and a restart, and the past bans survive in the history
// file.  Runs on a clock 14,400 times faster than the real one (libfaketime),
// so that an hour passes in a quarter of a real second and a day in six.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"
#include "store/ban_history.hpp"
#include "until_true.hpp"

namespace gatewarden_test {
namespace {

constexpr int64_t hour = 3600;
constexpr int64_t day = 24 * hour;

class RepeatOffenders : public sped_up_manager_fixture {
 protected:
  RepeatOffenders() {
    options.repeat_factor = 2;
    options.repeat_max_minutes = 5 * 60;
    options.repeat_memory_days = 1;
  }

  std::string history() const { return db() + ".history"; }

  // Polls until done() holds, for at most a week of this clock (about 40 real
  // seconds): what the sweeper does is waited for, never timed.
  template <class Predicate>
  static bool eventually(Predicate done) {
    return gatewarden_support::until_true(done, std::chrono::hours(7 * 24),
                                          std::chrono::seconds(30));
  }

  // The one ban of the manager.
  static dovrik::_ban only_ban(dovrik::gatewarden& warden) {
    const std::vector<dovrik::_ban> listed = warden.bans();
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? dovrik::_ban{} : listed.front();
  }

  dovrik::gatewarden_options options;
};

// 1 h, 2 h, 4 h, then the cap of 5 h; a restart in between forgets nothing;
// a day after the end of the last ban, the client starts again at 1 h.
TEST_F(RepeatOffenders, BansGrowToTheCapAndAreForgottenAfterTheMemory) {
  auto warden = std::make_unique<dovrik::gatewarden>(60, 30, 3, db(), options);
  const std::string ip = "192.0.2.7";
  const std::vector<int64_t> lengths = {hour, 2 * hour, 4 * hour, 5 * hour,
                                        5 * hour};
  time_t last_end = 0;
  for (std::size_t n = 0; n < lengths.size(); ++n) {
    SCOPED_TRACE("ban " + std::to_string(n + 1));
    if (n == 2) {
      // The third comes from failures, after a restart.
      warden.reset();
      warden = std::make_unique<dovrik::gatewarden>(60, 30, 3, db(), options);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(warden->fail(ip));
      warden->wait_for_bans();
    } else {
      ASSERT_TRUE(warden->ban(ip));
    }
    const dovrik::_ban ban = only_ban(*warden);
    EXPECT_EQ(ban.duration, lengths[n]);
    // The ban file gives a length only where it is not the ban duration, so
    // that a file of bans of that length reads as before.
    EXPECT_EQ(read_file(db()), n == 0 ? line(ip, ban.start)
                                      : ip + "-" + std::to_string(ban.start) +
                                            "-" + std::to_string(lengths[n]) +
                                            "\n");
    ASSERT_TRUE(eventually([&] { return !warden->is_banned(ip); }));
    // Never before its own length.
    EXPECT_GE(difftime(time(nullptr), ban.start),
              static_cast<double>(lengths[n]));
    last_end = ban.start + lengths[n];
  }
  ASSERT_TRUE(eventually([&] {
    return difftime(time(nullptr), last_end) >= static_cast<double>(day);
  }));
  ASSERT_TRUE(warden->ban(ip));
  EXPECT_EQ(only_ban(*warden).duration, hour);
}

// What one client did says nothing of another, and the network of a prefix
// is one client: its addresses' bans grow together.
TEST_F(RepeatOffenders, AreCountedByClient) {
  // Bans of a month, which stand for minutes on this clock: all three must
  // still be listed when they are read, also on a busy machine.
  constexpr int64_t month = 30 * day;
  options.ipv6_prefix = 64;
  options.repeat_max_minutes = 2 * month / 60;
  dovrik::gatewarden warden(month / 60, 30, 3, db(), options);
  ASSERT_TRUE(warden.ban("2001:db8:a::1"));
  ASSERT_TRUE(warden.ban("192.0.2.1"));
  ASSERT_TRUE(warden.ban("2001:DB8:A::2"));
  const std::vector<dovrik::_ban> listed = warden.bans();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].duration, month);
  EXPECT_EQ(listed[1].duration, month);
  EXPECT_EQ(listed[2].ip, "2001:db8:a::/64");
  EXPECT_EQ(listed[2].duration, 2 * month);
}

// Off by default: every ban has the ban duration and no history is kept.
TEST_F(RepeatOffenders, AreNotBannedLongerByDefault) {
  dovrik::gatewarden warden(60, 30, 3, db());
  ASSERT_TRUE(warden.ban("192.0.2.1"));
  ASSERT_TRUE(warden.ban("192.0.2.1"));
  for (const dovrik::_ban& ban : warden.bans()) EXPECT_EQ(ban.duration, hour);
  EXPECT_FALSE(std::filesystem::exists(history()));
}

// Each ban of the file keeps its length: a 2 h ban loaded an hour and a
// bit after it began outlives the sweeps that lift a 1 h ban of the same
// age, and goes once its 2 h are over.  A line of today's form has the ban
// duration.
TEST_F(RepeatOffenders, EachLoadedBanKeepsItsOwnLength) {
  const time_t now = time(nullptr);
  const time_t start = now - hour - 600;
  write_file(db(), line("192.0.2.1", start) + "192.0.2.2-" +
                       std::to_string(start) + "-7200\n");
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  const std::vector<dovrik::_ban> listed = warden.bans();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].duration, hour);
  EXPECT_EQ(listed[1].duration, 2 * hour);
  ASSERT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.1"); }));
  EXPECT_TRUE(warden.is_banned("192.0.2.2"));
  ASSERT_TRUE(eventually([&] { return !warden.is_banned("192.0.2.2"); }));
  EXPECT_GE(difftime(time(nullptr), start), static_cast<double>(2 * hour));
}

// The history file as a crash may leave it: its last line cut short, a line
// replaced by a later one of the same client, an entry past its memory, and
// a ban in the ban file whose history line never came.
TEST_F(RepeatOffenders, TheHistoryIsReadBackAsACrashLeavesIt) {
  const time_t now = time(nullptr);
  write_file(history(), "192.0.2.1 1 " + std::to_string(now - 2 * hour) + "\n" +
                            "192.0.2.2 4 " + std::to_string(now - 2 * day) +
                            "\n" + "192.0.2.1 2 " + std::to_string(now - hour) +
                            "\n" + "192.0.2.3 1 " +
                            std::to_string(now - 3 * hour) + "\n" +
                            "192.0.2.4 3 17");
  // 192.0.2.3's second ban, of 2 h, reached the ban file and not the
  // history.
  write_file(db(), "192.0.2.3-" + std::to_string(now - 600) + "-7200\n");
  recorded_log log;
  options.log = log.hook();
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_EQ(log.count("ban history file \"" + history() +
                      "\", line 5: a last line cut short, skipped: "
                      "\"192.0.2.4 3 17\""),
            1u)
      << testing::PrintToString(log.lines());
  ASSERT_TRUE(warden.ban("192.0.2.1"));  // its third
  ASSERT_TRUE(warden.ban("192.0.2.2"));  // forgotten: a first
  ASSERT_TRUE(warden.ban("192.0.2.3"));  // its third
  const std::vector<dovrik::_ban> listed = warden.bans();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].duration, 4 * hour);
  EXPECT_EQ(listed[2].duration, hour);
  EXPECT_EQ(listed[3].duration, 4 * hour);
  // Rewritten at the start without what it had to drop.
  const std::string kept = read_file(history());
  EXPECT_EQ(kept.find("192.0.2.4"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("192.0.2.2 4"), std::string::npos) << kept;
}

// Bans made elsewhere (a fleet's other hosts) count as the manager's own,
// in its history file too, but never lower its count.
TEST_F(RepeatOffenders, BansRememberedFromElsewhereCountAsOwn) {
  {
    dovrik::gatewarden warden(60, 30, 3, db(), options);
    EXPECT_EQ(warden.repeat_count("192.0.2.5"), 0u);
    warden.remember_bans("::ffff:192.0.2.5", 2);
    EXPECT_EQ(warden.repeat_count("192.0.2.5"), 2u);
    warden.remember_bans("192.0.2.5", 1);
    EXPECT_EQ(warden.repeat_count("192.0.2.5"), 2u);
    EXPECT_EQ(warden.ban_seconds(1), hour);
    EXPECT_EQ(warden.ban_seconds(3), 4 * hour);
    EXPECT_EQ(warden.ban_seconds(UINT32_MAX), 5 * hour);
    EXPECT_EQ(warden.repeat_memory_days(), 1u);
  }
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  ASSERT_TRUE(warden.ban("192.0.2.5"));
  EXPECT_EQ(only_ban(warden).duration, 4 * hour);
  EXPECT_EQ(warden.repeat_count("192.0.2.5"), 3u);

  dovrik::gatewarden off(60, 30, 3, files.file("off.db"));
  off.remember_bans("192.0.2.5", 2);
  EXPECT_EQ(off.repeat_count("192.0.2.5"), 0u);
  EXPECT_EQ(off.repeat_memory_days(), 0u);
  EXPECT_EQ(off.ban_seconds(3), hour);
}

TEST(RepeatOptions, AFactorOutOfRangeIsRefused) {
  scratch_dir files;
  for (const double factor :
       {0.5, 0.0, -2.0, 1001.0, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity()}) {
    dovrik::gatewarden_options options;
    options.repeat_factor = factor;
    EXPECT_THROW(dovrik::gatewarden(60, 30, 3, files.file("bans.db"), options),
                 std::invalid_argument)
        << factor;
  }
}

// The history's lines are read strictly: one spelling of each value, a key
// that a ban could have made.
TEST(BanHistoryLine, IsReadStrictly) {
  std::string key;
  dovrik::past_bans bans;
  ASSERT_TRUE(dovrik::parse_history_line("2001:db8::/64 3 -17", key, bans));
  EXPECT_EQ(key, "2001:db8::/64");
  EXPECT_EQ(bans.count, 3u);
  EXPECT_EQ(bans.end, -17);
  EXPECT_EQ(dovrik::format_history_line(key, bans), "2001:db8::/64 3 -17\n");
  for (const char* refused :
       {"", "192.0.2.1", "192.0.2.1 1", "192.0.2.1 0 5", "192.0.2.1 01 5",
        "192.0.2.1 1 05", "192.0.2.1 1 -0", "192.0.2.1 -1 5", "192.0.2.1  1 5",
        "192.0.2.1 1 5 ", "192.0.2.1 1 5\r", "2001:DB8::1 1 5", "127.0.0.1 1 5",
        "0.0.0.0/0 1 5", "host 1 5", "192.0.2.1 4294967296 5",
        "192.0.2.1 1 9223372036854775808"})
    EXPECT_FALSE(dovrik::parse_history_line(refused, key, bans)) << refused;
}

}  // namespace
}  // namespace gatewarden_test
