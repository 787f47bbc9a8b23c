// gatewarden-bulk-lift: what a long ban list costs the operations that touch
// all of it: the start, the first ban after it, an operator's lift and the
// sweep that lifts many expired bans at once, each beside a baseline
// measured in the same run.  Runs with a stand-in sudo (the nftables
// backend, whose commands it answers with success), so the figures are the
// library's own work, not the firewall's.
//
// usage: gatewarden-bulk-lift BANS EXPIRED
//
// The ban file lists BANS bans of distinct addresses 10.x.y.z, the first
// EXPIRED of them two days old, the rest new, for a ban duration of an hour.
// Measured:
// - one rewrite of the file (write_ban_file() of the same list), the
//   baseline of the sweep;
// - the manager's construction, which reads the file and restores the bans;
// - the first ban after it and the ones after that (an append each);
// - lift() of listed addresses, against one bare lift command through the
//   same stand-in;
// - the first sweep, a minute after construction: from its start to the
//   rename of the rewritten file, while one thread bans a new address every
//   20 ms and another calls fail() and unfail() for an address that is never
//   banned every 20 microseconds; their waits during the sweep against those in
//   the 20 s before it.
// Writes the figures as JSON on standard output (docs/benchmark-json.md).

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.hpp"
#include "firewall/nftables.hpp"
#include "firewall/spawn.hpp"
#include "gatewarden.hpp"
#include "json_report.hpp"
#include "statistics.hpp"
#include "store/ban_file.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long most_bans = 2000000;
constexpr time_t two_days = time_t{2} * 24 * 3600;
constexpr int lifts = 20;
constexpr auto sweep_delay = std::chrono::seconds(60);
constexpr auto before_sweep = std::chrono::seconds(20);
constexpr auto ban_period = std::chrono::milliseconds(20);
// The legitimate client's pace: a sweep of a few hundred milliseconds holds
// some 10,000 of its calls, so that their p99 is no single call that the
// machine held back.  It waits for its next call by spinning, since a sleep
// this short ends tens of microseconds late.
constexpr auto fail_period = std::chrono::microseconds(20);
constexpr auto poll_period = std::chrono::milliseconds(2);
// The longest the sweep may take before the program gives up on it.
constexpr auto sweep_allowance = std::chrono::minutes(5);

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// One timed call: when it began and how long it took.
struct timed_call {
  clock_type::time_point start;
  double ms;
};

// Calls call() every period until stop is set, timing each.
template <typename Call>
std::vector<timed_call> keep_calling(const std::atomic<bool>& stop,
                                     clock_type::duration period,
                                     const Call& call) {
  std::vector<timed_call> calls;
  clock_type::time_point next = clock_type::now();
  while (!stop) {
    const clock_type::time_point start = clock_type::now();
    call();
    calls.push_back(timed_call{start, ms_between(start, clock_type::now())});
    next += period;
    std::this_thread::sleep_until(next);
  }
  return calls;
}

// As keep_calling, waiting for the next call by spinning; a call that ends
// late starts the next period, so that calls never bunch up.
template <typename Call>
std::vector<timed_call> keep_calling_spinning(const std::atomic<bool>& stop,
                                              clock_type::duration period,
                                              const Call& call) {
  std::vector<timed_call> calls;
  clock_type::time_point next = clock_type::now();
  while (!stop) {
    const clock_type::time_point start = clock_type::now();
    call();
    const clock_type::time_point end = clock_type::now();
    calls.push_back(timed_call{start, ms_between(start, end)});
    next = std::max(next + period, end);
    while (clock_type::now() < next) {
    }
  }
  return calls;
}

// The waits of the calls that began in [from, to), and of those that
// overlapped [from, to).
std::vector<double> began_within(const std::vector<timed_call>& calls,
                                 clock_type::time_point from,
                                 clock_type::time_point to) {
  std::vector<double> waits;
  for (const timed_call& call : calls)
    if (call.start >= from && call.start < to) waits.push_back(call.ms);
  return waits;
}

