#include "control/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "control/control_protocol.hpp"
#include "quoted.hpp"

namespace dovrik {

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(int error, const std::string& path, const char* what) {
  throw std::system_error(error, std::generic_category(),
                          "control socket " + quoted(path) + ": " + what);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    fail(ENAMETOOLONG, path, "the path is empty or too long for a socket");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Removes a socket at path that nobody listens on; refuses any other file.
void clear_stale_socket(const std::string& path, const sockaddr_un& address) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    if (errno == ENOENT) return;
    fail(errno, path, "cannot be looked at");
  }
  if (!S_ISSOCK(existing.st_mode))
    fail(EEXIST, path, "a file that is not a socket is in the way");
  const file_descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) fail(errno, path, "cannot make a socket");
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0)
    fail(EADDRINUSE, path, "another server is listening on it");
  if (errno != ECONNREFUSED) fail(errno, path, "cannot be probed");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    fail(errno, path, "the stale socket cannot be removed");
}

// The time poll() may wait for deadline, rounded up so that it does not wake
// before it; -1 for none.
int poll_timeout(steady::time_point deadline, steady::time_point now) {
  if (deadline == steady::time_point::max()) return -1;
  if (deadline <= now) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// Whether the peer is root or this process's user; uid gets its user id.
bool peer_allowed(int connection, uid_t& uid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return false;
  uid = peer.uid;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

// Sends one short line to a connection that is dropped after it: a new
// socket's buffer, empty still, takes it whole, and a peer that has gone
// loses nothing it would read.
void send_and_drop(file_descriptor connection, const std::string& line) {
  static_cast<void>(::send(connection.get(), line.data(), line.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT));
}

// One client: its request as it arrives, then its reply as the client takes
// it.  Every step is non-blocking, so that no client holds up another.
class client {
 public:
  client(file_descriptor connection, uid_t peer, steady::time_point now)
      : connection_(std::move(connection)),
        peer_(peer),
        deadline_(now + std::chrono::seconds(control_server::request_seconds)) {
  }

  int fd() const { return connection_.get(); }
  bool open() const { return connection_.valid(); }
  bool awaits_request() const { return !answered_; }
  steady::time_point deadline() const { return deadline_; }
  short events() const { return answered_ ? POLLOUT : POLLIN; }

  // Goes on with what poll() reported, revents, and with what the clock
  // says; answers a request that has arrived whole.
  void advance(short revents, const control_server::handler& answer) {
    if (!answered_ && revents != 0) read_request(answer);
    if (!connection_.valid()) return;
    if (steady::now() >= deadline_) {
      if (answered_) {
        connection_.close();
        return;
      }
      reply("error request not complete in time\n", 1);
    }
    if (answered_) write_reply();
  }

  file_descriptor take() { return std::move(connection_); }

 private:
  void read_request(const control_server::handler& answer) {
    char buffer[512];
    for (;;) {
      const ssize_t got = ::recv(connection_.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        const std::size_t searched = request_.size();
        request_.append(buffer, static_cast<std::size_t>(got));
        const std::string::size_type end = request_.find('\n', searched);
        if (end != std::string::npos) {
          request_.resize(end);
          if (end > control_request_max_bytes) break;
          reply(answered(answer), control_server::reply_seconds);
          return;
        }
        if (request_.size() > control_request_max_bytes) break;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (got == 0) {
        reply("error request without a line feed\n",
              control_server::reply_seconds);
        return;
      } else {
        connection_.close();  // reset by the peer
        return;
      }
    }
    reply("error request longer than " +
              std::to_string(control_request_max_bytes) + " bytes\n",
          control_server::reply_seconds);
  }

  std::string answered(const control_server::handler& answer) const {
    try {
      return answer(request_, static_cast<long long>(peer_));
    } catch (...) {
      return "error the server ran out of memory\n";
    }
  }

  void reply(std::string text, int seconds) {
    answered_ = true;
    reply_ = std::move(text);
    std::string().swap(request_);
    deadline_ = steady::now() + std::chrono::seconds(seconds);
  }

  // Sends what the socket takes now; drops the client once all is sent or
  // the peer has gone.
  void write_reply() {
    while (sent_ < reply_.size()) {
      const ssize_t written = ::send(connection_.get(), reply_.data() + sent_,
                                     reply_.size() - sent_, MSG_NOSIGNAL);
      if (written > 0) {
        sent_ += static_cast<std::size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        break;
      }
    }
    connection_.close();
  }

  file_descriptor connection_;
  uid_t peer_;
  steady::time_point deadline_;
  bool answered_ = false;
  std::string request_;  // at most a read past control_request_max_bytes
  std::string reply_;
  std::size_t sent_ = 0;
};

// Accepts the connections that wait on listener, at most max_connections at
// one call, so that a flood of them does not starve the clients.  Returns
// false when accept() failed otherwise than for want of connections (out of
// descriptors, say).
bool accept_clients(int listener, std::vector<client>& clients) {
  for (std::size_t taken = 0; taken < control_server::max_connections;
       ++taken) {
    file_descriptor connection(
        ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    uid_t peer = 0;
    if (!peer_allowed(connection.get(), peer)) {
      send_and_drop(std::move(connection),
                    "error permission denied: only root and the server's user "
                    "may use this socket\n");
      continue;
    }
    if (clients.size() >= control_server::max_connections) {
      // The clients waiting for a request came in the order of their
      // deadlines.
      const auto oldest =
          std::min_element(clients.begin(), clients.end(),
                           [](const client& left, const client& right) {
                             return left.awaits_request() &&
                                    (!right.awaits_request() ||
                                     left.deadline() < right.deadline());
                           });
      if (!oldest->awaits_request()) {
        send_and_drop(std::move(connection),
                      "error too many connections at once; try again\n");
        continue;
      }
      send_and_drop(oldest->take(),
                    "error too many connections: this one waited longest for "
                    "its request\n");
      clients.erase(oldest);
    }
    clients.emplace_back(std::move(connection), peer, steady::now());
  }
  return true;
}

}  // namespace

control_server::control_server(const std::string& path, handler answer)
    : path_(path), answer_(std::move(answer)) {
  const sockaddr_un address = address_of(path);
  clear_stale_socket(path, address);
  listener_ = file_descriptor(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.valid()) fail(errno, path, "cannot make a socket");
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0)
    fail(errno, path, "cannot be bound");
  // Peers are checked by their credentials as well, so a peer that connects
  // before the mode is set is refused all the same.
  struct stat made {};
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 ||
      ::stat(path.c_str(), &made) != 0 ||
      ::listen(listener_.get(), static_cast<int>(max_connections)) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(error, path, "cannot be made ready");
  }
  device_ = made.st_dev;
  inode_ = made.st_ino;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(error, path, "cannot make the stop pipe");
  }
  stop_read_ = file_descriptor(ends[0]);
  stop_write_ = file_descriptor(ends[1]);
  try {
    thread_ = std::thread(&control_server::serve, this);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

control_server::~control_server() {
  stop_write_.close();  // the end of the pipe wakes the thread
  thread_.join();
  struct stat current {};
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
      current.st_ino == inode_)
    ::unlink(path_.c_str());
}

void control_server::serve() {
  std::vector<client> clients;
  std::vector<pollfd> watched;
  // After a failed accept(): the listener stays readable, so it is left
  // alone until then instead of spinning.
  steady::time_point accept_after{};
  for (;;) {
    const steady::time_point now = steady::now();
    const bool accepting = now >= accept_after;
    steady::time_point wake =
        accepting ? steady::time_point::max() : accept_after;
    // poll() skips an entry with a negative descriptor.
    watched.assign({{stop_read_.get(), POLLIN, 0},
                    {accepting ? listener_.get() : -1, POLLIN, 0}});
    for (const client& each : clients) {
      watched.push_back({each.fd(), each.events(), 0});
      wake = std::min(wake, each.deadline());
    }
    if (::poll(watched.data(), watched.size(), poll_timeout(wake, now)) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;  // the end of the pipe
    for (std::size_t i = 0; i < clients.size(); ++i)
      clients[i].advance(watched[i + 2].revents, answer_);
    clients.erase(
        std::remove_if(clients.begin(), clients.end(),
                       [](const client& each) { return !each.open(); }),
        clients.end());
    if (watched[1].revents != 0 && !accept_clients(listener_.get(), clients))
      accept_after = steady::now() + std::chrono::milliseconds(100);
  }
}

}  // namespace dovrik
