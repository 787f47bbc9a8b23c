// gatewarden-peer-burst: ATTACKERS addresses fail to log in LIMIT times each,
// all at once, and this times how long it takes until the kernel holds an
// element for every one of them, in whatever table the guard under test
// keeps its bans.  It runs inside the firewall sandbox; scripts/bench-burst
// puts it there, makes the attackers' namespace and starts the guards.
//
// usage: gatewarden-peer-burst http NETNS PORT ATTACKERS LIMIT
//        gatewarden-peer-burst log FILE ATTACKERS LIMIT
//
// The attackers are 192.0.2.1 to .250, then 198.51.100.1 to .250.
//  - http: each attacker, on a thread of its own inside the network
//    namespace NETNS (whose interface holds those addresses), posts a wrong
//    password to the login server on PORT of 192.0.2.254 or 198.51.100.254
//    (this namespace's ends of the link), one request after the other, each
//    over a fresh connection, until it has had LIMIT refusals (403) or made
//    4 times LIMIT requests; a 429 (too many logins under way) is tried
//    again after 50 ms, a request that got no answer in 8 s (its connection
//    dropped while the server's queue of connections was full, or after
//    the ban) at once.
//  - log: the same failures as sshd writes them to its log ("Failed password
//    for root from ADDRESS port N ssh2", after a syslog time stamp and
//    "sshd[PID]:"), round by round, LIMIT rounds of every attacker, written
//    to FILE (a FIFO that a guard reads, or a log file that it follows,
//    appended to) in one go.
// Timed from the first request or line until the kernel announced the last
// element (set_watch), at most 5 minutes, and with http until the last
// attacker had its last refusal; written as JSON on standard output
// (docs/benchmark-json.md), wall-clock milliseconds.  Exit status 1 when not
// every attacker was banned in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_io.hpp"
#include "firewall_sandbox.hpp"
#include "json_report.hpp"
#include "set_watch.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int most_attackers = 500;
constexpr std::chrono::minutes longest_wait{5};

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string attacker(int index) {
  return index < 250 ? "192.0.2." + std::to_string(index + 1)
                     : "198.51.100." + std::to_string(index - 249);
}

std::string server_for(int index) {
  return index < 250 ? "192.0.2.254" : "198.51.100.254";
}

// The HTTP status of one wrong password posted from source to server:port
// over a fresh connection; 0 when no answer came (refused, dropped, cut).
int failed_login(const std::string& source, const std::string& server,
                 uint16_t port) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  const dovrik::file_descriptor s(
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Long enough for the kernel's second try of a connection whose first
  // was dropped (after 1 s, then 3 s more).
  const timeval patience{8, 0};
  if (!s.valid() ||
      setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &patience,
                 sizeof patience) != 0 ||
      setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &patience,
                 sizeof patience) != 0 ||
      bind(s.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) !=
          0 ||
      connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return 0;
  const std::string body = "user=admin&password=wrong";
  const std::string request =
      "POST /login HTTP/1.1\r\nHost: " + server +
      "\r\nConnection: close\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!dovrik::write_all(s.get(), request)) return 0;
  char answer[64];
  std::size_t got = 0;
  while (got < sizeof answer - 1) {
    const ssize_t n = read(s.get(), answer + got, sizeof answer - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  answer[got] = '\0';
  int status = 0;
  if (std::sscanf(answer, "HTTP/1.%*d %d", &status) != 1) return 0;
  return status;
}

struct tally {
  std::atomic<int> refused{0}, too_many{0}, no_answer{0}, other{0};
  std::mutex mutex;
  clock_type::time_point last_refused{};  // the last attacker's last 403
};

// Runs every attacker's logins; returns when all of them have stopped.
void attack_http(const std::string& netns, uint16_t port, int attackers,
                 int limit, std::atomic<bool>& go, tally& counts) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(attackers));
  std::atomic<int> ready{0};
  for (int a = 0; a < attackers; ++a) {
    threads.emplace_back([&, a] {
      const dovrik::file_descriptor ns(
          open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
      const bool inside = ns.valid() && setns(ns.get(), CLONE_NEWNET) == 0;
      ++ready;
      while (!go) std::this_thread::yield();
      if (!inside) {
        ++counts.other;
        return;
      }
      int refusals = 0;
      for (int request = 0; request < 4 * limit && refusals < limit;
           ++request) {
        const int status = failed_login(attacker(a), server_for(a), port);
        if (status == 403) {
          ++refusals;
          ++counts.refused;
          if (refusals == limit) {
            const std::lock_guard<std::mutex> lock(counts.mutex);
            counts.last_refused =
                std::max(counts.last_refused, clock_type::now());
          }
        } else if (status == 429) {
          ++counts.too_many;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
          ++(status == 0 ? counts.no_answer : counts.other);
        }
      }
    });
  }
  while (ready < attackers) std::this_thread::yield();
  go = true;
  for (std::thread& thread : threads) thread.join();
}

