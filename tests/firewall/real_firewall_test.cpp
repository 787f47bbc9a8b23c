// The ban manager against the real sudo, ufw and iptables.
//
// Runs only as root inside scripts/fw-sandbox, whose private network and
// mount namespaces give it a firewall of its own, and on a sped-up clock
// (libfaketime), so that the sleeps and timeouts below are in the manager's
// seconds.  sudo drops libfaketime's LD_PRELOAD, so ufw runs on the real
// clock; the commands run here directly go without it too.
//
// A recording sudo stands first on PATH: it runs the real one and keeps each
// command line with the reply that ufw printed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_firewall.hpp"
#include "firewall/firewall.hpp"
#include "firewall/host_lock.hpp"
#include "gatewarden.hpp"
#include "sandbox_check.hpp"
#include "until_true.hpp"

namespace {

using gatewarden_test::delete_command;
using gatewarden_test::insert_command;
using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;
using lines = std::vector<std::string>;

struct command_result {
  std::string output;
  int status;
};

// Runs command through the shell without libfaketime and returns what it
// printed on standard output and its exit status.
command_result run_plain(const std::string& command) {
  const std::string plain = "env -u LD_PRELOAD " + command;
  FILE* pipe = popen(plain.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return {output, pclose(pipe)};
}

// The test's own ufw commands wait for the host-wide lock, as an operator's
// should (docs/firewall.md): beside a manager's, ufw would race with them.
// The lock file is made first as a manager run by root makes it: flock(1)
// would make it mode 0644, which the managers refuse.
std::string output_of(const std::string& command) {
  if (command.rfind("ufw ", 0) != 0) return run_plain(command).output;
  std::string refusal;
  if (!dovrik::open_host_lock(dovrik::default_firewall_lock, refusal).valid())
    ADD_FAILURE() << "the lock file " << refusal;
  return run_plain(std::string("sh -c 'exec 9<") +
                   dovrik::default_firewall_lock + " && flock 9 && " + command +
                   "'")
      .output;
}

lines split_lines(const std::string& text) {
  lines result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

bool is_ipv6(const std::string& ip) {
  return ip.find(':') != std::string::npos;
}

// The rules of ufw's user chain of one address family, in order.  A listing
// that runs while ufw reloads its chains may fail ("chain ... is
// incompatible"); it is taken again rather than read as an empty chain.
lines user_rules(bool ipv6) {
  const std::string command = ipv6 ? "ip6tables -S ufw6-user-input 2>&1"
                                   : "iptables -S ufw-user-input 2>&1";
  command_result listing = run_plain(command);
  for (int attempt = 1; listing.status != 0 && attempt < 10; ++attempt) {
    sleep(1);
    listing = run_plain(command);
  }
  if (listing.status != 0) {
    ADD_FAILURE() << command << " failed: " << listing.output;
    return {"(no listing)"};
  }
  lines rules;
  for (const std::string& line : split_lines(listing.output))
    if (line.rfind("-A ", 0) == 0) rules.push_back(line);
  return rules;
}

std::string drop_rule(const std::string& ip) {
  return is_ipv6(ip) ? "-A ufw6-user-input -s " + ip + "/128 -j DROP"
                     : "-A ufw-user-input -s " + ip + "/32 -j DROP";
}

// Whether "ufw status" has a DENY line for ip.
bool ufw_status_denies(const std::string& ip) {
  for (const std::string& line : split_lines(output_of("ufw status")))
    if (line.find("DENY") != std::string::npos &&
        line.find(" " + ip + " ") != std::string::npos)
      return true;
  return false;
}

lines with_first(const std::string& first, lines rest) {
  rest.insert(rest.begin(), first);
  return rest;
}

// Polls once a second of the test's clock until done() holds or
// timeout_seconds have passed; returns whether done() held.
template <class Predicate>
bool eventually(Predicate done, double timeout_seconds) {
  return gatewarden_support::until_true(
      done,
      std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000)),
      std::chrono::seconds(1));
}

void sleep_until(time_t from, double seconds) {
  while (difftime(time(nullptr), from) < seconds) sleep(1);
}

// One command that went through sudo, and ufw's reply.
struct sudo_call {
  std::string command;  // the arguments of sudo, "-n ufw ..."
  std::string reply;
};

// Sweeps are 60 s apart; a lift comes at most a little over two sweeps after
// its ban.
constexpr double lift_timeout = 200;

class RealFirewall : public testing::Test {
 protected:
  RealFirewall() {
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    std::filesystem::create_directory(files.file("bin"));
    std::filesystem::create_symlink(GATEWARDEN_RECORDING_SUDO,
                                    files.file("bin/sudo"));
    setenv("GATEWARDEN_REAL_SUDO", GATEWARDEN_REAL_SUDO, 1);
    setenv("GATEWARDEN_SUDO_LOG", files.file("sudo.log").c_str(), 1);
    setenv("PATH", (files.file("bin") + ":" + old_path_).c_str(), 1);
  }

