// The ban file at the level of system calls, watched and steered through the
// preloaded syscall_shim library: the order that makes a rewrite survive a
// crash or a power cut, close-on-exec, a live writer of another process, and
// bans that the file cannot record on a full or failing disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_group.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"
#include "store/ban_file.hpp"
#include "syscall_shim.hpp"
#include "until_true.hpp"

namespace {

using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;
using gatewarden_test::syscall_trace;
using gatewarden_test::write_file;
using testing::AllOf;
using testing::ElementsAre;
using testing::MatchesRegex;

// The calls of the given kinds, with the temporaries' names made alike.
std::vector<std::string> calls_of(const syscall_trace& trace,
                                  const std::vector<std::string>& kinds,
                                  const std::string& db) {
  std::vector<std::string> kept;
  for (std::string call : trace.calls()) {
    const std::string kind = call.substr(0, call.find(' '));
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    const std::string::size_type temporary = call.find(db + ".tmp.");
    if (temporary != std::string::npos) {
      const std::string::size_type end = call.find(' ', temporary);
      call.replace(temporary, end - temporary, "TEMPORARY");
    }
    kept.push_back(call);
  }
  return kept;
}

TEST(Syscalls, ARewriteIsWrittenSyncedRenamedAndItsDirectorySynced) {
  const scratch_dir dir;
  const std::string db = dir.file("bans");
  write_file(db, "192.0.2.1-1\n");
  const syscall_trace trace(dir.path());
  ASSERT_TRUE(dovrik::write_ban_file(db, {{"192.0.2.2", 2}}));
  EXPECT_THAT(calls_of(trace, {"write", "fsync", "rename"}, db),
              ElementsAre("write TEMPORARY", "fsync TEMPORARY",
                          "rename TEMPORARY " + db, "fsync " + dir.path()));
}

// Once the rename is done the ban file lists the new state; a failed sync of
// the directory must not report the rewrite, and so the ban, as failed.
TEST(Syscalls, AFailedDirectorySyncAfterTheRenameStillCountsTheRewrite) {
  const scratch_dir dir;
  const std::string db = dir.file("bans");
  write_file(db, "192.0.2.1-1\n");
  const gatewarden_test::failing_fsync failing(dir.path());
  EXPECT_TRUE(dovrik::write_ban_file(db, {{"192.0.2.2", 2}}));
  EXPECT_EQ(read_file(db), "192.0.2.2-2\n");
}

// A failed sync of the new content, before the rename, leaves the old file
// and no temporary.
TEST(Syscalls, AFailedSyncOfTheNewContentLeavesTheOldFile) {
  const scratch_dir dir;
  const std::string db = dir.file("bans");
  write_file(db, "192.0.2.1-1\n");
  const gatewarden_test::failing_fsync failing(db + ".tmp.*");
  EXPECT_FALSE(dovrik::write_ban_file(db, {{"192.0.2.2", 2}}));
  EXPECT_EQ(read_file(db), "192.0.2.1-1\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Reserving the space first makes a full disk fail before anything changes;
// cutting the file after writing leaves no moment at which it is short.
TEST(Syscalls, AnInPlaceRewriteReservesWritesCutsAndSyncs) {
  const scratch_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string db = locked + "/bans";
  write_file(db, "192.0.2.1-1\n192.0.2.2-2\n");
  ASSERT_EQ(chmod(db.c_str(), 0666), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

  std::vector<std::string> calls;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int status = gatewarden_test::exit_status_unprivileged([&] {
    close(pipe_fds[0]);
    const syscall_trace trace(locked);
    if (!dovrik::write_ban_file(db, {{"192.0.2.3", 3}})) return 1;
    std::string text;
    for (const std::string& call : calls_of(
             trace, {"fallocate", "write", "ftruncate", "fsync", "rename"}, db))
      text += call + "\n";
    return write(pipe_fds[1], text.data(), text.size()) ==
                   static_cast<ssize_t>(text.size())
               ? 0
               : 2;
  });
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  chmod(locked.c_str(), 0755);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, "fallocate " + db + "\nwrite " + db + "\nftruncate " + db +
                      "\nfsync " + db + "\n");
  EXPECT_EQ(read_file(db), "192.0.2.3-3\n");
}

TEST(Syscalls, EveryFileOfTheBanFileIsOpenedCloseOnExec) {
  gatewarden_test::fake_firewall firewall;
  firewall.reply_to_insert(gatewarden_test::rule_added);
  const scratch_dir dir;
  const std::string db = dir.file("gatewarden.db");
  write_file(db, "192.0.2.1-1\n");
  write_file(db + ".tmp.1.1", "");
  const syscall_trace trace(dir.path());
  {
    dovrik::gatewarden warden(60, 30, 3, db);
    ASSERT_TRUE(warden.ban("192.0.2.2"));
  }
  const std::vector<std::string> opens = calls_of(trace, {"open"}, db);
  EXPECT_THAT(opens, testing::Contains("open " + db + " cloexec"));
  EXPECT_THAT(opens, testing::Contains("open TEMPORARY cloexec"));
  EXPECT_THAT(opens, testing::Each(testing::EndsWith(" cloexec")));
}

// A writer in another process, held just before its rename: a manager that
// starts meanwhile leaves its temporary alone, and the rewrite succeeds.
TEST(Syscalls, AStartingManagerLeavesALiveWritersTemporary) {
  const scratch_dir dir;
  const std::string db = dir.file("bans");
  int reached[2];
  int go_on[2];
  ASSERT_EQ(pipe(reached), 0);
  ASSERT_EQ(pipe(go_on), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(reached[0]);
    close(go_on[1]);
    gatewarden_test::hold_renames(reached[1], go_on[0]);
    _exit(dovrik::write_ban_file(db, {{"192.0.2.4", 4}}) ? 0 : 1);
  }
  close(reached[1]);
  close(go_on[0]);
  char byte;
  ASSERT_EQ(read(reached[0], &byte, 1), 1);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], MatchesRegex("bans\\.tmp\\.[0-9]+\\.[0-9]+"));

  dovrik::remove_stale_temporaries(db);
  EXPECT_TRUE(std::filesystem::exists(dir.file(names[0])));
  close(go_on[1]);
  close(reached[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(db), "192.0.2.4-4\n");
}

// A ban that the ban file cannot record runs no command and is not held: a
// rule that no file lists would never be lifted, not even by the next
// manager.  Each case breaks one step of the recording of 192.0.2.70, after
// a ban of 192.0.2.69 that succeeded (so that the file is in step and the
// next ban appends), or before any ban (the first one rewrites the file).
struct unrecorded_case {
  const char* what;
  bool in_step;  // a ban succeeded before, so the ban appends its line
  std::function<std::unique_ptr<void, void (*)(void*)>(const std::string&)>
      fault;  // made from the ban file's path; the fault lasts while it lives
  const char* error;  // the system's text that the log shows
  const char* left;   // a pattern of what the failed step left in the file
};

void PrintTo(const unrecorded_case& unrecorded, std::ostream* out) {
  *out << unrecorded.what;
}

template <typename Fault, typename... Arguments>
std::unique_ptr<void, void (*)(void*)> lasting(Arguments... arguments) {
  return {new Fault(arguments...),
          [](void* fault) { delete static_cast<Fault*>(fault); }};
}

// A manager's fixture whose log hook keeps the lines.
class LoggedManager : public gatewarden_test::manager_fixture {
 protected:
  LoggedManager() { options.log = log.hook(); }

  std::vector<std::string> logged() const { return log.reports(); }

  gatewarden_test::recorded_log log;
  dovrik::gatewarden_options options;
};

class UnrecordedBan : public LoggedManager,
                      public testing::WithParamInterface<unrecorded_case> {};

TEST_P(UnrecordedBan, RunsNoCommandAndIsNotHeld) {
  const unrecorded_case& unrecorded = GetParam();
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  gatewarden_test::commands before;
  if (unrecorded.in_step) {
    ASSERT_TRUE(warden.ban("192.0.2.69"));
    before = firewall.commands();
  }
  const std::string file_before = read_file(db());
  {
    const auto fault = unrecorded.fault(db());
    EXPECT_FALSE(warden.ban("192.0.2.70"));
  }
  const std::string file_after = read_file(db());
  ASSERT_EQ(file_after.rfind(file_before, 0), 0u);
  EXPECT_THAT(file_after.substr(file_before.size()),
              MatchesRegex(unrecorded.left));
  EXPECT_EQ(firewall.commands(), before);
  EXPECT_FALSE(warden.is_banned("192.0.2.70"));
  EXPECT_EQ(warden.bans().size(), unrecorded.in_step ? 1u : 0u);
  EXPECT_THAT(
      logged(),
      ElementsAre(
          AllOf(testing::HasSubstr("ban of 192.0.2.70: the ban file \"" + db() +
                                   "\""),
                testing::HasSubstr(unrecorded.error),
                testing::HasSubstr("the ban is not made and no command ran"))));
  // Counted afresh: a failure opens a record again.
  EXPECT_TRUE(warden.fail("192.0.2.70"));
  EXPECT_TRUE(warden.unfail("192.0.2.70"));

  // The next ban lists what is held, and not the ban that was not made,
  // whatever the failed step left of its line.
  ASSERT_TRUE(warden.ban("192.0.2.71"));
  std::vector<dovrik::_ban> listed;
  dovrik::read_ban_file(db(), listed, time(nullptr),
                        [](const std::string& report) {
                          ADD_FAILURE() << "reported: " << report;
                        });
  std::vector<std::string> addresses;
  addresses.reserve(listed.size());
  for (const dovrik::_ban& ban : listed) addresses.push_back(ban.ip);
  std::vector<std::string> expected{"192.0.2.71"};
  if (unrecorded.in_step) expected.insert(expected.begin(), "192.0.2.69");
  EXPECT_EQ(addresses, expected);
  EXPECT_EQ(read_file(db()).rfind(file_before, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UnrecordedBan,
    testing::Values(
        unrecorded_case{"the first ban's rewrite on a full disk", false,
                        [](const std::string& db) {
                          return lasting<gatewarden_test::failing_writes>(
                              db + "*", ENOSPC);
                        },
                        "No space left on device", ""},
        unrecorded_case{"the append and its rewrite on a full disk", true,
                        [](const std::string& db) {
                          return lasting<gatewarden_test::failing_writes>(
                              db + "*", ENOSPC);
                        },
                        "No space left on device", ""},
        unrecorded_case{"the append's sync to disk", true,
                        [](const std::string& db) {
                          return lasting<gatewarden_test::failing_fsync>(db);
                        },
                        "Input/output error", "192\\.0\\.2\\.70-[0-9]+\n"},
        unrecorded_case{"an append cut by an I/O error and not taken back",
                        true,
                        [](const std::string& db) {
                          return lasting<gatewarden_test::failing_writes>(
                              db + "*", EIO, std::size_t{11}, true);
                        },
                        "Input/output error", "192\\.0\\.2\\.70-"}));

// Bans that go in one batch share one sync; a failed one fails each of
// them, each is named in the log, and none runs its command.
TEST_F(LoggedManager, BansWhoseSyncsFailTogetherRunNoCommand) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  ASSERT_TRUE(warden.ban("192.0.2.69"));
  const gatewarden_test::commands before = firewall.commands();
  constexpr int bans = 8;
  std::atomic<int> made{0};
  {
    // The temporaries too: a ban after a failed one rewrites the file.
    const gatewarden_test::failing_fsync failing(db() + "*");
    std::vector<std::thread> threads;
    threads.reserve(bans);
    for (int i = 0; i < bans; ++i)
      threads.emplace_back([&warden, &made, i] {
        if (warden.ban("198.51.100." + std::to_string(i))) ++made;
      });
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(made, 0);
  EXPECT_EQ(firewall.commands(), before);
  EXPECT_EQ(warden.bans().size(), 1u);
  std::string all;
  for (const std::string& line : logged()) all += line + "\n";
  EXPECT_LE(logged().size(), static_cast<std::size_t>(bans));
  for (int i = 0; i < bans; ++i)
    EXPECT_NE(all.find("198.51.100." + std::to_string(i)), std::string::npos)
        << all;
}

// The bans that come while a batch's command runs go in the next batch:
// their lines in one write of the ban file and one sync, before any of their
// commands runs.
TEST_F(LoggedManager, ABatchOfBansIsOneWriteAndOneSyncBeforeItsCommands) {
  dovrik::gatewarden warden(60, 30, 2, db(), options);
  ASSERT_TRUE(warden.ban("192.0.2.1"));  // the first ban rewrites the file
  firewall.hold("ufw");
  ASSERT_TRUE(warden.fail("192.0.2.2"));
  ASSERT_TRUE(warden.fail("192.0.2.2"));
  ASSERT_TRUE(gatewarden_support::until_true(
      [&] { return firewall.commands().size() == 3; }, std::chrono::seconds(20),
      std::chrono::milliseconds(5)))
      << "the ban of 192.0.2.2 did not reach its command";
  constexpr int bans = 20;
  gatewarden_test::commands queued_commands;
  {
    const syscall_trace trace(files.path());
    for (int i = 0; i < bans; ++i) {
      const std::string ip = "198.51.100." + std::to_string(i);
      ASSERT_TRUE(warden.fail(ip));
      ASSERT_TRUE(warden.fail(ip));
      EXPECT_TRUE(warden.is_banned(ip));
    }
    EXPECT_EQ(firewall.commands().size(), 3u) << "a queued ban ran early";
    firewall.release("ufw");
    warden.wait_for_bans();
    EXPECT_THAT(
        calls_of(trace, {"write", "fsync", "fdatasync", "rename"}, db()),
        ElementsAre("write " + db(), "fdatasync " + db()));
  }
  const std::string file = read_file(db());
  const gatewarden_test::commands ran = firewall.commands();
  for (int i = 0; i < bans; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    EXPECT_NE(file.find("\n" + ip + "-"), std::string::npos) << ip;
    EXPECT_EQ(
        std::count(ran.begin(), ran.end(), gatewarden_test::insert_command(ip)),
        1)
        << ip;
  }
  EXPECT_TRUE(logged().empty());
}

// A manager killed after a ban that its file could not record, part of
// that ban's line left at the end: the next manager starts with the bans
// listed, reports the cut line, and no rule was made that it does not know.
TEST_F(LoggedManager, ANewManagerReadsWhatAnUnrecordedBanLeft) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = gatewarden_test::fork_in_own_group();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    try {
      dovrik::gatewarden warden(60, 30, 3, db());
      if (!warden.ban("192.0.2.69")) _exit(2);
      const gatewarden_test::failing_writes failing(db() + "*", EIO, 11, true);
      if (warden.ban("192.0.2.70")) _exit(3);
      if (write(ready[1], "b", 1) != 1) _exit(4);
      pause();
    } catch (...) {
      _exit(5);
    }
    _exit(6);
  }
  close(ready[1]);
  char byte = 0;
  const bool failed_ban = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  const int status = gatewarden_test::kill_group(child);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(failed_ban) << "the child ended with status " << status;
  EXPECT_THAT(read_file(db()),
              MatchesRegex("192\\.0\\.2\\.69-[0-9]+\n192\\.0\\.2\\.70-"));

  dovrik::gatewarden next(60, 30, 3, db(), options);
  EXPECT_EQ(next.bans().size(), 1u);
  EXPECT_THAT(logged(), ElementsAre(testing::HasSubstr(
                            ", line 2: a last line cut short, skipped")));
  EXPECT_EQ(
      firewall.commands(),
      (gatewarden_test::commands{gatewarden_test::insert_command("192.0.2.69"),
                                 gatewarden_test::cut_command("192.0.2.69")}));
}

}  // namespace
