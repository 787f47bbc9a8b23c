#include "store/ban_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_firewall.hpp"
#include "firewall/exec.hpp"
#include "quoted.hpp"

namespace {

using dovrik::_ban;
using dovrik::exec;
using std::string_literals::operator""s;
using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;
using gatewarden_test::write_file;

// The bans of the file at path, read at now; what the reading reports goes
// to reports, and fails the test when reports is null.
std::vector<_ban> read_bans(const std::string& path,
                            std::vector<std::string>* reports = nullptr,
                            time_t now = time(nullptr)) {
  std::vector<_ban> bans;
  dovrik::read_ban_file(path, bans, now, [reports](const std::string& line) {
    if (reports == nullptr)
      ADD_FAILURE() << "reported: " << line;
    else
      reports->push_back(line);
  });
  return bans;
}

MATCHER_P2(IsBan, ip, start, "") { return arg.ip == ip && arg.start == start; }

std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(BanFile, WritesOneLinePerBanAndReadsThemBack) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  const std::vector<_ban> bans = {{"192.0.2.1", 1766371200},
                                  {"2001:db8::1", 0},
                                  {"192.0.2.1", -5},
                                  {"::ffff:192.0.2.9", 9223372036854775807},
                                  {"192.0.2.3", -5, 7200}};
  ASSERT_TRUE(dovrik::write_ban_file(path, bans));
  EXPECT_EQ(read_file(path),
            "192.0.2.1-1766371200\n2001:db8::1-0\n192.0.2.1--5\n"
            "::ffff:192.0.2.9-9223372036854775807\n192.0.2.3--5-7200\n");
  // Read at the end of time, so that no start lies ahead of the clock.
  EXPECT_THAT(
      read_bans(path, nullptr, std::numeric_limits<time_t>::max()),
      testing::ElementsAre(IsBan("192.0.2.1", 1766371200),
                           IsBan("2001:db8::1", 0), IsBan("192.0.2.1", -5),
                           IsBan("::ffff:192.0.2.9", 9223372036854775807),
                           IsBan("192.0.2.3", -5)));
  EXPECT_EQ(read_bans(path, nullptr, std::numeric_limits<time_t>::max())
                .back()
                .duration,
            7200);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"bans"});
}

TEST(BanFile, AnEmptyListGivesAnEmptyFile) {
  const scratch_dir dir;
  write_file(dir.file("bans"), "192.0.2.1-17\n");
  ASSERT_TRUE(dovrik::write_ban_file(dir.file("bans"), {}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("bans")));
  EXPECT_EQ(read_file(dir.file("bans")), "");
}

TEST(BanFile, AMissingFileHoldsNoBans) {
  const scratch_dir dir;
  EXPECT_TRUE(read_bans(dir.file("missing")).empty());
}

struct read_case {
  const char* content;
  std::vector<_ban> expected;
  std::vector<std::string> reported;  // the start of each report's problem
};

class BanFileReading : public testing::TestWithParam<read_case> {};

