// The nftables backend against the stand-in sudo and helper: the commands
// it composes, that the shipped sudoers file allows the ufw commands and the
// helper and nothing else, and how the manager
// uses them (the table first, bans put back with the time they have left,
// bans that arrive together in one command), and how it mends a table that
// went (a command that finds it gone makes it again and is tried once more;
// the sweeper's check puts back what the table lacks).

#include "firewall/nftables.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "descriptor_io.hpp"
#include "event_log.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {
using strings = std::vector<std::string>;
using testing::HasSubstr;

// A ban's command: the timed list, the plain one, the timed one again.
std::string ban_in(const std::string& set, const std::string& plain,
                   const std::string& timed) {
  const std::string add =
      "add element inet gatewarden " + set + " { " + timed + " }";
  return add + "; delete element inet gatewarden " + set + " { " + plain +
         " }; " + add;
}

std::string ban4(const std::string& plain, const std::string& timed) {
  return ban_in("banned4", plain, timed);
}

std::string ban6(const std::string& plain, const std::string& timed) {
  return ban_in("banned6", plain, timed);
}

struct composition_case {
  const char* name;
  std::vector<dovrik::timed_ban> entries;
  strings commands;
};

class NftBanCommands : public testing::TestWithParam<composition_case> {};

TEST_P(NftBanCommands, ComposesOneTransactionPerFamily) {
  EXPECT_EQ(dovrik::nft_ban_commands("gatewarden", GetParam().entries),
            GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NftBanCommands,
    testing::Values(
        composition_case{"Ipv4",
                         {{"192.0.2.1", 3600}},
                         {ban4("192.0.2.1", "192.0.2.1 timeout 3600s")}},
        composition_case{"MappedGoesToTheIpv4Set",
                         {{"::FFFF:192.0.2.1", 60}},
                         {ban4("192.0.2.1", "192.0.2.1 timeout 60s")}},
        composition_case{"Ipv6InCanonicalSpelling",
                         {{"2001:DB8:0:0:0:0:0:1", 60}},
                         {ban6("2001:db8::1", "2001:db8::1 timeout 60s")}},
        composition_case{"BothFamiliesAndARepeat",
                         {{"192.0.2.1", 60},
                          {"2001:db8::1", 60},
                          {"192.0.2.2", 30},
                          {"::ffff:192.0.2.1", 90}},
                         {ban4("192.0.2.1, 192.0.2.2",
                               "192.0.2.1 timeout 60s, 192.0.2.2 timeout 30s"),
                          ban6("2001:db8::1", "2001:db8::1 timeout 60s")}},
        composition_case{"TimeoutsWithinNftsRange",
                         {{"192.0.2.1", 0}, {"192.0.2.2", int64_t{1} << 40}},
                         {ban4("192.0.2.1, 192.0.2.2",
                               "192.0.2.1 timeout 1s, 192.0.2.2 timeout "
                               "99999999s")}},
        composition_case{
            "NoAddressNoCommand",
            {{"192.0.2.1; flush ruleset", 60}, {"10.0.0.0/8", 60}, {"", 60}},
            {}}),
    [](const testing::TestParamInfo<composition_case>& info) {
      return std::string(info.param.name);
    });

// A start's restore adds each element once, with its own timeout: no
// delete and no second add, which tripled the kernel's work at a start with
// a million bans listed.
TEST(NftRestoreCommands, AddEachElementOnce) {
  EXPECT_EQ(
      dovrik::nft_restore_commands("gatewarden", {{"192.0.2.1", 60},
                                                  {"2001:db8::1", 0},
                                                  {"::ffff:192.0.2.1", 90},
                                                  {"198.51.100.0/24", 30},
                                                  {"10.0.0.0/8", 60}}),
      (strings{"add element inet gatewarden banned4 { 192.0.2.1 "
               "timeout 60s }",
               "add element inet gatewarden banned4net { "
               "198.51.100.0/24 timeout 30s }",
               "add element inet gatewarden banned6 { 2001:db8::1 "
               "timeout 1s }"}));
}

TEST(NftBanCommands, ManyEntriesSplitIntoCommandsOfBoundedLength) {
  std::vector<dovrik::timed_ban> entries;
  entries.reserve(6000);
  for (int i = 0; i < 6000; ++i)
    entries.push_back({"10." + std::to_string(i / 65536) + "." +
                           std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256),
                       3600});
  const strings commands = dovrik::nft_ban_commands("gatewarden", entries);
  ASSERT_GT(commands.size(), 1u);
  std::size_t timed = 0;
  for (const std::string& command : commands) {
    EXPECT_LE(command.size(), 64u * 1024);
    for (std::size_t at = command.find(" timeout "); at != std::string::npos;
         at = command.find(" timeout ", at + 1))
      ++timed;
  }
  // Each entry is added twice, before and after its delete, timed each time.
  EXPECT_EQ(timed, 2 * entries.size());
}

