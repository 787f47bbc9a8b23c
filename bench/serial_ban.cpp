// gatewarden-serial-ban: one thread, as a log reader or a server's single
// reporter thread is, brings address after address to the failure limit,
// on the real nftables backend; each of those addresses holds an idle
// connection that its ban must cut.  It bans real addresses, so it runs only
// inside the firewall sandbox; scripts/bench-burst puts it there and makes
// the client namespace.
//
// usage: gatewarden-serial-ban NETNS ROUNDS COUNT...
//
// NETNS is a network namespace ("ip netns add") whose interface holds the
// addresses 2001:db8:a::10:0 on (as many as the COUNTs add up to), reached
// from here through 2001:db8:a::1.  In one run, written as JSON on standard
// output (docs/benchmark-json.md), wall-clock milliseconds:
//  - single ban: ROUNDS times, taking turns, one bare "sudo -n nft add
//    element" (a set of a table of its own) timed from its start to its
//    end, and one fail() that reaches the limit timed from the call to the
//    moment the kernel announces the element; 300 ms between rounds;
//  - for each COUNT: five bare "sudo -n nft add element" commands one after
//    another, then COUNT addresses, each one failure short of the limit,
//    given their last failure one after another on one thread; timed from
//    the first of those calls until the last call returned, until the last
//    element was in the kernel, and until the last connection was cut.
//    Meanwhile a second thread stands for a legitimate client: a fail() and
//    an unfail() about every millisecond, each fail() timed, for 5 seconds
//    (1 for a COUNT below 500) before the attackers' failures ("quiet") and
//    while they run until the last ban is done ("burst").
// The kernel's announcements are read from its netlink group of nftables
// changes (set_watch), the cuts seen as the connections' ends here close.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.hpp"
#include "firewall/spawn.hpp"
#include "firewall_sandbox.hpp"
#include "gatewarden.hpp"
#include "idle_connections.hpp"
#include "json_report.hpp"
#include "set_watch.hpp"
#include "statistics.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t fail_limit = 3;
constexpr std::size_t most_addresses = 65536;
constexpr uint16_t idle_port = 9090;
// The legit client's calls before the bans: enough of them for a steady
// p99 where the bans take long, a second where they are few (CI's brief
// run).
std::chrono::milliseconds quiet_phase(std::size_t count) {
  return std::chrono::milliseconds(count >= 500 ? 5000 : 1000);
}
// No run of one COUNT waits longer than this for its bans.
constexpr std::chrono::minutes longest_run{20};
const char* const bare_table = "inet gatewarden_bare";
constexpr std::chrono::milliseconds single_pause{300};

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The index-th attacker's address.
std::string attacker(std::size_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:a::10:%zx", index);
  return text;
}

// Addresses that only the bare commands add, each once.
std::string bare_address(std::size_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:f::%zx", index + 1);
  return text;
}

// Addresses of single bans, each once; nothing connects from them.
std::string single_address(std::size_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:e::%zx", index + 1);
  return text;
}

void run_nft(const std::string& command) {
  if (dovrik::run_program({"sudo", "-n", "nft", command}) != 0)
    throw std::runtime_error("\"sudo -n nft " + command + "\" failed");
}

// One bare "sudo -n nft add element" of a ban, as an operator would type it.
double bare_add_ms(std::size_t& next_bare) {
  const std::string ip = bare_address(next_bare++);
  return gatewarden_bench::time_ms("bare add element", ip, [&] {
    return dovrik::run_program({"sudo", "-n", "nft",
                                std::string("add element ") + bare_table +
                                    " banned6 { " + ip + " timeout 600s }"}) ==
           0;
  });
}

struct legit_client {
  std::atomic<bool> stop{false};
  std::vector<std::pair<clock_type::time_point, double>> fail_ms;
  std::thread thread;
};

