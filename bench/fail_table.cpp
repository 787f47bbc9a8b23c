// gatewarden-fail-table: what a big failure table costs: memory per record,
// the time of fail() as the table grows, and how long the sweeper's pass
// over the records keeps the table locked.  This is what an attacker who
// never repeats an address, say one rotating through an IPv6 /64, makes a
// server hold for a whole failure interval.  Runs with a stand-in sudo; no
// firewall command succeeds, and none is needed.
//
// usage: gatewarden-fail-table ipv4|ipv6 RECORDS
//
// RECORDS distinct addresses fail once each: IPv4 texts 10.x.y.z, or IPv6
// texts written out in full, 39 characters.  Memory is the growth of the
// resident set over the filling, divided by the records.  The sweeper's
// pass is timed from outside, by the wait of a fail() call that a probing
// thread makes about every 50 µs: its longest wait around a sweep is the
// time the pass held the table's lock.  The first sweep, a minute after
// start, finds the records younger than the failure interval of one minute
// and keeps them; the second drops them all.  Takes a little over two
// minutes (under faketime -f '+0 x60', a few seconds).  Writes the figures
// as JSON on standard output (docs/benchmark-json.md).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.hpp"
#include "gatewarden.hpp"
#include "json_report.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t most_records = 16777216;
constexpr std::size_t repeated_fails = 200000;
// The sweeper's first pass comes a minute after the manager starts, the
// second a minute later; the probe runs past both.
constexpr std::chrono::seconds first_sweep_by{100};
constexpr std::chrono::seconds probe_until{135};
// Records made in the sweeper's first second would be a whole minute old at
// its first pass.
constexpr std::chrono::seconds settle{2};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::vector<std::string> ipv6_addresses(std::size_t count) {
  std::vector<std::string> addresses;
  addresses.reserve(count);
  char text[48];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "2001:0db8:85a3:0042:%04x:%04x:%04x:%04x",
                  0x8000u, static_cast<unsigned>(i >> 32 & 0xffff),
                  static_cast<unsigned>(i >> 16 & 0xffff),
                  static_cast<unsigned>(i & 0xffff));
    addresses.emplace_back(text);
  }
  return addresses;
}

double ns_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::nano>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool ipv6 = argc == 3 && std::strcmp(argv[1], "ipv6") == 0;
  const long records_arg = argc == 3 ? std::atol(argv[2]) : 0;
  if (argc != 3 || (!ipv6 && std::strcmp(argv[1], "ipv4") != 0) ||
      records_arg < 1 || static_cast<std::size_t>(records_arg) > most_records) {
    std::fprintf(stderr,
                 "usage: gatewarden-fail-table ipv4|ipv6 RECORDS (1-%zu)\n",
                 most_records);
    return 2;
  }
  const auto records = static_cast<std::size_t>(records_arg);
  gatewarden_bench::install_stand_in_firewall();
  const std::vector<std::string> addresses =
      ipv6 ? ipv6_addresses(records)
           : gatewarden_bench::client_addresses(records);
  const std::string probe = ipv6 ? "2001:db8::1" : "192.0.2.1";

  // No address ever reaches the limit.
  dovrik::gatewarden manager(600, 1, std::numeric_limits<uint32_t>::max(),
                             gatewarden_bench::scratch_dir() + "/table.bans");
  const clock_type::time_point start = clock_type::now();
  std::this_thread::sleep_for(settle);

  gatewarden_bench::json_report report(
      "gatewarden-fail-table",
      gatewarden_bench::json_fields()
          .add("family", std::string(ipv6 ? "ipv6" : "ipv4"))
          .add("records", static_cast<double>(records)));
  report.value("address_characters", "characters",
               static_cast<double>(addresses.back().size()));
  const std::size_t rss_before = resident_bytes();
  std::size_t done = 0;
  for (std::size_t upto = 1000;; upto *= 10) {
    upto = std::min(upto, records);
    const std::size_t from = done;
    const clock_type::time_point began = clock_type::now();
    for (; done < upto; ++done) manager.fail(addresses[done]);
    report.value(
        "ns_per_new_fail", "ns",
        ns_between(began, clock_type::now()) / static_cast<double>(upto - from),
        gatewarden_bench::json_fields()
            .add("from", static_cast<double>(from))
            .add("to", static_cast<double>(upto)));
    if (upto == records) break;
  }
  const std::size_t rss_after = resident_bytes();
  const auto growth = static_cast<double>(rss_after - rss_before);
  report.value("rss_growth_bytes", "bytes", growth);
  report.value("bytes_per_record", "bytes",
               growth / static_cast<double>(records));

  // A second failure of addresses spread over the whole table.
  std::size_t at = 0;
  const clock_type::time_point began = clock_type::now();
  for (std::size_t i = 0; i < repeated_fails; ++i) {
    at = (at + 7919) % records;
    manager.fail(addresses[at]);
  }
  report.value("ns_per_repeated_fail", "ns",
               ns_between(began, clock_type::now()) / repeated_fails);

  std::atomic<bool> probing{true};
  double keep_wait_ms = 0;
  double drop_wait_ms = 0;
  std::thread prober([&] {
    while (probing) {
      const clock_type::time_point called = clock_type::now();
      manager.fail(probe);
      const double ms = ns_between(called, clock_type::now()) / 1e6;
      double& longest =
          called - start < first_sweep_by ? keep_wait_ms : drop_wait_ms;
      longest = std::max(longest, ms);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::this_thread::sleep_until(start + probe_until);
  probing = false;
  prober.join();
  const bool dropped =
      !manager.unfail(addresses.front()) && !manager.unfail(addresses.back());
  report.value("sweep_keep_hold_ms", "ms", keep_wait_ms);
  report.value("sweep_drop_hold_ms", "ms", drop_wait_ms);
  report.value("dropped", "bool", dropped ? 1 : 0);
  return dropped ? 0 : 1;
}
