#include "firewall/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "descriptor_io.hpp"

extern char** environ;

namespace dovrik {

namespace {

// A pipe, both ends close-on-exec; neither is open until open() succeeds.
struct spawn_pipe {
  file_descriptor read{-1};
  file_descriptor write{-1};
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = file_descriptor(ends[0]);
    write = file_descriptor(ends[1]);
    return true;
  }
};

// Runs argv with its standard output thrown away or, when output is given,
// read into output, and its standard error, when errors is given, read into
// errors.
int run(const std::vector<std::string>& argv, std::string* output,
        std::string* errors) {
  if (argv.empty()) return -1;
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv)
    pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  // Close-on-exec, so that programs started by other threads meanwhile do
  // not hold the pipes open; dup2() leaves the program's copies open.
  spawn_pipe out;
  spawn_pipe err;
  if ((output != nullptr && !out.open()) || (errors != nullptr && !err.open()))
    return -1;
  spawn_actions actions;
  if (!actions.ok() ||
      (output != nullptr
           ? posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1)
           : posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null",
                                              O_WRONLY, 0)) != 0 ||
      (errors != nullptr && posix_spawn_file_actions_adddup2(
                                actions.get(), err.write.get(), 2) != 0))
    return -1;
  pid_t child = 0;
  if (posix_spawnp(&child, pointers[0], actions.get(), nullptr, pointers.data(),
                   environ) != 0)
    return -1;
  // Read to the end before waiting, so that a program with much to say
  // does not block on a full pipe.
  if (out.write.valid()) out.write.close();
  if (err.write.valid()) err.write.close();
  if (output != nullptr) output->clear();
  if (errors != nullptr) errors->clear();
  if (output != nullptr && errors != nullptr)
    read_both(out.read.get(), *output, err.read.get(), *errors);
  else if (output != nullptr)
    read_all(out.read.get(), *output);
  else if (errors != nullptr)
    read_all(err.read.get(), *errors);
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  return run(argv, nullptr, nullptr);
}

int run_program(const std::vector<std::string>& argv, std::string& errors) {
  return run(argv, nullptr, &errors);
}

int run_program(const std::vector<std::string>& argv, std::string& output,
                std::string& errors) {
  return run(argv, &output, &errors);
}

}  // namespace dovrik
