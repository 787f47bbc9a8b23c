// What a fleet keeps in Redis: the names of its keys and channel, and the
// announcement of a ban.
//
// For fleet NAME:
//   gatewarden:NAME:fail:CLIENT   the shared failure count of CLIENT, the
//                                 manager's client_key() of an address (its
//                                 one spelling, or its network), which
//                                 expires fail_minutes (a minute for 0) after
//                                 its first failure
//   gatewarden:NAME:bans          sorted set of the banned addresses, each
//                                 scored with the end of its ban (Redis's
//                                 clock, milliseconds since the epoch)
//   gatewarden:NAME:announce      channel; a message is "ORIGIN ADDRESS"
//   gatewarden:NAME:repeat:CLIENT with repeat offenders banned longer, the
//                                 bans in a row of CLIENT (as for fail:): a
//                                 sorted set of one member, "bans", scored
//                                 with the largest count announced; expires
//                                 with the last announced ban's length and
//                                 the memory after it

#ifndef GATEWARDEN_FLEET_FLEET_RECORDS_HPP_
#define GATEWARDEN_FLEET_FLEET_RECORDS_HPP_

#include <string>

namespace dovrik {

// Returns whether name may name a fleet: 1 to 64 letters, digits, '.', '_'
// and '-', so that it cannot widen a key pattern of an ACL.
bool is_fleet_name(const std::string& name);

struct fleet_keys {
  explicit fleet_keys(const std::string& fleet_name);
  std::string fail(const std::string& ip) const {
    return prefix + "fail:" + ip;
  }
  std::string repeat(const std::string& ip) const {
    return prefix + "repeat:" + ip;
  }
  const std::string prefix;
  const std::string bans;
  const std::string channel;
};

// Every address in a key, a ban-set member and an announcement is spelt as
// address_key() spells it, whatever spelling a caller or a peer used.

// An origin is 16 lower-case hexadecimal digits that tell a host's own
// announcements from the others'.
std::string random_origin();
std::string announcement(const std::string& origin, const std::string& ip);

// Reads "ORIGIN ADDRESS"; returns false unless origin is well-formed and
// ADDRESS is an address literal.
bool parse_announcement(const std::string& message, std::string& origin,
                        std::string& ip);

}  // namespace dovrik

#endif  // GATEWARDEN_FLEET_FLEET_RECORDS_HPP_
