// The moments at which addresses enter the kernel's nftables sets, of any
// table, as the kernel itself announces them on its netlink group of
// nftables changes: the watcher only listens, so that it does not slow the
// firewall it times, as a loop of "nft list" would.

#ifndef GATEWARDEN_BENCH_SET_WATCH_HPP_
#define GATEWARDEN_BENCH_SET_WATCH_HPP_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "descriptor_io.hpp"

namespace gatewarden_bench {

// Listens from construction on, on a thread of its own, and notes for each
// address the first moment an element of that address was added to a set
// (the starts of interval elements count; their ends do not).  Addresses are
// kept as inet_ntop() spells them ("192.0.2.7", "2001:db8:a::10:1f").
// Throws std::runtime_error when the netlink socket cannot be made (not
// root).  Neither copied nor moved: it owns a thread.
class set_watch {
 public:
  using clock_type = std::chrono::steady_clock;

  set_watch();
  ~set_watch();
  set_watch(const set_watch&) = delete;
  set_watch& operator=(const set_watch&) = delete;
  set_watch(set_watch&&) = delete;
  set_watch& operator=(set_watch&&) = delete;

  // Waits until every one of addresses was added, at most limit, and returns
  // the moment the last of them was; nothing when one was still missing at
  // the limit, or when the kernel dropped announcements (overrun()).
  std::optional<clock_type::time_point> all_added(
      const std::vector<std::string>& addresses,
      std::chrono::milliseconds limit);

  // How many of addresses were added so far.
  std::size_t how_many_added(const std::vector<std::string>& addresses);

  // Whether the socket's buffer overflowed, so that additions may be missing.
  bool overrun();

 private:
  void listen();
  void read_message(const unsigned char* data, std::size_t length,
                    clock_type::time_point at);

  dovrik::file_descriptor socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, clock_type::time_point> added_;
  bool overrun_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace gatewarden_bench

#endif  // GATEWARDEN_BENCH_SET_WATCH_HPP_