  ~RealFirewall() override { setenv("PATH", old_path_.c_str(), 1); }

  void SetUp() override {
    ASSERT_EQ(output_of("ufw status").rfind("Status: active\n", 0), 0u)
        << "the sandbox's ufw is not enabled";
    before4 = user_rules(false);
    before6 = user_rules(true);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::cout << "what went through sudo:\n";
    for (const sudo_call& call : sudo_calls())
      std::cout << "  sudo " << call.command << " -> " << call.reply;
  }

  std::string db() const { return files.file("gatewarden.db"); }

  lines ban_file() const { return split_lines(read_file(db())); }

  lines listed_addresses() const {
    lines addresses;
    for (const std::string& line : ban_file())
      addresses.push_back(line.substr(0, line.find('-')));
    return addresses;
  }

  std::vector<sudo_call> sudo_calls() const {
    std::vector<sudo_call> calls;
    for (const std::string& line :
         split_lines(read_file(files.file("sudo.log")))) {
      if (line.rfind("$ ", 0) == 0)
        calls.push_back({line.substr(2), ""});
      else if (!calls.empty())
        calls.back().reply += line + "\n";
    }
    return calls;
  }

  // The calls whose command is command, in order.
  std::vector<sudo_call> calls_of(const std::string& command) const {
    std::vector<sudo_call> found;
    for (const sudo_call& call : sudo_calls())
      if (call.command == command) found.push_back(call);
    return found;
  }

  bool rules_as_before() const {
    return user_rules(false) == before4 && user_rules(true) == before6;
  }

  // Whether the sweeper's delete command for ip has come back.  Polling the
  // chains instead could catch ufw in the middle of reloading them.
  bool lifted(const std::string& ip) const {
    return !calls_of(delete_command(ip)).empty();
  }

  // The manager acts on ufw's reply right after the recording sudo has
  // logged it; a moment later it has.
  static void let_manager_act() { sleep(2); }

  scratch_dir files;
  lines before4;
  lines before6;

