// is_banned() on the request path, at 10, 1,000 and 100,000 bans, beside a
// bare std::unordered_set of the same addresses looked up in the same way.
// Each size is timed for a banned client (hit) and for one that is not
// (miss, the usual case).

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_env.hpp"
#include "gatewarden.hpp"

namespace gatewarden_bench {

namespace {

// The timed look-ups cycle through this many different client texts.
constexpr std::size_t probe_count = 1024;

// As minutes, long enough that the sweeper lifts none of the bans.
constexpr uint32_t never = std::numeric_limits<uint32_t>::max();

// The client texts to look up: banned ones, or as many that are not.
std::vector<std::string> probes(std::size_t bans, bool banned) {
  std::vector<std::string> clients;
  clients.reserve(probe_count);
  if (!banned) {
    // 172.16.0.0/12 stands apart from the banned 10.0.0.0/8.
    for (std::size_t i = 0; i < probe_count; ++i)
      clients.push_back("172.16." + std::to_string(i >> 8) + "." +
                        std::to_string(i & 255));
    return clients;
  }
  const std::vector<std::string> all = client_addresses(bans);
  for (std::size_t i = 0; i < probe_count; ++i)
    clients.push_back(all[(i * 7919) % bans]);
  return clients;
}

// One manager for each number of bans, built once from a ban file, so that
// neither its start nor a ban through the stand-in firewall is timed.
dovrik::gatewarden& manager_with_bans(std::size_t bans) {
  static std::map<std::size_t, std::unique_ptr<dovrik::gatewarden>> managers;
  std::unique_ptr<dovrik::gatewarden>& manager = managers[bans];
  if (!manager) {
    const std::string path =
        scratch_dir() + "/is-banned-" + std::to_string(bans) + ".bans";
    {
      std::ofstream file(path);
      const std::string start = std::to_string(time(nullptr));
      for (const std::string& ip : client_addresses(bans))
        file << ip << '-' << start << '\n';
    }
    manager = std::make_unique<dovrik::gatewarden>(never, never, never, path);
  }
  return *manager;
}

void BM_is_banned(benchmark::State& state) {
  const auto bans = static_cast<std::size_t>(state.range(0));
  dovrik::gatewarden& manager = manager_with_bans(bans);
  const std::vector<std::string> clients = probes(bans, state.range(1) != 0);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.is_banned(clients[next]));
    next = (next + 1) % probe_count;
  }
  state.counters["bans"] = static_cast<double>(bans);
}

void BM_is_banned_baseline(benchmark::State& state) {
  const auto bans = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> all = client_addresses(bans);
  const std::unordered_set<std::string> banned(all.begin(), all.end());
  const std::vector<std::string> clients = probes(bans, state.range(1) != 0);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(banned.find(clients[next]) != banned.end());
    next = (next + 1) % probe_count;
  }
  state.counters["bans"] = static_cast<double>(bans);
}

void ban_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgsProduct({{10, 1000, 100000}, {1, 0}})
      ->ArgNames({"bans", "hit"});
}
BENCHMARK(BM_is_banned)->Apply(ban_sizes);
BENCHMARK(BM_is_banned_baseline)->Apply(ban_sizes);

// One manager with 1,000 bans asked by all threads at once, each through its
// own texts, half of them banned; items_per_second is the throughput of all
// threads together, whose ratio to one thread's is how is_banned() scales.
void BM_is_banned_contended(benchmark::State& state) {
  static dovrik::gatewarden& manager = manager_with_bans(1000);
  const std::vector<std::string> banned = probes(1000, true);
  const std::vector<std::string> not_banned = probes(1000, false);
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    const std::vector<std::string>& clients = next % 2 ? banned : not_banned;
    benchmark::DoNotOptimize(manager.is_banned(clients[next % probe_count]));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_is_banned_contended)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(15)
    ->UseRealTime();

}  // namespace

}  // namespace gatewarden_bench
