// gatewardend's configuration: one TOML file, read whole and checked before
// anything runs.

#ifndef GATEWARDEN_DAEMON_CONFIG_HPP_
#define GATEWARDEN_DAEMON_CONFIG_HPP_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gatewarden.hpp"
#include "matcher.hpp"

namespace gatewardend {

constexpr const char* default_config_path = "/etc/gatewarden/gatewardend.toml";

// The settings of the manager, with the daemon's defaults.
struct manager_settings {
  uint32_t ban_minutes = 60;
  uint32_t fail_minutes = 10;
  uint32_t fail_limit = 5;
  std::string ban_file = "/var/lib/gatewarden/bans.db";
  dovrik::firewall_backend firewall = dovrik::firewall_backend::nftables;
  uint32_t ipv4_prefix = 32;
  uint32_t ipv6_prefix = 128;
  std::vector<std::string> white_list;  // loopback is always added
  std::string control_socket = "/run/gatewarden/control.sock";
  std::string report_socket;  // empty: none
  std::string report_group;   // empty: root and the daemon's user only
};

// One guard: a name, one source (a file, or matches of the journal) and the
// patterns of its preset and its own.
struct guard_settings {
  std::string name;
  std::string file;
  bool journal = false;
  // Field matches of the journal ("SYSLOG_IDENTIFIER", "sshd"); entries of
  // one field are alternatives, different fields must all match.
  std::vector<std::pair<std::string, std::string>> journal_matches;
  std::string journal_directory;  // empty: the system's journal
  std::string preset;
  std::vector<std::string> patterns;  // the user's failure patterns
  guard_patterns compiled_patterns;   // the preset's and the user's
};

struct daemon_settings {
  std::string path;
  manager_settings manager;
  std::vector<guard_settings> guards;
};

// A mistake in the file: what() is one line, "PATH:LINE: KEY: what is wrong"
// (LINE and KEY left out where they do not apply).
class config_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file at path, patterns compiled once to try them.
// Throws config_error for the first mistake.
daemon_settings read_config(const std::string& path);

// The settings in force, defaults included, as a TOML file that reads back
// to them.
std::string describe(const daemon_settings& settings);

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_CONFIG_HPP_
