// A file descriptor that the test programs close at the end of its scope.

#ifndef GATEWARDEN_TESTS_DESCRIPTOR_HPP_
#define GATEWARDEN_TESTS_DESCRIPTOR_HPP_

#include <unistd.h>

namespace gatewarden_test {

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TESTS_DESCRIPTOR_HPP_
