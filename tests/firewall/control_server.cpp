// A server with a control socket, for the test of the operator's controls on
// the real firewall.  Listens on TCP PORT ("::", so IPv4 clients come as
// IPv4-mapped addresses) and answers each connection with one line, "banned"
// when the manager holds the client banned and "open" otherwise, then closes
// it.  The manager's log goes to standard output, each line after "log: ".
// Stops when its standard input ends, or after SECONDS (120 when not given)
// of its clock at the latest: on a sped-up clock, give it more.
//
// Usage: control_server PORT BAN-FILE SOCKET [ufw|nftables [SECONDS]]
// (the firewall backend, ufw when not given)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "descriptor_io.hpp"
#include "dual_stack_listener.hpp"
#include "gatewarden.hpp"

namespace {

using descriptor = dovrik::file_descriptor;

std::mutex output_mutex;

void say(const std::string& line) {
  const std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << line << std::endl;
}

std::string client_address(const sockaddr_in6& peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc >= 5 ? argv[4] : "ufw";
  if (argc < 4 || argc > 6 || (backend != "ufw" && backend != "nftables")) {
    std::cerr << "usage: control_server PORT BAN-FILE SOCKET "
                 "[ufw|nftables [SECONDS]]\n";
    return 2;
  }
  const int seconds = argc == 6 ? std::stoi(argv[5]) : 120;
  dovrik::gatewarden_options options;
  if (backend == "nftables")
    options.firewall = dovrik::firewall_backend::nftables;
  options.control_socket = argv[3];
  options.log = [](const std::string& line) { say("log: " + line); };
  dovrik::gatewarden warden(60, 10, 3, argv[2], options);

  const char* failed_call = nullptr;
  const descriptor listener = gatewarden_test::dual_stack_listener(
      static_cast<uint16_t>(std::stoul(argv[1])), 8, failed_call);
  if (!listener.valid()) {
    say(std::string("cannot listen: ") + std::strerror(errno));
    return 1;
  }
  say("listening");

  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(watched, 2, 1000) <= 0) continue;
    if (watched[1].revents != 0) break;  // standard input ended
    sockaddr_in6 peer{};
    socklen_t size = sizeof peer;
    const descriptor connection(
        accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &size));
    if (connection.get() < 0) continue;
    const std::string client = client_address(peer);
    const std::string reply = warden.is_banned(client) ? "banned\n" : "open\n";
    send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    say(client + " " + reply.substr(0, reply.size() - 1));
  }
  return 0;
}
