// The matcher and the presets against the real lines of the Debian 12
// servers (tests/daemon/corpus/, recorded by record-corpus.sh): every
// failure is found with the client's own address, no other line matches
// (successful logins among them), the address is never taken from text that
// the client chose, and a scan of many lines at once finds what each line
// alone does.

#include "matcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "address_locator.hpp"
#include "presets.hpp"

namespace gatewardend {
namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

guard_patterns preset(const std::string& name) {
  guard_patterns patterns;
  EXPECT_TRUE(find_preset(name, patterns)) << name;
  return patterns;
}

// What match() makes of a line: its address, or "-".
std::string address_of(const matcher& compiled, std::string_view line) {
  line_match found;
  if (!compiled.match(0, line, found)) return "-";
  return found.kind == line_kind::failure ? found.address : "success";
}

// Each line of a corpus file and its address in the .expected file beside
// it, found line by line and in one scan of the whole file.
void check_corpus(const std::string& preset_name, const std::string& file) {
  const std::string base = std::string(GATEWARDEN_CORPUS) + "/" + file;
  const std::vector<std::string> lines = read_lines(base + ".log");
  const std::vector<std::string> expected = read_lines(base + ".expected");
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.size(), expected.size());
  const matcher compiled({preset(preset_name)});
  std::string text;
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(address_of(compiled, lines[i]), expected[i]) << lines[i];
    text += lines[i] + "\n";
    if (expected[i] != "-") wanted.push_back(expected[i]);
  }
  std::vector<std::string> scanned;
  ASSERT_TRUE(compiled.scan_lines(
      text, [&](std::size_t guard, line_kind kind, std::string_view address,
                std::string_view) {
        EXPECT_EQ(guard, 0U);
        EXPECT_EQ(kind, line_kind::failure);
        scanned.emplace_back(address);
      }));
  EXPECT_EQ(scanned, wanted);
}

TEST(Presets, SshdFindsEveryFailureOfTheRealServerAndNothingElse) {
  check_corpus("sshd", "sshd");
}

TEST(Presets, NginxAuthFindsEveryFailureOfTheRealServerAndNothingElse) {
  check_corpus("nginx-auth", "nginx-error");
}

TEST(Presets, DovecotFindsEveryFailureOfTheRealServerAndNothingElse) {
  check_corpus("dovecot", "dovecot");
}

TEST(Presets, PostfixSaslFindsEveryFailureOfTheRealServerAndNothingElse) {
  check_corpus("postfix-sasl", "postfix");
}