TEST_P(BanFileReading, ReadsWhatAnOperatorMayHaveWritten) {
  const scratch_dir dir;
  write_file(dir.file("bans"), GetParam().content);
  std::vector<std::string> reports;
  const std::vector<_ban> bans = read_bans(dir.file("bans"), &reports);
  ASSERT_EQ(bans.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < bans.size(); ++i) {
    EXPECT_EQ(bans[i].ip, GetParam().expected[i].ip) << i;
    EXPECT_EQ(bans[i].start, GetParam().expected[i].start) << i;
    EXPECT_EQ(bans[i].duration, GetParam().expected[i].duration) << i;
  }
  ASSERT_EQ(reports.size(), GetParam().reported.size());
  const std::string where = "ban file \"" + dir.file("bans") + "\", ";
  for (std::size_t i = 0; i < reports.size(); ++i)
    EXPECT_EQ(reports[i].rfind(where + GetParam().reported[i], 0), 0u)
        << reports[i];
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BanFileReading,
    testing::Values(
        read_case{"1.2.3.4-100\r\n5.6.7.8-200\r\n",
                  {{"1.2.3.4", 100}, {"5.6.7.8", 200}},
                  {}},
        read_case{"1.2.3.4-100\n5.6.7.8-200",
                  {{"1.2.3.4", 100}, {"5.6.7.8", 200}},
                  {}},
        read_case{"\n1.2.3.4-100\n\nno hyphen here\n\n5.6.7.8-200\n",
                  {{"1.2.3.4", 100}, {"5.6.7.8", 200}},
                  {"line 4: no '-', skipped: \"no hyphen here\""}},
        read_case{"1.2.3.4- 100\n1.2.3.5-+7\n1.2.3.6-42 trailing\n",
                  {{"1.2.3.4", 100}, {"1.2.3.5", 7}, {"1.2.3.6", 42}},
                  {}},
        // A ban's own length: a '-' and digits right after the start's;
        // anything else after it is ignored, as before lengths were kept.
        read_case{"1.2.3.4-100-7200\r\n1.2.3.5--5-0\n1.2.3.6-100-\n"
                  "1.2.3.7-100-x\n1.2.3.8-100 -60\n1.2.3.9-100--60\n"
                  "1.2.3.10-100-99999999999999999999\n1.2.3.11-100-60-7\n",
                  {{"1.2.3.4", 100, 7200},
                   {"1.2.3.5", -5, 0},
                   {"1.2.3.6", 100},
                   {"1.2.3.7", 100},
                   {"1.2.3.8", 100},
                   {"1.2.3.9", 100},
                   {"1.2.3.10", 100, INT64_MAX},
                   {"1.2.3.11", 100, 60}},
                  {}},
        read_case{"host.example-9\n",
                  {},
                  {"line 1: not an address or a network, skipped: "
                   "\"host.example-9\""}},
        // What an append cut short leaves; a cut start reads as any other.
        read_case{"1.2.3.4-100\n5.6.7.8-",
                  {{"1.2.3.4", 100}},
                  {"line 2: a last line cut short, skipped: \"5.6.7.8-\""}},
        read_case{
            "1.2.3.4-100\n5.6.7.8-17", {{"1.2.3.4", 100}, {"5.6.7.8", 17}}, {}},
        read_case{"", {}, {}}));

// Only what a ban could have made is taken from the file: an address, or a
// network of a width that a ban gives, and nothing that is never banned.
// Each line stands second, between two good ones; a refused one is reported
// by its number and skipped, and the reading goes on.
struct target_case {
  const char* target;
  const char* refusal;  // the start of the report's problem; null: accepted
};

void PrintTo(const target_case& target, std::ostream* out) {
  *out << target.target;
}

class BanFileTarget : public testing::TestWithParam<target_case> {};

TEST_P(BanFileTarget, IsAcceptedOnlyWhenABanCouldHaveMadeIt) {
  const target_case& target = GetParam();
  const scratch_dir dir;
  const std::string line = std::string(target.target) + "-100";
  write_file(dir.file("bans"), "192.0.2.1-100\n" + line + "\n192.0.2.3-100\n");
  std::vector<std::string> reports;
  const std::vector<_ban> bans = read_bans(dir.file("bans"), &reports);
  std::vector<std::string> addresses;
  addresses.reserve(bans.size());
  for (const _ban& ban : bans) addresses.push_back(ban.ip);
  if (target.refusal == nullptr) {
    EXPECT_THAT(addresses,
                testing::ElementsAre("192.0.2.1", target.target, "192.0.2.3"));
    EXPECT_THAT(reports, testing::IsEmpty());
    return;
  }
  EXPECT_THAT(addresses, testing::ElementsAre("192.0.2.1", "192.0.2.3"));
  EXPECT_THAT(reports,
              testing::ElementsAre(testing::AllOf(
                  testing::StartsWith("ban file \"" + dir.file("bans") +
                                      "\", line 2: " + target.refusal),
                  testing::EndsWith(", skipped: " + dovrik::quoted(line)))));
}

const char* const not_an_address = "not an address or a network";
const char* const too_wide = "a network wider than any ban";
const char* const never_banned = "never banned (";

