// The daemon itself: one manager, fed by the guards' sources and the report
// socket from one thread, which also takes the signals.

#ifndef GATEWARDEN_DAEMON_GUARD_DAEMON_HPP_
#define GATEWARDEN_DAEMON_GUARD_DAEMON_HPP_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.hpp"
#include "descriptor_io.hpp"
#include "file_source.hpp"
#include "gatewarden.hpp"
#include "journal_source.hpp"
#include "matcher.hpp"
#include "state_file.hpp"

namespace gatewardend {

class report_server;

// What a guard has done since the daemon started, for the status.
struct guard_counters {
  uint64_t lines_read = 0;
  uint64_t lines_matched = 0;
  uint64_t lines_skipped = 0;
  uint64_t addresses_banned = 0;
  std::string last_error;
};

// Writes one line to standard error, the journal's when run by systemd.
// Any thread.
void report(const std::string& line);

class guard_daemon {
 public:
  // Builds the manager and the guards' sources, goes on from the state file
  // beside the ban file, and makes the sockets.  SIGTERM, SIGINT and SIGHUP
  // must be blocked in every thread before it is called, the manager's
  // included.  Throws std::runtime_error (its what() one line) when the
  // manager, the state file or a socket cannot be made.
  explicit guard_daemon(daemon_settings settings);
  ~guard_daemon();
  guard_daemon(const guard_daemon&) = delete;
  guard_daemon& operator=(const guard_daemon&) = delete;

  // Serves until SIGTERM or SIGINT, then writes the state file.  SIGHUP reads
  // the configuration again.  Returns the exit status.
  int run();

  // The status lines of gatewarden-ctl status: one per guard, "guard NAME
  // read N matched N skipped N banned N error TEXT", TEXT quoted or "-".
  // The daemon's thread.
  std::string status() const;

 private:
  struct guard {
    guard_settings settings;
    std::unique_ptr<file_source> file;
    std::unique_ptr<journal_source> journal;
    guard_counters counters;
  };

  void open_sources(const daemon_state& state);
  void handle_line(std::size_t index, std::string_view line);
  void count_failure(guard& each, const std::string& address);
  // Reads what the sources have; returns whether any has more.
  bool read_sources(const std::vector<bool>& woken);
  void save();
  void reload();
  void forget_expired_failures();
  // Hands status() to the control socket's thread.
  void publish_status();

  daemon_settings settings_;
  // What the control socket answers to "status", as the daemon's thread last
  // left it; before manager_, whose control thread reads it.
  std::mutex status_mtx_;
  std::string status_lines_;  // guarded by status_mtx_
  std::unique_ptr<dovrik::gatewarden> manager_;
  std::unique_ptr<matcher> matcher_;
  std::vector<guard> guards_;
  std::map<std::string, pending_failures> pending_;  // by client key
  std::string state_path_;
  bool state_changed_ = false;
  bool bans_queued_ = false;  // since the last save
  dovrik::file_descriptor signals_{-1};
  std::unique_ptr<report_server> reports_;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_GUARD_DAEMON_HPP_