TEST(NftLiftCommand, AddsThenDeletesSoThatAnExpiredElementCountsAsLifted) {
  EXPECT_EQ(dovrik::nft_lift_command("gatewarden", "::ffff:192.0.2.1"),
            "add element inet gatewarden banned4 { 192.0.2.1 timeout 1s }; "
            "delete element inet gatewarden banned4 { 192.0.2.1 }");
  EXPECT_EQ(dovrik::nft_lift_command("gatewarden", "2001:DB8::1"),
            "add element inet gatewarden banned6 { 2001:db8::1 timeout 1s }; "
            "delete element inet gatewarden banned6 { 2001:db8::1 }");
  EXPECT_EQ(
      dovrik::nft_lift_command("gatewarden", "2001:db8::1 }; flush ruleset"),
      "");
}

TEST(CutArguments, OneFilterForAllAddresses) {
  EXPECT_EQ(dovrik::cut_arguments({"192.0.2.1", "::ffff:192.0.2.2",
                                   "2001:db8::1", "not an address"}),
            (strings{"ss", "-t", "-K", "dst", "192.0.2.1", "or", "dst",
                     "192.0.2.2", "or", "dst", "[2001:db8::1]"}));
  EXPECT_TRUE(dovrik::cut_arguments({"any"}).empty());
}

// One regular expression of the sudoers file, compiled as sudo compiles it
// (POSIX extended, with glibc's back-references).
class sudoers_pattern {
 public:
  explicit sudoers_pattern(const std::string& pattern) {
    compiled_ =
        regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    EXPECT_TRUE(compiled_) << pattern.substr(0, 200);
  }
  ~sudoers_pattern() {
    if (compiled_) regfree(&regex_);
  }
  sudoers_pattern(const sudoers_pattern&) = delete;
  sudoers_pattern& operator=(const sudoers_pattern&) = delete;
  sudoers_pattern(sudoers_pattern&&) = delete;
  sudoers_pattern& operator=(sudoers_pattern&&) = delete;

  bool matches(const std::string& line) const {
    return compiled_ && regexec(&regex_, line.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t regex_{};
  bool compiled_ = false;
};

using sudoers_patterns = std::vector<std::unique_ptr<sudoers_pattern>>;

// The regular expressions of the shipped sudoers file for one program, as
// sudo matches them against the arguments joined by blanks.
sudoers_patterns patterns_of(const std::string& program) {
  sudoers_patterns patterns;
  std::ifstream file(GATEWARDEN_SUDOERS);
  const std::string lead = "    " + program + " ^";
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(lead, 0) != 0) continue;
    std::string pattern = line.substr(lead.size() - 1);
    const std::string continued = ", \\";  // another command follows
    if (pattern.size() > continued.size() &&
        pattern.compare(pattern.size() - continued.size(), continued.size(),
                        continued) == 0)
      pattern.erase(pattern.size() - continued.size());
    // sudo matches no argument against a longer pattern, and says nothing.
    EXPECT_LE(pattern.size(), 1024u) << pattern.substr(0, 200);
    patterns.push_back(std::make_unique<sudoers_pattern>(pattern));
  }
  return patterns;
}