INSTANTIATE_TEST_SUITE_P(
    Targets, BanFileTarget,
    testing::Values(
        // What bans make, in the caller's spelling or the networks' own.
        target_case{"192.0.2.10", nullptr}, target_case{"2001:db8::1", nullptr},
        target_case{"2001:DB8:0::1", nullptr},
        target_case{"::ffff:192.0.2.10", nullptr},
        target_case{"fe80::1", nullptr}, target_case{"192.0.2.0/24", nullptr},
        target_case{"10.1.0.0/16", nullptr},
        target_case{"192.0.2.10/32", nullptr},
        target_case{"2001:db8:a::/64", nullptr},
        target_case{"2001:db8::/32", nullptr},
        target_case{"2001:db8::/127", nullptr},
        target_case{"64:ff9b::c000:200/120", nullptr},
        // Wider than any ban.
        target_case{"0.0.0.0/0", too_wide}, target_case{"::/0", too_wide},
        target_case{"10.0.0.0/15", too_wide},
        target_case{"2001:db8::/31", too_wide},
        target_case{"::ffff:0.0.0.0/96", too_wide},
        // Never banned.
        target_case{"127.0.0.1", never_banned},
        target_case{"127.0.0.0/16", never_banned},
        target_case{"::ffff:127.0.0.1", never_banned},
        target_case{"::1", never_banned}, target_case{"::", never_banned},
        target_case{"::1.2.3.4", never_banned},
        target_case{"::/32", never_banned},
        // No address at all.
        target_case{"fe80::1%eth0", not_an_address},
        target_case{"gateway", not_an_address},
        target_case{"192.0.2.10 ", not_an_address},
        target_case{"192.0.2.010", not_an_address},
        target_case{"192.0.2.0/33", not_an_address},
        target_case{"\x1b[2J", not_an_address}));

// A clock that was ahead when a ban was made must not hold the ban for as
// long again: its start is taken as now, and the reading says so.
TEST(BanFile, AStartLaterThanNowIsTakenAsNow) {
  const scratch_dir dir;
  const time_t now = 1766371200;
  write_file(dir.file("bans"),
             "192.0.2.1-1766371200\n192.0.2.2-1768963200\n192.0.2.3-5\n");
  std::vector<std::string> reports;
  EXPECT_THAT(
      read_bans(dir.file("bans"), &reports, now),
      testing::ElementsAre(IsBan("192.0.2.1", now), IsBan("192.0.2.2", now),
                           IsBan("192.0.2.3", 5)));
  EXPECT_THAT(reports, testing::ElementsAre(
                           "ban file \"" + dir.file("bans") +
                           "\", line 2: start time ahead of the clock, taken "
                           "as now (1766371200): \"192.0.2.2-1768963200\""));
}

TEST(BanFile, AnEntryWithoutANumberStopsTheReading) {
  const scratch_dir dir;
  for (const char* content : {"1.2.3.4-abc\n", "1.2.3.4-\n", "1.2.3.4-\r\n"}) {
    write_file(dir.file("bans"), std::string("5.6.7.8-1\n") + content);
    EXPECT_THROW(read_bans(dir.file("bans")), std::invalid_argument) << content;
  }
  write_file(dir.file("bans"), "1.2.3.4-99999999999999999999\n");
  EXPECT_THROW(read_bans(dir.file("bans")), std::out_of_range);
}

// A bad line raises the same two types as before, and the text names the
// file, the line's number and the line, escaped and cut to a readable size.
struct bad_line_case {
  const char* what;        // the case, for the failure report
  std::string file_name;   // in the scratch directory
  std::string shown_name;  // file_name as the message shows it
  std::string content;
  bool out_of_range;  // else std::invalid_argument
  std::string problem_and_line;
};

void PrintTo(const bad_line_case& bad, std::ostream* out) { *out << bad.what; }

class BanFileBadLine : public testing::TestWithParam<bad_line_case> {};

