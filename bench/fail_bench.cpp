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

const std::vector<std::string>& addresses() {
  static const std::vector<std::string> all = client_addresses(address_count);
  return all;
}

// A manager built once and shared, so that its start is not timed.  Every
// address already has a record, so each timed call
// finds one and counts, as fail() does for a client that keeps failing.
struct counting_setup {
  counting_setup() {
    manager.add_white_list(four_white_listed());
    for (const std::string& ip : addresses()) manager.fail(ip);
  }
  dovrik::gatewarden manager{never, never, never, scratch_dir() + "/fail.bans"};
};

// The floor, in the same state.
struct floor_setup {
  floor_setup() {
    for (const std::string& ip : addresses()) counter.fail(ip);
  }
  bare_counter counter{never, four_white_listed()};
};

dovrik::gatewarden& counting_manager() {
  static counting_setup setup;
  return setup.manager;
}

bare_counter& counting_floor() {
  static floor_setup setup;
  return setup.counter;
}

template <typename Counter>
void count_failures(benchmark::State& state, Counter& counter) {
  const std::vector<std::string>& ips = addresses();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) *
                     address_count / static_cast<std::size_t>(state.threads());
  for (auto _ : state) {
    benchmark::DoNotOptimize(counter.fail(ips[next]));
    next = (next + 1) % address_count;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_fail_counting(benchmark::State& state) {
  count_failures(state, counting_manager());
}
BENCHMARK(BM_fail_counting);

void BM_fail_baseline(benchmark::State& state) {
  count_failures(state, counting_floor());
}
BENCHMARK(BM_fail_baseline);

// All threads share one manager, so they queue on its failure table's lock;
// items_per_second is the throughput of all threads together.
void BM_fail_contended(benchmark::State& state) {
  count_failures(state, counting_manager());
}
BENCHMARK(BM_fail_contended)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

}  // namespace gatewarden_bench
