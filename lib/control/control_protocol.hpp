// The control socket's requests and replies, one line each.
//
// A request is one line: "list", "stats", "status", "lift ADDRESS" or
// "ban ADDRESS",
// with one
// space between its words and a line feed at its end; lift also takes a
// network in CIDR form, as a manager with prefix options bans and lists it. The
// reply is one or more lines, and the server closes the connection after it:
//   "ok" or "ok TEXT"  the request was carried out; TEXT, after lift and
//                      ban, says what was done ("lifted 192.0.2.1"); after
//                      "list", one line "ADDRESS START SECONDS-LEFT"
//                      follows for each ban (an address banned twice has
//                      two), START in seconds since 1970, SECONDS-LEFT
//                      never below 0, and 0 for a ban past its time that
//                      the next sweep lifts; gatewarden-ctl ignores fields
//                      after these three, so a later version may add some;
//                      after "stats", one line "NAME VALUE" follows for
//                      each count of gatewarden_stats, named as its field,
//                      VALUE a decimal integer or, for the seconds, a
//                      decimal fraction; gatewarden-ctl ignores names it
//                      does not know; after "status", the lines of
//                      gatewarden_options::status;
//   "error TEXT"       it was not, or not wholly; TEXT says what happened,
//                      in one line.

#ifndef GATEWARDEN_CONTROL_PROTOCOL_HPP_
#define GATEWARDEN_CONTROL_PROTOCOL_HPP_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "gatewarden.hpp"

namespace dovrik {

// The longest request line the server reads, line feed excluded: the verb
// and the longest IPv6 address literal with room to spare.
constexpr std::size_t control_request_max_bytes = 256;

struct control_request {
  enum class verb { list, lift, ban, stats, status };
  verb what = verb::list;
  // Empty for list, stats and status; an address literal for ban; an address
  // literal or a network that a firewall command may name for lift.  An IPv6
  // address given with a zone index ("fe80::1%eth0") stands here without it.
  std::string address;
};

// Reads one request line, without its line feed.  Returns false, with a
// one-line reason in problem (no byte of line in it unquoted), for anything
// but the five forms: another verb, a missing, extra or non-address word,
// a second space, a line longer than control_request_max_bytes.
bool parse_control_request(const std::string& line, control_request& request,
                           std::string& problem);

// What a ban or a lift of the manager did.
enum class ban_outcome : unsigned char {
  banned,          // the rule confirmed and the ban listed in the ban file
  not_an_address,  // nothing done
  white_listed,    // nothing done
  never_banned,    // loopback or of ::/16 (never_banned_reason()): nothing done
  rule_stood,      // an equal rule stood already: listed, but not in the file
  not_confirmed,   // the firewall did not confirm: listed all the same
  not_recorded,    // the ban file could not record it: nothing done
};
enum class lift_outcome : unsigned char {
  lifted,         // the rule deleted, the bans dropped, the file rewritten
  rule_kept,      // the bans dropped and the file rewritten; the rule stood
                  // before them and is not the library's, so it stays
  not_banned,     // no ban of the address or of a network that holds it
  refused,        // the firewall did not confirm the delete: nothing changed
  not_rewritten,  // lifted, but the ban file lists the bans still
};

// The replies to "ban ADDRESS" and "lift ADDRESS" when the manager's ban or
// lift of address did outcome to target (address itself, or the network
// that holds it).  logged tells whether the server has a log that says more
// about a failure.
std::string ban_reply(ban_outcome outcome, const std::string& address,
                      const std::string& target, bool logged);
std::string lift_reply(lift_outcome outcome, const std::string& address,
                       const std::string& target, bool logged);

// The reply lines of "stats": "ok" and one line per count.
std::string format_stats(const gatewarden_stats& stats);

// The reply lines of "list": "ok" and one line per ban, "ADDRESS START
// SECONDS-LEFT LENGTH", the length each ban's own (ban_seconds for one that
// gives none).
std::string format_ban_list(const std::vector<_ban>& bans, time_t now,
                            int64_t ban_seconds);

}  // namespace dovrik

#endif  // GATEWARDEN_CONTROL_PROTOCOL_HPP_