TEST_P(BanFileBadLine, TheErrorSaysWhereAndShowsTheLine) {
  const bad_line_case& bad = GetParam();
  const scratch_dir dir;
  write_file(dir.file(bad.file_name), bad.content);
  const std::string expected = "ban file \"" + dir.path() + "/" +
                               bad.shown_name + "\", " + bad.problem_and_line;
  std::vector<std::string> reports;  // of the lines before the bad one
  try {
    read_bans(dir.file(bad.file_name), &reports);
    ADD_FAILURE() << bad.what << ": nothing thrown";
  } catch (const std::out_of_range& error) {
    EXPECT_TRUE(bad.out_of_range) << bad.what << ": " << error.what();
    EXPECT_EQ(error.what(), expected) << bad.what;
  } catch (const std::invalid_argument& error) {
    EXPECT_FALSE(bad.out_of_range) << bad.what << ": " << error.what();
    EXPECT_EQ(error.what(), expected) << bad.what;
  }
}

const std::string eighty_bytes = "192.0.2.1-" + std::string(70, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, BanFileBadLine,
    testing::Values(
        bad_line_case{"letters", "bans", "bans", "5.6.7.8-1\n1.2.3.4-abc\n",
                      false,
                      "line 2: no start time after the first '-': "
                      "\"1.2.3.4-abc\""},
        bad_line_case{"empty lines count", "bans", "bans",
                      "\n5.6.7.8-1\n\nno hyphen\n1.2.3.4-\r\n", false,
                      "line 5: no start time after the first '-': "
                      "\"1.2.3.4-\\r\""},
        bad_line_case{"too large", "bans", "bans",
                      "1.2.3.4-99999999999999999999", true,
                      "line 1: start time out of range: "
                      "\"1.2.3.4-99999999999999999999\""},
        bad_line_case{"too small", "bans", "bans",
                      "1.2.3.4-1\n1.2.3.4--99999999999999999999\n", true,
                      "line 2: start time out of range: "
                      "\"1.2.3.4--99999999999999999999\""},
        bad_line_case{"control bytes", "bans", "bans",
                      "1.2.3.4-\x1b[2J\t\"\\\x7f\0\xc3\xa9\n"s, false,
                      "line 1: no start time after the first '-': "
                      "\"1.2.3.4-\\x1b[2J\\t\\\"\\\\\\x7f\\x00\\xc3\\xa9\""},
        bad_line_case{"80 bytes shown whole", "bans", "bans",
                      eighty_bytes + "\n", false,
                      "line 1: no start time after the first '-': \"" +
                          eighty_bytes + "\""},
        bad_line_case{"a long line is cut", "bans", "bans",
                      eighty_bytes + std::string(5000, 'y') + "\n", false,
                      "line 1: no start time after the first '-': \"" +
                          eighty_bytes + "\"... (5080 bytes)"},
        bad_line_case{"an odd file name", "ban\nfile \"1\"",
                      "ban\\x0afile \\\"1\\\"", "1.2.3.4-x\n", false,
                      "line 1: no start time after the first '-': "
                      "\"1.2.3.4-x\""}));

