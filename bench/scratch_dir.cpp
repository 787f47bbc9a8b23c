#include "scratch_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace gatewarden_bench {

namespace {

class scratch_directory {
 public:
  scratch_directory() {
    const char* parent = getenv("GATEWARDEN_BENCH_DIR");
    std::string pattern =
        std::string(parent ? parent : ".") + "/gatewarden-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch directory in " + pattern);
    path_ = std::filesystem::absolute(pattern).lexically_normal().string();
  }
  ~scratch_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& scratch_dir() {
  static const scratch_directory directory;
  return directory.path();
}

}  // namespace gatewarden_bench
