#include "firewall/exec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "descriptor_io.hpp"

extern char** environ;

namespace dovrik {

namespace {

const char* const exec_error_text =
    "[ERROR] Cant pipe stream in execute command ";

outcome not_started() { return outcome::failure(errno, exec_error_text); }

struct pipe_closer {
  // glibc's pclose() waits for the shell again when a signal interrupts it.
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// A pipe whose two ends are close-on-exec, so that commands started by other
// threads meanwhile do not hold it open.
struct spawn_pipe {
  dovrik::file_descriptor read{-1};
  dovrik::file_descriptor write{-1};
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = dovrik::file_descriptor(ends[0]);
    write = dovrik::file_descriptor(ends[1]);
    return true;
  }
};

class file_actions {
 public:
  file_actions() { posix_spawn_file_actions_init(&actions_); }
  ~file_actions() { posix_spawn_file_actions_destroy(&actions_); }
  file_actions(const file_actions&) = delete;
  file_actions& operator=(const file_actions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as declared
std::string exec(std::string command) {
  // "e": the pipe is close-on-exec, so commands started by other threads
  // meanwhile do not hold it open.
  const std::unique_ptr<FILE, pipe_closer> pipe(popen(command.c_str(), "re"));
  if (!pipe) throw not_started();
  std::string result;
  // Read the descriptor itself, by byte count: a signal handler installed
  // without SA_RESTART makes read() fail with EINTR, which stdio would take
  // for the end of the output and cut the reply short; and a NUL in the
  // output must not cut a piece short, or "\0x\nRule added\n" would come
  // back as the success reply.
  read_all(fileno(pipe.get()), result);
  return result;
}

outcome exec(const std::string& command, std::string& output,
             std::string& errors) {
  return exec(command, -1, -1, output, errors);
}

outcome exec(const std::string& command, int descriptor, int given_as,
             std::string& output, std::string& errors) {
  spawn_pipe out;
  spawn_pipe err;
  if (!out.open() || !err.open()) return not_started();
  // A dup2() onto itself would leave the descriptor close-on-exec, and one
  // of 1 or 2 would be replaced by a pipe's end before it is copied.
  dovrik::file_descriptor moved{-1};
  if (descriptor >= 0 && (descriptor == given_as || descriptor <= 2)) {
    moved = dovrik::file_descriptor(
        ::fcntl(descriptor, F_DUPFD_CLOEXEC, given_as + 1));
    if (!moved.valid()) return not_started();
    descriptor = moved.get();
  }
  file_actions actions;
  // dup2() leaves the copies open across the exec of the shell.
  if (posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1) !=
          0 ||
      posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2) !=
          0 ||
      (descriptor >= 0 && posix_spawn_file_actions_adddup2(
                              actions.get(), descriptor, given_as) != 0))
    return not_started();
  char shell[] = "sh";
  char dash_c[] = "-c";
  std::string command_copy = command;
  char* const argv[] = {shell, dash_c, command_copy.data(), nullptr};
  pid_t child = -1;
  // posix_spawn() returns its error instead of setting errno.
  const int spawn_error =
      posix_spawn(&child, "/bin/sh", actions.get(), nullptr, argv, environ);
  if (spawn_error != 0) return outcome::failure(spawn_error, exec_error_text);
  out.write.close();
  err.write.close();

  output.clear();
  errors.clear();
  read_both(out.read.get(), output, err.read.get(), errors);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace dovrik
