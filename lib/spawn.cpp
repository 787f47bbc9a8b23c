#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "descriptor_io.hpp"

extern char** environ;

namespace dovrik {

namespace {

// Owns the file actions of one start.
class spawn_actions {
 public:
  spawn_actions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~spawn_actions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  spawn_actions(spawn_actions&&) = delete;
  spawn_actions& operator=(spawn_actions&&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Runs argv with its standard output thrown away and, when errors is given,
// its standard error read into errors.
int run(const std::vector<std::string>& argv, std::string* errors) {
  if (argv.empty()) return -1;
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  // Close-on-exec, so that programs started by other threads meanwhile do
  // not hold the pipe open; dup2() leaves the program's copy open.
  file_descriptor read_end(-1);
  file_descriptor write_end(-1);
  if (errors != nullptr) {
    errors->clear();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    read_end = file_descriptor(ends[0]);
    write_end = file_descriptor(ends[1]);
  }
  spawn_actions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY,
                                       0) != 0 ||
      (write_end.valid() && posix_spawn_file_actions_adddup2(
                                actions.get(), write_end.get(), 2) != 0))
    return -1;
  pid_t child = 0;
  if (posix_spawnp(&child, pointers[0], actions.get(), nullptr, pointers.data(),
                   environ) != 0)
    return -1;
  if (errors != nullptr) {
    // Read to the end before waiting, so that a program with much to say
    // does not block on a full pipe.
    write_end.close();
    read_all(read_end.get(), *errors);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  return run(argv, nullptr);
}

int run_program(const std::vector<std::string>& argv, std::string& errors) {
  return run(argv, &errors);
}

}  // namespace dovrik