// postfix writes NAME[ADDRESS] first and the user name that the client sent
// after it; the journal's message is the line without syslog's start.
TEST(Presets, PostfixSaslTakesTheAddressThatPostfixWrote) {
  const matcher compiled({preset("postfix-sasl")});
  const std::string start = "Dec 26 10:00:00 mx postfix/smtpd[7]: ";
  const std::string failed = "]: SASL LOGIN authentication failed: ";
  const struct {
    std::string line;
    std::string address;
  } cases[] = {
      {start + "warning: unknown[198.51.100.7" + failed + "UGFzc3dvcmQ6",
       "198.51.100.7"},
      {"warning: mail.example.com[2001:db8::7" + failed +
           "authentication failure, sasl_username=a",
       "2001:db8::7"},
      {start + "warning: unknown[198.51.100.7" + failed +
           "(reason unavailable), sasl_username=x warning: unknown[192.0.2.10" +
           failed + "y",
       "198.51.100.7"},
      {start.substr(0, start.size() - 2) + "/submission/smtpd[7]: warning: " +
           "unknown[198.51.100.7" + failed + "z",
       "198.51.100.7"},
      // Lines that are no failed password check.
      {start + "warning: unknown[198.51.100.7]: SASL LOGIN authentication "
               "aborted",
       "-"},
      {start + "lost connection after AUTH from unknown[198.51.100.7]", "-"},
      {start + "disconnect from unknown[198.51.100.7] ehlo=1 auth=0/1 "
               "quit=1 commands=2/3",
       "-"},
      {start +
           "NOQUEUE: reject: RCPT from unknown[198.51.100.7]: 554 5.7.1 "
           "<a@example.org>: Relay access denied; from=<b@c> "
           "to=<a@example.org> proto=ESMTP helo=<warning: x[192.0.2.10" +
           failed + ">",
       "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_of(compiled, c.line), c.address) << c.line;
  }
}

// dovecot writes the user name as sent before the address: one that
// imitates the fields after it does not move the address.
TEST(Presets, DovecotTakesTheAddressAfterTheUserName) {
  const matcher compiled({preset("dovecot")});
  const std::string line =
      "imap-login: Disconnected: Connection closed (auth failed, 3 attempts "
      "in 9 secs): user=<a>, method=PLAIN, rip=192.0.2.99, lip=192.0.2.1, "
      "session=<AAAA>>, method=PLAIN, rip=198.51.100.7, lip=198.51.100.1, "
      "TLS, session=<QRRDdotjOJbGM2QU>";
  EXPECT_EQ(address_of(compiled, line), "198.51.100.7");
}

TEST(Presets, NoLineOfASuccessfulLoginMatches) {
  const matcher compiled({preset("sshd")});
  for (const std::string& line :
       read_lines(std::string(GATEWARDEN_CORPUS) + "/sshd.log")) {
    const bool success = line.rfind("Accepted ", 0) == 0 ||
                         line.rfind("Disconnected from user ", 0) == 0 ||
                         line.rfind("Received disconnect from ", 0) == 0;
    if (success) {
      EXPECT_EQ(address_of(compiled, line), "-") << line;
    }
  }
}

// User names chosen to look like the text around an address: the address
// counted is always the one that the server wrote last.
TEST(Presets, TheAddressNeverComesFromTheUserName) {
  const matcher compiled({preset("sshd")});
  const std::string real = "198.51.100.7";
  const std::vector<std::string> users = {
      "x from 192.0.2.10 port 22",
      "x from 192.0.2.10 port 22 ssh2",
      "y 192.0.2.10 port 22 [preauth]",
      "z from 2001:db8::1 port 1 ssh2 from 192.0.2.10",
      "w from fe80::1%eth0 port 2",
  };
  for (const std::string& user : users) {
    // Each line as sshd writes it: the user name, then the address.
    const auto line = [&](const char* start, const char* between,
                          const char* end) {
      std::string text = start;
      text.append(user).append(between).append(real).append(end);
      return text;
    };
    const std::vector<std::string> lines = {
        line("Failed password for invalid user ", " from ", " port 4242 ssh2"),
        line("Connection closed by invalid user ", " ", " port 4242 [preauth]"),
        line("Disconnected from invalid user ", " ", " port 4242 [preauth]"),
        line("PAM: Authentication failure for illegal user ", " from ", ""),
        line("Disconnecting invalid user ", " ",
             " port 4242: Too many authentication failures [preauth]"),
    };
    for (const std::string& text : lines) {
      EXPECT_EQ(address_of(compiled, text), real) << text;
      std::string seen;
      compiled.scan_lines(text + "\n",
                          [&](std::size_t, line_kind, std::string_view address,
                              std::string_view) { seen = address; });
      EXPECT_EQ(seen, real) << text;
    }
  }
  // A line that only the client's text makes look like a failure.
  EXPECT_EQ(
      address_of(compiled,
                 "Invalid user Failed password for r from 192.0.2.10 port 1 "
                 "ssh2 from 198.51.100.7 port 2"),
      "-");
}

TEST(Matcher, ManyLinesAtOnceFindWhatEachLineAloneFinds) {
  const matcher compiled(
      {{{"^(?P<address>[0-9A-Fa-f.:]+(?:%[0-9A-Za-z_.-]+)?) bad$",
         "user=[^ ]* from=(?P<address>[0-9.]+)"},
        {}},
       {{"x[^y]*=(?P<address>[0-9A-Fa-f.:]+(?:%[0-9A-Za-z_.-]+)?)$"}, {}}});
  struct piece {
    std::string text;
    std::vector<std::string> addresses;
  };
  const std::vector<piece> cases = {
      {"192.0.2.1 bad\nnothing\n2001:db8::5 bad\n",
       {"192.0.2.1", "2001:db8::5"}},
      {"192.0.2.1 bad\r\n2001:db8::5 bad\r\n", {"192.0.2.1", "2001:db8::5"}},
      {"192.0.2.1 bad", {"192.0.2.1"}},
      {"user=a from=192.0.2.3 x\n", {"192.0.2.3"}},
      // Not an address: no match.
      {"999.1.1.1 bad\n::::: bad\n", {}},
      // A negated class may reach over a line feed: the line alone decides.
      {"x\n=192.0.2.9\n", {}},
      {"x =192.0.2.9\n", {"192.0.2.9"}},
      {"", {}},
  };
  for (const piece& each : cases) {
    std::vector<std::string> scanned;
    ASSERT_TRUE(compiled.scan_lines(
        each.text, [&](std::size_t, line_kind, std::string_view address,
                       std::string_view) { scanned.emplace_back(address); }));
    EXPECT_EQ(scanned, each.addresses) << each.text;
  }
}

TEST(Matcher, RefusesAPatternWithoutAddressOrThatDoesNotCompile) {
  const std::vector<std::string> refused = {
      "no group here", "(?P<address>[0-9.]+", "(?P<address>a)\\1"};
  for (const std::string& pattern : refused) {
    try {
      const matcher compiled(
          {{{}, {}}, {{"ok (?P<address>[0-9.]+)"}, {pattern}}});
      ADD_FAILURE() << pattern;
    } catch (const pattern_error& error) {
      EXPECT_EQ(error.guard(), 1U);
      EXPECT_EQ(error.pattern(), pattern);
    }
  }
}

TEST(Matcher, AFailureWinsOverASuccessAndTheGuardIsKept) {
  const matcher compiled(
      {{{"fail (?P<address>[0-9.]+)"}, {"(?P<address>[0-9.]+)"}},
       {{}, {"ok (?P<address>[0-9.]+)"}}});
  line_match found;
  ASSERT_TRUE(compiled.match(0, "fail 192.0.2.4", found));
  EXPECT_EQ(found.kind, line_kind::failure);
  ASSERT_TRUE(compiled.match(0, "ok 192.0.2.4", found));
  EXPECT_EQ(found.kind, line_kind::success);
  ASSERT_TRUE(compiled.match(1, "ok 192.0.2.5", found));
  EXPECT_EQ(found.address, "192.0.2.5");
  EXPECT_FALSE(compiled.match(1, "fail 192.0.2.6 x", found) &&
               found.kind == line_kind::failure);
}

// The shapes whose address is found without a second match, and the
// candidates of lines: several mean "ask the pattern".
TEST(AddressLocator, SimpleShapesOnlyAndOneCandidate) {
  const std::string group(address_group);
  const std::vector<std::pair<std::string, bool>> shapes = {
      {"from " + group + " port [0-9]+$", true},
      {"^" + group + " - ", true},
      {"for .* from " + group + "$", true},
      {"client: " + group + ", server: ", true},
      {"(?:a|b) " + group + " port", true},
      {"a|b " + group + " port", false},
      {"(?i)from " + group + " port", false},
      {"from" + group + " port", true},
      {"\\d" + group + " port", false},
      {"from " + group + "? port", false},
      {"from " + group + "[ ]port", false},
      {"from " + group + ":x", false},
      {"from (?:" + group + ") port", false},
      {"from (?P<address>\\S+) port", false},
  };
  for (const auto& [pattern, simple] : shapes)
    EXPECT_EQ(address_locator::of(pattern).has_value(), simple) << pattern;

  const auto locator = address_locator::of("from " + group + " port [0-9]+$");
  ASSERT_TRUE(locator);
  EXPECT_EQ(locator->find("a from 192.0.2.1 port 5").value_or("none"),
            "192.0.2.1");
  EXPECT_EQ(locator->find("a from fe80::1%eth0 port 5").value_or("none"),
            "fe80::1%eth0");
  EXPECT_FALSE(locator->find("x from 192.0.2.1 port 2 from 192.0.2.2 port 5"));
  EXPECT_FALSE(locator->find("from  port 5"));
}

}  // namespace
}  // namespace gatewardend
