// File descriptors: their owner, and whole reads and writes that signals do
// not cut short.

#ifndef GATEWARDEN_DESCRIPTOR_IO_HPP_
#define GATEWARDEN_DESCRIPTOR_IO_HPP_

#include <unistd.h>

#include <string>

namespace dovrik {

// Owns one file descriptor and closes it at the end of its scope.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
  }
  file_descriptor& operator=(file_descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor and returns whether close() reported success; on
  // some file systems that is where a failed write shows up.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Appends everything that fd gives until its end to content, by byte count
// (a NUL is data like any other byte).  A read that a signal interrupts
// (EINTR, as with a handler installed without SA_RESTART) is retried.
// Returns false, errno set, when a read fails otherwise; content then holds
// what came before.
bool read_all(int fd, std::string& content);

// Appends what out and err give to output and errors, reading both as they
// come until both have ended, so that a writer that fills one while the
// other waits does not block.  A read error ends that stream, as its end
// would.
void read_both(int out, std::string& output, int err, std::string& errors);

// Writes all of content to fd, retrying after EINTR and short writes.
// Returns false, errno set, when a write fails.
bool write_all(int fd, const std::string& content);

}  // namespace dovrik

#endif  // GATEWARDEN_DESCRIPTOR_IO_HPP_
