// gatewardend scan: a log file read through a guard's patterns, banning
// nothing, so that a user can try patterns on their own logs.

#ifndef GATEWARDEN_DAEMON_SCAN_HPP_
#define GATEWARDEN_DAEMON_SCAN_HPP_

#include <string>
#include <vector>

namespace gatewardend {

// Runs "gatewardend scan ARGS...": prints "lines=N matched=M addresses=K
// seconds=S" and returns the exit status (2 for a mistake of the command
// line or the configuration).
int scan_main(const std::vector<std::string>& args);

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_SCAN_HPP_
