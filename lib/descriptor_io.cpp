/*
 * Moves whole streams through read() and write(), which may handle only part of the data or be
 * interrupted by a signal. Each function loops, retrying after EINTR, until the data ends or an
 * error stops it. The readers append to the caller's strings without clearing them.
 */
#include "descriptor_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace dovrik {

bool read_all(int fd, std::string& content) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

void read_both(int out, std::string& output, int err, std::string& errors) {
  pollfd streams[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* targets[2] = {&output, &errors};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Compared with 0 rather than POLLIN, so that a hang-up or an error also leads to a read(),
      // which then shows that the stream is over.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i].fd = -1;  // poll() skips a negative descriptor
        --open_streams;
      }
    }
  }
}

bool write_all(int fd, const std::string& content) {
  const char* data = content.data();
  std::string::size_type left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the rest follows: 3 of 10 bytes written move data on by 3 and leave 7.
    data += written;
    left -= static_cast<std::string::size_type>(written);
  }
  return true;
}

}  // namespace dovrik
