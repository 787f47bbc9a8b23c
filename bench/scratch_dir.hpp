// A private scratch directory on a real disk for the benchmarks' files.

#ifndef GATEWARDEN_BENCH_SCRATCH_DIR_HPP_
#define GATEWARDEN_BENCH_SCRATCH_DIR_HPP_

#include <string>

namespace gatewarden_bench {

// Made by the first call, under $GATEWARDEN_BENCH_DIR, or under the working
// directory when that is unset: not under /tmp, which may be a tmpfs where
// fsync() costs nothing.  Removed with everything in it at exit.
const std::string& scratch_dir();

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_SCRATCH_DIR_HPP_
