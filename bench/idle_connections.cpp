/*
 * Holds a set of silent TCP connections open and records when each one's local end goes down. The
 * constructor listens, forks a child that connects from the other network namespace, accepts until
 * the count matches the sources, and only then starts the watching thread. One index ties
 * accepted_, peer_, closed_ and the epoll data together. The thread writes times into closed_
 * under mutex_ and signals changed_, on which all_closed() waits. The destructor stops the thread
 * before it lets the child go.
 */
#include "idle_connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace gatewarden_bench {

namespace {

// Adds the text of errno, so it has to be called before anything else can overwrite the failed
// call's errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("idle_connections: " + what + ": " +
                           std::strerror(errno));
}

// An address in the spelling inet_ntop gives it, IPv4-mapped ones as IPv4.
std::string canonical(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&address))
    inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
  else
    inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

sockaddr_in6 socket_address(const std::string& text, uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.sin6_addr.s6_addr[10] = 0xff;
    address.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&address.sin6_addr.s6_addr[12], &v4, sizeof v4);
  } else if (inet_pton(AF_INET6, text.c_str(), &address.sin6_addr) != 1) {
    throw std::runtime_error("idle_connections: not an address: " + text);
  }
  return address;
}

// The holder, in the child: only system calls from here on, as the parent
// may have had other threads.  Reports each connection made by one byte on
// ready, then waits for held to reach its end (held_write is the
// parent's end).
[[noreturn]] void hold(int netns, const std::vector<sockaddr_in6>& sources,
                       const sockaddr_in6& server, int ready, int held,
                       int held_write) {
  // The child inherited this write end too; left open here, it would keep the read below from ever
  // reaching its end.
  close(held_write);
  // Only sockets created after this call belong to the other namespace, so it must come before the
  // loop.
  if (setns(netns, CLONE_NEWNET) != 0) _exit(1);
  for (const sockaddr_in6& source : sources) {
    const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux the send timeout also bounds a blocking connect(), here to 10 seconds for each
    // source.
    const timeval patience{10, 0};
    if (s < 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) !=
            0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&source), sizeof source) !=
            0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
            0)
      _exit(2);
    // The socket s is deliberately not closed: it stays open until the process exits, which is
    // what keeps the connection idle but alive.
    const char made = 'c';
    if (write(ready, &made, 1) != 1) _exit(3);
  }
  char ignored;
  while (read(held, &ignored, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

idle_connections::idle_connections(const std::string& netns,
                                   const std::vector<std::string>& sources,
                                   const std::string& server, uint16_t port)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_.valid()) fail("epoll_create1");
  const dovrik::file_descriptor listener(
      socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1, no = 0;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  any.sin6_addr = in6addr_any;
  // Listening starts before the fork, so the child cannot connect too early; the backlog takes
  // connections that the loop below has not accepted yet. Clearing IPV6_V6ONLY lets IPv4 clients
  // in as mapped addresses.
  if (!listener.valid() ||
      setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) !=
          0 ||
      setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) !=
          0 ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&any),
           sizeof any) != 0 ||
      ::listen(listener.get(), 4096) != 0)
    fail("cannot listen on port " + std::to_string(port));

  // Everything that allocates or may throw, such as parsing addresses and building the namespace
  // path, is done before the fork, so the child is left with system calls. Port 0 lets the kernel
  // choose the source port.
  std::vector<sockaddr_in6> from;
  from.reserve(sources.size());
  for (const std::string& source : sources)
    from.push_back(socket_address(source, 0));
  const sockaddr_in6 to = socket_address(server, port);
  const dovrik::file_descriptor ns(
      open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) fail("no network namespace " + netns);
  int ready_pipe[2], hold_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) fail("pipe2");
  const dovrik::file_descriptor ready(ready_pipe[0]);
  dovrik::file_descriptor ready_write(ready_pipe[1]);
  // Close-on-exec matters for the write end: a program started later by this process would
  // otherwise inherit it and keep the holder, and so the destructor's waitpid(), waiting.
  if (pipe2(hold_pipe, O_CLOEXEC) != 0) fail("pipe2");
  const dovrik::file_descriptor held(hold_pipe[0]);
  hold_ = dovrik::file_descriptor(hold_pipe[1]);
  holder_ = fork();
  if (holder_ < 0) fail("fork");
  if (holder_ == 0)
    hold(ns.get(), from, to, ready_write.get(), held.get(), hold_.get());
  ready_write = dovrik::file_descriptor(-1);

  std::unordered_map<std::string, std::size_t> index_of;
  for (const sockaddr_in6& source : from)
    index_of.emplace(canonical(source.sin6_addr), index_of.size());
  peer_.resize(from.size());
  // One deadline covers all connections together, so each turn polls only for the time still left.
  const clock_type::time_point deadline =
      clock_type::now() + std::chrono::seconds(60);
  std::size_t made = 0;
  while (accepted_.size() < from.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - clock_type::now());
    pollfd waiting[2] = {{listener.get(), POLLIN, 0}, {ready.get(), POLLIN, 0}};
    if (left.count() <= 0 ||
        poll(waiting, 2, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error(
          "idle_connections: " + std::to_string(accepted_.size()) + " of " +
          std::to_string(from.size()) + " connections made within 60 s");
    // Draining the progress bytes lets poll() sleep again instead of returning at once for data
    // already seen.
    if ((waiting[1].revents & POLLIN) != 0) {
      char bytes[4096];
      const ssize_t got = read(ready.get(), bytes, sizeof bytes);
      if (got == 0 && made < from.size())
        throw std::runtime_error(
            "idle_connections: the holder could not make its connections");
      made += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if ((waiting[0].revents & POLLIN) == 0) continue;
    sockaddr_in6 peer{};
    socklen_t size = sizeof peer;
    const int s = accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer),
                          &size, SOCK_CLOEXEC);
    if (s < 0) fail("accept4");
    accepted_.emplace_back(s);
    const auto known = index_of.find(canonical(peer.sin6_addr));
    // Connections are counted against the number of sources, so one from an unknown address would
    // take the place of an expected one.
    if (known == index_of.end())
      throw std::runtime_error("idle_connections: a connection from " +
                               canonical(peer.sin6_addr));
    peer_[accepted_.size() - 1] = known->first;
    epoll_event interest{};
    // EPOLLIN is left out because the holder sends nothing. The index stored below leads watch()
    // back to the entry in closed_.
    interest.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    interest.data.u64 = accepted_.size() - 1;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s, &interest) != 0)
      fail("epoll_ctl");
  }
  // closed_ gets its final size, and accepted_ and peer_ are complete, before the thread starts;
  // afterwards those two are read without the lock.
  closed_.resize(accepted_.size());
  thread_ = std::thread([this] { watch(); });
}

