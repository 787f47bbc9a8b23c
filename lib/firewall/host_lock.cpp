#include "firewall/host_lock.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace dovrik {

namespace {

constexpr mode_t lock_mode = S_IRUSR | S_IWUSR | S_IRGRP;  // 0640

// O_NONBLOCK: opening a FIFO for reading would wait for a writer.
constexpr int open_flags =
    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The id of the group gatewarden, or root's where the host has none.
gid_t lock_group() {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  int error = 0;
  while ((error = ::getgrnam_r("gatewarden", &entry, buffer.data(),
                               buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1U << 20))
    buffer.resize(buffer.size() * 2);
  return error == 0 && found != nullptr ? found->gr_gid : 0;
}

// Makes the file as root, or opens it when another process made it
// meanwhile.  The umask may have taken bits of the mode away; whatever
// fails here, the caller's checks find.
file_descriptor make_lock_file(const std::string& path) {
  file_descriptor fd(
      ::open(path.c_str(), open_flags | O_CREAT | O_EXCL, lock_mode));
  if (!fd.valid())
    return errno == EEXIST ? file_descriptor(::open(path.c_str(), open_flags))
                           : std::move(fd);
  static_cast<void>(::fchown(fd.get(), 0, lock_group()));
  static_cast<void>(::fchmod(fd.get(), lock_mode));
  return fd;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Why the opened file cannot be the lock, or nothing.
std::string refusal_of(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0)
    return "cannot be examined: " + std::generic_category().message(errno);
  if (!S_ISREG(file.st_mode)) return "is not a regular file";
  if (file.st_uid != 0)
    return "is owned by uid " + std::to_string(file.st_uid) + ", not by root";
  const mode_t mode = file.st_mode & 07777;
  if (mode != lock_mode)
    return "has mode " + octal(mode) + ", not " + octal(lock_mode);
  return {};
}

}  // namespace

file_descriptor open_host_lock(const std::string& path, std::string& refusal) {
  file_descriptor fd(::open(path.c_str(), open_flags));
  if (!fd.valid() && errno == ENOENT) {
    if (::geteuid() != 0) {
      refusal = "is missing, and only root may make it";
      return fd;
    }
    fd = make_lock_file(path);
  }
  if (!fd.valid()) {
    // O_NOFOLLOW answers a symbolic link with ELOOP.
    refusal = errno == ELOOP ? "is a symbolic link"
                             : "cannot be opened: " +
                                   std::generic_category().message(errno);
    return fd;
  }
  refusal = refusal_of(fd.get());
  return refusal.empty() ? std::move(fd) : file_descriptor(-1);
}

}  // namespace dovrik