TEST(BanFile, RewriteKeepsTheFilePermissions) {
  const scratch_dir dir;
  write_file(dir.file("bans"), "");
  ASSERT_EQ(chmod(dir.file("bans").c_str(), 0640), 0);
  ASSERT_TRUE(dovrik::write_ban_file(dir.file("bans"), {{"192.0.2.1", 1}}));
  struct stat status {};
  ASSERT_EQ(stat(dir.file("bans").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(BanFile, AFullDiskLeavesTheOldFileWhole) {
  const scratch_dir dir;
  std::vector<_ban> bans;
  bans.reserve(200);
  for (int i = 0; i < 200; ++i)
    bans.push_back({"192.0.2." + std::to_string(i), 1766371200 + i});
  ASSERT_TRUE(dovrik::write_ban_file(dir.file("bans"), bans));
  const std::string before = read_file(dir.file("bans"));

  bans.push_back({"198.51.100.1", 1766379999});
  bool written = true;
  {
    const gatewarden_test::file_size_limit full(1024);
    written = static_cast<bool>(dovrik::write_ban_file(dir.file("bans"), bans));
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(dir.file("bans")), before);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"bans"});
}

// A writer holds a lock on its temporary, and that alone tells a live
// writer: the process id in a name may belong to an earlier life of a
// process that has the same id at every start (PID 1 in a container), or
// to a process of another PID namespace that is a dead one here.
TEST(BanFile, TemporariesWithoutALiveWriterAreRemoved) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string dead_writer = std::to_string(dead);
  const std::string this_process = std::to_string(getpid());

  const scratch_dir dir;
  for (const std::string& name : std::vector<std::string>{
           "bans", "bans.tmp." + dead_writer + ".0",
           "bans.tmp." + dead_writer + ".17", "bans.tmp." + this_process + ".3",
           "bans.tmp.1.12", "bans.tmp.notes", "bans.tmp." + dead_writer + ".x",
           "other.tmp." + dead_writer + ".0"})
    write_file(dir.file(name), "192.0.2.1-1\n");

  // A writer in another process, whose id here is that of a dead one.
  const std::string held = "bans.tmp." + dead_writer + ".5";
  int ready[2];
  int finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    close(finish[1]);
    const int fd = open(dir.file(held).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "r", 1) != 1)
      _exit(1);
    char done;
    _exit(read(finish[0], &done, 1) == 0 ? 0 : 1);
  }
  close(ready[1]);
  close(finish[0]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  dovrik::remove_stale_temporaries(dir.file("bans"));
  close(finish[1]);
  close(ready[0]);
  ASSERT_EQ(waitpid(writer, nullptr, 0), writer);

  EXPECT_THAT(directory_entries(dir.path()),
              testing::UnorderedElementsAre(
                  "bans", held, "bans.tmp." + dead_writer + ".x",
                  "bans.tmp.notes", "other.tmp." + dead_writer + ".0"));
}

// Opening a FIFO for reading waits for a writer, for good: such files are
// no temporaries of a rewrite, and are left alone.
TEST(BanFile, FilesNamedLikeTemporariesThatAreNoRegularFilesAreSkipped) {
  const scratch_dir dir;
  const std::string fifo = "bans.tmp.12345.0";
  const std::string directory = "bans.tmp.12345.1";
  ASSERT_EQ(mkfifo(dir.file(fifo).c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.file(directory).c_str(), 0755), 0);
  write_file(dir.file("bans.tmp.12345.2"), "");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child by SIGALRM
    dovrik::remove_stale_temporaries(dir.file("bans"));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(directory_entries(dir.path()),
              testing::UnorderedElementsAre(fifo, directory));
}

TEST(BanFile, ATakenTemporaryNameIsSkipped) {
  const scratch_dir dir;
  const std::string this_process = std::to_string(getpid());
  for (int n = 0; n < 300; ++n)
    write_file(dir.file("bans.tmp." + this_process + "." + std::to_string(n)),
               "");
  for (int rewrite = 0; rewrite < 5; ++rewrite)
    EXPECT_TRUE(dovrik::write_ban_file(dir.file("bans"), {{"192.0.2.1", 1}}))
        << rewrite;
  EXPECT_EQ(read_file(dir.file("bans")), "192.0.2.1-1\n");
  EXPECT_EQ(directory_entries(dir.path()).size(), 301u);
}

TEST(BanFile, AFileThatExistsButCannotBeReadStopsTheReading) {
  const scratch_dir dir;
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0755), 0);
  // Reading /proc/self/mem from offset 0 fails with EIO.
  for (const std::string& path :
       {dir.file("directory"), std::string("/proc/self/mem")}) {
    try {
      read_bans(path);
      ADD_FAILURE() << path << " was read";
    } catch (const std::system_error& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(path));
    }
  }
}

TEST(BanFile, AFileThatMayNotBeReadStopsTheReading) {
  const scratch_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.file("bans");
  write_file(path, "192.0.2.1-1\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const int status = gatewarden_test::exit_status_unprivileged([&] {
    try {
      read_bans(path);
      return 1;
    } catch (const std::system_error& error) {
      return std::string(error.what()).find(path) != std::string::npos &&
                     error.code() == std::errc::permission_denied
                 ? 0
                 : 2;
    }
  });
  EXPECT_EQ(status, 0);
}

struct mode_case {
  mode_t before;
  mode_t after;
};

class BanFileMode : public testing::TestWithParam<mode_case> {};

