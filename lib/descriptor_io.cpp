#include "descriptor_io.hpp"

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

bool write_all(int fd, const std::string& content) {
  const char* data = content.data();
  std::string::size_type left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::string::size_type>(written);
  }
  return true;
}

}  // namespace dovrik
