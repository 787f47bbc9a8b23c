// Signals that a host program handles without SA_RESTART (SIGHUP for a
// reload, SIGCHLD for its own children) arriving while a firewall command
// runs: the reply must still be read to its real end.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fake_firewall.hpp"
#include "firewall/exec.hpp"
#include "gatewarden.hpp"

namespace {

using dovrik::exec;
using gatewarden_test::scratch_dir;

using gatewarden_test::signal_storm;

// Runs each test once with SIGHUP and once with SIGCHLD, sent by a signal_storm while a shell
// command or a ban is under way. Two tests call exec directly, one for the output and one for the
// wait at the end; the third goes through gatewarden and its ban list. Each storm lives in an
// inner block, so it is over before the final checks.
class SignalDuringACommand : public testing::TestWithParam<int> {};

TEST_P(SignalDuringACommand, TheRunnerReadsToTheEndOfTheOutput) {
  std::string output;
  {
    const signal_storm storm(GetParam(), std::chrono::milliseconds(10));
    // The two sleeps split the output, so a runner that stopped at the first interrupted read
    // would return "first" alone.
    output = exec(
        "printf first; sleep 0.2; printf ' second'; sleep 0.2; "
        "printf ' third\\n'");
    // Shows that the signals really came during the command; without them the test would prove
    // nothing.
    EXPECT_GT(storm.sent(), 10);
  }
  EXPECT_EQ(output, "first second third\n");
}

TEST_P(SignalDuringACommand, TheRunnerWaitsForTheCommandToEnd) {
  const scratch_dir dir;
  const std::string marker = dir.file("ended");
  {
    const signal_storm storm(GetParam(), std::chrono::milliseconds(10));
    // The shell closes its own stdout first, so the reader meets the end of the output about 0.3
    // seconds before the marker is made. Only a runner that also waits for the exit finds the
    // file.
    exec("exec >&-; sleep 0.3; touch " + marker);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_P(SignalDuringACommand, AConfirmedBanCountsAndIsListed) {
  gatewarden_test::fake_firewall firewall;
  firewall.reply_to_insert(gatewarden_test::rule_added);
  // Keeps the firewall's answer pending while the signals arrive.
  firewall.delay_replies("0.3");
  const scratch_dir files;
  const std::string db = files.file("gatewarden.db");
  dovrik::gatewarden warden(60, 30, 3, db);
  bool banned = false;
  {
    const signal_storm storm(GetParam(), std::chrono::milliseconds(10));
    banned = warden.ban("192.0.2.30");
  }
  EXPECT_TRUE(banned);
  // rfind from position 0 can match only at the start, so 0 means the list begins with this
  // address.
  EXPECT_EQ(gatewarden_test::read_file(db).rfind("192.0.2.30-", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(HostSignals, SignalDuringACommand,
                         testing::Values(SIGHUP, SIGCHLD),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGHUP ? "SIGHUP" : "SIGCHLD";
                         });

}  // namespace
