// The lock file of the host-wide ufw lock: opened, made where it is missing,
// and taken only when it is root's own, mode 0640.
//
// Whoever can open the file can flock() it and so hold back every ufw
// command of the host, and whoever makes it first decides who can open it.
// A file that root owns with mode 0640 (read for its group, gatewarden,
// nothing for others) can be made and changed by root alone, and only root
// and the group's members can hold the lock.  The checks are made on the
// opened descriptor, so the file checked is the file locked.

#ifndef GATEWARDEN_HOST_LOCK_HPP_
#define GATEWARDEN_HOST_LOCK_HPP_

#include <string>

#include "descriptor_io.hpp"

namespace dovrik {

// Opens the lock file at path read-only and close-on-exec.  Where it is
// missing, a process running as root makes it, owned by root, group
// gatewarden (root's where the host has no such group), mode 0640; any
// other process refuses it.  Returns the descriptor, or an invalid one with
// refusal set to why the file cannot be used ("is owned by uid 65534, not
// by root"): a symbolic link, not a regular file, another owner, another
// mode, or an error of the system.  Never follows a symbolic link and never
// blocks (a FIFO at path is refused, not waited for).  Safe on any thread.
file_descriptor open_host_lock(const std::string& path, std::string& refusal);

}  // namespace dovrik

#endif  // GATEWARDEN_HOST_LOCK_HPP_
