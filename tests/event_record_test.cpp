// The log's record of every event: each ban with its cause (the API, the
// failures that reached the limit, a fleet), each lift through the API,
// each refused ban (white-listed, not an address, never banned, a network
// that holds a white-listed address) and a failed command, each as one line
// of key=value fields that a collector splits back into what was recorded,
// outside texts quoted.  The control socket's causes are in
// control_socket_test, the sweeper's lifts in sweeper_test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "event_log.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"

namespace gatewarden_test {
namespace {

using fields = std::map<std::string, std::string>;

class EventRecord : public manager_fixture {
 protected:
  EventRecord() : manager_fixture(ufw_answers::bans_and_lifts) {
    options.log = log.hook();
  }

  recorded_log log;
  // A template: the test copies it for each case and changes the copy, so one case's log and
  // prefix do not leak into the next.
  dovrik::gatewarden_options options;
};

struct event_case {
  const char* what;
  uint32_t ipv4_prefix;
  std::function<void(dovrik::gatewarden&, fake_firewall&)> act;
  // Holds the values as they were before quoting, since fields_of undoes the quoting of the
  // recorded line.
  std::vector<fields> recorded;  // every line, in order, as its fields
};

const std::vector<event_case> event_cases = {
    {"a ban through the API",
     32,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       EXPECT_TRUE(warden.ban("192.0.2.10"));
     },
     {{{"event", "ban"},
       {"address", "192.0.2.10"},
       {"duration", "3600"},
       {"cause", "api"},
       {"result", "banned"}}}},
    {"a ban of a fleet, as the caller spelled the address",
     32,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       // The upper-case DB8 must come out unchanged in the record, which keeps the caller's
       // spelling here.
       EXPECT_TRUE(warden.ban("2001:DB8::a", dovrik::ban_cause::fleet));
     },
     {{{"event", "ban"},
       {"address", "2001:DB8::a"},
       {"duration", "3600"},
       {"cause", "fleet"},
       {"result", "banned"}}}},
    {"failures that reach the limit, banning the client's network",
     24,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       for (int i = 0; i < 3; ++i) warden.fail("198.51.100.7");
     },
     {{{"event", "ban"},
       {"address", "198.51.100.7"},
       {"target", "198.51.100.0/24"},
       {"duration", "3600"},
       {"cause", "failures"},
       {"failures", "3"},
       {"result", "banned"}}}},
    {"a lift through the API, and one that finds no ban",
     32,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       EXPECT_TRUE(warden.ban("192.0.2.11"));
       EXPECT_TRUE(warden.lift("192.0.2.11"));
       // The second lift finds nothing to lift and returns false, yet it still leaves a line, with
       // the result not_banned.
       EXPECT_FALSE(warden.lift("192.0.2.11"));
     },
     {{{"event", "ban"},
       {"address", "192.0.2.11"},
       {"duration", "3600"},
       {"cause", "api"},
       {"result", "banned"}},
      {{"event", "lift"},
       {"address", "192.0.2.11"},
       {"cause", "api"},
       {"result", "lifted"}},
      {{"event", "lift"},
       {"address", "192.0.2.11"},
       {"cause", "api"},
       {"result", "not_banned"}}}},
    {"a refused ban of a white-listed address",
     32,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       EXPECT_FALSE(warden.ban("192.0.2.99"));
     },
     {{{"event", "refusal"},
       {"action", "ban"},
       {"address", "192.0.2.99"},
       {"reason", "white_listed"},
       {"cause", "api"}}}},
    {"a refused ban of a text that is no address, quoted",
     32,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       // The line feed, the quotes and the "x=1" could each break the record or forge a field if
       // they were written bare.
       EXPECT_FALSE(warden.ban("evil\n\"host\" x=1"));
     },
     {{{"event", "refusal"},
       {"action", "ban"},
       {"address", "evil\n\"host\" x=1"},
       {"reason", "not_an_address"},
       {"cause", "api"}}}},
    {"a refused ban of loopback, saying why",
     32,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       EXPECT_FALSE(warden.ban("::ffff:127.0.0.1"));
     },
     {{{"event", "refusal"},
       {"action", "ban"},
       {"address", "127.0.0.1"},
       {"reason", "never_banned"},
       {"detail", "a loopback address"},
       {"cause", "api"}}}},
    {"a network refused for its white-listed address, the address banned",
     24,
     [](dovrik::gatewarden& warden, fake_firewall&) {
       EXPECT_TRUE(warden.ban("192.0.2.12"));
     },
     {{{"event", "refusal"},
       {"action", "ban"},
       {"address", "192.0.2.0/24"},
       {"reason", "holds_white_listed"},
       {"instead", "192.0.2.12"},
       {"cause", "api"}},
      {{"event", "ban"},
       {"address", "192.0.2.12"},
       {"duration", "3600"},
       {"cause", "api"},
       {"result", "banned"}}}},
    {"a failed command, in the words of before, and its ban",
     32,
     [](dovrik::gatewarden& warden, fake_firewall& firewall) {
       // Has to be set before the ban, whose prepend command then fails. Two lines follow: the
       // failed command with its full text, and the ban as not_confirmed.
       firewall.refuse_as_sudo("prepend", "sudo: a password is required");
       EXPECT_FALSE(warden.ban("192.0.2.13"));
     },
     {{{"event", "command_failed"},
       {"message",
        "ban of 192.0.2.13 failed: \"sudo -n ufw prepend deny from "
        "192.0.2.13 to any\" replied \"\" and wrote on its error stream "
        "\"sudo: a password is required\""}},
      {{"event", "ban"},
       {"address", "192.0.2.13"},
       {"duration", "3600"},
       {"cause", "api"},
       {"result", "not_confirmed"}}}},
};