// The log lines of every failure, round by round.
std::string log_lines(int attackers, int limit) {
  char stamp[32];
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string lines;
  for (int round = 0; round < limit; ++round)
    for (int a = 0; a < attackers; ++a)
      lines += std::string(stamp) + " sandbox sshd[" +
               std::to_string(1000 + a) + "]: Failed password for root from " +
               attacker(a) + " port " + std::to_string(40000 + round) +
               " ssh2\n";
  return lines;
}

int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool http = mode == "http";
  const int first_number = http ? 4 : 3;
  const int attackers = argc > first_number ? std::atoi(argv[first_number]) : 0;
  const int limit =
      argc > first_number + 1 ? std::atoi(argv[first_number + 1]) : 0;
  const int port = http && argc > 3 ? std::atoi(argv[3]) : 0;
  if (!gatewarden_bench::may_start(
          "gatewarden-peer-burst",
          (http || mode == "log") && argc == first_number + 2 &&
              attackers >= 1 && attackers <= most_attackers && limit >= 1 &&
              limit <= 100 && (!http || (port >= 1 && port <= 65535)),
          "http NETNS PORT ATTACKERS LIMIT | log FILE ATTACKERS LIMIT "
          "(ATTACKERS 1-" +
              std::to_string(most_attackers) + ", LIMIT 1-100)",
          "scripts/bench-burst"))
    return 2;
  gatewarden_bench::json_report report("gatewarden-peer-burst",
                                       gatewarden_bench::json_fields()
                                           .add("mode", mode)
                                           .add("attackers", attackers)
                                           .add("limit", limit));
  std::vector<std::string> ips;
  ips.reserve(static_cast<std::size_t>(attackers));
  for (int a = 0; a < attackers; ++a) ips.push_back(attacker(a));
  gatewarden_bench::set_watch watch;
  clock_type::time_point start;
  tally counts;
  std::thread attack;
  // The log stays open until the end: a reader that saw it end might stop
  // before it has banned.
  dovrik::file_descriptor log(-1);
  if (http) {
    std::atomic<bool> go{false};
    attack = std::thread([&] {
      attack_http(argv[2], static_cast<uint16_t>(port), attackers, limit, go,
                  counts);
    });
    while (!go) std::this_thread::yield();
    start = clock_type::now();
  } else {
    const std::string lines = log_lines(attackers, limit);
    log =
        dovrik::file_descriptor(open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!log.valid()) {
      std::fprintf(stderr, "gatewarden-peer-burst: cannot open %s: %s\n",
                   argv[2], std::strerror(errno));
      return 1;
    }
    start = clock_type::now();
    if (!dovrik::write_all(log.get(), lines)) {
      std::fprintf(stderr, "gatewarden-peer-burst: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  const std::optional<clock_type::time_point> done =
      watch.all_added(ips, longest_wait);
  if (attack.joinable()) attack.join();
  report.value("banned", "addresses",
               static_cast<double>(watch.how_many_added(ips)));
  if (done) report.value("all_banned", "ms", ms_between(start, *done));
  if (http) {
    // Until here the attackers' pace, not the bans', sets the time.
    if (counts.last_refused != clock_type::time_point{})
      report.value("last_refused", "ms",
                   ms_between(start, counts.last_refused));
    report.value("refused", "requests", counts.refused);
    report.value("too_many_at_once", "requests", counts.too_many);
    report.value("no_answer", "requests", counts.no_answer);
    report.value("other", "requests", counts.other);
  }
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gatewarden-peer-burst: %s\n", error.what());
    return 1;
  }
}
