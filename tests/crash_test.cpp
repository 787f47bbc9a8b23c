// A manager killed with SIGKILL over a large ban file, while it bans one
// address after another or while its sweeper lifts a batch of expired bans:
// after every kill the file reads back whole; a ban leaves it holding all
// that it held before, a sweep every ban whose rule was not deleted.  And
// one killed while a batch of bans waits for its command and another ban is
// queued behind it, on each backend.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_group.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"
#include "store/ban_file.hpp"
#include "until_true.hpp"

namespace {

using gatewarden_test::fake_firewall;
using gatewarden_test::read_file;
using gatewarden_test::reaper;
using gatewarden_test::scratch_dir;
using gatewarden_test::write_file;

constexpr int listed_bans = 100000;
// The expired bans that the file gets before each life of a sweep.
constexpr int expired_bans = 5000;
constexpr time_t long_ago = 1766371200;
// Every sixteenth life is a sweep's, every other one of those killed within
// the sweep's rewrite, the rest at a random moment of the sweep; the lives
// between kill a manager at a random moment of a ban.  A life costs several
// times as much under ThreadSanitizer, which watches the manager's threads
// rather than the file, so there 32 lives run: thirty kills within bans, a
// sweep killed within its rewrite (life 15) and one at a random moment
// (life 31), each kind of kill of the 80 lives that the other builds run.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CRASH_TEST_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(CRASH_TEST_UNDER_THREAD_SANITIZER)
constexpr int kills = 32;
#else
constexpr int kills = 80;
#endif

std::string listed_address(int i) {
  return "10." + std::to_string(i / 65536) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// The child: makes a manager over the file and bans one new address after
// another until it is killed, writing a byte on progress once the manager
// is made and after each ban.  Any other end is a fault.
[[noreturn]] void ban_until_killed(const std::string& db, int progress,
                                   int life) {
  try {
    dovrik::gatewarden warden(24 * 60, 30, 3, db);
    if (write(progress, "m", 1) != 1) _exit(3);
    for (unsigned n = 0;; ++n) {
      char ip[64];
      std::snprintf(ip, sizeof ip, "fd00::%x:%x", static_cast<unsigned>(life),
                    n);
      if (!warden.ban(ip)) _exit(2);
      if (write(progress, "b", 1) != 1) _exit(3);
    }
  } catch (...) {
    _exit(4);
  }
}

// The child of a sweep's life: makes a manager of the nftables backend over
// the file, then ends it, which runs one last sweep (all the expired bans in
// one batch), and waits to be killed, writing "m" once the manager is made
// and "d" once it has ended.
[[noreturn]] void sweep_until_killed(const std::string& db, int progress) {
  try {
    {
      dovrik::gatewarden_options options;
      options.firewall = dovrik::firewall_backend::nftables;
      const dovrik::gatewarden warden(24 * 60, 30, 3, db, options);
      if (write(progress, "m", 1) != 1) _exit(3);
    }
    if (write(progress, "d", 1) != 1) _exit(3);
    for (;;) pause();
  } catch (...) {
    _exit(4);
  }
}

// The addresses whose elements the nft commands deleted and left out.
std::set<std::string> deleted_elements(
    const std::vector<std::string>& commands) {
  std::set<std::string> deleted;
  const std::string mark = "; delete element ";
  for (const std::string& command : commands) {
    const std::size_t at = command.find(mark);
    if (at == std::string::npos) continue;
    const std::size_t open = command.find("{ ", at);
    const std::size_t close = command.find(" }", open);
    // A ban's command adds its elements again after the delete.
    if (close + 2 != command.size()) continue;
    for (std::size_t element = open + 2; element < close;) {
      const std::size_t end = std::min(command.find(", ", element), close);
      deleted.insert(command.substr(element, end - element));
      element = end + 2;
    }
  }
  return deleted;
}

// Tells when a file is created in, or renamed into, a directory: a rewrite
// creates its temporary, then renames it over the ban file.
class directory_watch {
 public:
  explicit directory_watch(const std::string& directory)
      : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 ||
        inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify failed");
  }
  ~directory_watch() { close(fd_); }
  directory_watch(const directory_watch&) = delete;
  directory_watch& operator=(const directory_watch&) = delete;

  // Waits for the next event of the given kind, skipping others.  Returns
  // false when none came within ten seconds.
  bool wait_for(uint32_t kind) {
    for (;;) {
      while (!events_.empty()) {
        const uint32_t event = events_.front();
        events_.pop_front();
        if (event & kind) return true;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) return false;
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        events_.push_back(event->mask);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::deque<uint32_t> events_;
};

// A file that managers wrote holds no line that a reading skips or changes.
void fail_on_report(const std::string& report) { ADD_FAILURE() << report; }

std::vector<std::string> temporaries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.path().filename() != "gatewarden.db")
      names.push_back(entry.path());
  return names;
}

TEST(CrashSafety, AKilledManagerLeavesAWholeFileThatOnlyGrew) {
  const scratch_dir files;
  const std::string db = files.file("gatewarden.db");
  {
    std::vector<dovrik::_ban> bans;
    bans.reserve(listed_bans);
    // Not expired: the sweeps lift only the ones added for them.
    const time_t recent = time(nullptr) - 3600;
    for (int i = 0; i < listed_bans; ++i)
      bans.push_back({listed_address(i), recent + i % 60});
    ASSERT_TRUE(dovrik::write_ban_file(db, bans));
  }
  std::string before = read_file(db);
  // About as long as a rewrite of the file takes.
  const std::chrono::steady_clock::time_point rewrite_start =
      std::chrono::steady_clock::now();
  {
    std::vector<dovrik::_ban> bans;
    dovrik::read_ban_file(db, bans, time(nullptr), fail_on_report);
    ASSERT_TRUE(dovrik::write_ban_file(db, bans));
  }
  const std::chrono::steady_clock::duration one_rewrite =
      std::chrono::steady_clock::now() - rewrite_start;
  std::mt19937 random(std::random_device{}());
  int killed_in_rewrite = 0;
  int killed_in_sweep = 0;
  // How long the last sweep that ended took; a first guess until one has.
  std::chrono::steady_clock::duration one_sweep = std::chrono::seconds(3);

  for (int life = 0; life < kills; ++life) {
    // Each life a stand-in firewall of its own, whose record holds only the
    // commands of that life.
    fake_firewall firewall;
    firewall.reply_to_insert(gatewarden_test::rule_added);
    const bool sweep = life % 16 == 15;
    if (sweep) {
      std::string added;
      for (int i = 0; i < expired_bans; ++i)
        added += "10." + std::to_string(64 + life) + "." +
                 std::to_string(i / 256) + "." + std::to_string(i % 256) + "-" +
                 std::to_string(long_ago) + "\n";
      write_file(db, before + added);
      before = read_file(db);
    }
    directory_watch rewrites(files.path());
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = gatewarden_test::fork_in_own_group();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      if (sweep) sweep_until_killed(db, progress[1]);
      ban_until_killed(db, progress[1], life);
    }
    close(progress[1]);
    reaper guard(child);
    using clock = std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    const auto within = [&random](clock::duration span) {
      return seconds(std::uniform_real_distribution<double>(0, 1)(random) *
                     seconds(span).count());
    };
    char byte = 0;
    const bool made = read(progress[0], &byte, 1) == 1;
    bool swept = false;
    if (made && sweep && life % 32 == 15) {
      // The sweep rewrites the file once its deletes are done: kill at a
      // random moment of that rewrite.
      ASSERT_TRUE(rewrites.wait_for(IN_CREATE)) << "life " << life;
      std::this_thread::sleep_for(within(one_rewrite));
    } else if (made && sweep) {
      // Kill at a random moment of the sweep, as long as the last whole one
      // took.
      const clock::time_point start = clock::now();
      pollfd ended{progress[0], POLLIN, 0};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          within(one_sweep));
      if (poll(&ended, 1, static_cast<int>(wait.count()) + 1) == 1 &&
          read(progress[0], &byte, 1) == 1) {
        swept = true;
        one_sweep = clock::now() - start;
      }
    } else if (made) {
      // Let one to three bans pass, then kill at a random moment within the
      // next, as long as the last one took.
      clock::duration one_ban{};
      for (int bans = std::uniform_int_distribution<int>(1, 3)(random);
           bans > 0; --bans) {
        const clock::time_point start = clock::now();
        if (read(progress[0], &byte, 1) != 1) break;
        one_ban = clock::now() - start;
      }
      std::this_thread::sleep_for(within(one_ban));
    }
    const int status = guard.kill_now();
    close(progress[0]);
    ASSERT_TRUE(made) << "life " << life << ": no manager made";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "life " << life << ": the child ended on its own, status " << status;

