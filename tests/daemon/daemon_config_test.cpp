// gatewardend's configuration: the defaults, every key read, and each
// mistake told in one line naming the file, the line and the key.

#include <gtest/gtest.h>

#include <string>

#include "config.hpp"
#include "fake_firewall.hpp"

namespace gatewardend {
namespace {

using gatewarden_test::scratch_dir;
using gatewarden_test::write_file;

// Runs read_config on small TOML texts written to a scratch file and checks the settings it
// returns or the config_error it throws. Accepted texts go straight from write to read_config;
// rejected ones go through mistake, which turns the exception into a message without the path,
// ready to compare. One test also feeds the output of describe back into read_config, so the two
// must agree on the format. GoogleTest builds a new fixture for each test, so no scratch directory
// is shared between tests.
class config_test : public testing::Test {
 protected:
  // The path is the same on each call, so within one test a later text goes to the same file as
  // the one before; read a text before writing the next.
  std::string write(const std::string& content) {
    std::string path = dir.file("gatewardend.toml");
    write_file(path, content);
    return path;
  }
  // The one-line message of the mistake in content.
  std::string mistake(const std::string& content) {
    const std::string path = write(content);
    try {
      read_config(path);
    } catch (const config_error& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      // rfind with position 0 can match only at the start, so this is a prefix test. The substr
      // below drops the path but keeps the colon, which is why expected messages begin with ":2: "
      // or the like.
      EXPECT_EQ(text.rfind(path + ":", 0), 0u) << text;
      return text.substr(path.size());
    }
    // Reached only when read_config did not throw. The failure is not fatal, so a caller looping
    // over cases goes on to the next one.
    ADD_FAILURE() << "accepted:\n" << content;
    return "";
  }
  scratch_dir dir;
};

const char* const one_guard =
    "[[guard]]\nname = \"ssh\"\nfile = \"/var/log/auth.log\"\npreset = "
    "\"sshd\"\n";

TEST_F(config_test, DefaultsStandForWhatIsNotGiven) {
  const daemon_settings settings = read_config(write(one_guard));
  const manager_settings& m = settings.manager;
  EXPECT_EQ(m.ban_minutes, 60u);
  EXPECT_EQ(m.fail_minutes, 10u);
  EXPECT_EQ(m.fail_limit, 5u);
  EXPECT_EQ(m.ban_file, "/var/lib/gatewarden/bans.db");
  EXPECT_EQ(m.firewall, dovrik::firewall_backend::nftables);
  EXPECT_EQ(m.ipv4_prefix, 32u);
  EXPECT_EQ(m.ipv6_prefix, 128u);
  EXPECT_TRUE(m.white_list.empty());
  EXPECT_EQ(m.control_socket, "/run/gatewarden/control.sock");
  EXPECT_EQ(m.report_socket, "");
  // ASSERT stops the test here if the count is wrong, before guards[0] is indexed.
  ASSERT_EQ(settings.guards.size(), 1u);
  EXPECT_EQ(settings.guards[0].file, "/var/log/auth.log");
  // The text gives no patterns, so these come from the preset.
  EXPECT_FALSE(settings.guards[0].compiled_patterns.failures.empty());
}

TEST_F(config_test, EveryKeyIsRead) {
  const daemon_settings settings = read_config(write(
      "[manager]\nban_minutes = 5\nfail_minutes = 2\nfail_limit = 3\n"
      "ban_file = \"/tmp/b.db\"\nfirewall = \"ufw\"\nipv4_prefix = 24\n"
      "ipv6_prefix = 64\nwhite_list = [\"192.0.2.0/24\", \"2001:db8::1\"]\n"
      "control_socket = \"\"\nreport_socket = \"/run/r.sock\"\n"
      "report_group = \"adm\"\n"
      "[[guard]]\nname = \"web\"\nfile = \"/var/log/x.log\"\n"
      "patterns = [\"bad login from (?P<address>[0-9.]+)\"]\n"
      "[[guard]]\nname = \"ssh\"\npreset = \"sshd\"\n"
      "journal = { SYSLOG_IDENTIFIER = [\"sshd\", \"sshd-session\"], "
      "_SYSTEMD_UNIT = \"ssh.service\", directory = \"/tmp/j\" }\n"));
  const manager_settings& m = settings.manager;
  EXPECT_EQ(m.ban_minutes, 5u);
  EXPECT_EQ(m.fail_minutes, 2u);
  EXPECT_EQ(m.fail_limit, 3u);
  EXPECT_EQ(m.ban_file, "/tmp/b.db");
  EXPECT_EQ(m.firewall, dovrik::firewall_backend::ufw);
  EXPECT_EQ(m.ipv4_prefix, 24u);
  EXPECT_EQ(m.ipv6_prefix, 64u);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m.white_list,
            (std::vector<std::string>{"192.0.2.0/24", "2001:db8::1"}));
  EXPECT_EQ(m.control_socket, "");
  EXPECT_EQ(m.report_socket, "/run/r.sock");
  EXPECT_EQ(m.report_group, "adm");
  ASSERT_EQ(settings.guards.size(), 2u);
  EXPECT_EQ(settings.guards[0].patterns.size(), 1u);
  const guard_settings& journal = settings.guards[1];
  EXPECT_TRUE(journal.journal);
  EXPECT_EQ(journal.journal_directory, "/tmp/j");
  // Each value counts as one match: two for SYSLOG_IDENTIFIER and one for _SYSTEMD_UNIT. The
  // directory key is not a match.
  EXPECT_EQ(journal.journal_matches.size(), 3u);
}

TEST_F(config_test, TheSettingsInForceReadBack) {
  // The backslash is escaped twice, for C++ and for TOML: four here are two in the file and one in
  // the pattern, giving \S+.
  const daemon_settings first = read_config(write(
      std::string("[manager]\nwhite_list = [\"198.51.100.7\"]\n") + one_guard +
      "patterns = [\"x from (?P<address>\\\\S+)\"]\n"
      "[[guard]]\nname = \"j\"\npreset = \"sshd\"\n"
      "journal = { SYSLOG_IDENTIFIER = [\"a\", \"b\"] }\n"));
  const daemon_settings again = read_config(write(describe(first)));
  // The comparison starts at the first newline, so the first line of the description is left out.
  // Without a newline, find gives npos and substr throws.
  EXPECT_EQ(describe(again).substr(describe(again).find('\n')),
            describe(first).substr(describe(first).find('\n')));
}

TEST_F(config_test, EachMistakeNamesTheLineAndTheKey) {
  // message is only the start of the expected text, so a case may stop early, as ":3: " does for
  // the repeated key. A missing key is expected at the line of its [[guard]] header, a wrong value
  // at its own line.
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"[manager]\nfail_limit = \"3\"\n",
       ":2: manager.fail_limit: must be an integer"},
      {"[manager]\n\nban_minutes = 0\n",
       ":3: manager.ban_minutes: must be from 1 to 71582788, not 0"},
      {"[manager]\nfirewall = \"iptables\"\n",
       R"(:2: manager.firewall: must be "nftables" or "ufw")"},
      {"[manager]\nipv6_prefix = 16\n",
       ":2: manager.ipv6_prefix: must be from 32 to 128, not 16"},
      {"[manager]\nwhite_list = [\"192.0.2.300\"]\n",
       ":2: manager.white_list: \"192.0.2.300\" is no address or network"},
      {"[manager]\nban_file = \"bans.db\"\n",
       ":2: manager.ban_file: must be an absolute path"},
      {"[manager]\nban_minuets = 5\n", ":2: manager.ban_minuets: unknown key"},
      {"[manager]\nreport_group = \"adm\"\n",
       ":2: manager.report_group: needs manager.report_socket"},
      {"[[guard]]\nfile = \"/x\"\npreset = \"sshd\"\n",
       ":1: guard[0].name: is missing"},
      {"[[guard]]\nname = \"a b\"\nfile = \"/x\"\npreset = \"sshd\"\n",
       ":2: guard[0].name: must be 1 to 64 letters, digits, '-', '_' or '.'"},
      {"[[guard]]\nname = \"a\"\npreset = \"sshd\"\n",
       ":1: guard[0].file: a guard has one source: file or journal"},
      {"[[guard]]\nname = \"a\"\nfile = \"/x\"\npreset = \"telnet\"\n",
       ":4: guard[0].preset: no preset \"telnet\""},
      {"[[guard]]\nname = \"a\"\nfile = \"/x\"\n",
       ":1: guard[0].preset: a guard needs a preset or patterns"},
      {"[[guard]]\nname = \"a\"\nfile = \"/x\"\npatterns = [\"from (\"]\n",
       ":4: guard[0].patterns: pattern \"from (\": it has no group"},
      {"[[guard]]\nname = \"a\"\nfile = \"/x\"\n"
       "patterns = [\"(?P<address>[0-9.]+\"]\n",
       ":4: guard[0].patterns: pattern \"(?P<address>[0-9.]+\": "},
      {"[[guard]]\nname = \"a\"\npreset = \"sshd\"\n"
       "journal = { syslog_identifier = \"sshd\" }\n",
       ":4: guard[0].journal.syslog_identifier: a journal field is upper-case"},
      {std::string(one_guard) + one_guard,
       ":6: guard[1].name: \"ssh\" names another guard already"},
      {"[manager]\nfail_limit = 3\nfail_limit = 4\n", ":3: "},
      {"[manager]\ncontrol_socket = \"\"\n",
       ": nothing to guard: no [[guard]] and no manager.report_socket"},
  };
  for (const auto& each : cases) {
    const std::string got = mistake(each.content);
    EXPECT_EQ(got.rfind(each.message, 0), 0u) << "got " << got << "\nfor\n"
                                              << each.content;
  }
}

TEST_F(config_test, AMissingFileIsAMistakeOfItsOwn) {
  // Calls read_config directly because mistake would create the file first.
  EXPECT_THROW(read_config(dir.file("none.toml")), config_error);
}

}  // namespace
}  // namespace gatewardend
