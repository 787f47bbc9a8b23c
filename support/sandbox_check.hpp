// Whether this process runs inside the firewall sandbox (scripts/fw-sandbox),
// where the firewall it changes is a private one and not the machine's.

#ifndef GATEWARDEN_SUPPORT_SANDBOX_CHECK_HPP_
#define GATEWARDEN_SUPPORT_SANDBOX_CHECK_HPP_

#include <string>

namespace gatewarden_support {

// True when this process runs as root, in the network namespace that
// scripts/fw-sandbox made and named in $GATEWARDEN_FW_SANDBOX_NET, with a
// private mount over /etc/ufw.  Otherwise false, with the first condition
// that failed in why.  Reads the environment and /proc: call it at the
// start, before another thread may change the environment.
bool in_firewall_sandbox(std::string& why);

}  // namespace gatewarden_support

#endif  // GATEWARDEN_SUPPORT_SANDBOX_CHECK_HPP_
