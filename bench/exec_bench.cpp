// The command runner on "true", beside the floor of starting and reaping a
// process: posix_spawn() and waitpid() of /bin/true.  The runner also starts
// /bin/sh, for which "true" is a built-in, and reads its output through a
// pipe.  Both wait for another process, so they are timed by the wall clock.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "firewall/exec.hpp"

extern char** environ;

namespace gatewarden_bench {

namespace {

void BM_exec_true(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dovrik::exec("true"));
}
BENCHMARK(BM_exec_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_exec_true_baseline(benchmark::State& state) {
  char program[] = "/bin/true";
  char* const argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn of /bin/true failed");
      break;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
BENCHMARK(BM_exec_true_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace gatewarden_bench