    const std::string after = read_file(db);
    ASSERT_FALSE(after.empty());
    ASSERT_EQ(after.back(), '\n') << "life " << life << ": a torn last line";
    std::vector<dovrik::_ban> bans;
    ASSERT_NO_THROW(
        dovrik::read_ban_file(db, bans, time(nullptr), fail_on_report))
        << "life " << life;
    ASSERT_EQ(bans.size(), static_cast<std::size_t>(
                               std::count(after.begin(), after.end(), '\n')));
    if (sweep) {
      // Every ban whose element no command deleted is listed still.
      const std::set<std::string> deleted =
          deleted_elements(firewall.commands());
      std::set<std::string> listed;
      for (const dovrik::_ban& ban : bans)
        listed.insert(dovrik::format_ban_line(ban));
      std::istringstream lines(before);
      std::size_t kept = 0;
      for (std::string line; std::getline(lines, line);) {
        const std::string ip = line.substr(0, line.find('-'));
        if (deleted.count(ip) != 0) continue;
        ASSERT_EQ(listed.count(line + "\n"), 1u)
            << "life " << life << ": the ban " << line
            << " was dropped, its rule never deleted";
        ++kept;
      }
      if (swept) {
        ASSERT_EQ(kept, bans.size()) << "life " << life;
      } else if (deleted.size() < static_cast<std::size_t>(expired_bans)) {
        ++killed_in_sweep;
      }
    } else {
      ASSERT_EQ(after.compare(0, before.size(), before), 0)
          << "life " << life << ": bans were lost";
    }

