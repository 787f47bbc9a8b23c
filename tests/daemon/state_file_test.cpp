// The state file: what it writes reads back whole, and a file that a
// rewrite could not have written is refused, never half taken.

#include "state_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_firewall.hpp"

namespace gatewardend {
namespace {

// Builds one state with entries of differing shapes for the round trip: files with and without
// rotated predecessors, a journal position, and failures of a single IPv4 address and of an IPv6
// /64.
daemon_state sample() {
  daemon_state state;
  // Two rotated files come before the current one. The last number, 18446744073709551615, is the
  // largest that 64 bits hold; the refusal test below tries the same field one higher.
  state.files["ssh"] = {{{64769, 1234, 5, 6}, {64769, 1235, 7, 8}},
                        {64769, 1234567, 98765, 18446744073709551615U}};
  // No rotated files and nothing but zeros: such an entry must still be written and read back, not
  // be taken for a missing one.
  state.files["web.1"] = {{}, {0, 0, 0, 0}};
  state.journals["mail"] = "s=0a1b;i=4f;b=77;m=9;t=5e;x=aa";
  // The key and the stored text differ on purpose: failures count under the plain IPv4 address,
  // while the spelling with ::ffff: is kept beside it.
  state.failures["192.0.2.7"] = {"::ffff:192.0.2.7", 2, 1798000000};
  state.failures["2001:db8:a::/64"] = {"2001:db8:a::9", 1, 1798000001};
  return state;
}

TEST(state_file, WhatIsWrittenReadsBack) {
  const daemon_state state = sample();
  daemon_state read;
  std::string problem;
  ASSERT_TRUE(parse_state(format_state(state), read, problem)) << problem;
  // The states are compared through their formatted text. A field that format_state left out would
  // look equal on both sides, which is why single fields are checked directly as well.
  EXPECT_EQ(format_state(read), format_state(state));
  EXPECT_EQ(read.files.at("ssh").current.offset, 98765u);
  EXPECT_EQ(read.files.at("ssh").older.at(1).inode, 1235u);
  EXPECT_EQ(read.failures.at("192.0.2.7").count, 2u);

  gatewarden_test::scratch_dir dir;
  const std::string path = state_path(dir.file("bans.db"));
  EXPECT_EQ(path, dir.file("bans.db.state"));
  daemon_state none;
  ASSERT_TRUE(load_state(path, none, problem));  // missing: empty
  EXPECT_TRUE(none.files.empty());
  ASSERT_TRUE(save_state(path, state));
  ASSERT_TRUE(load_state(path, read, problem)) << problem;
  EXPECT_EQ(format_state(read), format_state(state));
}

TEST(state_file, AnyLineThatNoRewriteWritesIsRefused) {
  const std::string head = "gatewardend-state 1\n";
  // The last entry passes its length, 21 bytes, because a string made from the literal alone would
  // end at the zero byte inside it.
  const std::string refused[] = {
      "",
      "gatewardend-state 2\n",
      head + "file ssh 1 2 3 4",  // no line feed: cut short
      head + "file ssh 1 2 3\n",
      head + "file ssh 1 2 3 4 5\n",
      head + "file ssh 01 2 3 4\n",
      head + "file ssh -1 2 3 4\n",
      head + "file ssh 1 2 99999999999999999999 4\n",
      head + "file ssh 1 2 3 18446744073709551616\n",
      head + "file s/h 1 2 3 4\n",
      head + "file  1 2 3 4\n",
      head + "file ssh 1 2 3 4\nfile ssh 1 2 4 4\n",  // twice
      head + "file ssh 1 2 3 4\nold ssh 1 2 4 4\n",   // old after file
      head + "old ssh 1 2 3 4\n",  // a rotated file, but no "file" line
      head + "old ssh 1 2 3 4\nfile web 1 3 0 0\n",
      head + "old a 1 2 3 4\nold a 1 2 3 4\nold a 1 2 3 4\nold a 1 2 3 4\n" +
          "old a 1 2 3 4\n",  // more than max_older_files
      head + "journal mail has space\n",
      head + "journal mail \x01\n",
      head + "fail 192.0.2.7 192.0.2.7 0 5\n",
      head + "fail 192.0.2.7 192.0.2.7 1 5 6\n",
      head + "fail bogus 192.0.2.7 1 5\n",
      head + "fail 192.0.2.7 not-an-address 1 5\n",
      head + "fail 192.0.2.7 192.0.2.7 4294967296 5\n",
      head + "fail 192.0.2.7 192.0.2.7 1 5\r\n",
      head + "\n",
      head + "what 1\n",
      std::string("gatewardend-state 1\0\n", 21),
  };
  for (const std::string& content : refused) {
    daemon_state state;
    std::string problem;
    EXPECT_FALSE(parse_state(content, state, problem)) << content;
    EXPECT_FALSE(problem.empty());
    // Some entries begin with a line that is valid by itself, such as the first of two "file ssh"
    // lines; it must not stay in the state once a later line is refused.
    EXPECT_TRUE(state.files.empty() && state.failures.empty());
  }
}

}  // namespace
}  // namespace gatewardend