idle_connections::~idle_connections() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The flag does not wake the thread, which sees it after its current epoll_wait(), at most about
  // 50 ms later. Joining first also keeps the closures caused by the holder's exit from being
  // recorded.
  if (thread_.joinable()) thread_.join();
  hold_ = dovrik::file_descriptor(-1);
  if (holder_ > 0) {
    int status;
    while (waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void idle_connections::watch() {
  std::vector<epoll_event> events(1024);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const int count = epoll_wait(epoll_.get(), events.data(),
                                 static_cast<int>(events.size()), 50);
    // The time is taken before the lock, so waiting for mutex_ does not make a closure look later.
    // All events of one batch share it.
    const clock_type::time_point at = clock_type::now();
    if (count <= 0) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count; ++i) {
      const auto index = static_cast<std::size_t>(events[i].data.u64);
      // A closed socket would be reported again on every wait, so it leaves the epoll set after
      // its first event. Its descriptor stays open in accepted_.
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, accepted_[index].get(), nullptr);
      if (!closed_[index]) closed_[index] = at;
    }
    changed_.notify_all();
  }
}

std::optional<idle_connections::clock_type::time_point>
idle_connections::all_closed(const std::vector<std::string>& sources,
                             std::chrono::milliseconds limit) {
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < peer_.size(); ++i) index_of.emplace(peer_[i], i);
  std::vector<std::size_t> wanted;
  wanted.reserve(sources.size());
  // Text that is no address throws std::runtime_error, and an address without a connection makes
  // at() throw std::out_of_range.
  for (const std::string& source : sources)
    wanted.push_back(
        index_of.at(canonical(socket_address(source, 0).sin6_addr)));
  const clock_type::time_point deadline = clock_type::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  clock_type::time_point last{};
  // Waiting for one index after another is enough because a closing time, once set, is never
  // cleared. Closures at 8 ms and 3 ms give 8 ms in either order. All waits share one deadline,
  // and an empty list returns the clock's epoch, not nullopt.
  for (const std::size_t index : wanted) {
    if (!changed_.wait_until(lock, deadline,
                             [&] { return closed_[index].has_value(); }))
      return std::nullopt;
    last = std::max(last, *closed_[index]);
  }
  return last;
}

}  // namespace gatewarden_bench