bool allowed(const sudoers_patterns& patterns, const std::string& line) {
  for (const auto& pattern : patterns)
    if (pattern->matches(line)) return true;
  return false;
}

// The rule names ufw's two commands and the helper, with no arguments;
// neither nft nor ss.
TEST(Sudoers, AllowsTheUfwCommandsAndTheHelperAlone) {
  EXPECT_TRUE(patterns_of("/usr/sbin/nft").empty());
  EXPECT_TRUE(patterns_of("/usr/bin/ss").empty());
  std::ifstream file(GATEWARDEN_SUDOERS);
  strings commands;
  for (std::string line; std::getline(file, line);)
    if (line.rfind("    /", 0) == 0) commands.push_back(line.substr(4));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], "/usr/libexec/gatewarden/gatewarden-firewall \"\"");

  const sudoers_patterns ufw = patterns_of("/usr/sbin/ufw");
  ASSERT_EQ(ufw.size(), 1u);
  for (const char* ip : {"255.255.255.255", "::ffff:0.0.0.0",
                         "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
                         "1::", "126.255.255.255", "128.0.0.0",
                         "64:ff9b::c000:201", "2001:DB8::A", "198.51.100.0/24",
                         "2001:db8:a::/64", "64:ff9b::c000:200/120"}) {
    const std::string address = dovrik::firewall_address(ip);
    EXPECT_TRUE(allowed(ufw, dovrik::ufw_prepend_arguments(address).substr(4)))
        << address;
    EXPECT_TRUE(allowed(ufw, dovrik::ufw_delete_arguments(address).substr(4)))
        << address;
  }
}

// The chain accepts what comes in on loopback before any of its drops.
TEST(NftTableCommand, AcceptsLoopbackBeforeTheDrops) {
  const std::string command = dovrik::nft_table_command("gatewarden");
  const std::string::size_type accept =
      command.find("; add rule inet gatewarden input iif lo accept; ");
  ASSERT_NE(accept, std::string::npos) << command;
  EXPECT_GT(accept, command.find("flush chain inet gatewarden input"));
  EXPECT_LT(accept, command.find(" drop"));
}

// What the rule must refuse of ufw: loopback, ::/16 in any spelling (the
// IPv4-mapped and IPv4-compatible ranges), host names (looked up as root),
// octal forms.  The helper's own checks are in firewall_request_test.
TEST(Sudoers, RefusesEveryUfwFormBeyondTheLibrarys) {
  const sudoers_patterns ufw = patterns_of("/usr/sbin/ufw");
  for (const char* refused :
       {"prepend deny from 127.0.0.1 to any",
        "prepend deny from 127.0.0.0/16 to any", "prepend deny from ::1 to any",
        "prepend deny from ::ffff:127.0.0.1 to any",
        "prepend deny from ::/32 to any",
        "delete deny from ::ffff:0.0.0.0/96 to any",
        "prepend deny from cafe.be to any",
        "prepend deny from 0177.0.0.1 to any"})
    EXPECT_FALSE(allowed(ufw, refused)) << refused;
  // The same form with a plain network passes.
  EXPECT_TRUE(allowed(ufw, "prepend deny from 2001:db8::/32 to any"));
}

// A table's name is one word of nft's language: "gatewarden", or
// "gatewarden_" and 1 to 16 lower-case letters and digits.
TEST(NftTableName, OnlyTheLibrarysNames) {
  for (const char* name : {"gatewarden", "gatewarden_b", "gatewarden_web01",
                           "gatewarden_0123456789abcdef"})
    EXPECT_TRUE(dovrik::is_nft_table_name(name)) << name;
  for (const char* name :
       {"", "gatewarden_", "gatewarden_0123456789abcdefg", "gatewardenb",
        "Gatewarden", "gatewarden_B", "gatewarden-b", "gatewarden_b c",
        "gatewarden_b; flush ruleset", "gatewarden_b\n", "other", "filter"})
    EXPECT_FALSE(dovrik::is_nft_table_name(name)) << name;
}

