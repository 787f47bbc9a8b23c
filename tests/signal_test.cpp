// Signals that a host program handles without SA_RESTART (SIGHUP for a
// reload, SIGCHLD for its own children) arriving while a firewall command
// runs: the reply must still be read to its real end.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "exec.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"

namespace {

using gatewarden_test::scratch_dir;

extern "C" void count_signal(int) {}

// While it lives, signo has a handler installed without SA_RESTART and a
// thread sends it to the thread that made this object every 10 ms.
class signal_storm {
 public:
  explicit signal_storm(int signo) : signo_(signo) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    sigaction(signo_, &action, &old_action_);
    const pthread_t target = pthread_self();
    sender_ = std::thread([this, target] {
      while (!stop_) {
        pthread_kill(target, signo_);
        sent_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~signal_storm() {
    stop_ = true;
    sender_.join();
    sigaction(signo_, &old_action_, nullptr);
  }
  signal_storm(const signal_storm&) = delete;
  signal_storm& operator=(const signal_storm&) = delete;

  int sent() const { return sent_.load(); }

 private:
  const int signo_;
  struct sigaction old_action_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread sender_;
};

class SignalDuringACommand : public testing::TestWithParam<int> {};

TEST_P(SignalDuringACommand, TheRunnerReadsToTheEndOfTheOutput) {
  std::string output;
  {
    const signal_storm storm(GetParam());
    output = exec(
        "printf first; sleep 0.2; printf ' second'; sleep 0.2; "
        "printf ' third\\n'");
    EXPECT_GT(storm.sent(), 10);
  }
  EXPECT_EQ(output, "first second third\n");
}

TEST_P(SignalDuringACommand, TheRunnerWaitsForTheCommandToEnd) {
  const scratch_dir dir;
  const std::string marker = dir.file("ended");
  {
    const signal_storm storm(GetParam());
    exec("exec >&-; sleep 0.3; touch " + marker);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_P(SignalDuringACommand, AConfirmedBanCountsAndIsListed) {
  gatewarden_test::fake_firewall firewall;
  firewall.reply_to_insert(gatewarden_test::rule_added);
  firewall.delay_replies("0.3");
  const scratch_dir files;
  const std::string db = files.file("gatewarden.db");
  dovrik::gatewarden warden(60, 30, 3, db);
  bool banned = false;
  {
    const signal_storm storm(GetParam());
    banned = warden.ban("192.0.2.30");
  }
  EXPECT_TRUE(banned);
  EXPECT_EQ(gatewarden_test::read_file(db).rfind("192.0.2.30-", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(HostSignals, SignalDuringACommand,
                         testing::Values(SIGHUP, SIGCHLD),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGHUP ? "SIGHUP" : "SIGCHLD";
                         });

}  // namespace
