// Whole reads and writes on a file descriptor that signals do not cut short.

#ifndef GATEWARDEN_DESCRIPTOR_IO_HPP_
#define GATEWARDEN_DESCRIPTOR_IO_HPP_

#include <string>

namespace dovrik {

// Appends everything that fd gives until its end to content, by byte count
// (a NUL is data like any other byte).  A read that a signal interrupts
// (EINTR, as with a handler installed without SA_RESTART) is retried.
// Returns false, errno set, when a read fails otherwise; content then holds
// what came before.
bool read_all(int fd, std::string& content);

// Writes all of content to fd, retrying after EINTR and short writes.
// Returns false, errno set, when a write fails.
bool write_all(int fd, const std::string& content);

}  // namespace dovrik

#endif  // GATEWARDEN_DESCRIPTOR_IO_HPP_