// Each table's commands name it alone.
TEST(NftTableCommand, NamesItsTableAlone) {
  for (const char* table : {"gatewarden_b", "gatewarden_0123456789abcdef"}) {
    EXPECT_EQ(dovrik::nft_table_command(table).find("inet gatewarden "),
              std::string::npos);
    for (const std::string& ban : dovrik::nft_ban_commands(
             table, {{"192.0.2.1", 60}, {"2001:db8::1", 60}}))
      EXPECT_EQ(ban.find("inet gatewarden "), std::string::npos) << ban;
  }
}

class NftablesManager : public manager_fixture {
 protected:
  NftablesManager() : manager_fixture(ufw_answers::none) {
    options.firewall = dovrik::firewall_backend::nftables;
  }

  // The nft commands run so far, without "-n nft ".
  strings nft_commands() const {
    strings found;
    for (const std::string& line : firewall.commands())
      if (line.rfind("-n nft ", 0) == 0) found.push_back(line.substr(7));
    return found;
  }

  dovrik::gatewarden_options options;
};

// The manager's cut of connections is proven in the sandbox: a unit test has
// connections with loopback addresses alone, which are never banned.
TEST_F(NftablesManager, MakesItsTableThenBansWithTheBanDuration) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_EQ(firewall.commands(),
            strings{"-n nft " + dovrik::nft_table_command("gatewarden")});
  // The cut goes to the helper, which looks for the connections itself.
  EXPECT_TRUE(warden.ban("::ffff:192.0.2.3"));
  EXPECT_EQ(firewall.commands(),
            (strings{"-n nft " + dovrik::nft_table_command("gatewarden"),
                     "-n nft " + ban4("192.0.2.3", "192.0.2.3 timeout 3600s"),
                     "-n ss -t -K dst 192.0.2.3"}));
  EXPECT_TRUE(warden.is_banned("::ffff:192.0.2.3"));
  EXPECT_THAT(read_file(db()), HasSubstr("192.0.2.3-"));
}

TEST_F(NftablesManager, KeepsItsBansInTheTableOfItsOption) {
  options.nftables_table = "gatewarden_b";
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_TRUE(warden.ban("192.0.2.10"));
  EXPECT_TRUE(warden.lift("192.0.2.10"));
  EXPECT_EQ(nft_commands(),
            (strings{dovrik::nft_table_command("gatewarden_b"),
                     dovrik::nft_ban_commands("gatewarden_b",
                                              {{"192.0.2.10", 3600}})[0],
                     dovrik::nft_lift_command("gatewarden_b", "192.0.2.10")}));
}

TEST_F(NftablesManager, ATableNameOutsideTheSudoRuleMeansNoManager) {
  for (const char* name : {"", "gatewarden_B", "gatewarden_b; flush ruleset"}) {
    options.nftables_table = name;
    EXPECT_THROW(dovrik::gatewarden(60, 30, 3, db(), options),
                 std::invalid_argument)
        << name;
  }
  EXPECT_TRUE(firewall.commands().empty());
}

TEST_F(NftablesManager, ARefusedTableMeansNoManager) {
  firewall.exit_status("nft", 1);
  EXPECT_THROW(dovrik::gatewarden(60, 30, 3, db(), options),
               std::runtime_error);
}

TEST_F(NftablesManager, ARefusedBanIsRecordedButReportedAndNotCut) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  firewall.exit_status("nft", 1);
  EXPECT_FALSE(warden.ban("2001:db8::7"));
  EXPECT_TRUE(warden.is_banned("2001:db8::7"));
  EXPECT_EQ(firewall.commands().size(), 2u);  // the table, the refused ban
}