 private:
  std::string old_path_;
};

TEST_F(RealFirewall, BansOfBothFamiliesStandFirstAndTheSweeperLiftsThem) {
  if (getenv("GATEWARDEN_FW_ALLOW_FIRST") != nullptr) {
    ASSERT_EQ(before4, lines{"-A ufw-user-input -s 127.0.0.1/32 -j ACCEPT"})
        << "an IPv4 allow rule should stand first";
  } else {
    ASSERT_EQ(before4, lines{});
  }
  ASSERT_EQ(before6, lines{});

  const std::string ipv4 = "192.0.2.10";
  const std::string ipv6 = "2001:db8::10";
  // Two minutes on the sped-up clock, six real seconds: the two bans and
  // the checks below, ufw's status among them, take seconds on a busy
  // machine, and all of them must come before the sweeper lifts the bans.
  dovrik::gatewarden warden(2, 30, 3, db());
  EXPECT_TRUE(warden.ban(ipv4));
  EXPECT_TRUE(warden.ban(ipv6));
  for (const sudo_call& call : sudo_calls())
    std::cout << "sudo " << call.command << " -> " << call.reply;

  EXPECT_EQ(listed_addresses(), (lines{ipv4, ipv6}));
  EXPECT_EQ(user_rules(false), with_first(drop_rule(ipv4), before4));
  EXPECT_EQ(user_rules(true), with_first(drop_rule(ipv6), before6));
  EXPECT_TRUE(ufw_status_denies(ipv4));
  EXPECT_TRUE(ufw_status_denies(ipv6));

  ASSERT_TRUE(
      eventually([&] { return lifted(ipv4) && lifted(ipv6); }, lift_timeout))
      << "the sweeper did not lift both bans";
  let_manager_act();
  EXPECT_EQ(calls_of(delete_command(ipv4))[0].reply, "Rule deleted\n");
  EXPECT_EQ(calls_of(delete_command(ipv6))[0].reply, "Rule deleted (v6)\n");
  EXPECT_TRUE(rules_as_before());
  // The file is rewritten after the command, which a busy machine may
  // delay past the manager's moment above.
  EXPECT_TRUE(eventually([&] { return ban_file().empty(); }, 120))
      << "the lifted ban is still in the ban file: " << read_file(db());
}

TEST_F(RealFirewall, BansSurviveARestartAndGoAtTheFirstSweepOfTheNextManager) {
  const std::string ipv4 = "198.51.100.20";
  const std::string ipv6 = "2001:db8::20";
  {
    dovrik::gatewarden first(1, 30, 3, db());
    ASSERT_TRUE(first.ban(ipv4));
    ASSERT_TRUE(first.ban(ipv6));
  }
  const lines banned4 = with_first(drop_rule(ipv4), before4);
  const lines banned6 = with_first(drop_rule(ipv6), before6);
  EXPECT_EQ(user_rules(false), banned4) << "a stopped manager keeps its rules";
  EXPECT_EQ(user_rules(true), banned6);
  EXPECT_EQ(listed_addresses(), (lines{ipv4, ipv6}));

  const time_t restarted = time(nullptr);
  dovrik::gatewarden second(1, 30, 3, db());
  ASSERT_TRUE(eventually(
      [&] {
        return user_rules(false) != banned4 || user_rules(true) != banned6;
      },
      lift_timeout));
  const double first_lift = difftime(time(nullptr), restarted);
  EXPECT_GE(first_lift, 59) << "lifted before the first sweep";
  // The second sweep would come at 120 s; the margin beyond it is for ufw,
  // whose commands a busy machine can stretch to seconds of the real clock.
  EXPECT_LT(first_lift, 170) << "not lifted by the second sweep";
  ASSERT_TRUE(eventually([&] { return lifted(ipv4) && lifted(ipv6); }, 60));
  let_manager_act();
  EXPECT_TRUE(rules_as_before());
  // The file is rewritten after the command, which a busy machine may
  // delay past the manager's moment above.
  EXPECT_TRUE(eventually([&] { return ban_file().empty(); }, 120))
      << "the lifted ban is still in the ban file: " << read_file(db());
}

TEST_F(RealFirewall, ARuleDeletedByHandIsForgottenAndTheManagerGoesOn) {
  const std::string gone = "192.0.2.30";
  const std::string next = "192.0.2.31";
  dovrik::gatewarden warden(1, 30, 3, db());
  ASSERT_TRUE(warden.ban(gone));
  const lines listed = ban_file();
  ASSERT_EQ(output_of("ufw delete deny from " + gone + " to any"),
            "Rule deleted\n");
  ASSERT_TRUE(rules_as_before());

  ASSERT_TRUE(eventually([&] { return lifted(gone); }, lift_timeout));
  let_manager_act();
  EXPECT_EQ(calls_of(delete_command(gone)).at(0).reply,
            "Could not delete non-existent rule\n");
  EXPECT_EQ(ban_file(), listed)
      << "a refused lift leaves the ban file as it was";

  // The refused entry is gone from the manager: the next rewrite drops it.
  ASSERT_TRUE(warden.ban(next));
  EXPECT_EQ(user_rules(false), with_first(drop_rule(next), before4));
  EXPECT_EQ(listed_addresses(), lines{next});
  ASSERT_TRUE(eventually([&] { return lifted(next); }, lift_timeout));
  let_manager_act();
  EXPECT_TRUE(rules_as_before());
  // The file is rewritten after the command, which a busy machine may
  // delay past the manager's moment above.
  EXPECT_TRUE(eventually([&] { return ban_file().empty(); }, 120))
      << "the lifted ban is still in the ban file: " << read_file(db());
  EXPECT_EQ(calls_of(delete_command(gone)).size(), 1u) << "no retry";
}

// A server that reloads on SIGHUP with a handler installed without
// SA_RESTART, its signals arriving while ufw works.
TEST_F(RealFirewall, BansThatSignalsInterruptCountAndAreListed) {
  const lines ips = {"192.0.2.50", "2001:db8::50", "192.0.2.51"};
  dovrik::gatewarden warden(60, 30, 3, db());
  {
    // 200 ms of this clock, 10 ms of the real one that ufw runs on.
    const gatewarden_test::signal_storm storm(SIGHUP,
                                              std::chrono::milliseconds(200));
    for (const std::string& ip : ips) EXPECT_TRUE(warden.ban(ip)) << ip;
    EXPECT_GT(storm.sent(), 10);
  }
  EXPECT_EQ(listed_addresses(), ips);
  for (const std::string& ip : ips) EXPECT_TRUE(ufw_status_denies(ip)) << ip;
}

TEST_F(RealFirewall, BanningAnAddressTwice) {
  const std::string ip = "203.0.113.40";
  dovrik::gatewarden warden(1, 30, 3, db());
  const time_t constructed = time(nullptr);

  // The first ban well after the start, so that it outlives the first sweep;
  // the second after the first sweep, so that the two expire at different
  // sweeps.
  sleep_until(constructed, 10);
  EXPECT_TRUE(warden.ban(ip));
  const lines first_ban = ban_file();
  ASSERT_EQ(first_ban.size(), 1u);
  sleep_until(constructed, 70);
  EXPECT_FALSE(warden.ban(ip)) << "ufw keeps one rule per address";

  std::vector<sudo_call> inserts = calls_of(insert_command(ip));
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[0].reply, "Rule added\n");
  EXPECT_EQ(inserts[1].reply, "Skipping inserting existing rule\n");
  EXPECT_EQ(user_rules(false), with_first(drop_rule(ip), before4));
  EXPECT_EQ(ban_file(), first_ban) << "a refused ban is not listed";

