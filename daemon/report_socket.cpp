/*
 * Serves the report socket from one thread by poll(): the caller runs watch(), polls for at most
 * wait_ms(), then hands the same array to serve(). The two calls share positions, the listener
 * first and then each client in the order of clients_, so clients_ must not change between them.
 * Bytes received gather in a client's request, answer_reports() turns the whole lines there into
 * lines of its reply, and write_replies() sends those as far as the socket takes them. A client
 * that is done or failing is marked by closing or by a closed descriptor, and serve() removes it
 * after its loop.
 */
#include "report_socket.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "address.hpp"
#include "quoted.hpp"

namespace gatewardend {

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw std::runtime_error("report socket " + dovrik::quoted(path) + ": " +
                           what);
}

// Reads errno when called, so no call that may change errno can come between the failure and this.
std::string reason(const char* what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

// Makes one attempt and ignores its result, since the peer is being turned away: MSG_DONTWAIT
// keeps a full socket from blocking the daemon, and MSG_NOSIGNAL keeps a peer that has gone from
// raising SIGPIPE. Closing is left to the caller.
void send_and_drop(const dovrik::file_descriptor& fd, const std::string& line) {
  static_cast<void>(
      ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
}

}  // namespace

std::string answer_report(const std::string& line,
                          const report_actions& actions) {
  const std::string::size_type space = line.find(' ');
  if (space == std::string::npos)
    return "error a request is \"fail ADDRESS\", \"unfail ADDRESS\" or "
           "\"banned ADDRESS\"";
  const std::string verb = line.substr(0, space);
  // The zone is taken off before the check, so the actions get the bare address, while the error
  // below quotes the text as it was sent.
  const std::string address = dovrik::without_zone(line.substr(space + 1));
  if (verb != "fail" && verb != "unfail" && verb != "banned")
    return "error unknown request " + dovrik::quoted(verb);
  if (!dovrik::is_ip_literal(address))
    return "error not an address: " + dovrik::quoted(line.substr(space + 1));
  // "ok" says that the request was well formed and passed on; what fail or unfail returned is not
  // reported.
  if (verb == "fail") {
    actions.fail(address);
    return "ok";
  }
  if (verb == "unfail") {
    actions.unfail(address);
    return "ok";
  }
  return actions.banned(address) ? "yes" : "no";
}

bool answer_reports(std::string& requests, std::string& replies,
                    const report_actions& actions) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = requests.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = requests.substr(start, end - start);
    start = end + 1;
    // The CR goes before the length is measured, so 256 bytes and a CR still make a valid line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is too long but complete costs one error reply and the connection goes on, as
    // the next line's start is known.
    replies += (line.size() > report_line_max_bytes
                    ? std::string("error the line is too long")
                    : answer_report(line, actions)) +
               "\n";
  }
  // Erased once after the loop, not line by line, so that many short requests do not each move the
  // rest of the buffer.
  requests.erase(0, start);
  // Room for the CR of a line of the longest, whose line feed is still to
  // come.
  if (requests.size() <= report_line_max_bytes + 1) return true;
  // With a limit of 256, up to 257 bytes may wait for their line feed; at 258 no ending can make
  // the line valid.
  replies += "error the line is too long\n";
  return false;
}

report_server::report_server(const std::string& path, const std::string& group)
    : path_(path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, because the terminating zero needs a byte: with Linux's 108
  // bytes, a path of 107 is the longest.
  if (path.size() >= sizeof address.sun_path)
    refuse(path, "the path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!group.empty()) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // For a name that does not exist, getgrnam_r() may return 0 and leave found null, so both are
    // tested.
    if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(),
                     &found) != 0 ||
        found == nullptr)
      refuse(path, "no group " + dovrik::quoted(group));
    group_ = found->gr_gid;
    has_group_ = true;
  }
  struct stat existing {};
  // lstat() does not follow a symbolic link, so a link at path counts as a file in the way, even
  // if it leads to a socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode))
      refuse(path, "a file that is not a socket is in the way");
    // A connection that succeeds proves a living server. Otherwise the socket file is a leftover,
    // and it must be unlinked because bind() fails on a path that exists.
    const dovrik::file_descriptor probe(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.valid() &&
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == 0)
      refuse(path, "another server is listening on it");
    ::unlink(path.c_str());
  }
  listener_ = dovrik::file_descriptor(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.valid()) refuse(path, reason("cannot make a socket"));
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0)
    refuse(path, reason("cannot be bound"));
  // Peers are checked by their credentials as well, so one that connects
  // before the mode is set is refused all the same.
  struct stat made {};
  // listen() comes last, after mode and group are set; until then the kernel refuses connections.
  // The uid of -1 leaves the owner as it is.
  if (::chmod(path.c_str(), has_group_ ? 0660 : 0600) != 0 ||
      (has_group_ &&
       ::chown(path.c_str(), static_cast<uid_t>(-1), group_) != 0) ||
      ::stat(path.c_str(), &made) != 0 ||
      ::listen(listener_.get(), static_cast<int>(max_clients)) != 0) {
    // The message is built before unlink(), which could overwrite errno.
    const std::string why = reason("cannot be made ready");
    ::unlink(path.c_str());
    refuse(path, why);
  }
  // Kept so that the destructor can tell this socket file from one that another process has since
  // put at the same path, which it must leave alone.
  device_ = made.st_dev;
  inode_ = made.st_ino;
}

