// The ban file at the level of system calls, watched through the preloaded
// syscall_shim library: the order that makes a rewrite survive a crash or a
// power cut, close-on-exec, and a live writer of another process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "ban_file.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"
#include "syscall_shim.hpp"

namespace {

using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;
using gatewarden_test::syscall_trace;
using gatewarden_test::write_file;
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

}  // namespace
