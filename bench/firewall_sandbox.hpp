// What the benchmarks that run the real ufw stand on: a check that they run
// inside the firewall sandbox, the bare ufw commands to compare the library
// with, rule sets preloaded through ufw's own rule files, timing, and the
// firewall's versions.

#ifndef GATEWARDEN_BENCH_FIREWALL_SANDBOX_HPP_
#define GATEWARDEN_BENCH_FIREWALL_SANDBOX_HPP_

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_report.hpp"

namespace gatewarden_bench {

// Whether program may start: when its arguments do not fit, says
// "usage: <program> <usage>" on standard error; when this process does not
// run inside the firewall sandbox, where the ufw rules it changes are its
// own and not the machine's, says why, and that program refuses to touch the
// machine's own firewall and is to be run through launcher.
bool may_start(const char* program, bool arguments_fit,
               const std::string& usage, const char* launcher);

// Runs argv[0] found on PATH with the given arguments, no shell between,
// and returns what it printed on its standard output ("" when it could not
// be started).
std::string run_command(const std::vector<std::string>& argv);

// Runs "sudo -n ufw <verb> deny from <ip> to any", as a user of ufw would.
std::string bare_ufw(const char* verb, const std::string& ip);

// Runs "sudo -n ss -t -K dst <ip>", which closes the address's TCP
// connections, and returns whether ss answered with its table's header.
bool bare_cut(const std::string& ip);

// The address of the index-th preloaded rule, in 198.18.0.0/15, the range
// kept for benchmarks: never an address that a benchmark bans itself.
std::string preloaded_address(std::size_t index);

// Makes the IPv4 user rules exactly count deny rules, one for each of
// preloaded_address(0 .. count-1), by writing ufw's user.rules as ufw
// writes it and reloading ufw once.  Returns the number of rules in ufw's
// user input chain afterwards, as iptables lists them.
std::size_t preload_deny_rules(std::size_t count);

// The number of rules in ufw's IPv4 user input chain, as iptables lists them.
std::size_t rules_in_user_chain();

// Returns the wall-clock milliseconds that action took; throws
// std::runtime_error, naming what and ip, when it returned false.
template <typename Action>
double time_ms(const char* what, const std::string& ip, Action action) {
  const std::chrono::steady_clock::time_point start =
      std::chrono::steady_clock::now();
  const bool ok = action();
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  if (!ok)
    throw std::runtime_error(std::string(what) + " of " + ip + " failed");
  return took.count();
}

// The wall-clock milliseconds of the bare commands of bans and lifts, one
// entry a call.
struct bare_series {
  std::vector<double> prepend;
  std::vector<double> cut;
  std::vector<double> remove;
};

// Bans ip by the bare commands of a ban, the prepend and then the cut, and
// lifts it by the bare delete, adding the time of each to its series.
// Throws std::runtime_error when one of them fails.
void time_bare_ban_and_lift(const std::string& ip, bare_series& bare);

// Runs rounds rounds, each on two fresh addresses: one banned and lifted by
// the bare commands, timed into bare, and one given to library(ip), which
// bans and lifts it through the library.  The two take turns at going
// first, so that a drift of ufw's speed falls on both alike.  Rounds: at
// most 254.
template <typename Library>
void race_rounds(int rounds, bare_series& bare, Library library) {
  for (int round = 0; round < rounds; ++round) {
    const std::string bare_ip = "198.51.100." + std::to_string(round + 1);
    const std::string library_ip = "203.0.113." + std::to_string(round + 1);
    if (round % 2 == 0) {
      time_bare_ban_and_lift(bare_ip, bare);
      library(library_ip);
    } else {
      library(library_ip);
      time_bare_ban_and_lift(bare_ip, bare);
    }
  }
}

// The first lines of "ufw version" and "nft --version", as "ufw" and "nft",
// for a report's context; a tool that answers nothing is left out.
json_fields firewall_versions();

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_FIREWALL_SANDBOX_HPP_