std::vector<double> overlapping(const std::vector<timed_call>& calls,
                                clock_type::time_point from,
                                clock_type::time_point to) {
  std::vector<double> waits;
  for (const timed_call& call : calls) {
    const auto end =
        call.start + std::chrono::duration_cast<clock_type::duration>(
                         std::chrono::duration<double, std::milli>(call.ms));
    if (call.start < to && end > from) waits.push_back(call.ms);
  }
  return waits;
}

}  // namespace

int main(int argc, char** argv) {
  const long bans_arg = argc == 3 ? std::atol(argv[1]) : 0;
  const long expired_arg = argc == 3 ? std::atol(argv[2]) : -1;
  if (bans_arg < lifts + 1 || bans_arg > most_bans || expired_arg < 1 ||
      expired_arg > bans_arg - lifts) {
    std::fprintf(stderr,
                 "usage: gatewarden-bulk-lift BANS (%d-%ld) EXPIRED (1 to "
                 "BANS-%d)\n",
                 lifts + 1, most_bans, lifts);
    return 2;
  }
  const auto bans = static_cast<std::size_t>(bans_arg);
  const auto expired = static_cast<std::size_t>(expired_arg);
  gatewarden_bench::install_stand_in_firewall();
  const std::vector<std::string> addresses =
      gatewarden_bench::client_addresses(bans + 10000);
  const std::string ban_file = gatewarden_bench::scratch_dir() + "/bulk.bans";
  std::vector<dovrik::_ban> listed;
  listed.reserve(bans);
  const time_t now = time(nullptr);
  for (std::size_t i = 0; i < bans; ++i)
    listed.push_back(
        dovrik::_ban{addresses[i], i < expired ? now - two_days : now});

  gatewarden_bench::json_report report(
      "gatewarden-bulk-lift",
      gatewarden_bench::json_fields()
          .add("bans", static_cast<double>(bans))
          .add("expired", static_cast<double>(expired)));

  std::vector<double> rewrites;
  rewrites.reserve(3);
  for (int i = 0; i < 3; ++i) {
    const clock_type::time_point start = clock_type::now();
    if (!dovrik::write_ban_file(ban_file, listed)) {
      std::fprintf(stderr, "gatewarden-bulk-lift: cannot write %s\n",
                   ban_file.c_str());
      return 1;
    }
    rewrites.push_back(ms_between(start, clock_type::now()));
  }
  report.series("rewrite_ms", "ms", rewrites);
  const double one_rewrite_ms = gatewarden_bench::median(rewrites);

  dovrik::gatewarden_options options;
  options.firewall = dovrik::firewall_backend::nftables;
  const clock_type::time_point constructing = clock_type::now();
  dovrik::gatewarden manager(60, 60, 5, ban_file, options);
  const clock_type::time_point constructed = clock_type::now();
  const clock_type::time_point sweep_start = constructed + sweep_delay;
  report.value("construct_ms", "ms", ms_between(constructing, constructed));

  std::size_t next_address = bans;
  const auto time_ban = [&]() {
    const clock_type::time_point start = clock_type::now();
    manager.ban(addresses[next_address++]);
    return ms_between(start, clock_type::now());
  };
  const ino_t started_inode = inode_of(ban_file);
  report.value("first_ban_ms", "ms", time_ban());
  report.value("first_ban_appended", "bool",
               inode_of(ban_file) == started_inode ? 1 : 0);
  std::vector<double> later_bans;
  later_bans.reserve(lifts);
  for (int i = 0; i < lifts; ++i) later_bans.push_back(time_ban());
  report.series("later_ban_ms", "ms", later_bans);

  std::vector<double> bare_lifts;
  std::vector<double> manager_lifts;
  bare_lifts.reserve(lifts);
  manager_lifts.reserve(lifts);
  for (int i = 0; i < lifts; ++i) {
    const std::string& ip = addresses[bans - 1 - static_cast<std::size_t>(i)];
    const clock_type::time_point bare = clock_type::now();
    dovrik::run_program(
        {"sudo", "-n", "nft", dovrik::nft_lift_command("gatewarden", ip)});
    bare_lifts.push_back(ms_between(bare, clock_type::now()));
    const clock_type::time_point lift = clock_type::now();
    if (!manager.lift(ip)) {
      std::fprintf(stderr, "gatewarden-bulk-lift: the lift of %s failed\n",
                   ip.c_str());
      return 1;
    }
    manager_lifts.push_back(ms_between(lift, clock_type::now()));
  }
  report.series("bare_lift_ms", "ms", bare_lifts);
  report.series("lift_ms", "ms", manager_lifts);
  report.value("lift_ratio", "ratio",
               gatewarden_bench::median(manager_lifts) /
                   gatewarden_bench::median(bare_lifts));

  // The probes start before the baseline's window and end after the sweep.
  std::this_thread::sleep_until(sweep_start - before_sweep -
                                std::chrono::seconds(1));
  std::atomic<bool> stop{false};
  std::vector<timed_call> ban_calls;
  std::vector<timed_call> fail_calls;
  std::thread banning([&] {
    ban_calls = keep_calling(stop, ban_period, [&] {
      manager.ban(addresses[next_address++ % addresses.size()]);
    });
  });
  std::thread failing([&] {
    fail_calls = keep_calling_spinning(stop, fail_period, [&] {
      manager.fail("192.0.2.77");
      manager.unfail("192.0.2.77");
    });
  });
  // The rewrite renames a new file over the old one: the sweep's end.
  ino_t inode = inode_of(ban_file);
  bool lifted = false;
  clock_type::time_point swept{};
  while (clock_type::now() < sweep_start + sweep_allowance) {
    std::this_thread::sleep_for(poll_period);
    lifted = lifted || !manager.is_banned(addresses[expired - 1]);
    const ino_t now_inode = inode_of(ban_file);
    if (now_inode != inode && clock_type::now() > sweep_start) {
      if (lifted) {
        swept = clock_type::now();
        break;
      }
    }
    inode = now_inode;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  banning.join();
  failing.join();
  if (swept == clock_type::time_point{}) {
    report.value("unfinished", "bool", 1);
    return 1;
  }
  const double sweep_ms = ms_between(sweep_start, swept);
  report.value("sweep_ms", "ms", sweep_ms);
  report.value("sweep_ratio", "ratio", sweep_ms / one_rewrite_ms);
  const std::vector<double> bans_before =
      began_within(ban_calls, sweep_start - before_sweep, sweep_start);
  const std::vector<double> bans_during =
      overlapping(ban_calls, sweep_start, swept);
  const std::vector<double> fails_before =
      began_within(fail_calls, sweep_start - before_sweep, sweep_start);
  const std::vector<double> fails_during =
      overlapping(fail_calls, sweep_start, swept);
  report.series("ban_before_sweep_ms", "ms", bans_before);
  report.series("ban_during_sweep_ms", "ms", bans_during);
  report.series("fail_before_sweep_ms", "ms", fails_before);
  report.series("fail_during_sweep_ms", "ms", fails_during);
  if (!bans_before.empty() && !bans_during.empty()) {
    report.value("ban_wait_ratio_median", "ratio",
                 gatewarden_bench::median(bans_during) /
                     gatewarden_bench::median(bans_before));
    report.value("ban_wait_ratio_max", "ratio",
                 *std::max_element(bans_during.begin(), bans_during.end()) /
                     *std::max_element(bans_before.begin(), bans_before.end()));
  }
  if (!fails_before.empty() && !fails_during.empty())
    report.value("fail_p99_ratio", "ratio",
                 gatewarden_bench::quantile(fails_during, 0.99) /
                     gatewarden_bench::quantile(fails_before, 0.99));
  return 0;
}
