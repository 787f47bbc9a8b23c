// Runs a program with its arguments as given, no shell between.

#ifndef GATEWARDEN_SPAWN_HPP_
#define GATEWARDEN_SPAWN_HPP_

#include <spawn.h>

#include <string>
#include <vector>

namespace dovrik {

// Owns the file actions of one posix_spawn(): ok() when they could be made.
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

// Runs argv[0], found on PATH, with the arguments argv, its standard output
// thrown away; standard input and standard error are the process's own.
// Returns its exit status, or -1 when it could not be started (argv empty,
// no such program, no process left) or did not exit normally (a signal).
// Safe on any thread; blocks until the program ends, also when signals that
// the process catches arrive meanwhile.
int run_program(const std::vector<std::string>& argv);

// The same, but what the program writes on its standard error is put into
// errors (replacing its content) instead of reaching the process's.
int run_program(const std::vector<std::string>& argv, std::string& errors);

// The same, and what it writes on its standard output is put into output
// (replacing its content); both streams are read as they come.
int run_program(const std::vector<std::string>& argv, std::string& output,
                std::string& errors);

}  // namespace dovrik

#endif  // GATEWARDEN_SPAWN_HPP_