TEST_P(BanFileMode, ARewriteKeepsTheModeButLetsItsWriterReadItBack) {
  const scratch_dir dir;
  write_file(dir.file("bans"), "");
  ASSERT_EQ(chmod(dir.file("bans").c_str(), GetParam().before), 0);
  ASSERT_TRUE(dovrik::write_ban_file(dir.file("bans"), {{"192.0.2.1", 1}}));
  struct stat status {};
  ASSERT_EQ(stat(dir.file("bans").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Modes, BanFileMode,
                         testing::Values(mode_case{0640, 0640},
                                         mode_case{0000, 0600},
                                         mode_case{0444, 0644},
                                         mode_case{0200, 0600}));

// A rewrite needs three descriptors: the temporary, a second one that keeps
// its lock, and the directory.  Running out before any of them leaves the
// old file.
TEST(BanFile, RunningOutOfDescriptorsLeavesTheOldFileWhole) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  for (int spare = 0; spare < 3; ++spare) {
    write_file(path, "192.0.2.1-1\n");
    bool written = true;
    {
      const gatewarden_test::no_free_descriptors starved(spare);
      written =
          static_cast<bool>(dovrik::write_ban_file(path, {{"192.0.2.2", 2}}));
    }
    EXPECT_FALSE(written) << spare;
    EXPECT_EQ(read_file(path), "192.0.2.1-1\n") << spare;
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"bans"});
  }
}

TEST(BanFile, AFileInAnUnwritableDirectoryIsRewrittenInPlace) {
  const scratch_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string path = locked + "/bans";
  write_file(path, "192.0.2.1-1\n192.0.2.2-2\n");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

  // Root writes into any directory, so the rewrite runs as nobody.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    _exit(dovrik::write_ban_file(path, {{"192.0.2.3", 3}}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(locked.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), "192.0.2.3-3\n");
}

// A server's other threads start commands of their own (a concurrent ban's
// sudo, say) while a manager reads its file.
TEST(BanFile, ACommandStartedDuringTheReadingDoesNotInheritTheFile) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  std::string listed;
  for (int i = 0; i < 20000; ++i)
    listed += "198.51.100." + std::to_string(i % 256) + "-1766371200\n";
  write_file(path, listed);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) read_bans(path);
  });
  int inherited = 0;
  for (int command = 0; command < 100; ++command)
    if (exec("ls -l /proc/$$/fd").find(path) != std::string::npos) ++inherited;
  reading = false;
  reader.join();
  EXPECT_EQ(inherited, 0);
}

TEST(BanFile, AFullDiskLeavesAFileRewrittenInPlaceWhole) {
  const scratch_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const std::string path = locked + "/bans";
  const std::string before =
      "198.51.100.1-1766371200\n198.51.100.2-1766371201\n";
  write_file(path, before);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

  const int status = gatewarden_test::exit_status_unprivileged([&] {
    std::vector<_ban> bans;
    for (int i = 1; i <= 4; ++i)
      bans.push_back({"198.51.100." + std::to_string(i), 1766371200 + i});
    const gatewarden_test::file_size_limit full(before.size() + 10);
    return dovrik::write_ban_file(path, bans) ? 1 : 0;
  });
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path), before);
}

}  // namespace

namespace {

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Appends the line of ban and syncs it, as a ban does.
dovrik::outcome append_and_sync(const std::string& path, const _ban& ban) {
  dovrik::file_descriptor appended(-1);
  dovrik::outcome added = dovrik::append_ban_lines(path, {ban}, appended);
  if (!added) return added;
  return dovrik::sync_appended_line(appended);
}

// A ban adds its line to the file it has, whatever that file's length; what
// an append cannot do whole, it leaves to a rewrite.
TEST(BanFileAppend, AddsOneLineToTheSameFile) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  ASSERT_TRUE(dovrik::write_ban_file(path, {{"192.0.2.1", 1766371200}}));
  const ino_t inode = inode_of(path);
  EXPECT_TRUE(append_and_sync(path, {"2001:db8::1", 1766371201}));
  EXPECT_EQ(read_file(path), "192.0.2.1-1766371200\n2001:db8::1-1766371201\n");
  EXPECT_EQ(inode_of(path), inode);

