// gatewarden-burst: many attackers reach the failure limit at once while a
// server's other clients keep logging in, on a real firewall.  It bans real
// addresses, so it runs only inside the firewall sandbox;
// scripts/bench-capacity puts it there.
//
// usage: gatewarden-burst ATTACKERS [PRELOADED_BANS [ufw|nftables]]
//
// With ufw (the default), PRELOADED_BANS deny rules stand in ufw before the
// run.  With nftables, the ban file lists PRELOADED_BANS bans when the
// manager starts (IPv4 ones first, then IPv6), which it puts back into the
// kernel; the time that takes is printed too.  Both print what 10 bare
// "sudo -n ufw prepend" calls take, timed in the same run.
//
// ATTACKERS addresses (at most 500) each fail twice, one short of the limit
// of 3.  Then 16 threads give each of them its third failure at the same
// moment, and each of those fail() calls bans.  Meanwhile 8 threads stand for
// the server's legitimate clients, 50 addresses: each reports a failure and a
// good login (fail, then unfail) and checks is_banned, about once a
// millisecond, and times every call.  Written as JSON on standard output
// (docs/benchmark-json.md): the time from the release of the attackers until
// the last of their bans was made, and the legit calls' latency
// before the burst and during it, labelled with the phase.  Wall-clock
// milliseconds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_env.hpp"
#include "firewall/firewall.hpp"
#include "firewall/spawn.hpp"
#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "json_report.hpp"
#include "store/ban_file.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int most_attackers = 500;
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

// The calls of samples that began in [from, to), in milliseconds.
std::vector<double> between(const std::vector<sample>& samples,
                            clock_type::time_point from,
                            clock_type::time_point to) {
  std::vector<double> ms;
  for (const sample& s : samples)
    if (s.began >= from && s.began < to) ms.push_back(s.ms);
  return ms;
}

// The index-th attacker: 203.0.113.1 to .254, then 192.0.2.1 on.
std::string attacker_address(int index) {
  return index < 254 ? "203.0.113." + std::to_string(index + 1)
                     : "192.0.2." + std::to_string(index - 253);
}

// The index-th preloaded ban of the nftables run: the benchmarks' IPv4
// range first, then IPv6 addresses of the documentation range.
std::string preloaded_ban(std::size_t index) {
  constexpr std::size_t ipv4_count = std::size_t{1} << 17;  // 198.18.0.0/15
  if (index < ipv4_count) return gatewarden_bench::preloaded_address(index);
  index -= ipv4_count;
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:f:%zx:%zx::1", index >> 16,
                index & 0xffff);
  return text;
}

// Times 10 bare "sudo -n ufw prepend" calls, as a user of ufw would run
// them, on addresses that nothing else bans.
double ten_prepends_ms() {
  double total = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string ip = "198.51.100." + std::to_string(201 + i);
    total += gatewarden_bench::time_ms("bare prepend", ip, [&] {
      return dovrik::is_rule_added_reply(
          gatewarden_bench::bare_ufw("prepend", ip));
    });
  }
  return total;
}