// Runs each case with its own log and warden, splits the recorded lines into fields and compares
// them in order, so an extra, missing or swapped line fails as well.
TEST_F(EventRecord, EveryEventIsOneLineOfItsFields) {
  for (const event_case& c : event_cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the inner block, so the recorder outlives the warden that logs through its
    // hook and can be read after the warden is gone.
    recorded_log case_log;
    dovrik::gatewarden_options with_log = options;
    with_log.log = case_log.hook();
    with_log.ipv4_prefix = c.ipv4_prefix;
    {
      dovrik::gatewarden warden(60, 30, 3, db(), with_log);
      // Every case runs with this address white-listed; the two refusals that concern the white
      // list depend on it.
      warden.add_white_list("192.0.2.99");
      c.act(warden, firewall);
    }
    std::vector<fields> recorded;
    for (const std::string& line : case_log.lines()) {
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("\n")));
      EXPECT_EQ(line.rfind("event=", 0), 0u) << line;
      recorded.push_back(fields_of(line));
    }
    EXPECT_EQ(recorded, c.recorded);
    // The cases share one database path. Emptying it keeps the bans of this case from being there
    // when the next warden opens it.
    write_file(db(), "");
  }
}

// What a collector needs to split a line: a value bare only when it holds
// no space, quote, backslash, '=' or byte outside printable ASCII.
TEST(LogValue, IsBareOnlyWhereItCannotBeMisread) {
  // In "line\nfeed" the escape \x0a is followed by "feed", whose letters are hex digits too. A
  // reader must therefore take exactly two digits after \x, or it would swallow part of the text.
  const std::pair<const char*, const char*> values[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::/64", "2001:db8::/64"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"x=1", "\"x=1\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"line\nfeed", R"("line\x0afeed")"},
      {"\x1b[2J", R"("\x1b[2J")"},
      {"caf\xc3\xa9", R"("caf\xc3\xa9")"},
  };
  for (const auto& [value, shown] : values) {
    EXPECT_EQ(dovrik::log_value(value), shown) << value;
    // Quoting is only useful if it can be undone: the value is read back as field k and must equal
    // the original, byte for byte.
    EXPECT_EQ(fields_of(std::string("k=") + dovrik::log_value(value))["k"],
              value);
  }
}

}  // namespace
}  // namespace gatewarden_test