    // A kill within a rewrite leaves its temporary behind, and the file
    // itself untouched; the next manager on the file removes it.  Half the
    // lives aim at that.
    const std::vector<std::string> left = temporaries(files.path());
    if (!left.empty()) ++killed_in_rewrite;
    const std::string own_temporary = ".tmp." + std::to_string(child) + ".";
    for (const std::string& path : left)
      ASSERT_NE(path.find(own_temporary), std::string::npos)
          << "life " << life
          << ": an earlier life's temporary stayed: " << path;
    before = after;
  }
  {
    // Made and gone at once; bans that never expire keep its last sweep idle.
    const dovrik::gatewarden last(std::numeric_limits<uint32_t>::max(), 30, 3,
                                  db);
  }
  EXPECT_TRUE(temporaries(files.path()).empty());
  const std::size_t lines = std::count(before.begin(), before.end(), '\n');
  EXPECT_GT(lines, static_cast<std::size_t>(listed_bans));
  std::printf(
      "crash: %d kills survived, %d of them within a rewrite, %d before a "
      "sweep's deletes were done; %zu bans listed at the end\n",
      kills, killed_in_rewrite, killed_in_sweep, lines);
}

}  // namespace

namespace {

using gatewarden_test::insert_command;

// The child of the queue's cases: a manager over db with the backend given
// (program its firewall's), which holds the firewall's commands once the
// manager is made, bans 192.0.2.1 after two failures (its batch then waits
// in the hold), queues the ban of 192.0.2.2 behind it, and waits to be
// killed.
[[noreturn]] void queue_until_killed(const std::string& db, int progress,
                                     dovrik::firewall_backend backend,
                                     const std::string& program) {
  try {
    dovrik::gatewarden_options options;
    options.firewall = backend;
    dovrik::gatewarden warden(60, 30, 2, db, options);
    const std::string hold =
        std::string(getenv("GATEWARDEN_FAKE_DIR")) + "/hold." + program;
    std::FILE* const held = std::fopen(hold.c_str(), "w");
    if (held == nullptr) _exit(5);
    std::fclose(held);
    const std::string record =
        std::string(getenv("GATEWARDEN_FAKE_DIR")) + "/record";
    for (const char* ip : {"192.0.2.1", "192.0.2.2"}) {
      if (!warden.fail(ip) || !warden.fail(ip) || !warden.is_banned(ip))
        _exit(2);
      // The second ban queues only once the first's batch waits in its
      // command; before, it would join that batch.
      if (ip == std::string("192.0.2.1") &&
          !gatewarden_support::until_true(
              [&] {
                return read_file(record).find(" 192.0.2.1 ") !=
                       std::string::npos;
              },
              std::chrono::seconds(20), std::chrono::milliseconds(5)))
        _exit(6);
    }
    if (write(progress, "q", 1) != 1) _exit(3);
    for (;;) pause();
  } catch (...) {
    _exit(4);
  }
}

// Whether lines hold a ban command of ip: a prepend, or nft's element.
bool names_ban_of(const std::vector<std::string>& lines,
                  const std::string& ip) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line == insert_command(ip) ||
           (line.rfind("-n nft add element", 0) == 0 &&
            line.find(" " + ip + " timeout") != std::string::npos);
  });
}

