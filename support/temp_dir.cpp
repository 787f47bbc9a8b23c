/*
 * Makes the directory with mkdtemp() and keeps its absolute path, so that the destructor still
 * finds it after a change of working directory.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace gatewarden_support {

temp_dir::temp_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory " + pattern);
  path_ = std::filesystem::absolute(pattern).lexically_normal().string();
}

temp_dir::~temp_dir() {
  // Takes remove_all()'s error, which must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace gatewarden_support
