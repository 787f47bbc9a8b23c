// The runner hands back every byte that a command printed, NUL bytes
// included, so that only a whole success reply counts as one.

#include <gtest/gtest.h>

#include <string>

#include "fake_firewall.hpp"
#include "firewall/exec.hpp"
#include "firewall/firewall.hpp"

namespace {

using dovrik::exec;
using namespace std::string_literals;

TEST(ReplyBytes, TheRunnerKeepsNulBytesAndWhatFollowsThem) {
  EXPECT_EQ(exec("printf 'a\\000b\\n\\000x\\nRule added\\n'"),
            "a\0b\n\0x\nRule added\n"s);
  const std::string long_line(450, 'y');
  EXPECT_EQ(exec("printf '" + long_line + "\\000" + long_line + "\\n'"),
            long_line + "\0"s + long_line + "\n");
}

// Before, each of these came back from the runner as the bare success text.
TEST(ReplyBytes, ASuccessTextAfterNulBytesIsNoSuccess) {
  gatewarden_test::fake_firewall firewall;
  for (const std::string& reply :
       {"\0\nRule added\n"s, "\0x\nRule added\n"s, "Rule added\n\0"s}) {
    firewall.reply_to_insert(reply);
    EXPECT_FALSE(dovrik::insert_deny_rule("192.0.2.1"))
        << testing::PrintToString(reply);
  }
  firewall.reply_to_delete("\0ERROR\nRule deleted\n"s);
  EXPECT_FALSE(dovrik::delete_deny_rule("192.0.2.1"));
}

}  // namespace
