// The test's side of the preloaded syscall_shim library.

#ifndef GATEWARDEN_TESTS_SYSCALL_SHIM_HPP_
#define GATEWARDEN_TESTS_SYSCALL_SHIM_HPP_

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace gatewarden_test {

template <typename Function>
Function shim_function(const char* name) {
  void* const function = dlsym(RTLD_DEFAULT, name);
  if (function == nullptr)
    throw std::runtime_error(std::string("not preloaded: ") + name);
  return reinterpret_cast<Function>(function);
}

// Records the calls on files below directory while it lives.
class syscall_trace {
 public:
  explicit syscall_trace(const std::string& directory) {
    shim_function<void (*)(const char*)>("gatewarden_shim_trace")(
        directory.c_str());
  }
  ~syscall_trace() {
    shim_function<void (*)(const char*)>("gatewarden_shim_trace")(nullptr);
  }
  syscall_trace(const syscall_trace&) = delete;
  syscall_trace& operator=(const syscall_trace&) = delete;

  // The calls so far, "<call> <path>[ <more>]" each, oldest first.
  std::vector<std::string> calls() const {
    char* const text =
        shim_function<char* (*)()>("gatewarden_shim_take_trace")();
    std::istringstream lines(text);
    std::free(text);
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
  }
};

inline void hold_renames(int notify_fd, int wait_fd) {
  shim_function<void (*)(int, int)>("gatewarden_shim_hold_renames")(notify_fd,
                                                                    wait_fd);
}

// Makes the syncs (fsync, fdatasync) of the file or directory at path fail
// (EIO) while it lives; a final '*' in path stands for any rest.
class failing_fsync {
 public:
  explicit failing_fsync(const std::string& path) {
    shim_function<void (*)(const char*)>("gatewarden_shim_fail_fsync_of")(
        path.c_str());
  }
  ~failing_fsync() {
    shim_function<void (*)(const char*)>("gatewarden_shim_fail_fsync_of")(
        nullptr);
  }
  failing_fsync(const failing_fsync&) = delete;
  failing_fsync& operator=(const failing_fsync&) = delete;
};

// Makes the writes to the file at path (a final '*' stands for any rest)
// fail with error, as a full disk or a failing one does, while it lives: once
// bytes more have gone through, the write that reaches that mark is cut
// short there and every later one fails.  With truncates, the ftruncate()
// calls on it fail (EIO) as well, so a cut line cannot be taken back.
class failing_writes {
 public:
  failing_writes(const std::string& path, int error, std::size_t bytes = 0,
                 bool truncates = false) {
    shim_function<void (*)(const char*, int, std::size_t, int)>(
        "gatewarden_shim_fail_writes_of")(path.c_str(), error, bytes,
                                          truncates ? 1 : 0);
  }
  ~failing_writes() {
    shim_function<void (*)(const char*, int, std::size_t, int)>(
        "gatewarden_shim_fail_writes_of")(nullptr, 0, 0, 0);
  }
  failing_writes(const failing_writes&) = delete;
  failing_writes& operator=(const failing_writes&) = delete;
};

inline void step_wall_clock(long seconds) {
  shim_function<void (*)(long)>("gatewarden_shim_step_wall_clock")(seconds);
}

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_SYSCALL_SHIM_HPP_
