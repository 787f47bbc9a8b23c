// is_in_white_list() of an address that is not on the list, the usual case
// on the request path: a list of single addresses, and one of networks of
// one prefix length, which costs one look-up for the length, however many
// networks share it.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench_env.hpp"
#include "gatewarden.hpp"

namespace gatewarden_bench {

namespace {

// One manager for each length, built once, so that its start is not timed.
dovrik::gatewarden& manager_with_white_list(std::size_t length) {
  static std::map<std::size_t, std::unique_ptr<dovrik::gatewarden>> managers;
  std::unique_ptr<dovrik::gatewarden>& manager = managers[length];
  if (!manager) {
    manager = std::make_unique<dovrik::gatewarden>(
        60, 60, 5, scratch_dir() + "/white-list.bans");
    // 172.16.0.0/12 stands apart from the client addresses.
    for (std::size_t i = 0; i < length; ++i) {
      manager->add_white_list("172." + std::to_string(16 + (i >> 16 & 15)) +
                              "." + std::to_string(i >> 8 & 255) + "." +
                              std::to_string(i & 255));
    }
  }
  return *manager;
}

void BM_is_in_white_list(benchmark::State& state) {
  dovrik::gatewarden& manager =
      manager_with_white_list(static_cast<std::size_t>(state.range(0)));
  const std::string client = "203.0.113.7";
  for (auto _ : state)
    benchmark::DoNotOptimize(manager.is_in_white_list(client));
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_is_in_white_list)->Arg(1)->Arg(100)->Arg(10000);

dovrik::gatewarden& manager_with_white_networks(std::size_t length) {
  static std::map<std::size_t, std::unique_ptr<dovrik::gatewarden>> managers;
  std::unique_ptr<dovrik::gatewarden>& manager = managers[length];
  if (!manager) {
    manager = std::make_unique<dovrik::gatewarden>(
        60, 60, 5, scratch_dir() + "/white-networks.bans");
    for (std::size_t i = 0; i < length; ++i) {
      manager->add_white_list("172." + std::to_string(16 + (i >> 8 & 15)) +
                              "." + std::to_string(i & 255) + ".0/24");
    }
  }
  return *manager;
}

void BM_is_in_white_list_networks(benchmark::State& state) {
  dovrik::gatewarden& manager =
      manager_with_white_networks(static_cast<std::size_t>(state.range(0)));
  const std::string client = "203.0.113.7";
  for (auto _ : state)
    benchmark::DoNotOptimize(manager.is_in_white_list(client));
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_is_in_white_list_networks)->Arg(1)->Arg(1000);

}  // namespace

}  // namespace gatewarden_bench