// A repeat offender's element times out with its own ban, and a restart
// puts a ban back with what its own length leaves: a 4 h ban begun 2 h ago
// has 2 h left, where the ban duration would have left nothing.
TEST_F(NftablesManager, EachElementTimesOutWithItsOwnBan) {
  options.repeat_factor = 2;
  const time_t now = time(nullptr);
  write_file(db(), "192.0.2.9-" + std::to_string(now - 7200) + "-14400\n");
  {
    dovrik::gatewarden warden(60, 30, 3, db(), options);
    ASSERT_TRUE(warden.ban("192.0.2.3"));
    ASSERT_TRUE(warden.ban("192.0.2.3"));
    const strings commands = nft_commands();
    ASSERT_EQ(commands.size(), 4u);
    const std::regex put_back(
        R"(.*banned4 [{] 192\.0\.2\.9 timeout (7[0-9]{3})s [}])");
    std::smatch left;
    ASSERT_TRUE(std::regex_match(commands[1], left, put_back)) << commands[1];
    EXPECT_GE(std::stoi(left[1]), 7190);
    EXPECT_LE(std::stoi(left[1]), 7200);
    EXPECT_EQ(commands[2], ban4("192.0.2.3", "192.0.2.3 timeout 3600s"));
    EXPECT_EQ(commands[3], ban4("192.0.2.3", "192.0.2.3 timeout 7200s"));
  }
}

TEST_F(NftablesManager, ARestartPutsBackEachBanWithTheTimeItHasLeft) {
  const time_t now = time(nullptr);
  write_file(db(), "192.0.2.1-" + std::to_string(now - time_t{30} * 60) + "\n" +
                       "2001:db8::1-" + std::to_string(now - time_t{59} * 60) +
                       "\n" + "192.0.2.2-" +
                       std::to_string(now - time_t{61} * 60) + "\n" +
                       "192.0.2.3-" + std::to_string(now + 3600) + "\n");
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  const strings commands = nft_commands();
  ASSERT_EQ(commands.size(), 3u);  // the table, banned4, banned6
  EXPECT_EQ(commands[0], dovrik::nft_table_command("gatewarden"));
  // Added once each, as nft_restore_commands() has it.
  const std::regex timed4(
      "add element inet gatewarden banned4 [{] 192\\.0\\.2\\.1 timeout "
      "(1[0-9]{3})s, 192\\.0\\.2\\.3 timeout 3600s [}]");
  std::smatch left;
  ASSERT_TRUE(std::regex_match(commands[1], left, timed4)) << commands[1];
  EXPECT_GE(std::stoi(left[1]), 1790);
  EXPECT_LE(std::stoi(left[1]), 1800);
  EXPECT_THAT(
      commands[2],
      testing::StartsWith(
          "add element inet gatewarden banned6 { 2001:db8::1 timeout "));
  EXPECT_THAT(commands[1] + commands[2],
              testing::Not(HasSubstr("delete element")));
  EXPECT_THAT(commands[1] + commands[2], testing::Not(HasSubstr("192.0.2.2")));
  // Nothing is cut: the connections of a ban from before the restart are
  // gone or belong to a new visit.
  EXPECT_EQ(firewall.commands().size(), 3u);
  EXPECT_TRUE(warden.is_banned("192.0.2.2"));  // for the sweeper to lift
}

TEST(NftablesFirewall, ALiftSucceedsWhateverTheElementsState) {
  fake_firewall firewall;
  dovrik::nftables_firewall nft("gatewarden");
  EXPECT_TRUE(nft.delete_deny_rules({"192.0.2.1"}).front());
  EXPECT_FALSE(nft.delete_deny_rules({"192.0.2.1 }; flush ruleset"}).front());
  firewall.exit_status("nft", 1);
  EXPECT_FALSE(nft.delete_deny_rules({"192.0.2.1"}).front());
  EXPECT_EQ(
      firewall.commands(),
      (strings{
          "-n nft " + dovrik::nft_table_command("gatewarden"),
          "-n nft " + dovrik::nft_lift_command("gatewarden", "192.0.2.1"),
          "-n nft " + dovrik::nft_lift_command("gatewarden", "192.0.2.1")}));
}

