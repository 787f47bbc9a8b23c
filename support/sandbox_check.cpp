/*
 * Looks at the user, then the network namespace, then the mounts, and returns at the first that
 * does not hold; why is written only then and keeps its old text on success.
 */
#include "sandbox_check.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace gatewarden_support {

bool in_firewall_sandbox(std::string& why) {
  if (geteuid() != 0) {
    why = "must run as root";
    return false;
  }
  // Called at a program's start, before any thread changes the environment.
  const char* sandbox_net =
      getenv("GATEWARDEN_FW_SANDBOX_NET");  // NOLINT(concurrency-mt-unsafe)
  std::error_code error;
  const auto own_net =
      std::filesystem::read_symlink("/proc/self/ns/net", error);
  // The link reads as net:[inode], so the variable must hold that whole text; null is tested
  // first, before the comparison reads it.
  if (sandbox_net == nullptr || error || own_net.string() != sandbox_net) {
    why = "not in the network namespace of a firewall sandbox";
    return false;
  }
  bool private_ufw = false;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(" /etc/ufw ") != std::string::npos) private_ufw = true;
  if (!private_ufw) {
    why = "/etc/ufw is not a private mount";
    return false;
  }
  return true;
}

}  // namespace gatewarden_support
