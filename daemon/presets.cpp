#include "presets.hpp"

#include <map>

#include "address_locator.hpp"

namespace gatewardend {

namespace {

// Each pattern takes the address where the server writes it, past every
// text that the client chose: sshd writes the user name that the client
// sent before " from ADDRESS port N", so its patterns end at the line's
// end ($), where no user name reaches; nginx writes the user name before
// ", client: ADDRESS", and a user name of basic authentication never holds
// a ':' ([^:\n]*), so no "client: " of the client's own comes first.
// There are no success patterns: forgetting a client's failures at a
// successful login would let one who holds an account go on guessing the
// passwords of others.
std::string with_address(const std::string& before, const std::string& after) {
  return before + std::string(address_group) + after;
}

const std::map<std::string, guard_patterns>& presets() {
  // The user name and, for a user that does not exist, "invalid user ".
  static const std::string user = ".*";
  static const std::map<std::string, guard_patterns> all = {
      {"sshd",
       {{
            // A password (or key) that was wrong, once per attempt.
            with_address("Failed (?:password|publickey|hostbased) for " + user +
                             " from ",
                         " port [0-9]+ ssh2$"),
            // A wrong answer to keyboard-interactive, once per answer: PAM
            // says so for each (its "Failed keyboard-interactive/pam" line
            // comes once at the end and is not counted again).
            with_address("PAM: Authentication failure for " + user + " from ",
                         "$"),
            // A connection that ends before any login: closed by the client,
            // or cut by sshd after too many failures.
            with_address("Connection closed by (?:authenticating|invalid) "
                         "user " +
                             user + " ",
                         " port [0-9]+ \\[preauth\\]$"),
            with_address("Disconnected from (?:authenticating|invalid) user " +
                             user + " ",
                         " port [0-9]+ \\[preauth\\]$"),
            with_address(
                "Disconnecting (?:authenticating|invalid) user " + user + " ",
                " port [0-9]+: Too many authentication failures "
                "\\[preauth\\]$"),
        },
        {}}},
      {"nginx-auth",
       {{
            // The error log's lines of basic authentication: a wrong
            // password of a user, and a user that is not in the file.
            with_address("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[error\\] "
                         "[0-9]+#[0-9]+: \\*[0-9]+ user \"[^:\\n]*\": "
                         "password mismatch, client: ",
                         ", server: "),
            with_address("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[error\\] "
                         "[0-9]+#[0-9]+: \\*[0-9]+ user \"[^:\\n]*\" was not "
                         "found in \"[^\"\\n]*\", client: ",
                         ", server: "),
        },
        {}}},
      {"dovecot",
       {{
            // The login process's line at the end of a connection whose
            // logins all failed (a wrong password or an unknown user), once
            // per connection, whatever its count of attempts: dovecot's log
            // has one line for each attempt only with auth_verbose.  The
            // user name is the client's, written as sent, before the
            // address; only dovecot's own fields follow the address.
            with_address("-login: (?:Info: )?(?:Disconnected|Aborted login)"
                         "[^(]*\\(auth failed, [0-9]+ attempts? in [0-9]+ "
                         "secs?\\): user=<.*>, method=[^,]*, rip=",
                         ", lip=[0-9A-Fa-f.:]+(?:, [A-Za-z]+)*, "
                         "session=<[A-Za-z0-9+/]*>$"),
        },
        {}}},
      {"postfix-sasl",
       {{
            // smtpd's line for each AUTH that failed (a wrong password or an
            // unknown user, whatever the mechanism), in a log file after
            // "postfix/smtpd[PID]: " or alone as the journal's message.
            // postfix writes the client's name and address first, as
            // NAME[ADDRESS] (the name checked by DNS, or "unknown"), and the
            // user name that the client sent only after them.
            with_address("(?:^|: )warning: [-._0-9A-Za-z]+\\[",
                         "\\]: SASL [-_0-9A-Za-z]+ authentication failed: "),
        },
        {}}},
  };
  return all;
}

}  // namespace

bool find_preset(const std::string& name, guard_patterns& patterns) {
  const auto found = presets().find(name);
  if (found == presets().end()) return false;
  patterns = found->second;
  return true;
}

std::vector<std::string> preset_names() {
  std::vector<std::string> names;
  for (const auto& preset : presets()) names.push_back(preset.first);
  return names;
}

}  // namespace gatewardend
