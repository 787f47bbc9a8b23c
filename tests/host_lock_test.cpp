// The host-wide lock around every ufw command: while another process holds
// it no command runs, a command holds it until it ends, and threads and
// processes that ban at once never run two commands together; a lock file
// that is not root's own with mode 0640 is refused, logged, and runs nothing.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "firewall/firewall.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"
#include "until_true.hpp"

namespace gatewarden_test {
namespace {

// Far more than any step below needs; reached only when something hangs.
constexpr auto hang_bound = std::chrono::seconds(30);

// Makes the lock file as the package does: root's, mode 0640.
void make_lock_file(const std::string& path, mode_t mode = 0640) {
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(fchmod(fd, mode), 0);  // whatever the umask
  close(fd);
}

// An flock() on the lock file, as another process's ufw command holds it.
class held_lock {
 public:
  explicit held_lock(const std::string& path)
      : fd_((make_lock_file(path), open(path.c_str(), O_RDONLY | O_CLOEXEC))) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock";
  }
  ~held_lock() { close(fd_); }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;

 private:
  const int fd_;
};

bool is_locked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

template <class Predicate>
bool eventually(Predicate done) {
  return gatewarden_support::until_true(done, hang_bound,
                                        std::chrono::milliseconds(10));
}

class HostLock : public manager_fixture {
 protected:
  HostLock() : manager_fixture(ufw_answers::bans_and_lifts) {
    std::filesystem::remove(firewall.directory() + "/flock");  // the real one
    // A blank and a quote: the path reaches a shell.
    options.firewall_lock = files.file("gate warden's.lock");
  }

  // Replaces the stand-in for sudo with a script of the test's own.
  void stand_in(const std::string& script) const {
    const std::string path = firewall.directory() + "/sudo";
    std::filesystem::remove(path);
    // The firewall helper is run, as by the stand-in sudo.
    write_file(path,
               "#!/bin/sh\n"
               "case $2 in */gatewarden-firewall) exec \"$2\" ;; esac\n" +
                   script);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  dovrik::gatewarden_options options;
};

// The failure that reaches the limit returns while its ban waits for the
// lock on the banning thread, and other addresses are counted meanwhile.
TEST_F(HostLock, ABanWaitsForTheLockWithoutHoldingUpFailures) {
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  {
    const held_lock other_process(options.firewall_lock);
    ASSERT_TRUE(warden.fail("192.0.2.1"));
    std::future<bool> failed = std::async(
        std::launch::async, [&warden] { return warden.fail("192.0.2.1"); });
    ASSERT_EQ(failed.wait_for(hang_bound), std::future_status::ready)
        << "fail() waited for its ban's command";
    EXPECT_TRUE(failed.get());
    EXPECT_TRUE(warden.is_banned("192.0.2.1"));
    EXPECT_TRUE(warden.fail("192.0.2.1")) << "counts nothing, runs nothing";

    std::future<bool> others = std::async(std::launch::async, [&warden] {
      return warden.fail("192.0.2.2") && warden.fail("192.0.2.3") &&
             warden.unfail("192.0.2.2");
    });
    ASSERT_EQ(others.wait_for(hang_bound), std::future_status::ready);
    EXPECT_TRUE(others.get());
    EXPECT_TRUE(firewall.commands().empty()) << "a command ran unlocked";
  }
  warden.wait_for_bans();
  EXPECT_EQ(firewall.commands(),
            (commands{insert_command("192.0.2.1"), cut_command("192.0.2.1")}));
}

// The shell that runs the command holds the lock until sudo has ended; the
// closing of connections changes no rule and runs without it.
TEST_F(HostLock, EachUfwCommandHoldsTheLockUntilItEnds) {
  setenv("GATEWARDEN_TEST_LOCK", options.firewall_lock.c_str(), 1);
  stand_in(
      "if flock -n \"$GATEWARDEN_TEST_LOCK\" true; then state=free; "
      "else state=held; fi\n"
      "printf '%s %s\\n' \"$3\" \"$state\" >> \"$GATEWARDEN_FAKE_DIR/record\"\n"
      "case $3 in prepend) echo 'Rule added' ;; delete) echo 'Rule deleted' "
      ";; esac\n");
  {
    dovrik::gatewarden warden(60, 30, 2, db(), options);
    ASSERT_TRUE(warden.ban("2001:db8::1"));
  }
  unsetenv("GATEWARDEN_TEST_LOCK");
  EXPECT_EQ(firewall.commands(),
            (std::vector<std::string>{"prepend held", "-t free"}));
  EXPECT_FALSE(is_locked(options.firewall_lock));

  // Made by the manager, which runs as root: root's, readable by the group
  // gatewarden's members alone, whatever the umask.
  struct stat lock_file {};
  ASSERT_EQ(stat(options.firewall_lock.c_str(), &lock_file), 0);
  EXPECT_EQ(lock_file.st_mode & 07777, 0640u);
  EXPECT_EQ(lock_file.st_uid, 0u);
  const group* gatewarden = getgrnam("gatewarden");
  EXPECT_EQ(lock_file.st_gid, gatewarden ? gatewarden->gr_gid : 0u);
}

TEST_F(HostLock, AMissingLockFileFailsTheBanAndRunsNothing) {
  options.firewall_lock = files.file("missing/gatewarden.lock");
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  EXPECT_FALSE(warden.ban("192.0.2.4"));
  EXPECT_TRUE(firewall.commands().empty());
}

// A lock file that another user could hold, or that another user made, is
// refused: the ban and the lift fail with a log line that says why, and no
// command runs.  The test runs as root, which makes each file.
struct refused_file {
  const char* name;
  void (*make)(const std::string& path);
  const char* reason;
};

class RefusedLockFile : public HostLock,
                        public testing::WithParamInterface<refused_file> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "makes files of other owners as root";
  }
};