class KilledWithTheQueue
    : public testing::TestWithParam<dovrik::firewall_backend> {};

// Killed while its first batch's command runs and a second ban is queued:
// the file lists the first, written before its command, and not the second,
// whose command never ran; the next manager puts the first back (nftables)
// and counts the client of the second afresh.
TEST_P(KilledWithTheQueue, LeavesNoRuleThatTheFileLacks) {
  const bool nftables = GetParam() == dovrik::firewall_backend::nftables;
  const std::string program = nftables ? "nft" : "ufw";
  fake_firewall firewall;
  firewall.reply_to_insert(gatewarden_test::rule_added);
  const scratch_dir files;
  const std::string db = files.file("gatewarden.db");
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  const pid_t child = gatewarden_test::fork_in_own_group();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(progress[0]);
    queue_until_killed(db, progress[1], GetParam(), program);
  }
  close(progress[1]);
  reaper guard(child);
  pollfd ready{progress[0], POLLIN, 0};
  char byte = 0;
  ASSERT_TRUE(poll(&ready, 1, 20000) == 1 && read(progress[0], &byte, 1) == 1)
      << "the child queued no bans";
  // fail() returned before the command, which waits in the hold.
  ASSERT_TRUE(gatewarden_support::until_true(
      [&] { return names_ban_of(firewall.commands(), "192.0.2.1"); },
      std::chrono::seconds(20), std::chrono::milliseconds(5)))
      << "the first ban never reached its command";
  guard.kill_now();
  close(progress[0]);
  firewall.release(program);

  const std::string file = read_file(db);
  EXPECT_NE(file.find("192.0.2.1-"), std::string::npos) << file;
  EXPECT_EQ(file.find("192.0.2.2-"), std::string::npos) << file;
  EXPECT_FALSE(names_ban_of(firewall.commands(), "192.0.2.2"))
      << "a ban that the file lacks ran its command";

  dovrik::gatewarden_options options;
  options.firewall = GetParam();
  const std::size_t before = firewall.commands().size();
  dovrik::gatewarden next(60, 30, 2, db, options);
  EXPECT_TRUE(next.is_banned("192.0.2.1"));
  EXPECT_FALSE(next.is_banned("192.0.2.2"));
  const std::vector<std::string> all = firewall.commands();
  if (nftables) {
    EXPECT_TRUE(names_ban_of(
        {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()},
        "192.0.2.1"))
        << "its element was not put back";
  }
  EXPECT_TRUE(next.fail("192.0.2.2"));
  next.wait_for_bans();
  EXPECT_FALSE(next.is_banned("192.0.2.2")) << "counted from before the kill";
}

INSTANTIATE_TEST_SUITE_P(Backends, KilledWithTheQueue,
                         testing::Values(dovrik::firewall_backend::ufw,
                                         dovrik::firewall_backend::nftables));

}  // namespace
