// gatewarden-burst: many attackers reach the failure limit at once while a
// server's other clients keep logging in, on a real firewall.  It bans real
// addresses, so it runs only inside the firewall sandbox;
// scripts/bench-capacity puts it there.
//
// usage: gatewarden-burst ATTACKERS [PRELOADED_RULES]
//
// ATTACKERS addresses (at most 200) each fail twice, one short of the limit
// of 3.  Then 16 threads give each of them its third failure at the same
// moment, and each of those fail() calls bans.  Meanwhile 8 threads stand for
// the server's legitimate clients, 50 addresses: each reports a failure and a
// good login (fail, then unfail) and checks is_banned, about once a
// millisecond, and times every call.  Printed: the time from the release of
// the attackers until the last of their fail() calls returned, and the legit
// calls' latency before the burst and during it.  Wall-clock milliseconds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "scratch_dir.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int most_attackers = 200;
constexpr int attack_threads = 16;
constexpr int legit_threads = 8;
constexpr int legit_addresses = 50;
constexpr uint32_t fail_limit = 3;
// Legit clients are timed this long before the attackers are released.
constexpr std::chrono::milliseconds quiet_phase{500};
// No burst may keep the legit threads going longer than this.
constexpr std::chrono::minutes longest_burst{10};

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One timed call: when it began and how long it took.
struct sample {
  clock_type::time_point began;
  double ms;
};

struct legit_samples {
  std::vector<sample> fail, unfail, is_banned;
};

template <typename Call>
void timed(std::vector<sample>& into, Call call) {
  const clock_type::time_point began = clock_type::now();
  call();
  into.push_back(sample{began, ms_between(began, clock_type::now())});
}

void print_latency(const char* phase, const char* name,
                   const std::vector<sample>& samples,
                   clock_type::time_point from, clock_type::time_point to) {
  std::vector<double> ms;
  for (const sample& s : samples)
    if (s.began >= from && s.began < to) ms.push_back(s.ms);
  if (ms.empty()) {
    std::printf("%s %-9s %6d\n", phase, name, 0);
    return;
  }
  std::printf("%s %-9s %6zu %9.4f %9.3f %9.3f\n", phase, name, ms.size(),
              gatewarden_bench::median(ms),
              gatewarden_bench::quantile(ms, 0.99),
              *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int attackers = argc > 1 ? std::atoi(argv[1]) : 0;
  const long preloaded = argc > 2 ? std::atol(argv[2]) : 0;
  if (argc > 3 || attackers < 1 || attackers > most_attackers ||
      preloaded < 0) {
    std::fprintf(stderr,
                 "usage: gatewarden-burst ATTACKERS (1-%d) [PRELOADED_RULES]\n",
                 most_attackers);
    return 2;
  }
  if (!gatewarden_bench::require_firewall_sandbox("gatewarden-burst",
                                                  "scripts/bench-capacity"))
    return 2;
  const std::size_t rules_before =
      gatewarden_bench::preload_deny_rules(static_cast<std::size_t>(preloaded));

  dovrik::gatewarden manager(600, 60, fail_limit,
                             gatewarden_bench::scratch_dir() + "/burst.bans");
  std::vector<std::string> attacker_ips;
  for (int i = 0; i < attackers; ++i) {
    attacker_ips.push_back("203.0.113." + std::to_string(i + 1));
    for (uint32_t f = 1; f < fail_limit; ++f) manager.fail(attacker_ips.back());
  }

  std::atomic<bool> released{false};
  std::atomic<bool> burst_over{false};
  std::vector<legit_samples> legit(legit_threads);
  std::vector<std::thread> threads;
  threads.reserve(legit_threads);
  const clock_type::time_point legit_start = clock_type::now();
  for (int t = 0; t < legit_threads; ++t) {
    threads.emplace_back([&, t] {
      legit_samples& mine = legit[static_cast<std::size_t>(t)];
      for (int i = 0; !burst_over && clock_type::now() - legit_start <
                                         longest_burst + quiet_phase;
           ++i) {
        const std::string ip =
            "198.51.100." +
            std::to_string(1 + (t + i * legit_threads) % legit_addresses);
        timed(mine.is_banned, [&] { manager.is_banned(ip); });
        timed(mine.fail, [&] { manager.fail(ip); });
        timed(mine.unfail, [&] { manager.unfail(ip); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  std::mutex finish_mtx;
  clock_type::time_point last_ban_done;
  std::vector<std::thread> attack;
  attack.reserve(attack_threads);
  for (int t = 0; t < attack_threads; ++t) {
    attack.emplace_back([&, t] {
      while (!released) std::this_thread::yield();
      for (auto i = static_cast<std::size_t>(t); i < attacker_ips.size();
           i += attack_threads)
        manager.fail(attacker_ips[i]);
      const std::lock_guard<std::mutex> lock(finish_mtx);
      last_ban_done = std::max(last_ban_done, clock_type::now());
    });
  }
  std::this_thread::sleep_for(quiet_phase);
  const clock_type::time_point release = clock_type::now();
  released = true;
  for (std::thread& thread : attack) thread.join();
  const clock_type::time_point burst_end = clock_type::now();
  burst_over = true;
  for (std::thread& thread : threads) thread.join();

  int banned = 0;
  for (const std::string& ip : attacker_ips) banned += manager.is_banned(ip);
  const std::size_t in_chain = gatewarden_bench::rules_in_user_chain();

  const double burst_ms = ms_between(release, last_ban_done);
  std::printf(
      "# %d attackers from %d threads, %d legit threads on %d "
      "addresses; wall-clock milliseconds\n",
      attackers, attack_threads, legit_threads, legit_addresses);
  std::printf("rules_before %zu rules_after %zu banned %d\n", rules_before,
              in_chain, banned);
  std::printf("burst_ms %.1f bans_per_second %.2f\n", burst_ms,
              attackers / (burst_ms / 1000));
  std::printf("# phase call calls median p99 max\n");
  for (const auto& [phase, from, to] :
       {std::make_tuple("quiet", legit_start, release),
        std::make_tuple("burst", release, burst_end)}) {
    std::vector<sample> fail, unfail, is_banned;
    for (const legit_samples& s : legit) {
      fail.insert(fail.end(), s.fail.begin(), s.fail.end());
      unfail.insert(unfail.end(), s.unfail.begin(), s.unfail.end());
      is_banned.insert(is_banned.end(), s.is_banned.begin(), s.is_banned.end());
    }
    print_latency(phase, "fail", fail, from, to);
    print_latency(phase, "unfail", unfail, from, to);
    print_latency(phase, "is_banned", is_banned, from, to);
  }
  std::fflush(stdout);
  return banned == attackers && in_chain == rules_before + attackers ? 0 : 1;
}
