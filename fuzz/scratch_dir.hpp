// A private directory for one fuzz run, removed with its content when the
// run ends normally.

#ifndef GATEWARDEN_FUZZ_SCRATCH_DIR_HPP_
#define GATEWARDEN_FUZZ_SCRATCH_DIR_HPP_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace gatewarden_fuzz {

class scratch_dir {
 public:
  // Made under base, a directory that must exist.
  explicit scratch_dir(const std::string& base) {
    std::string pattern = base + "/gatewarden-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace gatewarden_fuzz

#endif  // GATEWARDEN_FUZZ_SCRATCH_DIR_HPP_
