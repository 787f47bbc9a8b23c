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
#include "pattern_tail.hpp"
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

// Patterns that one scan of many lines would read otherwise than each line
// alone (the text's ends, a line feed matched): the lines are still judged
// each alone.
TEST(Matcher, PatternsThatCouldReachOverALineEndMatchEachLineAlone) {
  struct piece {
    std::string pattern;
    std::string text;
    std::vector<std::string> addresses;
  };
  const std::string group(address_group);
  const std::vector<piece> cases = {
      {"\\Afail (?P<address>[0-9.]+)$", "x\nfail 192.0.2.1\n", {"192.0.2.1"}},
      {"fail (?P<address>[0-9.]+)\\z", "fail 192.0.2.2\nx\n", {"192.0.2.2"}},
      {"(?s)a.b=(?P<address>[0-9.]+)", "a\nb=192.0.2.3\n", {}},
      {"fail\\sx " + group + "$",
       "fail\nx 192.0.2.4\nfail x 192.0.2.5\n",
       {"192.0.2.5"}},
      {"fail[\\t-\\r]x " + group + "$", "fail\nx 192.0.2.6\n", {}},
  };
  for (const piece& each : cases) {
    const matcher compiled({{{each.pattern}, {}}});
    std::vector<std::string> scanned;
    ASSERT_TRUE(compiled.scan_lines(
        each.text, [&](std::size_t, line_kind, std::string_view address,
                       std::string_view) { scanned.emplace_back(address); }));
    EXPECT_EQ(scanned, each.addresses) << each.pattern;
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

// A line and the address that the patterns take from it, or "-".
struct line_case {
  std::string line;
  std::string address;
};

// Patterns whose tail after the last ".*" is checked from the line's end:
// they match the lines that the patterns themselves do, with the address
// that their group takes, in a scan of many lines as line by line.
TEST(Matcher, APatternCheckedFromTheLineEndMatchesAsThePatternItself) {
  const std::string group(address_group);
  const matcher compiled(
      {{{"Failed (?:password|publickey) for .* from " + group +
             " port [0-9]+ ssh2$",
         "closed by user .* " + group + " port [0-9]+ \\[preauth\\]$",
         "PAM: failure for .* from " + group + "$"},
        {}}});
  const std::vector<line_case> cases = {
      {"Failed password for root from 192.0.2.1 port 22 ssh2", "192.0.2.1"},
      {"x Failed publickey for a from 192.0.2.2 port 1 ssh2", "192.0.2.2"},
      {"Failed password for x from 192.0.2.10 port 22 from 198.51.100.20 "
       "port 23 ssh2",
       "198.51.100.20"},
      {"Failed password for root from fe80::1%eth0 port 22 ssh2",
       "fe80::1%eth0"},
      // The ".*" may be empty, but the head and the tail never overlap.
      {"Failed password for  from 192.0.2.3 port 22 ssh2", "192.0.2.3"},
      {"Failed password for from 192.0.2.3 port 22 ssh2", "-"},
      // The head after the tail's place.
      {"from 192.0.2.4 port 1 ssh2 Failed password for ", "-"},
      {"Failed password for root from 192.0.2.1 port 22 ssh2 ", "-"},
      {"Failed password for root from 192.0.2.1 port ssh2", "-"},
      {"Failed password for root from %eth0 port 1 ssh2", "-"},
      {"Failed password for root from 1.2%a%b port 1 ssh2", "-"},
      {"Failed password for root from 999.0.0.1 port 1 ssh2", "-"},
      {"Failed password for root fromm 192.0.2.1 port 1 ssh2", "-"},
      {"closed by user a b 192.0.2.7 port 9 [preauth]", "192.0.2.7"},
      {"closed by user a 192.0.2.7 port 9 [preauth] 192.0.2.8 port 9 "
       "[preauth]",
       "192.0.2.8"},
      {"closed by user 192.0.2.7 port 9 [preauth]", "-"},
      {"PAM: failure for u from 192.0.2.8", "192.0.2.8"},
      {"PAM: failure for u from 192.0.2.8 from 2001:db8::9", "2001:db8::9"},
      {"PAM: failure for u from", "-"},
  };
  std::string text;
  std::vector<std::string> wanted;
  for (const line_case& each : cases) {
    EXPECT_EQ(address_of(compiled, each.line), each.address) << each.line;
    text += each.line + "\n";
    if (each.address != "-") wanted.push_back(each.address);
  }
  std::vector<std::string> scanned;
  ASSERT_TRUE(compiled.scan_lines(
      text, [&](std::size_t, line_kind, std::string_view address,
                std::string_view) { scanned.emplace_back(address); }));
  EXPECT_EQ(scanned, wanted);
}

// The patterns that are split at their last ".*": only those whose tail
// reads back from the line's end in one way.
TEST(PatternTail, SplitsOnlyATailThatReadsBackOneWay) {
  const std::string group(address_group);
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"for .* from " + group + " port [0-9]+ ssh2$", "for "},
      {"a.* b .* " + group + " x$", "a.* b "},
      {"(?:a|b)c.* " + group + "$", "(?:a|b)c"},
      {"(?:a|b).* " + group + "$", ""},  // the head ends in no fixed text
      {"a\\[.*\\]" + group + "\\]$", "a\\["},
      {"for .* from " + group + " port [0-9]+ ssh2", ""},  // no $
      {"for .* from " + group + " port [0-9]+$x", ""},
      {"^.* " + group + "$", ""},  // the head would match empty
      {".* " + group + "$", ""},
      {"for .*? " + group + "$", ""},
      {"for .*" + group + "$", ""},    // the address right after .*
      {"for .* x" + group + "$", ""},  // 'x' may be a zone's
      {"for .* :" + group + "$", ""},
      {"for .* " + group + "[0-9]+$", ""},
      {"for .* " + group + " [^ ]+$", ""},
      {"for .* " + group + " [0-9]*$", ""},
      {"for .* " + group + " [0-9]+?$", ""},
      {"for .* " + group + " \\S+$", ""},
      {"for .* " + group + " ports?$", ""},
      {"for .* " + group + " (?:port)$", ""},
      {"for .* 1[0-9]+ " + group + "$", ""},  // the run holds its fixed '1'
      {"a|for .* " + group + "$", ""},
      {"(?i)for .* " + group + "$", ""},
      {"(?:for .* )" + group + "$", ""},
      {"for .* from [0-9]+$", ""},  // no address
      {"for " + group + " .* x$", ""},
      {"\\Q.*\\E " + group + "$", ""},
      {"[[:alpha:].*] " + group + "$", ""},
  };
  for (const auto& [pattern, head] : shapes) {
    const auto split = pattern_tail::of(pattern);
    EXPECT_EQ(split ? split->head : "", head) << pattern;
  }
  const auto split = pattern_tail::of("for .* " + group + " [0-9a-z]+$");
  ASSERT_TRUE(split);
  const auto found = split->tail.find("for x 192.0.2.1 y 2001:db8::1 a9");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "2001:db8::1");
  EXPECT_EQ(found->start, 17U);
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