int run(int argc, char** argv) {
  const int attackers = argc > 1 ? std::atoi(argv[1]) : 0;
  const long preloaded = argc > 2 ? std::atol(argv[2]) : 0;
  const std::string backend = argc > 3 ? argv[3] : "ufw";
  if (!gatewarden_bench::may_start(
          "gatewarden-burst",
          argc <= 4 && attackers >= 1 && attackers <= most_attackers &&
              preloaded >= 0 && (backend == "ufw" || backend == "nftables"),
          "ATTACKERS (1-" + std::to_string(most_attackers) +
              ") [PRELOADED_BANS [ufw|nftables]]",
          "scripts/bench-capacity"))
    return 2;
  gatewarden_bench::json_report report(
      "gatewarden-burst",
      gatewarden_bench::json_fields()
          .add("attackers", attackers)
          .add("preloaded_bans", static_cast<double>(preloaded))
          .add("backend", backend)
          .add("attack_threads", attack_threads)
          .add("legit_threads", legit_threads)
          .add("legit_addresses", legit_addresses),
      gatewarden_bench::firewall_versions());
  const bool nftables = backend == "nftables";
  const std::string ban_file = gatewarden_bench::scratch_dir() + "/burst.bans";
  std::size_t rules_before = 0;
  dovrik::gatewarden_options options;
  if (nftables) {
    options.firewall = dovrik::firewall_backend::nftables;
    std::vector<dovrik::_ban> listed;
    listed.reserve(static_cast<std::size_t>(preloaded));
    const time_t now = time(nullptr);
    for (long i = 0; i < preloaded; ++i)
      listed.push_back({preloaded_ban(static_cast<std::size_t>(i)), now});
    if (!dovrik::write_ban_file(ban_file, listed)) {
      std::fprintf(stderr, "gatewarden-burst: cannot write %s\n",
                   ban_file.c_str());
      return 1;
    }
  } else {
    rules_before = gatewarden_bench::preload_deny_rules(
        static_cast<std::size_t>(preloaded));
  }
  const double prepends_ms = ten_prepends_ms();

  const clock_type::time_point start = clock_type::now();
  dovrik::gatewarden manager(600, 60, fail_limit, ban_file, options);
  const double start_ms = ms_between(start, clock_type::now());
  // One ban alone, as an attacker who comes by himself gets it.
  const double single_ban_ms = gatewarden_bench::time_ms(
      "ban", "198.51.100.250", [&] { return manager.ban("198.51.100.250"); });
  // The ten bare prepends and the single ban stand in the chain too.
  if (!nftables) rules_before = gatewarden_bench::rules_in_user_chain();
  std::vector<std::string> attacker_ips;
  for (int i = 0; i < attackers; ++i) {
    attacker_ips.push_back(attacker_address(i));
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

  std::vector<std::thread> attack;
  attack.reserve(attack_threads);
  for (int t = 0; t < attack_threads; ++t) {
    attack.emplace_back([&, t] {
      while (!released) std::this_thread::yield();
      for (auto i = static_cast<std::size_t>(t); i < attacker_ips.size();
           i += attack_threads)
        manager.fail(attacker_ips[i]);
    });
  }
  std::this_thread::sleep_for(quiet_phase);
  const clock_type::time_point release = clock_type::now();
  released = true;
  for (std::thread& thread : attack) thread.join();
  // fail() hands its ban to the manager's banning thread: the burst is over
  // once every ban has been made.
  manager.wait_for_bans();
  const clock_type::time_point burst_end = clock_type::now();
  burst_over = true;
  for (std::thread& thread : threads) thread.join();

  int banned = 0;
  for (const std::string& ip : attacker_ips) banned += manager.is_banned(ip);
  // With nftables: nft confirms every attacker's element, 50 in a command
  // (it refuses to look up some hundreds at once).
  std::size_t in_chain = 0;
  bool in_kernel = true;
  if (nftables) {
    for (std::size_t first = 0; first < attacker_ips.size(); first += 50) {
      std::string elements;
      for (std::size_t i = first; i < std::min(first + 50, attacker_ips.size());
           ++i)
        elements += (elements.empty() ? "" : ", ") + attacker_ips[i];
      in_kernel = dovrik::run_program({"nft",
                                       "get element inet gatewarden "
                                       "banned4 { " +
                                           elements + " }"}) == 0 &&
                  in_kernel;
    }
  } else {
    in_chain = gatewarden_bench::rules_in_user_chain();
  }

  const double burst_ms = ms_between(release, burst_end);
  if (nftables) {
    report.value("start_ms", "ms", start_ms);
    report.value("in_kernel", "bool", in_kernel ? 1 : 0);
  } else {
    report.value("rules_before", "rules", static_cast<double>(rules_before));
    report.value("rules_after", "rules", static_cast<double>(in_chain));
  }
  report.value("banned", "addresses", banned);
  report.value("ten_prepends_ms", "ms", prepends_ms);
  report.value("single_ban_ms", "ms", single_ban_ms);
  report.value("burst_ms", "ms", burst_ms);
  report.value("bans_per_second", "1/s", attackers / (burst_ms / 1000));
  report.value("burst_per_ten_prepends", "ratio", burst_ms / prepends_ms);
  for (const auto& [phase, from, to] :
       {std::make_tuple("quiet", legit_start, release),
        std::make_tuple("burst", release, burst_end)}) {
    std::vector<sample> fail, unfail, is_banned;
    for (const legit_samples& s : legit) {
      fail.insert(fail.end(), s.fail.begin(), s.fail.end());
      unfail.insert(unfail.end(), s.unfail.begin(), s.unfail.end());
      is_banned.insert(is_banned.end(), s.is_banned.begin(), s.is_banned.end());
    }
    const gatewarden_bench::json_fields at =
        gatewarden_bench::json_fields().add("phase", std::string(phase));
    report.series("fail", "ms", between(fail, from, to), at);
    report.series("unfail", "ms", between(unfail, from, to), at);
    report.series("is_banned", "ms", between(is_banned, from, to), at);
  }
  const bool all_in =
      nftables ? in_kernel : in_chain == rules_before + attackers;
  return banned == attackers && all_in ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gatewarden-burst: %s\n", error.what());
    return 1;
  }
}
