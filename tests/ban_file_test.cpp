#include "ban_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_firewall.hpp"

namespace {

using dovrik::_ban;
using std::string_literals::operator""s;
using gatewarden_test::read_file;
using gatewarden_test::scratch_dir;
using gatewarden_test::write_file;

std::vector<_ban> read_bans(const std::string& path) {
  std::vector<_ban> bans;
  dovrik::read_ban_file(path, bans);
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
                                  {"::ffff:192.0.2.9", 9223372036854775807}};
  ASSERT_TRUE(dovrik::write_ban_file(path, bans));
  EXPECT_EQ(read_file(path),
            "192.0.2.1-1766371200\n2001:db8::1-0\n192.0.2.1--5\n"
            "::ffff:192.0.2.9-9223372036854775807\n");
  EXPECT_THAT(
      read_bans(path),
      testing::ElementsAre(IsBan("192.0.2.1", 1766371200),
                           IsBan("2001:db8::1", 0), IsBan("192.0.2.1", -5),
                           IsBan("::ffff:192.0.2.9", 9223372036854775807)));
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
};

class BanFileReading : public testing::TestWithParam<read_case> {};

TEST_P(BanFileReading, ReadsWhatAnOperatorMayHaveWritten) {
  const scratch_dir dir;
  write_file(dir.file("bans"), GetParam().content);
  const std::vector<_ban> bans = read_bans(dir.file("bans"));
  ASSERT_EQ(bans.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < bans.size(); ++i) {
    EXPECT_EQ(bans[i].ip, GetParam().expected[i].ip) << i;
    EXPECT_EQ(bans[i].start, GetParam().expected[i].start) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BanFileReading,
    testing::Values(
        read_case{"1.2.3.4-100\r\n5.6.7.8-200\r\n",
                  {{"1.2.3.4", 100}, {"5.6.7.8", 200}}},
        read_case{"1.2.3.4-100\n5.6.7.8-200",
                  {{"1.2.3.4", 100}, {"5.6.7.8", 200}}},
        read_case{"\n1.2.3.4-100\n\nno hyphen here\n\n5.6.7.8-200\n",
                  {{"1.2.3.4", 100}, {"5.6.7.8", 200}}},
        read_case{"1.2.3.4- 100\n1.2.3.5-+7\n1.2.3.6-42 trailing\n",
                  {{"1.2.3.4", 100}, {"1.2.3.5", 7}, {"1.2.3.6", 42}}},
        read_case{"host.example-9\n", {{"host.example", 9}}},
        read_case{"", {}}));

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
  try {
    read_bans(dir.file(bad.file_name));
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
    written = dovrik::write_ban_file(dir.file("bans"), bans);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(dir.file("bans")), before);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"bans"});
}

TEST(BanFile, TemporariesOfDeadWritersAreRemoved) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string dead_writer = std::to_string(dead);
  const std::string live_writer = std::to_string(getpid());

  const scratch_dir dir;
  for (const std::string& name : std::vector<std::string>{
           "bans", "bans.tmp." + dead_writer + ".0",
           "bans.tmp." + dead_writer + ".17", "bans.tmp." + live_writer + ".3",
           "bans.tmp.notes", "bans.tmp." + dead_writer + ".x",
           "other.tmp." + dead_writer + ".0"})
    write_file(dir.file(name), "192.0.2.1-1\n");
  dovrik::remove_stale_temporaries(dir.file("bans"));

  EXPECT_THAT(directory_entries(dir.path()),
              testing::UnorderedElementsAre(
                  "bans", "bans.tmp." + dead_writer + ".x",
                  "bans.tmp." + live_writer + ".3", "bans.tmp.notes",
                  "other.tmp." + dead_writer + ".0"));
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

}  // namespace
