// Reading the Redis address that a fleet is given.

#ifndef GATEWARDEN_FLEET_REDIS_URL_HPP_
#define GATEWARDEN_FLEET_REDIS_URL_HPP_

#include <string>

namespace dovrik {

struct redis_endpoint {
  std::string host;      // a name or an address, without brackets
  int port = 0;          // 1 to 65535
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
};

// Reads "redis://[user:password@]host:port" (or ":password@" for the default
// user) into endpoint; an IPv6 host is written in brackets, and "%XX" in
// user or password stands for the byte XX.  Returns an empty text when url
// has that form; otherwise what is wrong with it, naming the part ("the
// port is not a number from 1 to 65535"), without quoting any of url, and
// leaves endpoint in an unspecified state.
std::string parse_redis_url(const std::string& url, redis_endpoint& endpoint);

}  // namespace dovrik

#endif  // GATEWARDEN_FLEET_REDIS_URL_HPP_
