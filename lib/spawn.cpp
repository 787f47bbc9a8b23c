#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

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

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  spawn_actions actions;
  if (!actions.ok() || posix_spawn_file_actions_addopen(
                           actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0)
    return -1;
  pid_t child = 0;
  if (posix_spawnp(&child, pointers[0], actions.get(), nullptr, pointers.data(),
                   environ) != 0)
    return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace dovrik
