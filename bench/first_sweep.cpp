// gatewarden-first-sweep: a server restarts with a ban file full of expired
// bans, and its first sweep lifts them all from a real firewall.  It deletes
// real rules, so it runs only inside the firewall sandbox;
// scripts/bench-capacity puts it there.
//
// usage: gatewarden-first-sweep BANS
//
// ufw is loaded with BANS deny rules and the ban file lists the same
// addresses, banned two days ago, longer ago than the ban duration of an
// hour.  Written as JSON on standard output (docs/benchmark-json.md): how
// long the manager's construction (the loading of the file) took, when the
// sweeper lifted the first and the last of the bans, and the lifts per
// second between them, as is_banned() shows them, asked every 50 ms.  The
// first sweep comes about a minute after construction.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.hpp"
#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "json_report.hpp"
#include "store/ban_file.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long most_bans = 20000;
constexpr time_t two_days = time_t{2} * 24 * 3600;
constexpr std::chrono::milliseconds poll_period{50};

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long bans_arg = argc == 2 ? std::atol(argv[1]) : 0;
  if (!gatewarden_bench::may_start("gatewarden-first-sweep",
                                   bans_arg >= 1 && bans_arg <= most_bans,
                                   "BANS (1-" + std::to_string(most_bans) + ")",
                                   "scripts/bench-capacity"))
    return 2;
  const auto bans = static_cast<std::size_t>(bans_arg);
  gatewarden_bench::json_report report(
      "gatewarden-first-sweep",
      gatewarden_bench::json_fields().add("bans", static_cast<double>(bans)),
      gatewarden_bench::firewall_versions());
  report.value("rules_at_start", "rules",
               static_cast<double>(gatewarden_bench::preload_deny_rules(bans)));

  const std::string ban_file =
      gatewarden_bench::scratch_dir() + "/first-sweep.bans";
  std::vector<dovrik::_ban> expired;
  std::vector<std::string> addresses;
  const time_t banned_at = time(nullptr) - two_days;
  for (std::size_t i = 0; i < bans; ++i) {
    addresses.push_back(gatewarden_bench::preloaded_address(i));
    expired.push_back(dovrik::_ban{addresses.back(), banned_at});
  }
  if (!dovrik::write_ban_file(ban_file, expired)) {
    std::fprintf(stderr, "gatewarden-first-sweep: cannot write %s\n",
                 ban_file.c_str());
    return 1;
  }

  const clock_type::time_point constructing = clock_type::now();
  dovrik::gatewarden manager(60, 60, 5, ban_file);
  const clock_type::time_point constructed = clock_type::now();

  // Every lift is a firewall command of well under a second; the allowance
  // is wide enough for faketime -f '+0 x60', where a second of ufw passes for a
  // minute.
  const auto give_up = constructed + std::chrono::seconds(90) +
                       std::chrono::seconds(30) * static_cast<long>(bans);
  clock_type::time_point first_lift{};
  std::size_t active = bans;
  while (active > 0 && clock_type::now() < give_up) {
    std::this_thread::sleep_for(poll_period);
    active = static_cast<std::size_t>(std::count_if(
        addresses.begin(), addresses.end(),
        [&](const std::string& ip) { return manager.is_banned(ip); }));
    if (active < bans && first_lift == clock_type::time_point{})
      first_lift = clock_type::now();
  }
  const clock_type::time_point last_lift = clock_type::now();
  const std::size_t left = gatewarden_bench::rules_in_user_chain();

  report.value("construct_ms", "ms",
               seconds_between(constructing, constructed) * 1000);
  if (active > 0) {
    report.value("unfinished", "bans", static_cast<double>(active));
    return 1;
  }
  const double lifting_s = seconds_between(first_lift - poll_period, last_lift);
  report.value("first_lift_s", "s", seconds_between(constructed, first_lift));
  report.value("last_lift_s", "s", seconds_between(constructed, last_lift));
  report.value("lifts_per_second", "1/s",
               static_cast<double>(bans) / lifting_s);
  report.value("ms_per_lift", "ms",
               lifting_s * 1000 / static_cast<double>(bans));
  return left == 0 ? 0 : 1;
}