  const std::vector<_ban> read = read_bans(path);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].ip, "2001:db8::1");
  EXPECT_EQ(read[1].start, 1766371201);
}

TEST(BanFileAppend, LeavesToARewriteWhatItCannotDoWhole) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  EXPECT_FALSE(append_and_sync(path, {"192.0.2.1", 1}));
  EXPECT_FALSE(std::filesystem::exists(path));

  write_file(path, "192.0.2.1-1766371200\n192.0.2.2-17");  // a cut line
  EXPECT_FALSE(append_and_sync(path, {"192.0.2.3", 1}));
  EXPECT_EQ(read_file(path), "192.0.2.1-1766371200\n192.0.2.2-17");

  write_file(path, "192.0.2.1-1766371200\n");
  bool appended = true;
  {
    const gatewarden_test::file_size_limit full(30);
    appended =
        static_cast<bool>(append_and_sync(path, {"198.51.100.1", 1766379999}));
  }
  EXPECT_FALSE(appended);
  EXPECT_EQ(read_file(path), "192.0.2.1-1766371200\n");
}

}  // namespace

namespace {

// A lift's line takes away the bans of its key listed before it, in any
// spelling, and none listed after it; a lift of what no ban could be is
// skipped and reported.
TEST(BanFileLift, ALiftLineTakesAwayTheBansOfItsKeyListedBeforeIt) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  struct {
    std::string content;
    std::vector<std::string> kept;  // "ip-start" of each ban read
  } const cases[] = {
      {"192.0.2.1-1\n192.0.2.2-2\nlifted 192.0.2.1\n", {"192.0.2.2-2"}},
      {"192.0.2.1-1\nlifted 192.0.2.1\n192.0.2.1-3\n", {"192.0.2.1-3"}},
      {"2001:DB8::1-1\n2001:db8::1-2\nlifted 2001:db8:0::1\n", {}},
      {"::ffff:192.0.2.7-1\nlifted 192.0.2.7\n192.0.2.8-2\n", {"192.0.2.8-2"}},
      {"2001:db8:a::/64-1\n2001:db8:a::1-2\nlifted 2001:db8:a::/64\n",
       {"2001:db8:a::1-2"}},
      {"lifted 192.0.2.9\n192.0.2.9-4\n", {"192.0.2.9-4"}},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    std::vector<std::string> read;
    for (const _ban& ban : read_bans(path))
      read.push_back(ban.ip + "-" + std::to_string(ban.start));
    EXPECT_EQ(read, c.kept) << c.content;
  }
  write_file(path, "192.0.2.1-1\nlifted 0.0.0.0/0\nlifted host.example\n");
  std::vector<std::string> reports;
  EXPECT_THAT(read_bans(path, &reports),
              testing::ElementsAre(IsBan("192.0.2.1", 1)));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("line 2: a lift of a network wider than any ban, "
                            "skipped"),
            std::string::npos)
      << reports[0];
}

// A rewrite written in pieces leaves the old file whole until it commits,
// and removes its temporary when it ends uncommitted.
TEST(BanFileRewrite, TheOldFileStaysWholeUntilTheCommit) {
  const scratch_dir dir;
  const std::string path = dir.file("bans");
  write_file(path, "192.0.2.1-1\n");
  {
    dovrik::ban_file_rewrite rewrite(path);
    ASSERT_TRUE(rewrite.begin());
    ASSERT_TRUE(rewrite.add("192.0.2.2-2\n"));
    ASSERT_TRUE(rewrite.sync());
    EXPECT_EQ(read_file(path), "192.0.2.1-1\n");
    EXPECT_EQ(directory_entries(dir.path()).size(), 2u);
  }
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"bans"});
  dovrik::ban_file_rewrite rewrite(path);
  ASSERT_TRUE(rewrite.begin());
  ASSERT_TRUE(rewrite.add("192.0.2.2-2\n"));
  ASSERT_TRUE(rewrite.commit("192.0.2.3-3\n"));
  rewrite.sync_directory();
  EXPECT_EQ(read_file(path), "192.0.2.2-2\n192.0.2.3-3\n");
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"bans"});
}

}  // namespace