  // First expiry: the one rule goes with the first ban.
  ASSERT_TRUE(eventually(
      [&] { return calls_of(delete_command(ip)).size() >= 1; }, lift_timeout));
  let_manager_act();
  EXPECT_EQ(calls_of(delete_command(ip))[0].reply, "Rule deleted\n");
  EXPECT_TRUE(rules_as_before());
  // The file is rewritten after the command, which a busy machine may
  // delay past the manager's moment above.
  EXPECT_TRUE(eventually([&] { return ban_file().empty(); }, 120))
      << "the lifted ban is still in the ban file: " << read_file(db());

  // Second expiry: the second ban found the rule standing, so it goes
  // without a command of its own.
  ASSERT_TRUE(eventually([&] { return !warden.is_banned(ip); }, lift_timeout));
  EXPECT_EQ(calls_of(delete_command(ip)).size(), 1u);
  EXPECT_TRUE(rules_as_before());
}

TEST_F(RealFirewall, ADisabledUfwStoresTheRuleWithoutApplyingItAndBanSaysSo) {
  const std::string ip = "192.0.2.80";
  ASSERT_EQ(output_of("ufw disable"),
            "Firewall stopped and disabled on system startup\n");
  // Two minutes: the lift comes at the third sweep, well after the look
  // that follows ufw's enable, however long a busy machine makes that.
  dovrik::gatewarden warden(2, 30, 3, db());
  EXPECT_FALSE(warden.ban(ip));
  EXPECT_EQ(calls_of(insert_command(ip)).at(0).reply, "Rules updated\n");
  const command_result applied = run_plain("iptables -S 2>&1");
  EXPECT_EQ(applied.status, 0) << applied.output;
  EXPECT_EQ(applied.output.find(ip), std::string::npos)
      << "a disabled ufw applies nothing";
  EXPECT_NE(read_file("/etc/ufw/user.rules")
                .find("-A ufw-user-input -s " + ip + " -j DROP"),
            std::string::npos)
      << "but it stores the rule";
  EXPECT_EQ(listed_addresses(), lines{ip})
      << "listed, so that a later manager lifts what ufw stored";

  // Enabled again, ufw applies what it stored; the sweeper still lifts it.
  ASSERT_EQ(output_of("ufw --force enable"),
            "Firewall is active and enabled on system startup\n");
  EXPECT_EQ(user_rules(false), lines{drop_rule(ip)});
  ASSERT_TRUE(eventually([&] { return lifted(ip); }, lift_timeout + 60));
  let_manager_act();
  EXPECT_EQ(calls_of(delete_command(ip))[0].reply, "Rule deleted\n");
  EXPECT_EQ(user_rules(false), lines{});
  // The file is rewritten after the command, which a busy machine may
  // delay past the manager's moment above.
  EXPECT_TRUE(eventually([&] { return ban_file().empty(); }, 120))
      << "the lifted ban is still in the ban file: " << read_file(db());
}

