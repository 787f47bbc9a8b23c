// The report socket: any local program whose user may use it sends lines
// "fail ADDRESS", "unfail ADDRESS" or "banned ADDRESS", as many as it likes
// on one connection, and reads one reply line for each.  Served from the
// daemon's thread, every client on a non-blocking socket, so that a client
// that never sends or never reads holds up no other.

#ifndef GATEWARDEN_DAEMON_REPORT_SOCKET_HPP_
#define GATEWARDEN_DAEMON_REPORT_SOCKET_HPP_

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "descriptor_io.hpp"

namespace gatewardend {

// The longest request line, line feed excluded.
constexpr std::size_t report_line_max_bytes = 256;

// The reply line to one request line, without its line feed, given what the
// manager answers; "error <reason>" for anything but the three requests.
struct report_actions {
  std::function<bool(const std::string&)> fail;
  std::function<bool(const std::string&)> unfail;
  std::function<bool(const std::string&)> banned;
};
std::string answer_report(const std::string& line,
                          const report_actions& actions);

// Answers each whole line at the start of requests (a CR before its line
// feed is dropped; a line longer than report_line_max_bytes gets an error),
// appending one reply line to replies for each, and takes those lines off
// requests.  Returns false when what is left, a line without its line feed,
// is already longer than a line and its CR may be: replies then end with
// that error, and the client is to be closed.
bool answer_reports(std::string& requests, std::string& replies,
                    const report_actions& actions);

class report_server {
 public:
  // Makes the socket at path (a dead one there is replaced, any other file
  // refused) with mode 0660 and, with group not empty, that group, whose
  // members may use it beside root and the daemon's user.  Throws
  // std::runtime_error naming path when it cannot.
  report_server(const std::string& path, const std::string& group);
  ~report_server();  // removes the socket
  report_server(const report_server&) = delete;
  report_server& operator=(const report_server&) = delete;

  // Appends the descriptors to wait on.
  void watch(std::vector<pollfd>& fds);
  // Serves what poll() reported in fds (from the first that watch() added).
  void serve(const pollfd* fds, const report_actions& actions);
  // How long poll() may wait, in milliseconds, for the next deadline; -1 for
  // none.
  int wait_ms() const;

  static constexpr std::size_t max_clients = 64;
  static constexpr std::size_t max_pending_reply = 4096;
  static constexpr int reply_seconds = 10;  // a client must take its replies

 private:
  struct client {
    dovrik::file_descriptor fd{-1};
    std::string request;
    std::string reply;
    std::chrono::steady_clock::time_point stuck_since{};
    bool closing = false;
  };
  bool peer_allowed(int fd) const;
  void accept_clients();
  void read_requests(client& each, const report_actions& actions);
  void write_replies(client& each);

  const std::string path_;
  gid_t group_ = 0;
  bool has_group_ = false;
  dovrik::file_descriptor listener_{-1};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<client> clients_;
  std::size_t watched_clients_ = 0;
};

}  // namespace gatewardend

#endif  // GATEWARDEN_DAEMON_REPORT_SOCKET_HPP_
