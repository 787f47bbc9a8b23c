// A login service without HTTP, for the test of a client that guesses
// passwords over one open connection.  Listens on "::" (IPv4 clients come
// as IPv4-mapped addresses), takes one connection, and answers each line
// that it reads, a password, with "welcome" or "denied", reporting each
// wrong one to gatewarden.  Writes "<client> failed" (or "ok", "banned") for
// each line, and at the end how the connection ended, on standard output.
//
// Usage: line_login_server PORT PASSWORD BAN-FILE FAIL-LIMIT
//        [ufw|nftables [TABLE BAN-MINUTES]]
// (the firewall backend, ufw when not given; with nftables, the manager's
// table and ban duration, "gatewarden" and 60 when not given)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "descriptor_io.hpp"
#include "dual_stack_listener.hpp"
#include "gatewarden.hpp"

namespace {

using descriptor = dovrik::file_descriptor;

[[noreturn]] void fail_with(const char* what) {
  std::cout << what << ": " << std::strerror(errno) << std::endl;
  std::exit(1);
}

std::string peer_address(const sockaddr_in6& peer) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text) == nullptr)
    fail_with("inet_ntop");
  return text;
}

// Reads one line without its line feed; false at the end of the stream or
// on an error, with errno 0 for the end.
bool read_line(int fd, std::string& line) {
  line.clear();
  for (char c;;) {
    const ssize_t got = read(fd, &c, 1);
    if (got == 1 && c == '\n') return true;
    if (got == 1) {
      line += c;
      continue;
    }
    if (got == 0) errno = 0;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool write_all(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc >= 6 ? argv[5] : "ufw";
  if ((argc != 5 && argc != 6 && argc != 8) ||
      (backend != "ufw" && backend != "nftables") ||
      (argc == 8 && backend != "nftables")) {
    std::cerr << "usage: line_login_server PORT PASSWORD BAN-FILE FAIL-LIMIT "
                 "[ufw|nftables [TABLE BAN-MINUTES]]\n";
    return 2;
  }
  const std::string password = argv[2];
  dovrik::gatewarden_options options;
  if (backend == "nftables")
    options.firewall = dovrik::firewall_backend::nftables;
  if (argc == 8) options.nftables_table = argv[6];
  const auto ban_minutes =
      static_cast<uint32_t>(argc == 8 ? std::stoul(argv[7]) : 60);
  dovrik::gatewarden warden(ban_minutes, 10,
                            static_cast<uint32_t>(std::stoul(argv[4])), argv[3],
                            options);

  const char* failed_call = nullptr;
  const descriptor listener = gatewarden_test::dual_stack_listener(
      static_cast<uint16_t>(std::stoul(argv[1])), 4, failed_call);
  if (!listener.valid()) fail_with(failed_call);
  std::cout << "listening" << std::endl;

  sockaddr_in6 peer{};
  socklen_t peer_size = sizeof peer;
  const descriptor connection(
      accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size));
  if (connection.get() < 0) fail_with("accept");
  // Bounded: a connection that neither sends nor ends is given up.
  const timeval limit{20, 0};
  setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string client = peer_address(peer);

  for (std::string line;;) {
    if (!read_line(connection.get(), line)) {
      std::cout << "read: " << (errno ? std::strerror(errno) : "end of stream")
                << std::endl;
      return 0;
    }
    std::string reply;
    if (warden.is_banned(client)) {
      std::cout << client << " banned" << std::endl;
      reply = "banned\n";
    } else if (line == password) {
      warden.unfail(client);
      std::cout << client << " ok" << std::endl;
      reply = "welcome\n";
    } else {
      warden.fail(client);
      std::cout << client << " failed" << std::endl;
      reply = "denied\n";
    }
    if (!write_all(connection.get(), reply)) {
      std::cout << "write: " << std::strerror(errno) << std::endl;
      return 0;
    }
  }
}