// The deny rules that ufw keeps in its files, for both families, in the
// form "-A ufw-user-input -s 192.0.2.1 -j DROP".
lines stored_drop_rules() {
  lines rules;
  for (const char* file : {"/etc/ufw/user.rules", "/etc/ufw/user6.rules"})
    for (const std::string& line : split_lines(read_file(file)))
      if (line.rfind("-A ", 0) == 0 && line.size() > 8 &&
          line.compare(line.size() - 8, 8, " -j DROP") == 0)
        rules.push_back(line);
  return rules;
}

std::string stored_drop_rule(const std::string& ip) {
  return (is_ipv6(ip) ? "-A ufw6-user-input -s " : "-A ufw-user-input -s ") +
         ip + " -j DROP";
}

// The addresses of the DROP rules in force in both user chains.
lines dropped_addresses() {
  lines addresses;
  for (const bool ipv6 : {false, true})
    for (const std::string& rule : user_rules(ipv6)) {
      const std::string::size_type from = rule.find(" -s ");
      const std::string::size_type slash = rule.find('/', from);
      if (from != std::string::npos && slash != std::string::npos &&
          rule.find(" -j DROP") != std::string::npos)
        addresses.push_back(rule.substr(from + 4, slash - from - 4));
    }
  return addresses;
}

