// Reading the Redis address that a fleet is given, and the addresses that
// its host stands for.

#ifndef GATEWARDEN_FLEET_REDIS_URL_HPP_
#define GATEWARDEN_FLEET_REDIS_URL_HPP_

#include <string>
#include <vector>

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

// Returns the addresses that host, a name or an address literal, stands for
// now, as the resolver gives them to a TCP connection (each once, in
// inet_ntop()'s spelling); none when it cannot be resolved.  Blocks for the
// resolver, which no time limit bounds.
std::vector<std::string> resolve_host(const std::string& host);

}  // namespace dovrik

#endif  // GATEWARDEN_FLEET_REDIS_URL_HPP_
