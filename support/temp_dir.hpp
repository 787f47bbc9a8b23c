// A private temporary directory for a test, a benchmark or a fuzz run.

#ifndef GATEWARDEN_SUPPORT_TEMP_DIR_HPP_
#define GATEWARDEN_SUPPORT_TEMP_DIR_HPP_

#include <string>

namespace gatewarden_support {

// Made, mode 0700, as parent/<prefix>.XXXXXX; removed with everything in it
// when the object ends.  Throws std::runtime_error when it cannot be made.
class temp_dir {
 public:
  explicit temp_dir(const std::string& parent = "/tmp",
                    const std::string& prefix = "gatewarden");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Absolute.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace gatewarden_support

#endif  // GATEWARDEN_SUPPORT_TEMP_DIR_HPP_