const refused_file refused_files[] = {
    {"another_owner",
     [](const std::string& path) {
       make_lock_file(path);
       ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
     },
     "is owned by uid 65534, not by root"},
    {"readable_by_everyone",
     [](const std::string& path) { make_lock_file(path, 0644); },
     "has mode 0644, not 0640"},
    {"unreadable_by_the_group",
     [](const std::string& path) { make_lock_file(path, 0600); },
     "has mode 0600, not 0640"},
    {"writable_by_the_group",
     [](const std::string& path) { make_lock_file(path, 0660); },
     "has mode 0660, not 0640"},
    {"a_symbolic_link",
     [](const std::string& path) {
       make_lock_file(path + ".target");
       ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
     },
     "is a symbolic link"},
    // Opened without waiting for a writer.
    {"a_fifo",
     [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0640), 0); },
     "is not a regular file"},
    {"a_directory",
     [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0750), 0); },
     "is not a regular file"},
};

TEST_P(RefusedLockFile, FailsTheBanAndTheLiftAndSaysWhy) {
  GetParam().make(options.firewall_lock);
  gatewarden_test::recorded_log log;
  options.log = log.hook();
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  EXPECT_FALSE(warden.ban("192.0.2.5"));
  EXPECT_FALSE(warden.lift("192.0.2.5"));
  EXPECT_TRUE(firewall.commands().empty());
  const std::string refusal =
      "the host-wide ufw lock file \"" + options.firewall_lock + "\" " +
      GetParam().reason +
      "; it must be a regular file of root's, group gatewarden, mode 0640";
  EXPECT_THAT(log.reports(),
              testing::IsSupersetOf({"ban of 192.0.2.5 failed: " + refusal,
                                     "lift of 192.0.2.5 failed: " + refusal}));
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedLockFile,
                         testing::ValuesIn(refused_files),
                         [](const testing::TestParamInfo<refused_file>& info) {
                           return std::string(info.param.name);
                         });

// Only root makes a missing lock file: one that any other user made would be
// theirs to hold or to shut others out of.
TEST_F(HostLock, AManagerThatIsNotRootRefusesAMissingLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "runs a manager as the user nobody";
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);  // nobody reaches the path
  const std::string path = options.firewall_lock;
  const int status = gatewarden_test::exit_status_unprivileged([&path] {
    std::string logged;
    const dovrik::event_log log(
        [&logged](const std::string& line) { logged += line; });
    if (dovrik::prepend_deny_rule("192.0.2.6", path, log) !=
        dovrik::rule_insertion::failed)
      return 1;
    return gatewarden_test::fields_of(logged)["message"].find(
               "lock file \"" + path +
               "\" is missing, and only root may make it; ") !=
                   std::string::npos
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(firewall.commands().empty());
}

// The stand-in marks itself busy with a directory, which only one process
// can make: a second command that starts meanwhile finds it.
TEST_F(HostLock, ThreadsAndProcessesRunOneUfwCommandAtATime) {
  stand_in(
      "if [ \"$2\" = ufw ]; then\n"
      "  mkdir \"$GATEWARDEN_FAKE_DIR/busy\" 2>/dev/null ||\n"
      "    echo \"$*\" >> \"$GATEWARDEN_FAKE_DIR/overlaps\"\n"
      "  sleep 0.02\n"
      "  rmdir \"$GATEWARDEN_FAKE_DIR/busy\" 2>/dev/null\n"
      "  echo \"$*\" >> \"$GATEWARDEN_FAKE_DIR/record\"\n"
      "  echo 'Rule added'\n"
      "fi\n");
  constexpr int threads = 4;
  constexpr int bans_per_thread = 4;
  const auto ban_all = [this](const std::string& prefix) {
    dovrik::gatewarden warden(60, 30, 2, files.file(prefix + ".db"), options);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&warden, &prefix, t] {
        for (int i = 0; i < bans_per_thread; ++i)
          warden.ban(prefix + std::to_string(t * bans_per_thread + i + 1));
      });
    for (std::thread& worker : workers) worker.join();
  };
  // Forked before any manager exists, so that the child has no other thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ban_all("198.51.100.");
    _exit(0);
  }
  ban_all("192.0.2.");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(read_file(firewall.directory() + "/overlaps"), "");
  const std::vector<std::string> ran = firewall.commands();
  EXPECT_EQ(ran.size(), 2u * threads * bans_per_thread);
  for (const char* prefix : {"192.0.2.", "198.51.100."})
    for (int n = 1; n <= threads * bans_per_thread; ++n)
      EXPECT_EQ(std::count(ran.begin(), ran.end(),
                           insert_command(prefix + std::to_string(n))),
                1)
          << prefix << n;
}

}  // namespace
}  // namespace gatewarden_test