bool contains(const lines& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// Waits until no ufw command of the host runs: a killed manager's last
// command holds the host-wide lock until it ends.
void wait_for_ufw_commands() {
  const int fd = open(dovrik::default_firewall_lock, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  close(fd);
}

// n addresses, IPv4 and IPv6 by turns, each group of its own.
lines addresses(int group, int n) {
  lines ips;
  for (int i = 0; i < n; ++i)
    ips.push_back(i % 2 == 0 ? "198.51.100." + std::to_string(group * 20 + i)
                             : "2001:db8:" + std::to_string(group) +
                                   "::" + std::to_string(i));
  return ips;
}

// Bans each of ips from a thread of its own, all released at once; returns
// how many bans returned false.
int ban_at_once(dovrik::gatewarden& warden, const lines& ips) {
  std::atomic<bool> go{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  threads.reserve(ips.size());
  for (const std::string& ip : ips)
    threads.emplace_back([&, ip] {
      while (!go) std::this_thread::yield();
      if (!warden.ban(ip)) ++refused;
    });
  go = true;
  for (std::thread& thread : threads) thread.join();
  return refused;
}

// Generous: a lift takes a few of this clock's seconds, and ufw commands
// run one at a time.
constexpr double lift_all_timeout = 1500;

class RealFirewallScenarios : public RealFirewall {
 protected:
  // Every ban stands in iptables and in ufw's files after a later ufw call,
  // which reloads the chains from those files.
  void expect_in_force_after_reload(const lines& ips) {
    ASSERT_EQ(output_of("ufw reload"), "Firewall reloaded\n");
    const lines stored = stored_drop_rules();
    const lines dropped = dropped_addresses();
    for (const std::string& ip : ips) {
      EXPECT_TRUE(contains(stored, stored_drop_rule(ip))) << ip << " stored";
      EXPECT_TRUE(contains(dropped, ip)) << ip << " in force";
    }
  }

  // Counts the deletes that went through sudo; each that ufw did not answer
  // with a deleted rule fails the test, with its command and reply.
  std::size_t confirmed_deletes() const {
    std::size_t deletes = 0;
    for (const sudo_call& call : sudo_calls())
      if (call.command.rfind("-n ufw delete ", 0) == 0) {
        ++deletes;
        EXPECT_TRUE(dovrik::is_rule_deleted_reply(call.reply))
            << call.command << " -> " << call.reply;
      }
    return deletes;
  }

  // Lifts every ban listed in each of the files with a manager of no ban
  // minutes, all at once; then no deny rule is left, and every delete found
  // its rule.
  void lift_all(const lines& files, std::size_t bans) {
    {
      std::vector<std::unique_ptr<dovrik::gatewarden>> lifters;
      for (const std::string& file : files)
        lifters.push_back(std::make_unique<dovrik::gatewarden>(0, 30, 3, file));
      ASSERT_TRUE(eventually(
          [&] {
            for (const std::string& file : files)
              if (!read_file(file).empty()) return false;
            return true;
          },
          lift_all_timeout))
          << "the bans were not all lifted";
    }
    EXPECT_EQ(confirmed_deletes(), bans);
    EXPECT_TRUE(rules_as_before());
    EXPECT_EQ(stored_drop_rules(), lines{});
  }
};

TEST_F(RealFirewallScenarios, SixteenThreadsBanAtOnceAndEveryBanStays) {
  const lines ips = addresses(1, 16);
  {
    dovrik::gatewarden warden(60, 30, 3, db());
    EXPECT_EQ(ban_at_once(warden, ips), 0);
  }
  expect_in_force_after_reload(ips);
  lift_all({db()}, ips.size());
}

TEST_F(RealFirewallScenarios, TwoProcessesBanAtOnceAndEveryBanStays) {
  const lines mine = addresses(2, 8);
  const lines theirs = addresses(3, 8);
  const std::string their_db = files.file("theirs.db");
  // Forked before any manager exists, so that the child has one thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dovrik::gatewarden warden(60, 30, 3, their_db);
    _exit(ban_at_once(warden, theirs));
  }
  {
    dovrik::gatewarden warden(60, 30, 3, db());
    EXPECT_EQ(ban_at_once(warden, mine), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  lines all = mine;
  all.insert(all.end(), theirs.begin(), theirs.end());
  expect_in_force_after_reload(all);
  lift_all({db(), their_db}, all.size());
}

// Four threads ban by turns for about four sweeps, while the sweeper lifts
// the bans that have expired: a rule lost to an overlap would show as a
// delete that finds nothing, a rule left over in the chains at the end.
TEST_F(RealFirewallScenarios, BansMadeWhileTheSweeperLiftsOthersAllGo) {
  constexpr int threads = 4;
  constexpr int rounds = 6;
  std::atomic<int> refused{0};
  lines all;
  {
    dovrik::gatewarden warden(1, 30, 3, db());
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      const lines ips = addresses(4 + t, rounds);
      all.insert(all.end(), ips.begin(), ips.end());
      workers.emplace_back([&warden, &refused, ips] {
        for (const std::string& ip : ips) {
          if (!warden.ban(ip)) ++refused;
          sleep(15);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(eventually(
        [&] {
          for (const std::string& ip : all)
            if (warden.is_banned(ip)) return false;
          return true;
        },
        lift_all_timeout))
        << "the bans were not all lifted";
  }
  EXPECT_EQ(confirmed_deletes(), all.size());
  EXPECT_TRUE(rules_as_before());
  EXPECT_EQ(stored_drop_rules(), lines{});
  // The file is rewritten after the command, which a busy machine may
  // delay past the manager's moment above.
  EXPECT_TRUE(eventually([&] { return ban_file().empty(); }, 120))
      << "the lifted ban is still in the ban file: " << read_file(db());
}

TEST_F(RealFirewallScenarios, AnOperatorsRuleOutlivesABanOfItsAddress) {
  const std::string operators = "192.0.2.77";
  const std::string attacker = "192.0.2.78";
  ASSERT_EQ(output_of("ufw deny from " + operators), "Rule added\n");
  dovrik::gatewarden warden(0, 30, 2, db());
  EXPECT_FALSE(warden.ban(operators));
  EXPECT_TRUE(warden.is_banned(operators));
  EXPECT_EQ(calls_of(insert_command(operators)).at(0).reply,
            "Skipping inserting existing rule\n");
  EXPECT_EQ(ban_file(), lines{}) << "not the manager's rule, not listed";

  // While the attacker's ban stands, its failures run no second ban.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(warden.fail(attacker));
  warden.wait_for_bans();
  EXPECT_EQ(calls_of(insert_command(attacker)).size(), 1u);
  EXPECT_EQ(calls_of(insert_command(attacker)).at(0).reply, "Rule inserted\n");

  ASSERT_TRUE(eventually(
      [&] { return !warden.is_banned(operators) && lifted(attacker); },
      lift_timeout));
  let_manager_act();
  EXPECT_EQ(calls_of(delete_command(operators)).size(), 0u);
  EXPECT_EQ(calls_of(delete_command(attacker)).at(0).reply, "Rule deleted\n");
  ASSERT_EQ(output_of("ufw reload"), "Firewall reloaded\n");
  EXPECT_EQ(user_rules(false), with_first(drop_rule(operators), before4));
  EXPECT_EQ(stored_drop_rules(), lines{stored_drop_rule(operators)});
}

// A banning process killed at random points, again and again, on one ban
// file: after each kill every rule in force is listed, and so is every ban
// that returned true; a manager started on the file then lifts every rule.
TEST_F(RealFirewallScenarios, AManagerKilledWhileBanningLeavesNoRuleUnlisted) {
  // Small enough that the lifts at the end stay well within the sandbox's
  // time limit on a busy machine, where each ufw command takes a second.
  constexpr int kills = 8;
  constexpr int bans_per_life = 12;
  std::random_device seeds;
  const unsigned seed = seeds();
  std::cout << "seed " << seed << std::endl;
  std::mt19937 random(seed);
  // Up to 14 s of this clock: about 0.7 s of ufw's, two or three bans.
  std::uniform_int_distribution<int> life_ms(0, 14000);
  const std::string confirmed = files.file("confirmed");
  lines made;
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    const lines ips = addresses(10 + kill_number, bans_per_life);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dovrik::gatewarden warden(60, 30, 3, db());
      for (const std::string& ip : ips)
        if (warden.ban(ip)) {
          std::ofstream(confirmed, std::ios::app) << ip << "\n" << std::flush;
        }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(life_ms(random)));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    wait_for_ufw_commands();

    const lines listed = listed_addresses();
    for (const std::string& ip : dropped_addresses())
      EXPECT_TRUE(contains(listed, ip))
          << ip << " has a rule but is not listed, kill " << kill_number;
    for (const std::string& ip : split_lines(read_file(confirmed)))
      EXPECT_TRUE(contains(listed, ip))
          << ip << " was banned but is not listed, kill " << kill_number;
    if (HasFailure()) return;
  }
  made = split_lines(read_file(confirmed));
  std::cout << made.size() << " bans confirmed, " << listed_addresses().size()
            << " listed, " << dropped_addresses().size()
            << " rules in force before the lifts\n";

  {
    dovrik::gatewarden lifter(0, 30, 3, db());
    ASSERT_TRUE(
        eventually([&] { return ban_file().empty(); }, lift_all_timeout))
        << "the bans were not all lifted";
  }
  EXPECT_TRUE(rules_as_before());
  EXPECT_EQ(stored_drop_rules(), lines{});
  for (const std::string& ip : made) {
    const std::vector<sudo_call> deletes = calls_of(delete_command(ip));
    ASSERT_FALSE(deletes.empty()) << ip << " was never lifted";
    EXPECT_EQ(deletes.back().reply,
              is_ipv6(ip) ? "Rule deleted (v6)\n" : "Rule deleted\n")
        << ip;
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!gatewarden_support::in_firewall_sandbox(why)) {
    std::cout << "SKIPPED: " << why << "; run through scripts/fw-sandbox\n";
    return 77;
  }
  if (getenv("FAKETIME") == nullptr) {
    std::cout << "SKIPPED: needs a sped-up clock (faketime -f '+0 x20')\n";
    return 77;
  }
  return RUN_ALL_TESTS();
}