// One call's bans go in one command for each set, each with its own
// timeout; a text that is no ban target fails alone, running nothing.
TEST(NftablesFirewall, ABatchIsOneCommandWithEachBansOwnTimeout) {
  fake_firewall firewall;
  dovrik::nftables_firewall nft("gatewarden");
  using dovrik::rule_insertion;
  EXPECT_EQ(nft.insert_deny_rules({{"192.0.2.1", 60},
                                   {"192.0.2.2 }; flush ruleset", 60},
                                   {"192.0.2.3", 7200}}),
            (std::vector<rule_insertion>{rule_insertion::inserted,
                                         rule_insertion::failed,
                                         rule_insertion::inserted}));
  EXPECT_EQ(firewall.commands(),
            (strings{"-n nft " + dovrik::nft_table_command("gatewarden"),
                     "-n nft " + ban4("192.0.2.1, 192.0.2.3",
                                      "192.0.2.1 timeout 60s, "
                                      "192.0.2.3 timeout 7200s")}));
  firewall.exit_status("nft", 1);
  EXPECT_EQ(nft.insert_deny_rules({{"192.0.2.4", 60}, {"192.0.2.5", 60}}),
            (std::vector<rule_insertion>{rule_insertion::failed,
                                         rule_insertion::failed}));
  EXPECT_EQ(nft.delete_deny_rules({"192.0.2.1", "192.0.2.1/8"}),
            (std::vector<bool>{false, false}));
  EXPECT_EQ(firewall.commands().size(), 4u);
}

// While one request runs, the bans of the other callers queue and go in the
// next one, each caller with its own result; so do their cuts, each of
// which names only its callers' addresses (the stand-in helper takes every
// target as connected; which have a connection the helper finds, and the
// cut itself is proven in the sandbox).
TEST(NftablesFirewall, BansThatArriveTogetherShareARequest) {
  fake_firewall firewall;
  dovrik::nftables_firewall nft("gatewarden");
  firewall.delay_replies("0.5");
  constexpr int callers = 16;
  std::atomic<int> ready{0};
  std::vector<int> results(callers, -1);
  std::vector<std::thread> threads;
  threads.reserve(callers);
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < callers) std::this_thread::yield();
      const std::string ip = "192.0.2." + std::to_string(i + 1);
      results[static_cast<std::size_t>(i)] =
          nft.insert_deny_rules({{ip, 60}}).front() ==
          dovrik::rule_insertion::inserted;
      nft.close_connections({ip});
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<int>(callers, 1));

  int bans = 0;
  std::string added;
  std::string cut;
  for (const std::string& line : firewall.commands()) {
    if (line.rfind("-n nft add element", 0) == 0) ++bans, added += line + " ";
    if (line.rfind("-n ss ", 0) == 0) cut += line + " ";
  }
  for (int i = 1; i <= callers; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    EXPECT_THAT(added, HasSubstr(ip + " timeout"));
    EXPECT_THAT(cut, HasSubstr("dst " + ip + " "));
  }
  EXPECT_LT(bans, callers);
  EXPECT_EQ(firewall.helper_starts(), 1);
}

// The helper takes no loopback address in any form: the ban fails at once,
// and nothing runs.
TEST(NftablesFirewall, ALoopbackTargetIsRefused) {
  fake_firewall firewall;
  dovrik::nftables_firewall nft("gatewarden");
  for (const char* ip : {"127.0.1.1", "::ffff:127.0.0.1", "::1",
                         "64:ff9b::7f00:1", "::192.0.2.1"})
    EXPECT_EQ(nft.insert_deny_rules({{ip, 60}}).front(),
              dovrik::rule_insertion::failed)
        << ip;
  EXPECT_EQ(firewall.commands(),
            (strings{"-n nft " + dovrik::nft_table_command("gatewarden")}));
}

