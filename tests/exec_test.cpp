/*
 * Checks what exec hands its callers: standard output alone, whole and with its line feeds, or a
 * thrown outcome when no pipe can be made.
 */
#include "firewall/exec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_firewall.hpp"

namespace {

using dovrik::exec;
TEST(Exec, ReturnsEveryLineWithItsLineFeed) {
  EXPECT_EQ(exec("printf 'first\\nsecond\\n'"), "first\nsecond\n");
}

TEST(Exec, ReturnsALineLongerThanItsBufferWhole) {
  const std::string line(1000, 'x');
  EXPECT_EQ(exec("printf '" + line + "\\n'"), line + "\n");
}

TEST(Exec, ReturnsNothingForACommandThatPrintsNothing) {
  EXPECT_EQ(exec("true"), "");
}

TEST(Exec, CapturesStandardOutputOnly) {
  EXPECT_EQ(exec("echo out; echo err >&2"), "out\n");
}

TEST(Exec, ThrowsItsMessageWhenThePipeCannotBeMade) {
  std::string thrown;
  {
    // Its inner scope ends before the comparison, so the old descriptor limit is back when the
    // test reports.
    const gatewarden_test::no_free_descriptors starved;
    try {
      exec("true");
    } catch (const dovrik::outcome& failure) {
      thrown = failure.message;
    }
  }
  EXPECT_EQ(thrown, "[ERROR] Cant pipe stream in execute command ");
}

}  // namespace