report_server::~report_server() {
  struct stat current {};
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
      current.st_ino == inode_)
    ::unlink(path_.c_str());
}

// Allows root, the daemon's effective user and, when a group was given, a peer having it as its
// main or a supplementary group. A failed lookup means refusal.
bool report_server::peer_allowed(int fd) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return false;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (!has_group_) return false;
  if (peer.gid == group_) return true;
  gid_t groups[256];
  socklen_t groups_size = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groups_size) != 0)
    return false;
  // The kernel sets groups_size to the bytes it filled: 12 bytes of 4-byte ids are 3 groups.
  const std::size_t count = groups_size / sizeof(gid_t);
  return std::find(groups, groups + count, group_) != groups + count;
}

void report_server::watch(std::vector<pollfd>& fds) {
  fds.push_back({listener_.get(), POLLIN, 0});
  for (const client& each : clients_) {
    short events = 0;
    // A client whose replies wait to be taken is not read meanwhile.
    if (each.reply.size() < max_pending_reply && !each.closing)
      events |= POLLIN;
    if (!each.reply.empty()) events |= POLLOUT;
    fds.push_back({each.fd.get(), events, 0});
  }
  // serve() goes by this count, so it reads no more entries than were added here.
  watched_clients_ = clients_.size();
}

int report_server::wait_ms() const {
  int wait = -1;
  const steady::time_point now = steady::now();
  for (const client& each : clients_) {
    if (each.reply.empty()) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            each.stuck_since + std::chrono::seconds(reply_seconds) - now)
            .count();
    // The cast cuts off fractions, so 2.7 ms left becomes 2 and then 3, and poll() does not wake
    // before the deadline. A deadline already past gives 0, as a negative value would make poll()
    // wait without end.
    const int ms = static_cast<int>(std::max<decltype(left)>(left + 1, 0));
    wait = wait < 0 ? ms : std::min(wait, ms);
  }
  return wait;
}

void report_server::serve(const pollfd* fds, const report_actions& actions) {
  for (std::size_t i = 0; i < watched_clients_; ++i) {
    client& each = clients_[i];
    const short revents = fds[i + 1].revents;
    // Hang-ups and errors are read as well, since recv() then yields the end or the error that
    // finishes the client.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      read_requests(each, actions);
    // Tried without waiting for POLLOUT, so replies made just now leave in the same round. The
    // deadline is tested afterwards, because any bytes taken restart it.
    if (each.fd.valid() && !each.reply.empty()) write_replies(each);
    if (each.fd.valid() && !each.reply.empty() &&
        steady::now() - each.stuck_since >= std::chrono::seconds(reply_seconds))
      each.fd.close();  // it does not take its replies
    if (each.fd.valid() && each.closing && each.reply.empty()) each.fd.close();
  }
  // Removing clients inside the loop would shift the later ones away from their entries in fds.
  clients_.erase(
      std::remove_if(clients_.begin(), clients_.end(),
                     [](const client& each) { return !each.fd.valid(); }),
      clients_.end());
  if ((fds[0].revents & POLLIN) != 0) accept_clients();
}

void report_server::accept_clients() {
  // The bound keeps a stream of new connections from holding up the clients already served; poll()
  // reports the listener again for those left.
  for (std::size_t taken = 0; taken < max_clients; ++taken) {
    dovrik::file_descriptor fd(::accept4(listener_.get(), nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Checked before room is made, so a refused peer cannot push out a connected client.
    if (!peer_allowed(fd.get())) {
      send_and_drop(fd, "error permission denied\n");
      continue;
    }
    if (clients_.size() >= max_clients) {
      // The longest connected client makes room: a program that reports
      // again connects again.
      send_and_drop(clients_.front().fd, "error too many clients\n");
      clients_.erase(clients_.begin());
    }
    client made;
    made.fd = std::move(fd);
    clients_.push_back(std::move(made));
  }
}

void report_server::read_requests(client& each, const report_actions& actions) {
  char buffer[4096];
  // Tested between reads, so a reply can pass the limit by what one read of 4096 bytes produces.
  // Unread requests stay in the socket until replies have been taken.
  while (each.reply.size() < max_pending_reply && !each.closing) {
    const ssize_t got = ::recv(each.fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // A peer that has shut down its sending side can still read, so an end of input keeps the
      // descriptor open until the replies are out; an error closes it at once.
      each.closing = true;  // its replies are still sent
      if (got < 0) each.fd.close();
      return;
    }
    each.request.append(buffer, static_cast<std::size_t>(got));
    const bool none_waiting = each.reply.empty();
    const bool fits = answer_reports(each.request, each.reply, actions);
    // The clock starts when replies begin to wait. Later requests do not restart it, so a client
    // cannot put off its deadline by sending more.
    if (none_waiting && !each.reply.empty()) each.stuck_since = steady::now();
    if (!fits) {
      each.closing = true;
      return;
    }
  }
}

void report_server::write_replies(client& each) {
  while (!each.reply.empty()) {
    const ssize_t sent = ::send(each.fd.get(), each.reply.data(),
                                each.reply.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // The socket is full: the rest stays in reply, and watch() asks for POLLOUT.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (sent <= 0) {
      each.fd.close();
      return;
    }
    each.reply.erase(0, static_cast<std::size_t>(sent));
    each.stuck_since = steady::now();
  }
}

}  // namespace gatewardend
