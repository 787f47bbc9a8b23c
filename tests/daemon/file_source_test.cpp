// A followed log file: whole lines only, each handed on once, through
// rotation by rename, copy and truncate, deletion and re-creation, lines
// too long, and a restart from a saved position, also after a rotation
// while nobody followed the file.

#include "file_source.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_firewall.hpp"

namespace gatewardend {
namespace {

using gatewarden_test::read_file;
using gatewarden_test::write_file;

class file_source_test : public testing::Test {
 protected:
  std::string log() const { return dir.file("auth.log"); }

  static void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
  }

  // The lines that source hands on now.
  std::vector<std::string> lines(file_source& source) {
    std::vector<std::string> got;
    while (source.read([&](std::string_view line) { got.emplace_back(line); },
                       1 << 20)) {
    }
    return got;
  }

  using list = std::vector<std::string>;
  gatewarden_test::scratch_dir dir;
};

TEST_F(file_source_test, StartsAtTheEndAndTakesWholeLinesOnly) {
  // The old lines are history; the one being written is taken once whole.
  append(log(), "old 1\nold 2\nhalf of o");
  file_source source(log(), nullptr);
  EXPECT_EQ(source.last_error(), "");
  EXPECT_EQ(lines(source), list{});
  append(log(), "ld 3\nnew 1\nnew");
  // The watch tells of the change.
  pollfd watched{source.watch_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, 5000), 1);
  EXPECT_EQ(lines(source), (list{"half of old 3", "new 1"}));
  append(log(), " 2\n");
  EXPECT_EQ(lines(source), list{"new 2"});
  EXPECT_EQ(source.long_lines_skipped(), 0u);
}

TEST_F(file_source_test, FollowsEveryRotation) {
  append(log(), "");
  file_source source(log(), nullptr);
  append(log(), "a 1\n");
  EXPECT_EQ(lines(source), list{"a 1"});

  // By rename: the writer goes on in the old file a while, then in the new.
  ASSERT_EQ(std::rename(log().c_str(), (log() + ".1").c_str()), 0);
  append(log() + ".1", "a 2\n");
  append(log(), "b 1\n");
  EXPECT_EQ(lines(source), (list{"a 2", "b 1"}));
  append(log() + ".1", "a 3\n");
  append(log(), "b 2\n");
  EXPECT_EQ(lines(source), (list{"a 3", "b 2"}));

  // By copy and truncate: the file starts again at 0.
  append(log(), "b 3\n");
  EXPECT_EQ(lines(source), list{"b 3"});
  ASSERT_EQ(::truncate(log().c_str(), 0), 0);
  EXPECT_EQ(lines(source), list{});
  append(log(), "c 1\n");
  EXPECT_EQ(lines(source), list{"c 1"});

  // Copied and truncated before the last lines were read: they are read
  // from the copy, found by its name and the bytes before them.
  append(log(), "c 2\nc 3\n");
  write_file(log() + ".2", read_file(log()));
  ASSERT_EQ(::truncate(log().c_str(), 0), 0);
  append(log(), "c 4 is longer than the lines before it\n");
  EXPECT_EQ(lines(source),
            (list{"c 2", "c 3", "c 4 is longer than the lines before it"}));

  // Deleted, then made again.
  ASSERT_EQ(::unlink(log().c_str()), 0);
  EXPECT_EQ(lines(source), list{});
  append(log(), "d 1\n");
  EXPECT_EQ(lines(source), list{"d 1"});
}

TEST_F(file_source_test, ALineTooLongIsSkippedAndCounted) {
  append(log(), "");
  file_source source(log(), nullptr);
  const std::string longest(max_line_bytes, 'x');
  append(log(), "before\n" + longest + "\n" + longest + "y" + "\nafter\n");
  EXPECT_EQ(lines(source), (list{"before", longest, "after"}));
  EXPECT_EQ(source.long_lines_skipped(), 1u);
  // Also when it arrives in pieces.
  for (int i = 0; i < 3; ++i) {
    append(log(), std::string(max_line_bytes / 2, 'z'));
    EXPECT_EQ(lines(source), list{});
  }
  append(log(), "\nlast\n");
  EXPECT_EQ(lines(source), list{"last"});
  EXPECT_EQ(source.long_lines_skipped(), 2u);
}

TEST_F(file_source_test, GoesOnFromASavedPosition) {
  append(log(), "x 1\n");
  file_positions saved;
  {
    file_source source(log(), nullptr);
    append(log(), "x 2\nx 3");
    EXPECT_EQ(lines(source), list{"x 2"});
    saved = source.positions();
  }
  append(log(), "\nx 4\n");
  {
    file_source source(log(), &saved);
    EXPECT_EQ(lines(source), (list{"x 3", "x 4"}));
    saved = source.positions();
  }
  // Rotated by rename while nobody followed it: the rest of the old file
  // first, then the new one whole.
  append(log(), "x 5\n");
  ASSERT_EQ(std::rename(log().c_str(), (log() + ".1").c_str()), 0);
  append(log(), "y 1\n");
  {
    file_source source(log(), &saved);
    EXPECT_EQ(lines(source), (list{"x 5", "y 1"}));
    saved = source.positions();
  }
  // Copied and truncated while nobody followed it, and grown past the
  // saved offset again: the rest of the copy, then the file from its start.
  append(log(), "y 2\n");
  write_file(log() + "-20261226", read_file(log()));
  ASSERT_EQ(::truncate(log().c_str(), 0), 0);
  append(log(), "z 1 is a line longer than all the lines before\n");
  {
    file_source source(log(), &saved);
    EXPECT_EQ(lines(source),
              (list{"y 2", "z 1 is a line longer than all the lines before"}));
    saved = source.positions();
  }
  // Truncated with no copy left: from its start.
  ASSERT_EQ(::truncate(log().c_str(), 0), 0);
  ASSERT_EQ(::unlink((log() + "-20261226").c_str()), 0);
  append(log(), "z 2\n");
  file_source source(log(), &saved);
  EXPECT_EQ(lines(source), list{"z 2"});
}

TEST_F(file_source_test, AMissingFolderIsAnErrorNotACrash) {
  file_source source(dir.file("none/auth.log"), nullptr);
  EXPECT_NE(source.last_error(), "");
  EXPECT_EQ(source.watch_fd(), -1);
  EXPECT_EQ(lines(source), list{});
}

}  // namespace
}  // namespace gatewardend
