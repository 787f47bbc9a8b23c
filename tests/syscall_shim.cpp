// A library that the tests preload (LD_PRELOAD) to watch and steer the
// system calls of the library under test.  It wraps the C library's
// functions and, when told through the functions at the end (looked up with
// dlsym), records the calls on files below one directory, holds a rename
// until the test lets it go on, fails the syncs of one path or its writes
// and truncations, and steps the wall clock.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;
std::string* traced_directory = nullptr;  // guarded by trace_lock
std::string* trace = nullptr;             // guarded by trace_lock

std::string* failing_fsync_path = nullptr;  // guarded by trace_lock
// The writes to failing_write_path fail with failing_write_error once
// write_budget more bytes have gone through; with failing_truncates, its
// ftruncate() calls fail too.  Guarded by trace_lock.
std::string* failing_write_path = nullptr;
int failing_write_error = 0;
size_t write_budget = 0;
bool failing_truncates = false;

int hold_notify_fd = -1;
int hold_wait_fd = -1;
long wall_clock_step = 0;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length))
                    : std::string();
}

// Appends "<call> <path>[ <more>]" to the trace when path is traced.
void record(const char* call, const std::string& path,
            const std::string& more = std::string()) {
  pthread_mutex_lock(&trace_lock);
  if (traced_directory != nullptr &&
      path.compare(0, traced_directory->size(), *traced_directory) == 0) {
    *trace += std::string(call) + " " + path;
    if (!more.empty()) *trace += " " + more;
    *trace += "\n";
  }
  pthread_mutex_unlock(&trace_lock);
}

// Whether path is pattern, or begins with it when it ends in '*'.
bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0,
                        pattern.size() - 1) == 0;
  return path == pattern;
}

bool tracing() {
  pthread_mutex_lock(&trace_lock);
  const bool on = traced_directory != nullptr;
  pthread_mutex_unlock(&trace_lock);
  return on;
}

std::string absolute(const char* path) {
  if (path[0] == '/') return path;
  char directory[4096];
  if (getcwd(directory, sizeof directory) == nullptr) return path;
  return std::string(directory) + "/" + path;
}

// As the C library decides whether open() was given a mode.
bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Whether the syncs of fd are to fail; sets errno when they are.
bool failing_sync(int fd) {
  pthread_mutex_lock(&trace_lock);
  const bool fail = failing_fsync_path != nullptr &&
                    matches(*failing_fsync_path, path_of(fd));
  pthread_mutex_unlock(&trace_lock);
  if (fail) errno = EIO;
  return fail;
}

int traced_open(const char* name, const char* path, int flags, mode_t mode) {
  using open_function = int (*)(const char*, int, ...);
  static const auto real = next<open_function>(name);
  const int fd = real(path, flags, mode);
  if (fd >= 0 && tracing())
    record("open", path_of(fd), (flags & O_CLOEXEC) ? "cloexec" : "inherited");
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(arguments, int) : 0;
  va_end(arguments);
  return traced_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(arguments, int) : 0;
  va_end(arguments);
  return traced_open("open64", path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (tracing()) record("write", path_of(fd));
  pthread_mutex_lock(&trace_lock);
  int error = 0;
  if (failing_write_path != nullptr &&
      matches(*failing_write_path, path_of(fd))) {
    if (write_budget == 0) error = failing_write_error;
    if (size > write_budget) size = write_budget;
    write_budget -= size;
  }
  pthread_mutex_unlock(&trace_lock);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(fd, data, size);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (tracing()) record("fsync", path_of(fd));
  return failing_sync(fd) ? -1 : real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (tracing()) record("fdatasync", path_of(fd));
  return failing_sync(fd) ? -1 : real(fd);
}

int ftruncate(int fd, off_t length) noexcept {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (tracing()) record("ftruncate", path_of(fd));
  pthread_mutex_lock(&trace_lock);
  const bool fail = failing_truncates && failing_write_path != nullptr &&
                    matches(*failing_write_path, path_of(fd));
  pthread_mutex_unlock(&trace_lock);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return real(fd, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  static const auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate");
  if (tracing()) record("fallocate", path_of(fd));
  return real(fd, offset, length);
}

int rename(const char* from, const char* to) noexcept {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (tracing()) record("rename", absolute(from), absolute(to));
  if (hold_notify_fd >= 0) {
    static const auto real_write =
        next<ssize_t (*)(int, const void*, size_t)>("write");
    char byte = 'h';
    if (real_write(hold_notify_fd, &byte, 1) == 1)
      while (read(hold_wait_fd, &byte, 1) < 0) {
      }
  }
  return real(from, to);
}

time_t time(time_t* result) noexcept {
  static const auto real = next<time_t (*)(time_t*)>("time");
  const time_t now =
      real(nullptr) + __atomic_load_n(&wall_clock_step, __ATOMIC_RELAXED);
  if (result != nullptr) *result = now;
  return now;
}

// Records the calls on files below directory (an absolute path without a
// trailing slash), or none when it is null, and forgets earlier ones.
void gatewarden_shim_trace(const char* directory) {
  pthread_mutex_lock(&trace_lock);
  delete traced_directory;
  traced_directory = directory ? new std::string(directory) : nullptr;
  delete trace;
  trace = new std::string;
  pthread_mutex_unlock(&trace_lock);
}

// Returns the calls recorded so far, one line each, in a text that the
// caller frees with free().
char* gatewarden_shim_take_trace() {
  pthread_mutex_lock(&trace_lock);
  char* copy = strdup(trace ? trace->c_str() : "");
  pthread_mutex_unlock(&trace_lock);
  return copy;
}

// From now on every rename() writes a byte to notify_fd, then waits for a
// byte (or the end) on wait_fd before it renames.
void gatewarden_shim_hold_renames(int notify_fd, int wait_fd) {
  hold_notify_fd = notify_fd;
  hold_wait_fd = wait_fd;
}

// Makes every fsync() and fdatasync() of the file or directory at path
// (absolute; a final
// '*' stands for any rest) fail with EIO from now on, or none when it is
// null.
void gatewarden_shim_fail_fsync_of(const char* path) {
  pthread_mutex_lock(&trace_lock);
  delete failing_fsync_path;
  failing_fsync_path = path ? new std::string(path) : nullptr;
  pthread_mutex_unlock(&trace_lock);
}

// Makes the writes to the file at path (absolute; a final '*' stands for
// any rest) fail with error once bytes more have gone through, the write
// that reaches the mark cut short there, and, when truncates is nonzero, its
// ftruncate() calls fail with EIO; none when path is null.
void gatewarden_shim_fail_writes_of(const char* path, int error, size_t bytes,
                                    int truncates) {
  pthread_mutex_lock(&trace_lock);
  delete failing_write_path;
  failing_write_path = path ? new std::string(path) : nullptr;
  failing_write_error = error;
  write_budget = bytes;
  failing_truncates = truncates != 0;
  pthread_mutex_unlock(&trace_lock);
}

// Moves the clock that time() reads by seconds, as an operator or NTP
// stepping the system clock would.
void gatewarden_shim_step_wall_clock(long seconds) {
  __atomic_add_fetch(&wall_clock_step, seconds, __ATOMIC_RELAXED);
}

}  // extern "C"