// One helper for the firewall's life: a helper that ends is started again
// and the request in flight sent once more; one that ends again fails it.
TEST(NftablesFirewall, AHelperThatEndsIsStartedAgainAndTheRequestRetriedOnce) {
  fake_firewall firewall;
  dovrik::nftables_firewall nft("gatewarden");
  EXPECT_EQ(nft.insert_deny_rules({{"192.0.2.1", 60}}).front(),
            dovrik::rule_insertion::inserted);
  EXPECT_EQ(firewall.helper_starts(), 1);
  firewall.end_helper_once();
  EXPECT_EQ(nft.insert_deny_rules({{"192.0.2.2", 60}}).front(),
            dovrik::rule_insertion::inserted);
  EXPECT_EQ(firewall.helper_starts(), 2);
  const strings commands = firewall.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_THAT(commands[2], HasSubstr("{ 192.0.2.2 timeout 60s }"));
  // Refused by sudo, twice: the ban fails, and the next one starts anew.
  firewall.refuse_once_as_sudo("gatewarden-firewall",
                               "sudo: a password is required\n");
  firewall.end_helper_once();
  EXPECT_EQ(nft.insert_deny_rules({{"192.0.2.3", 60}}).front(),
            dovrik::rule_insertion::failed);
  EXPECT_EQ(nft.insert_deny_rules({{"192.0.2.4", 60}}).front(),
            dovrik::rule_insertion::inserted);
  EXPECT_EQ(firewall.helper_starts(), 4);
  EXPECT_EQ(firewall.commands().size(), 4u);
}

}  // namespace
}  // namespace gatewarden_test
namespace gatewarden_test {
namespace {

// What nft says when a command names a table or set that is gone.
const char* const no_such_table =
    "Error: No such file or directory\n"
    "add element inet gatewarden banned4 { 192.0.2.1 }\n"
    "                 ^^^^^^^^^^\n";

// The log lines of a firewall, kept for the test to read.
class kept_log {
 public:
  const dovrik::event_log& log() const { return log_; }
  std::string joined() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  const dovrik::event_log log_{[this](const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }};
};

const std::string table = "-n nft " + dovrik::nft_table_command("gatewarden");
const std::string listing = "-n nft -j list table inet gatewarden";

TEST(NftablesFirewall, ACommandThatFindsTheTableGoneMakesItAgainOnce) {
  fake_firewall firewall;
  const kept_log kept;
  dovrik::nftables_firewall nft("gatewarden", kept.log());
  firewall.refuse_once_as_sudo("nft", no_such_table);
  EXPECT_EQ(
      nft.insert_deny_rules({{"192.0.2.1", 60}}),
      std::vector<dovrik::rule_insertion>{dovrik::rule_insertion::inserted});
  const std::string ban =
      "-n nft " + ban4("192.0.2.1", "192.0.2.1 timeout 60s");
  EXPECT_EQ(firewall.commands(), (strings{table, ban, table, ban}));
  EXPECT_THAT(kept.joined(),
              HasSubstr("ban of 192.0.2.1: nft found the table inet "
                        "gatewarden or a set of it missing"));

  firewall.refuse_once_as_sudo("nft", no_such_table);
  EXPECT_TRUE(nft.delete_deny_rules({"192.0.2.1"}).front());
  const std::string lift =
      "-n nft " + dovrik::nft_lift_command("gatewarden", "192.0.2.1");
  EXPECT_EQ(firewall.commands(),
            (strings{table, ban, table, ban, lift, table, lift}));

  // Any other refusal is not a missing table: no table, no second try.
  firewall.refuse_once_as_sudo("nft", "sudo: a password is required\n");
  EXPECT_FALSE(nft.delete_deny_rules({"192.0.2.1"}).front());
  EXPECT_EQ(firewall.commands().size(), 8u);
  // Nor when the table cannot be made again.
  firewall.refuse_as_sudo("nft", no_such_table);
  EXPECT_FALSE(nft.delete_deny_rules({"192.0.2.1"}).front());
  EXPECT_EQ(firewall.commands().size(), 10u);
  EXPECT_EQ(firewall.commands().back(), table);
}

const std::vector<dovrik::timed_ban> listed_bans{{"192.0.2.1", 100},
                                                 {"192.0.2.2", 200},
                                                 {"198.51.100.0/24", 300},
                                                 {"2001:db8:a::/64", 400}};

std::string ips_of(const std::vector<dovrik::timed_ban>& bans) {
  std::string ips;
  for (const dovrik::timed_ban& ban : bans)
    ips += ban.ip + "/" + std::to_string(ban.seconds) + " ";
  return ips;
}

struct check_case {
  const char* name;
  // How the listing answers: its text, or refused once with this text.
  std::string listing;
  std::string refusal;
  // The commands after the listing, without "-n nft ", "table" for the
  // table's; the bans put back; what the log says.
  strings then;
  std::string put_back;
  std::string logged;
};

class TableCheck : public testing::TestWithParam<check_case> {};

TEST_P(TableCheck, PutsBackWhatTheTableLacks) {
  fake_firewall firewall;
  const kept_log kept;
  dovrik::nftables_firewall nft("gatewarden", kept.log());
  if (!GetParam().refusal.empty())
    firewall.refuse_once_as_sudo("nft", GetParam().refusal);
  else
    firewall.reply_to_nft_listing(GetParam().listing);
  bool listed_after_the_look = false;
  const std::vector<dovrik::timed_ban> put_back = nft.put_back_missing([&] {
    const strings so_far = firewall.commands();
    listed_after_the_look =
        std::find(so_far.begin(), so_far.end(), listing) != so_far.end();
    return listed_bans;
  });
  EXPECT_EQ(ips_of(put_back), GetParam().put_back);
  strings expected{table, listing};
  for (const std::string& command : GetParam().then)
    expected.push_back(command == "table" ? table : "-n nft " + command);
  EXPECT_EQ(firewall.commands(), expected);
  if (!GetParam().then.empty() || !GetParam().put_back.empty()) {
    EXPECT_TRUE(listed_after_the_look);
  }
  if (GetParam().logged.empty()) {
    EXPECT_EQ(kept.joined(), "");
  } else {
    EXPECT_THAT(kept.joined(), HasSubstr(GetParam().logged));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TableCheck,
    testing::Values(
        check_case{"NothingMissing",
                   nft_listing_json({"192.0.2.1", "192.0.2.2", "192.0.2.9",
                                     "198.51.100.0/24", "2001:db8:a::/64"}),
                   "",
                   {},
                   "",
                   ""},
        check_case{
            "SomeElementsMissing",
            nft_listing_json({"192.0.2.1", "198.51.100.0/24"}),
            "",
            {ban4("192.0.2.2", "192.0.2.2 timeout 200s"),
             ban_in("banned6net", "2001:db8:a::/64",
                    "2001:db8:a::/64 timeout 400s")},
            "192.0.2.2/200 2001:db8:a::/64/400 ",
            "2 of the 4 bans listed are missing from the table; putting them "
            "back with the time each has left: 192.0.2.2, 2001:db8:a::/64"},
        check_case{"TheTableGone",
                   "",
                   no_such_table,
                   {"table",
                    ban4("192.0.2.1, 192.0.2.2",
                         "192.0.2.1 timeout 100s, 192.0.2.2 timeout "
                         "200s"),
                    ban_in("banned4net", "198.51.100.0/24",
                           "198.51.100.0/24 timeout 300s"),
                    ban_in("banned6net", "2001:db8:a::/64",
                           "2001:db8:a::/64 timeout 400s")},
                   "192.0.2.1/100 192.0.2.2/200 198.51.100.0/24/300 "
                   "2001:db8:a::/64/400 ",
                   "the table is gone"},
        check_case{"TheChainFlushed",
                   nft_listing_json({"192.0.2.1", "192.0.2.2",
                                     "198.51.100.0/24", "2001:db8:a::/64"},
                                    true),
                   "",
                   {"table"},
                   "",
                   "a set of the table or a rule of its chain is missing"},
        check_case{"AListingThatIsNotJson",
                   "table inet gatewarden {\n}\n",
                   "",
                   {},
                   "",
                   "nft's listing of the table could not be read"},
        check_case{"AListingRefused",
                   "",
                   "sudo: a password is required\n",
                   {},
                   "",
                   "check of the table inet gatewarden failed"}),
    [](const testing::TestParamInfo<check_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace gatewarden_test
