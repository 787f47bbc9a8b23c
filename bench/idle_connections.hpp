// Idle TCP connections from many addresses of a client network namespace to
// this process, and the moments at which a ban's cut closes them.

#ifndef GATEWARDEN_BENCH_IDLE_CONNECTIONS_HPP_
#define GATEWARDEN_BENCH_IDLE_CONNECTIONS_HPP_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_io.hpp"

namespace gatewarden_bench {

// Listens on port of this network namespace (IPv6, dual-stack) and has a
// child process, in the network namespace netns (/run/netns/NAME, as
// "ip netns add" makes it), open one connection from each of sources
// (addresses of that namespace) to server (an address of this one) and keep
// it open without a word until the destructor.  A thread of its own notes
// the moment each connection's end here is closed under it, as "ss -K"
// closes it.  It forks; the child makes only system calls, so other
// threads of this process may run meanwhile.
// Throws std::runtime_error when a connection cannot be made within 60 s.
// Neither copied nor moved: it owns a thread and a process.
class idle_connections {
 public:
  using clock_type = std::chrono::steady_clock;

  idle_connections(const std::string& netns,
                   const std::vector<std::string>& sources,
                   const std::string& server, uint16_t port);
  ~idle_connections();
  idle_connections(const idle_connections&) = delete;
  idle_connections& operator=(const idle_connections&) = delete;
  idle_connections(idle_connections&&) = delete;
  idle_connections& operator=(idle_connections&&) = delete;

  // Waits until the connections from every one of sources were closed, at
  // most limit, and returns the moment the last of them was; nothing when
  // one was still open at the limit.
  std::optional<clock_type::time_point> all_closed(
      const std::vector<std::string>& sources, std::chrono::milliseconds limit);

 private:
  void watch();

  pid_t holder_ = -1;
  dovrik::file_descriptor hold_{-1};  // the holder ends when this closes
  dovrik::file_descriptor epoll_;
  std::vector<dovrik::file_descriptor> accepted_;
  std::vector<std::string> peer_;  // by the index of accepted_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<clock_type::time_point>> closed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_IDLE_CONNECTIONS_HPP_
