// gatewarden-bench: what each operation of the ban manager costs.
//
// Every benchmark runs with a stand-in sudo first on PATH, in a scratch
// directory on the disk that $GATEWARDEN_BENCH_DIR names (default: the
// working directory).

#include <benchmark/benchmark.h>

#include "bench_env.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gatewarden_bench::install_stand_in_firewall();
  benchmark::AddCustomContext("scratch_dir", gatewarden_bench::scratch_dir());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
