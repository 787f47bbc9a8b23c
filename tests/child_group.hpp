// Children that the tests fork to kill a manager at any point.  A manager
// runs its firewall commands (sh, flock, the stand-in sudo) as children of
// its own, which a kill of the manager alone leaves running: once the test
// has removed the stand-in's folder, the next name those commands look up
// on PATH is the machine's real sudo.  So each child leads a process group
// of its own, and it is killed with everything it started.

#ifndef GATEWARDEN_TEST_CHILD_GROUP_HPP_
#define GATEWARDEN_TEST_CHILD_GROUP_HPP_

#include <sys/types.h>

namespace gatewarden_test {

// fork(), the child made the leader of a new process group before either
// side goes on.  Returns as fork() does.
pid_t fork_in_own_group();

// Kills the child's process group with SIGKILL and reaps the child; returns
// its wait status, or -1 when it cannot be reaped.
int kill_group(pid_t child);

// Kills and reaps the child's group when a failed check leaves a test early.
class reaper {
 public:
  explicit reaper(pid_t child) : child_(child) {}
  ~reaper() {
    if (child_ > 0) kill_group(child_);
  }
  reaper(const reaper&) = delete;
  reaper& operator=(const reaper&) = delete;

  // Kills the child's group now and returns the child's wait status.
  int kill_now() {
    const int status = kill_group(child_);
    child_ = -1;
    return status;
  }

 private:
  pid_t child_;
};

}  // namespace gatewarden_test

#endif  // GATEWARDEN_TEST_CHILD_GROUP_HPP_
