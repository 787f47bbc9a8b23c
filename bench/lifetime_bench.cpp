// A manager's whole life with no ban due: construction (the ban file read,
// the sweeper started) and destruction (the sweeper woken for its last sweep
// and waited for).  A server pays it once per start and stop, a test once
// per manager; the destructor promises well under 0.1 s.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_env.hpp"
#include "gatewarden.hpp"

namespace gatewarden_bench {

namespace {

void BM_manager_lifetime(benchmark::State& state) {
  const std::string path = scratch_dir() + "/lifetime.bans";
  std::ofstream(path).close();
  for (auto _ : state) {
    const dovrik::gatewarden manager(60, 10, 3, path);
    benchmark::DoNotOptimize(&manager);
  }
}
BENCHMARK(BM_manager_lifetime)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace gatewarden_bench
