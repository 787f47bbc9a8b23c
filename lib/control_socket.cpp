/*
 * Answers one request line per connection on a Unix stream socket, from a thread of its own. The
 * constructor prepares the path, binds and listens, and starts serve() last, once the listener and
 * the stop pipe exist. serve() waits on both and hands a new connection to serve_connection(),
 * which checks the peer's user, reads the line, calls the handler and sends the reply before the
 * next accept. Deadlines passed to read_line() and send_until() limit the waits for a slow client.
 * The destructor closes the pipe, joins the thread and then removes the socket.
 */
#include "control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "control_protocol.hpp"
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
  // The path must leave room for its NUL: with the 108 bytes of sun_path on Linux, 107 is the
  // longest that passes. An empty path is refused because a leading NUL would not name a file.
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
  // A socket file without a listener refuses the connection, and that is the one answer that lets
  // the file be removed; another error leaves it in place.
  if (errno != ECONNREFUSED) fail(errno, path, "cannot be probed");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    fail(errno, path, "the stale socket cannot be removed");
}

// Milliseconds left until deadline, at least 0.
int milliseconds_until(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - steady::now());
  // A negative timeout would make poll() wait for ever, so a deadline already passed gives 0, with
  // which poll() still reports a descriptor that is ready.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until deadline; false when it passed.
bool wait_for(int fd, short events, steady::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Sends all of text on the non-blocking connection before deadline.
void send_until(int connection, const std::string& text,
                steady::time_point deadline) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Without MSG_NOSIGNAL a peer that has hung up would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t written = ::send(connection, text.data() + sent,
                                   text.size() - sent, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(connection, POLLOUT, deadline)) return;
    } else {
      return;
    }
  }
}

enum class read_result { line, too_long, incomplete, timed_out };

// Reads one line, without its line feed, of at most max bytes.
read_result read_line(int connection, std::size_t max, std::string& line,
                      steady::time_point deadline) {
  char buffer[512];
  for (;;) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got > 0) {
      line.append(buffer, static_cast<std::size_t>(got));
      const std::string::size_type end = line.find('\n');
      if (end != std::string::npos) {
        // Anything after the first line feed is dropped: one connection carries one request.
        line.resize(end);
        return end > max ? read_result::too_long : read_result::line;
      }
      // Checked after each piece, so line never grows past max plus one buffer of 512 bytes,
      // however much the client sends without a line feed.
      if (line.size() > max) return read_result::too_long;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(connection, POLLIN, deadline))
        return read_result::timed_out;
    } else if (got == 0 || errno != EINTR) {
      return read_result::incomplete;
    }
  }
}

}  // namespace

control_server::control_server(const std::string& path, handler answer)
    : path_(path), answer_(std::move(answer)) {
  const sockaddr_un address = address_of(path);
  clear_stale_socket(path, address);
  listener_ = file_descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid()) fail(errno, path, "cannot make a socket");
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0)
    fail(errno, path, "cannot be bound");
  // Peers are checked by their credentials as well, so a peer that connects
  // before the mode is set is refused all the same.
  struct stat made {};
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 ||
      ::stat(path.c_str(), &made) != 0 || ::listen(listener_.get(), 16) != 0) {
    // Saved because unlink() may overwrite errno. The destructor does not run when a constructor
    // throws, so the file just made is removed here; the descriptors close through their owners.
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
  // Another server may have put its own socket at the path meanwhile; a different device or inode
  // number shows that, and the file then stays.
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
      current.st_ino == inode_)
    ::unlink(path_.c_str());
}

void control_server::serve() {
  pollfd watched[2] = {{stop_read_.get(), POLLIN, 0},
                       {listener_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over clients still waiting. Any event counts:
    // closing the write end gives POLLHUP, which poll() reports without being asked.
    if (watched[0].revents != 0) return;
    if (watched[1].revents == 0) continue;
    // Non-blocking, because read_line() and send_until() take EAGAIN as the sign to wait with a
    // deadline.
    const file_descriptor connection(::accept4(
        listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.valid()) {
      serve_connection(connection.get());
    } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      // Out of descriptors, say: the listener stays readable, so wait a
      // little (or for the stop) instead of spinning.
      ::poll(watched, 1, 100);
      if (watched[0].revents != 0) return;
    }
  }
}

void control_server::serve_connection(int connection) {
  // Shared by the early refusals: one sent 1.5 seconds after this point still has 8.5 of the 10
  // seconds. A client that timed out gets one second for its error line, and a handler's reply
  // gets a fresh ten, however long the handler took.
  const steady::time_point reply_deadline =
      steady::now() + std::chrono::seconds(reply_seconds);
  ucred peer{};
  socklen_t size = sizeof peer;
  // A failed lookup counts as a refusal, so peer is compared only when it was filled in.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid())) {
    send_until(connection,
               "error permission denied: only root and the server's user may "
               "use this socket\n",
               reply_deadline);
    return;
  }
  std::string line;
  switch (read_line(connection, control_request_max_bytes, line,
                    steady::now() + std::chrono::seconds(request_seconds))) {
    case read_result::line:
      break;
    case read_result::too_long:
      send_until(connection,
                 "error request longer than " +
                     std::to_string(control_request_max_bytes) + " bytes\n",
                 reply_deadline);
      return;
    case read_result::incomplete:
      send_until(connection, "error request without a line feed\n",
                 reply_deadline);
      return;
    case read_result::timed_out:
      send_until(connection, "error request not complete in time\n",
                 steady::now() + std::chrono::seconds(1));
      return;
  }
  std::string reply;
  // An exception that left the thread's function would end the whole process, so whatever the
  // handler throws stops here.
  try {
    reply = answer_(line);
  } catch (...) {
    reply = "error the server ran out of memory\n";
  }
  send_until(connection, reply,
             steady::now() + std::chrono::seconds(reply_seconds));
}

}  // namespace dovrik
