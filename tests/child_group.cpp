#include "child_group.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace gatewarden_test {

pid_t fork_in_own_group() {
  const pid_t child = fork();
  // Both sides set the group, so that neither the child's first command nor
  // the parent's first kill comes before it.
  if (child == 0) {
    if (setpgid(0, 0) != 0) _exit(126);
  } else if (child > 0) {
    setpgid(child, child);
  }
  return child;
}

int kill_group(pid_t child) {
  kill(-child, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == child ? status : -1;
}

}  // namespace gatewarden_test
