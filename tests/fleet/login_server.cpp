// A small login server built on gatewarden::fleet, one host of the fleet in
// the end-to-end test.  It answers "LOGIN <user> <password>" lines on TCP
// with "OK" or "DENIED", reporting each denial to the fleet, and "STATUS
// <address>" lines on a Unix socket with what its manager and fleet say.
//
// Usage: login_server LISTEN_ADDRESS PORT CONTROL_SOCKET BAN_FILE FLEET LIMIT
//                     [WHITE_LISTED...]
// The Redis URL, with its password, comes from GATEWARDEN_FLEET_REDIS_URL.
// The library's log lines go to standard error.  Ends on SIGTERM or SIGINT,
// or after ten minutes at the latest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "descriptor_io.hpp"
#include "gatewarden_fleet.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;
void on_signal(int /*signal*/) { stop = 1; }

const char* const right_password = "open-sesame";

using descriptor = dovrik::file_descriptor;

// Reads one line of at most 200 bytes, waiting up to 2 s.
std::string read_line(int fd) {
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string line;
  char c = 0;
  while (line.size() < 200 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void serve_login(int listener, dovrik::fleet& member) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const descriptor client(
      accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
  if (client.get() < 0) return;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  const std::string line = read_line(client.get());
  const std::string prefix = "LOGIN ";
  const std::size_t space = line.rfind(' ');
  if (line.compare(0, prefix.size(), prefix) == 0 && space >= prefix.size() &&
      line.substr(space + 1) == right_password) {
    member.unfail(text);
    write_all(client.get(), "OK\n");
  } else {
    member.fail(text);
    write_all(client.get(), "DENIED\n");
  }
}

void serve_control(int listener, dovrik::gatewarden& warden,
                   dovrik::fleet& member) {
  const descriptor client(accept(listener, nullptr, nullptr));
  if (client.get() < 0) return;
  const std::string line = read_line(client.get());
  const std::string prefix = "STATUS ";
  if (line.compare(0, prefix.size(), prefix) != 0) return;
  const std::string ip = line.substr(prefix.size());
  write_all(client.get(),
            "banned=" + std::to_string(warden.is_banned(ip) ? 1 : 0) +
                " connected=" + std::to_string(member.connected() ? 1 : 0) +
                " dropped=" + std::to_string(member.dropped_messages()) + "\n");
}

int listen_tcp(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, 16) != 0) {
    return -1;
  }
  return fd;
}

int listen_unix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof local.sun_path) return -1;
  std::memcpy(local.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, 16) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: login_server LISTEN_ADDRESS PORT CONTROL_SOCKET "
                 "BAN_FILE FLEET LIMIT "
                 "[WHITE_LISTED...]\n";
    return 2;
  }
  const char* url = std::getenv("GATEWARDEN_FLEET_REDIS_URL");
  if (url == nullptr) {
    std::cerr << "login_server: GATEWARDEN_FLEET_REDIS_URL is not set\n";
    return 2;
  }
  const auto limit = static_cast<uint32_t>(std::stoul(argv[6]));
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  // The library's reports, the fleet's among them, go to the host's log.
  dovrik::gatewarden_options options;
  options.log = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  dovrik::gatewarden warden(60, 30, limit, argv[4], options);
  for (int i = 7; i < argc; ++i) warden.add_white_list(argv[i]);
  dovrik::fleet member(warden, url, argv[5], 30, limit);

  const descriptor login(listen_tcp(argv[1], std::atoi(argv[2])));
  const descriptor control(listen_unix(argv[3]));
  if (login.get() < 0 || control.get() < 0) {
    std::cerr << "login_server: cannot listen: " << std::strerror(errno)
              << "\n";
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (stop == 0 && std::chrono::steady_clock::now() < end) {
    pollfd ready[2] = {{login.get(), POLLIN, 0}, {control.get(), POLLIN, 0}};
    if (poll(ready, 2, 200) <= 0) continue;
    if (ready[0].revents & POLLIN) serve_login(login.get(), member);
    if (ready[1].revents & POLLIN) serve_control(control.get(), warden, member);
  }
  return 0;
}
