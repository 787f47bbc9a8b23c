// Many threads on one manager while its sweeper lifts bans and the firewall
// answers success, refusal and garbage at random.  Runs on a clock sixty
// times faster than the real one (libfaketime): the times below are the
// manager's seconds, a sixtieth of them real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"
#include "store/ban_file.hpp"

namespace {

using gatewarden_test::fake_firewall;
using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;

constexpr int worker_threads = 8;
constexpr double run_seconds = 300;  // five sweeps
// Far beyond what the run needs; reaching it means the threads are stuck.
constexpr double deadlock_bound_seconds = 3600;

// Ends the process when it is not disarmed in time, so that a deadlock fails
// the test instead of hanging it.
class watchdog {
 public:
  explicit watchdog(double seconds)
      : thread_([this, seconds] {
          const time_t start = time(nullptr);
          while (!disarmed_) {
            if (difftime(time(nullptr), start) > seconds) {
              std::fprintf(stderr, "stress: not done after %.0f s: deadlock\n",
                           seconds);
              std::abort();
            }
            sleep(1);
          }
        }) {}
  ~watchdog() {
    disarmed_ = true;
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::atomic<bool> disarmed_{false};
  std::thread thread_;
};

// What the threads did, for the log.
struct tally {
  std::atomic<long> fail{0}, unfail{0}, ban{0}, ban_of_no_address{0},
      white_list_one{0}, white_list_many{0}, white_list_query{0},
      white_listed_then_attacked{0};
};

// The addresses that the threads attack: never white-listed.
std::vector<std::string> attacked_addresses() {
  std::vector<std::string> addresses;
  for (int i = 1; i <= 24; ++i)
    addresses.push_back("198.51.100." + std::to_string(i));
  for (int i = 1; i <= 8; ++i)
    addresses.push_back("2001:db8::" + std::to_string(i));
  return addresses;
}

// White-listed before the threads start, and attacked all the same.
std::vector<std::string> white_listed_addresses() {
  return {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8:ffff::1",
          "2001:db8:ffff::2"};
}

// Texts that a server may pass on from a client but that are no address.
const char* const no_addresses[] = {"not-an-address", "192.0.2.1-5",
                                    "198.51.100.1\n198.51.100.2",
                                    "1.2.3.4; true", ""};

// A fresh address for each white-listing during the run: the n-th.
constexpr const char* late_prefix = "2001:db8:aaaa::";
std::string late_white_listed(long n) {
  char group[8];
  std::snprintf(group, sizeof group, "%lx",
                static_cast<unsigned long>(n) & 0xffff);
  return late_prefix + std::string(group);
}

// Whole lines "<address>-<start>", and nothing else.
bool well_formed(const std::string& content) {
  std::string::size_type begin = 0;
  while (begin < content.size()) {
    const std::string::size_type end = content.find('\n', begin);
    if (end == std::string::npos) return false;
    const std::string line = content.substr(begin, end - begin);
    const std::string::size_type hyphen = line.find('-');
    if (hyphen == 0 || hyphen == std::string::npos ||
        hyphen + 1 == line.size() ||
        line.find_first_not_of("0123456789abcdefABCDEF.:") != hyphen ||
        line.find_first_not_of("0123456789", hyphen + 1) != std::string::npos)
      return false;
    begin = end + 1;
  }
  return true;
}

struct command {
  std::string verb, ip, answer;
};

// The stand-in's record: "-n ufw <verb> deny from <ip> to any|<answer>", and
// "-n ss -t -K dst <ip> or dst <ip> ...|<answer>" for the closing of
// connections, which is checked for its form and left out.
std::vector<command> recorded_commands(const std::string& record) {
  std::vector<command> commands;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string sudo_flag, ufw, verb, deny, from, ip, rest;
    words >> sudo_flag >> ufw >> verb >> deny >> from >> ip >> rest;
    if (ufw == "ss") {
      // "dst A or dst B ...": the helper closes a batch's connections in one.
      std::istringstream all(line);
      std::vector<std::string> cut;
      for (std::string word; all >> word;) cut.push_back(word);
      bool whole = cut.size() >= 6 && cut.size() % 3 == 0 && cut[0] == "-n" &&
                   cut[2] == "-t" && cut[3] == "-K";
      for (std::size_t i = 4; whole && i < cut.size(); ++i) {
        const bool last = i + 1 == cut.size();
        whole = (i - 4) % 3 == 0 ? cut[i] == "dst"
                : (i - 4) % 3 == 2
                    ? cut[i] == "or"
                    : (cut[i].find('|') != std::string::npos) == last;
      }
      EXPECT_TRUE(whole) << line;
      continue;
    }
    std::string to_any;
    std::getline(words, to_any);
    const std::string::size_type bar = to_any.find('|');
    const bool whole = sudo_flag == "-n" && ufw == "ufw" &&
                       (verb == "prepend" || verb == "delete") &&
                       deny == "deny" && from == "from" && rest == "to" &&
                       bar != std::string::npos &&
                       to_any.substr(0, bar) == " any";
    EXPECT_TRUE(whole) << line;
    if (whole) commands.push_back({verb, ip, to_any.substr(bar + 1)});
  }
  return commands;
}

// Reads the ban file over and over while the threads run: each time it must
// be well formed, read back whole, and name only addresses that the threads
// ban.  A ban is listed before its command runs, so the stand-in may not have
// been asked yet.
void watch_file(const std::string& db, const std::atomic<bool>& running,
                long& checks) {
  const std::vector<std::string> attacked = attacked_addresses();
  const std::set<std::string> bannable(attacked.begin(), attacked.end());
  while (running) {
    const std::string content = read_file(db);
    ASSERT_TRUE(well_formed(content)) << content;
    std::vector<dovrik::_ban> bans;
    ASSERT_NO_THROW(dovrik::read_ban_file(
        db, bans, time(nullptr),
        [](const std::string& report) { ADD_FAILURE() << report; }));
    for (const dovrik::_ban& ban : bans)
      ASSERT_EQ(bannable.count(ban.ip), 1u) << ban.ip << " listed";
    ++checks;
    sleep(1);
  }
}

void work(dovrik::gatewarden& warden, tally& done, std::atomic<long>& late,
          time_t end, unsigned seed) {
  const std::vector<std::string> attacked = attacked_addresses();
  const std::vector<std::string> white = white_listed_addresses();
  std::mt19937 random(seed);
  const auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  while (time(nullptr) < end) {
    const std::string& ip = attacked[pick(attacked.size())];
    const std::string& white_ip = white[pick(white.size())];
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
        EXPECT_TRUE(warden.fail(ip)) << ip;
        ++done.fail;
        break;
      case 7:
      case 8:
        warden.unfail(ip);
        ++done.unfail;
        break;
      case 9:
      case 10:
        warden.ban(ip);
        ++done.ban;
        break;
      case 11:
        EXPECT_FALSE(warden.ban(no_addresses[pick(std::size(no_addresses))]));
        EXPECT_TRUE(warden.fail(no_addresses[pick(std::size(no_addresses))]));
        ++done.ban_of_no_address;
        break;
      case 12:
        EXPECT_FALSE(warden.fail(white_ip)) << white_ip;
        EXPECT_FALSE(warden.ban(white_ip)) << white_ip;
        ++done.fail;
        ++done.ban;
        break;
      case 13:
      case 14:
        EXPECT_TRUE(warden.is_in_white_list(white_ip)) << white_ip;
        EXPECT_FALSE(warden.is_in_white_list(ip)) << ip;
        done.white_list_query += 2;
        break;
      case 15:
        warden.add_white_list(white_ip);
        ++done.white_list_one;
        break;
      case 16:
        warden.add_white_list(
            std::vector<std::string>{white_ip, white[0], white_ip});
        ++done.white_list_many;
        break;
      default: {
        // Once add_white_list() has returned, no thread bans the address.
        const std::string fresh = late_white_listed(late++);
        if (pick(2) == 0)
          warden.add_white_list(fresh);
        else
          warden.add_white_list(std::vector<std::string>{fresh, white_ip});
        EXPECT_TRUE(warden.is_in_white_list(fresh)) << fresh;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(warden.fail(fresh)) << fresh;
        EXPECT_FALSE(warden.ban(fresh)) << fresh;
        ++done.white_listed_then_attacked;
        break;
      }
    }
  }
}

