// The banning thread: fail() records its ban and returns while the firewall
// command waits; the bans that queue meanwhile go in one batch; a queued ban
// that is lifted before its batch runs no command; the destructor makes the
// bans still queued.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "until_true.hpp"

namespace gatewarden_test {
namespace {

// A hold lasts 30 s at most; a wait of this long means a hang.
constexpr std::chrono::seconds hang_bound(20);

class BanQueue : public manager_fixture,
                 public testing::WithParamInterface<dovrik::firewall_backend> {
 protected:
  BanQueue() { options.firewall = GetParam(); }

  // The program whose commands make the bans.
  static std::string program() {
    return GetParam() == dovrik::firewall_backend::nftables ? "nft" : "ufw";
  }

  // The commands so far that ban ip: a prepend, or the nft command that
  // names it.
  std::size_t bans_of(const std::string& ip) const {
    const commands ran = firewall.commands();
    return static_cast<std::size_t>(
        std::count_if(ran.begin(), ran.end(), [&](const std::string& line) {
          return line == insert_command(ip) ||
                 (line.rfind("-n nft add element", 0) == 0 &&
                  line.find(" " + ip + " timeout") != std::string::npos);
        }));
  }

  // Waits until a ban of ip has reached its command (held there).
  bool reaches_its_command(const std::string& ip) const {
    return gatewarden_support::until_true([&] { return bans_of(ip) == 1; },
                                          hang_bound,
                                          std::chrono::milliseconds(5));
  }

  dovrik::gatewarden_options options;
};

TEST_P(BanQueue, FailReturnsWhileItsBanWaitsForTheFirewall) {
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  const std::size_t set_up = firewall.commands().size();
  firewall.hold(program());
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  EXPECT_TRUE(warden.is_banned("192.0.2.1")) << "not in force at once";
  ASSERT_TRUE(reaches_its_command("192.0.2.1"));
  EXPECT_EQ(firewall.answered().size(), set_up)
      << "fail() returned only after its ban's command";
  // Its failures count nothing while the ban is under way.
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  EXPECT_FALSE(warden.unfail("192.0.2.1"));
  firewall.release(program());
  warden.wait_for_bans();
  EXPECT_EQ(bans_of("192.0.2.1"), 1u);
  EXPECT_EQ(read_file(db()).rfind("192.0.2.1-", 0), 0u);
  EXPECT_TRUE(warden.is_banned("192.0.2.1"));
}

// The bans that come while a batch's command runs go in the next batch: with
// nftables one command for all of them.
TEST_P(BanQueue, TheBansQueuedMeanwhileGoInOneBatch) {
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  firewall.hold(program());
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  ASSERT_TRUE(reaches_its_command("192.0.2.1"));  // its batch holds the thread
  constexpr int bans = 100;
  for (int i = 0; i < bans; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(warden.fail(ip));
    ASSERT_TRUE(warden.fail(ip));
  }
  firewall.release(program());
  warden.wait_for_bans();
  const commands ran = firewall.commands();
  const auto commands_of = [&ran](const std::string& start) {
    return std::count_if(ran.begin(), ran.end(), [&](const std::string& line) {
      return line.rfind(start, 0) == 0;
    });
  };
  for (int i = 0; i < bans; ++i)
    EXPECT_EQ(bans_of("198.51.100." + std::to_string(i)), 1u) << i;
  if (GetParam() == dovrik::firewall_backend::nftables)
    EXPECT_EQ(commands_of("-n nft add element"), 2);
  else
    EXPECT_EQ(commands_of("-n ufw prepend"), bans + 1);
  EXPECT_EQ(warden.bans().size(), static_cast<std::size_t>(bans) + 1);
}

// A queued ban has neither a line nor a rule: its lift runs no command, and
// its batch skips it.
TEST_P(BanQueue, AQueuedBanThatIsLiftedRunsNoCommand) {
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  firewall.hold(program());
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  EXPECT_TRUE(warden.fail("192.0.2.1"));
  ASSERT_TRUE(reaches_its_command("192.0.2.1"));
  EXPECT_TRUE(warden.fail("192.0.2.2"));
  EXPECT_TRUE(warden.fail("192.0.2.2"));
  EXPECT_TRUE(warden.is_banned("192.0.2.2"));
  const std::size_t before = firewall.commands().size();
  EXPECT_TRUE(warden.lift("192.0.2.2"));
  EXPECT_FALSE(warden.is_banned("192.0.2.2"));
  EXPECT_EQ(firewall.commands().size(), before) << "a lift ran a command";
  firewall.release(program());
  warden.wait_for_bans();
  EXPECT_EQ(bans_of("192.0.2.2"), 0u);
  EXPECT_EQ(read_file(db()).find("192.0.2.2-"), std::string::npos);
  EXPECT_TRUE(warden.is_banned("192.0.2.1"));
}

// The destructor makes the bans still queued before it returns: is_banned()
// said true for them.
TEST_P(BanQueue, TheDestructorMakesTheBansStillQueued) {
  auto warden = std::make_unique<dovrik::gatewarden>(60, 30, 2, db(), options);
  firewall.hold(program());
  EXPECT_TRUE(warden->fail("192.0.2.1"));
  EXPECT_TRUE(warden->fail("192.0.2.1"));
  ASSERT_TRUE(reaches_its_command("192.0.2.1"));
  EXPECT_TRUE(warden->fail("192.0.2.2"));
  EXPECT_TRUE(warden->fail("192.0.2.2"));
  std::future<void> ended =
      std::async(std::launch::async, [&warden] { warden.reset(); });
  firewall.release(program());
  ASSERT_EQ(ended.wait_for(hang_bound), std::future_status::ready);
  EXPECT_EQ(bans_of("192.0.2.2"), 1u);
  const std::string file = read_file(db());
  EXPECT_NE(file.find("192.0.2.1-"), std::string::npos) << file;
  EXPECT_NE(file.find("192.0.2.2-"), std::string::npos) << file;
}

INSTANTIATE_TEST_SUITE_P(
    Backends, BanQueue,
    testing::Values(dovrik::firewall_backend::ufw,
                    dovrik::firewall_backend::nftables),
    [](const testing::TestParamInfo<dovrik::firewall_backend>& backend) {
      return backend.param == dovrik::firewall_backend::nftables
                 ? std::string("nftables")
                 : std::string("ufw");
    });

}  // namespace
}  // namespace gatewarden_test