int run(int argc, char** argv) {
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (int i = 3; i < argc; ++i) {
    const long count = std::atol(argv[i]);
    if (count < 1) break;
    counts.push_back(static_cast<std::size_t>(count));
    total += counts.back();
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 0;
  if (!gatewarden_bench::may_start(
          "gatewarden-serial-ban",
          argc >= 4 && counts.size() == static_cast<std::size_t>(argc - 3) &&
              total <= most_addresses && rounds >= 1 && rounds <= 1000,
          "NETNS ROUNDS COUNT... (ROUNDS 1-1000, the COUNTs at most " +
              std::to_string(most_addresses) + " in all)",
          "scripts/bench-burst"))
    return 2;
  const std::string netns = argv[1];
  // Twice a descriptor a connection: its end here, and the holder's.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  std::vector<double> count_labels(counts.begin(), counts.end());
  gatewarden_bench::json_report report("gatewarden-serial-ban",
                                       gatewarden_bench::json_fields()
                                           .add("rounds", rounds)
                                           .add("counts", count_labels)
                                           .add("fail_limit", fail_limit),
                                       gatewarden_bench::firewall_versions());

  std::vector<std::string> all;
  all.reserve(total);
  for (std::size_t i = 0; i < total; ++i) all.push_back(attacker(i));
  gatewarden_bench::set_watch watch;
  run_nft(std::string("add table ") + bare_table + "; add set " + bare_table +
          " banned6 { type ipv6_addr; flags timeout; }");

  dovrik::gatewarden_options options;
  options.firewall = dovrik::firewall_backend::nftables;
  dovrik::gatewarden manager(600, 60, fail_limit,
                             gatewarden_bench::scratch_dir() + "/serial.bans",
                             options);

  std::size_t next_bare = 0;
  std::vector<double> bare_ms, single_ms;
  for (int round = 0; round < rounds; ++round) {
    const std::string ip = single_address(static_cast<std::size_t>(round));
    for (uint32_t f = 1; f < fail_limit; ++f) manager.fail(ip);
    const auto single = [&] {
      const clock_type::time_point start = clock_type::now();
      manager.fail(ip);
      const std::optional<clock_type::time_point> in =
          watch.all_added({ip}, std::chrono::seconds(10));
      if (!in) throw std::runtime_error("the ban of " + ip + " never came");
      single_ms.push_back(ms_between(start, *in));
    };
    if (round % 2 == 0) {
      bare_ms.push_back(bare_add_ms(next_bare));
      single();
    } else {
      single();
      bare_ms.push_back(bare_add_ms(next_bare));
    }
    // A ban's work goes on after its element (the look for its connections
    // among the idle ones, the cut); the next single ban finds it done, as
    // an attacker who comes by himself does.
    std::this_thread::sleep_for(single_pause);
  }
  report.series("bare_add_element", "ms", bare_ms);
  report.series("single_ban", "ms", single_ms);
  const double bare_median = gatewarden_bench::median(bare_ms);
  const double single_median = gatewarden_bench::median(single_ms);
  report.value("single_ban_per_bare_add", "ratio", single_median / bare_median);

  int status = 0;
  std::size_t first = 0;
  for (const std::size_t count : counts) {
    const gatewarden_bench::json_fields at =
        gatewarden_bench::json_fields().add("addresses",
                                            static_cast<double>(count));
    const std::vector<std::string> ips(
        all.begin() + static_cast<long>(first),
        all.begin() + static_cast<long>(first + count));
    first += count;
    // Only this run's connections are open: each ban looks for its own
    // among all the host's.
    gatewarden_bench::idle_connections connections(netns, ips, "2001:db8:a::1",
                                                   idle_port);
    const clock_type::time_point bare_start = clock_type::now();
    for (int i = 0; i < 5; ++i) bare_add_ms(next_bare);
    const double five_bare_ms = ms_between(bare_start, clock_type::now());
    for (const std::string& ip : ips)
      for (uint32_t f = 1; f < fail_limit; ++f) manager.fail(ip);

    legit_client legit;
    legit.thread = std::thread([&manager, &legit] {
      for (std::size_t i = 0; !legit.stop; ++i) {
        const std::string ip = "2001:db8:b::" + std::to_string(1 + i % 50);
        const clock_type::time_point began = clock_type::now();
        manager.fail(ip);
        legit.fail_ms.emplace_back(began, ms_between(began, clock_type::now()));
        manager.unfail(ip);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(quiet_phase(count));
    const clock_type::time_point start = clock_type::now();
    for (const std::string& ip : ips) manager.fail(ip);
    const clock_type::time_point returned = clock_type::now();
    const std::optional<clock_type::time_point> in_kernel =
        watch.all_added(ips, longest_run);
    const std::optional<clock_type::time_point> cut =
        connections.all_closed(ips, std::chrono::seconds(60));
    legit.stop = true;
    legit.thread.join();

    std::vector<double> quiet, burst;
    for (const auto& [began, ms] : legit.fail_ms)
      (began < start ? quiet : burst).push_back(ms);
    report.value("five_bare_add_elements", "ms", five_bare_ms, at);
    report.value("calls_returned", "ms", ms_between(start, returned), at);
    report.value(
        "banned", "addresses",
        static_cast<double>(std::count_if(
            ips.begin(), ips.end(),
            [&](const std::string& ip) { return manager.is_banned(ip); })),
        at);
    report.value("in_kernel_count", "addresses",
                 static_cast<double>(watch.how_many_added(ips)), at);
    if (in_kernel)
      report.value("in_kernel", "ms", ms_between(start, *in_kernel), at);
    if (cut) report.value("connections_cut", "ms", ms_between(start, *cut), at);
    if (in_kernel && cut) {
      const double done = ms_between(start, std::max(*in_kernel, *cut));
      report.value("all_done", "ms", done, at);
      report.value("all_done_per_five_bare", "ratio", done / five_bare_ms, at);
    } else {
      status = 1;
    }
    report.series("legit_fail", "ms", quiet,
                  gatewarden_bench::json_fields(at).add("phase", "quiet"));
    report.series("legit_fail", "ms", burst,
                  gatewarden_bench::json_fields(at).add("phase", "burst"));
  }
  if (watch.overrun()) {
    std::fprintf(stderr,
                 "gatewarden-serial-ban: the kernel's announcements "
                 "overran the watcher's buffer\n");
    status = 1;
  }
  run_nft(std::string("delete table ") + bare_table);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gatewarden-serial-ban: %s\n", error.what());
    return 1;
  }
}
