// The ban file at 10, 1,000 and 100,000 bans: the crash-safe rewrite that
// follows every ban and lift, and the reading at construction.
//
// The rewrite goes to the scratch directory's disk and waits for two
// fsync() calls, of the new file and of its directory; they, not the
// formatting, are most of its cost, and they wait without using the CPU, so
// it is timed by the wall clock.  The reading finds the file in the page
// cache, as it usually will at a restart.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "store/ban_file.hpp"

namespace gatewarden_bench {

namespace {

std::vector<dovrik::_ban> bans(std::size_t count) {
  std::vector<dovrik::_ban> list;
  list.reserve(count);
  const time_t start = 1800000000;
  for (const std::string& ip : client_addresses(count))
    list.push_back(dovrik::_ban{ip, start + static_cast<time_t>(list.size())});
  return list;
}

// Reports the bytes of the file that each iteration wrote or read, and its
// number of bans.
void count_file(benchmark::State& state,
                const std::vector<dovrik::_ban>& list) {
  std::size_t size = 0;
  for (const dovrik::_ban& ban : list)
    size += dovrik::format_ban_line(ban).size();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["bans"] = static_cast<double>(list.size());
}

void file_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

void BM_ban_file_rewrite(benchmark::State& state) {
  const std::vector<dovrik::_ban> list =
      bans(static_cast<std::size_t>(state.range(0)));
  const std::string path = scratch_dir() + "/rewrite.bans";
  for (auto _ : state) {
    if (!dovrik::write_ban_file(path, list)) {
      state.SkipWithError("the ban file could not be written");
      break;
    }
  }
  count_file(state, list);
}
BENCHMARK(BM_ban_file_rewrite)->Apply(file_sizes)->UseRealTime();

void BM_ban_file_load(benchmark::State& state) {
  const std::vector<dovrik::_ban> list =
      bans(static_cast<std::size_t>(state.range(0)));
  const std::string path = scratch_dir() + "/load.bans";
  if (!dovrik::write_ban_file(path, list)) {
    state.SkipWithError("the ban file could not be written");
    return;
  }
  for (auto _ : state) {
    std::vector<dovrik::_ban> loaded;
    dovrik::read_ban_file(path, loaded, time(nullptr),
                          [](const std::string&) {});
    benchmark::DoNotOptimize(loaded.data());
  }
  count_file(state, list);
}
BENCHMARK(BM_ban_file_load)->Apply(file_sizes);

}  // namespace

}  // namespace gatewarden_bench
