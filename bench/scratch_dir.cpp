/*
 * Holds a single temporary directory in function-local statics, so that callers anywhere in the
 * process get the same path.
 */
#include "scratch_dir.hpp"

#include <stdlib.h>

#include "temp_dir.hpp"

namespace gatewarden_bench {

const std::string& scratch_dir() {
  static const char* const parent = getenv("GATEWARDEN_BENCH_DIR");
  static const gatewarden_support::temp_dir directory(parent ? parent : ".",
                                                      "gatewarden-bench");
  return directory.path();
}

}  // namespace gatewarden_bench
