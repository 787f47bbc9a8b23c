// gatewarden-fail-burst: a legitimate client's fail() while one reporting
// thread bans thousands of addresses, against the same fail() with no bans
// under way.  Runs with the stand-in sudo, whose commands answer at once with
// nothing (exit status 0), so that no command reaches a firewall; the ban
// file is on a real disk (scratch_dir()).
//
// usage: gatewarden-fail-burst [nftables|ufw [BANS]]
//
// A manager with a failure limit of 2 and the backend given (nftables when
// none is).  A legit thread reports a failure and a good login (fail, then
// unfail) for one of 50 addresses, over and over, and times each fail(), in
// three phases: half a second while a reporting thread gives the attackers
// failures below the limit (a failure, then a good login), as busy as it is
// next ("quiet"); while that thread, as a login server's single reporter or
// a log reader would, gives BANS addresses (10,000 when not given) two
// failures each, the second reaching the limit, and until every one of
// those bans has been made ("burst"); and
// half a second alone again, with the bans listed ("listed"), which tells
// what the bans listed add to every fail(), burst or not.  Writes as JSON on
// standard output (docs/benchmark-json.md): the legit fail()'s series in each
// phase, the reporter's limit-reaching fail() calls, the time the reporter took
// for them, and the time until the last ban was made. Nanoseconds and
// milliseconds of the monotonic clock.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.hpp"
#include "gatewarden.hpp"
#include "json_report.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long most_bans = 1000000;
constexpr int legit_addresses = 50;
constexpr std::chrono::milliseconds quiet_phase{500};
// Each phase keeps at most this many of the legit calls' times.
constexpr std::size_t kept_calls = 2000000;

double ns_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::nano>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc >= 2 ? argv[1] : "nftables";
  const long bans = argc >= 3 ? std::atol(argv[2]) : 10000;
  if (argc > 3 || (backend != "nftables" && backend != "ufw") || bans < 1 ||
      bans > most_bans) {
    std::fprintf(stderr,
                 "usage: gatewarden-fail-burst [nftables|ufw [BANS (1-%ld)]]\n",
                 most_bans);
    return 2;
  }
  gatewarden_bench::install_stand_in_firewall();
  dovrik::gatewarden_options options;
  if (backend == "nftables")
    options.firewall = dovrik::firewall_backend::nftables;
  dovrik::gatewarden manager(
      60, 60, 2, gatewarden_bench::scratch_dir() + "/burst.bans", options);
  const std::vector<std::string> attackers =
      gatewarden_bench::client_addresses(static_cast<std::size_t>(bans));
  const std::vector<std::string> legit =
      gatewarden_bench::ipv6_client_addresses(legit_addresses);

  // The phase that the legit thread's calls belong to, an index of phases;
  // past the last, it stops.
  const char* const phases[] = {"quiet", "burst", "listed"};
  constexpr int phase_count = 3;
  std::atomic<int> phase{0};
  std::vector<std::vector<double>> legit_ns(phase_count);
  for (std::vector<double>& times : legit_ns) times.reserve(kept_calls);
  std::thread legit_thread([&] {
    for (std::size_t next = 0;; next = (next + 1) % legit.size()) {
      const int now = phase.load(std::memory_order_acquire);
      if (now == phase_count) return;
      std::vector<double>& times = legit_ns[static_cast<std::size_t>(now)];
      const clock_type::time_point called = clock_type::now();
      manager.fail(legit[next]);
      const clock_type::time_point returned = clock_type::now();
      manager.unfail(legit[next]);
      if (times.size() < kept_calls)
        times.push_back(ns_between(called, returned));
    }
  });
  // The reporter is as busy before the bans as during them: it gives the
  // attackers failures below the limit (fail, then unfail), so that the
  // phases differ by the bans being made, not by a thread more on the cores.
  const clock_type::time_point quiet_end = clock_type::now() + quiet_phase;
  for (std::size_t next = 0; clock_type::now() < quiet_end;
       next = (next + 1) % attackers.size()) {
    manager.fail(attackers[next]);
    manager.unfail(attackers[next]);
  }

  std::vector<double> limit_ns;
  limit_ns.reserve(attackers.size());
  const clock_type::time_point released = clock_type::now();
  phase.store(1, std::memory_order_release);
  for (const std::string& ip : attackers) {
    manager.fail(ip);
    const clock_type::time_point called = clock_type::now();
    manager.fail(ip);
    limit_ns.push_back(ns_between(called, clock_type::now()));
  }
  const clock_type::time_point reported = clock_type::now();
  manager.wait_for_bans();
  const clock_type::time_point all_made = clock_type::now();
  phase.store(2, std::memory_order_release);
  std::this_thread::sleep_for(quiet_phase);
  phase.store(phase_count, std::memory_order_release);
  legit_thread.join();

  std::size_t banned = 0;
  for (const std::string& ip : attackers) banned += manager.is_banned(ip);
  gatewarden_bench::json_report report(
      "gatewarden-fail-burst", gatewarden_bench::json_fields()
                                   .add("backend", backend)
                                   .add("bans", static_cast<double>(bans)));
  for (int i = 0; i < phase_count; ++i)
    report.series(
        "legit_fail_ns", "ns", legit_ns[static_cast<std::size_t>(i)],
        gatewarden_bench::json_fields().add("phase", std::string(phases[i])));
  report.series("limit_fail_ns", "ns", limit_ns);
  report.value("reporter_ms", "ms", ns_between(released, reported) / 1e6);
  report.value("all_banned_ms", "ms", ns_between(released, all_made) / 1e6);
  report.value("banned", "bans", static_cast<double>(banned));
  return banned == attackers.size() ? 0 : 1;
}
