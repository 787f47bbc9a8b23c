// fail() on the request path: one failure of one of 1,024 known addresses,
// against the floor of the same counting, alone and from many threads.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bare_counter.hpp"
#include "bench_env.hpp"
#include "gatewarden.hpp"

namespace gatewarden_bench {

namespace {

constexpr std::size_t address_count = 1024;

// High enough that no record reaches the limit and, as a number of minutes,
// that the sweeper forgets no record while the benchmarks run.
constexpr uint32_t never = std::numeric_limits<uint32_t>::max();

const std::vector<std::string>& ipv4_addresses() {
  static const std::vector<std::string> all = client_addresses(address_count);
  return all;
}

const std::vector<std::string>& ipv6_addresses() {
  static const std::vector<std::string> all =
      ipv6_client_addresses(address_count);
  return all;
}

// A manager built once for each family and shared, so that its start is not
// timed.  Every address already has a record, so each timed call finds one
// and counts, as fail() does for a client that keeps failing.  IPv6 clients
// are counted by address, as IPv4 ones are, so that both families do the
// same work.
struct counting_setup {
  counting_setup(const std::vector<std::string>& ips, const char* file)
      : manager(never, never, never, scratch_dir() + file) {
    manager.add_white_list(four_white_listed());
    for (const std::string& ip : ips) manager.fail(ip);
  }
  dovrik::gatewarden manager;
};

// The floor, in the same state.
struct floor_setup {
  explicit floor_setup(const std::vector<std::string>& ips) {
    for (const std::string& ip : ips) counter.fail(ip);
  }
  bare_counter counter{never, four_white_listed()};
};

dovrik::gatewarden& counting_manager(bool ipv6) {
  static counting_setup ipv4(ipv4_addresses(), "/fail.bans");
  static counting_setup ipv6_setup(ipv6_addresses(), "/fail6.bans");
  return ipv6 ? ipv6_setup.manager : ipv4.manager;
}

bare_counter& counting_floor(bool ipv6) {
  static floor_setup ipv4(ipv4_addresses());
  static floor_setup ipv6_setup(ipv6_addresses());
  return ipv6 ? ipv6_setup.counter : ipv4.counter;
}

template <typename Counter>
void count_failures(benchmark::State& state, Counter& counter,
                    bool ipv6 = false) {
  const std::vector<std::string>& ips =
      ipv6 ? ipv6_addresses() : ipv4_addresses();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) *
                     address_count / static_cast<std::size_t>(state.threads());
  for (auto _ : state) {
    benchmark::DoNotOptimize(counter.fail(ips[next]));
    next = (next + 1) % address_count;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_fail_counting(benchmark::State& state) {
  count_failures(state, counting_manager(false));
}
BENCHMARK(BM_fail_counting);

void BM_fail_baseline(benchmark::State& state) {
  count_failures(state, counting_floor(false));
}
BENCHMARK(BM_fail_baseline);

void BM_fail_counting_ipv6(benchmark::State& state) {
  count_failures(state, counting_manager(true), true);
}
BENCHMARK(BM_fail_counting_ipv6);

void BM_fail_baseline_ipv6(benchmark::State& state) {
  count_failures(state, counting_floor(true), true);
}
BENCHMARK(BM_fail_baseline_ipv6);

// All threads share one manager, each failing addresses of its own (a slice
// of the 1,024); items_per_second is the throughput of all threads together.
void BM_fail_contended(benchmark::State& state) {
  dovrik::gatewarden& manager = counting_manager(false);
  const std::vector<std::string>& ips = ipv4_addresses();
  const auto threads = static_cast<std::size_t>(state.threads());
  const std::size_t slice = address_count / threads;
  const std::size_t first =
      static_cast<std::size_t>(state.thread_index()) * slice;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.fail(ips[first + next]));
    next = next + 1 == slice ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
// All threads fail one address, which never reaches the limit: they meet
// on its stripe's lock alone.
void BM_fail_same_address(benchmark::State& state) {
  dovrik::gatewarden& manager = counting_manager(false);
  const std::string& ip = ipv4_addresses().front();
  for (auto _ : state) benchmark::DoNotOptimize(manager.fail(ip));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fail_same_address)->Threads(1)->Threads(15)->UseRealTime();

BENCHMARK(BM_fail_contended)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(15)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

}  // namespace gatewarden_bench