TEST(Stress, ManyThreadsSweeperAndAFickleFirewall) {
  if (getenv("FAKETIME") == nullptr)
    GTEST_SKIP() << "needs the sped-up clock: faketime -f '+0 x60'";
  fake_firewall firewall;
  const std::string stand_in = firewall.directory() + "/sudo";
  std::filesystem::remove(stand_in);
  std::filesystem::create_symlink(GATEWARDEN_FAKE_SUDO_RANDOM, stand_in);
  const scratch_dir files;
  const std::string db = files.file("gatewarden.db");

  tally done;
  std::atomic<long> late{0};
  long file_checks = 0;
  const time_t begin = time(nullptr);
  {
    const watchdog bound(deadlock_bound_seconds);
    // Bans last a minute, failure records a minute: each sweep has work.
    auto warden = std::make_unique<dovrik::gatewarden>(1, 1, 3, db);
    warden->add_white_list(white_listed_addresses());
    std::random_device seeds;
    std::vector<std::thread> workers;
    workers.reserve(worker_threads);
    const time_t end = begin + static_cast<time_t>(run_seconds);
    for (int i = 0; i < worker_threads; ++i)
      workers.emplace_back(work, std::ref(*warden), std::ref(done),
                           std::ref(late), end, seeds());
    std::atomic<bool> running{true};
    std::thread reader(watch_file, db, std::cref(running),
                       std::ref(file_checks));
    for (std::thread& worker : workers) worker.join();
    running = false;
    reader.join();
    warden.reset();
  }
  const time_t finish = time(nullptr);

  const std::vector<command> commands =
      recorded_commands(read_file(firewall.directory() + "/record"));
  const std::vector<std::string> white_list = white_listed_addresses();
  const std::set<std::string> white(white_list.begin(), white_list.end());
  std::map<std::string, long> inserted, lifted;
  long inserts = 0, deletes = 0;
  for (const command& c : commands) {
    EXPECT_TRUE(dovrik::is_ip_literal(c.ip)) << c.ip;
    EXPECT_EQ(white.count(c.ip), 0u)
        << "white-listed " << c.ip << " sent to the firewall";
    EXPECT_NE(c.ip.rfind(late_prefix, 0), 0u)
        << "white-listed " << c.ip << " sent to the firewall";
    if (c.verb == "prepend") {
      ++inserts;
      ++inserted[c.ip];
    } else {
      ++deletes;
      if (c.answer == "ok") ++lifted[c.ip];
    }
  }

  // The file is the last rewrite: each line a ban whose command ran and
  // whose rule no delete has removed since.  A ban whose delete was refused
  // may still be listed; it was dropped from memory but its rule may stand.
  const std::string content = read_file(db);
  ASSERT_TRUE(well_formed(content)) << content;
  std::map<std::string, long> listed;
  std::istringstream file(content);
  long lines = 0;
  for (std::string line; std::getline(file, line); ++lines) {
    dovrik::_ban ban;
    ASSERT_TRUE(dovrik::parse_ban_line(line, ban)) << line;
    EXPECT_TRUE(dovrik::is_ip_literal(ban.ip)) << line;
    EXPECT_GE(ban.start, begin) << line;
    EXPECT_LE(ban.start, finish) << line;
    ++listed[ban.ip];
  }
  for (const auto& [ip, count] : listed)
    EXPECT_LE(count, inserted[ip] - lifted[ip])
        << ip << " listed " << count << " times";

  // The run did what it is meant to: bans, and the sweeper at work.  How
  // many is no measure of the manager: ufw's commands run one at a time,
  // and a busy machine makes each take many of this clock's seconds.
  EXPECT_GT(inserts, 10);
  EXPECT_GT(deletes, 5);
  std::printf(
      "stress: %d threads, %.0f s of manager time: %ld fail, %ld unfail, "
      "%ld ban, %ld ban/fail of no address, %ld add_white_list(ip), "
      "%ld add_white_list(ips), %ld is_in_white_list, %ld white-listed then "
      "attacked; %ld inserts, %ld deletes sent; ban file checked %ld times, "
      "%ld lines left\n",
      worker_threads, difftime(finish, begin), done.fail.load(),
      done.unfail.load(), done.ban.load(), done.ban_of_no_address.load(),
      done.white_list_one.load(), done.white_list_many.load(),
      done.white_list_query.load(), done.white_listed_then_attacked.load(),
      inserts, deletes, file_checks, lines);
}

}  // namespace
