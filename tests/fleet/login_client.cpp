// The attacker's client in the fleet's end-to-end test: sends one line from
// a given source address to a login server and prints the reply line; with
// --unix, to a Unix socket (the login server's control socket).
//
// Usage: login_client SOURCE_ADDRESS SERVER_ADDRESS PORT LINE
//        login_client --unix SOCKET_PATH LINE
// Exits 0 with a reply, 2 when no connection or reply came within 2 s each.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "descriptor_io.hpp"

namespace {

using descriptor = dovrik::file_descriptor;

sockaddr_in address_of(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, text, &address.sin_addr) != 1) {
    std::cerr << "login_client: not an IPv4 address: " << text << "\n";
    std::exit(1);
  }
  return address;
}

bool wait_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  return poll(&ready, 1, 2000) == 1;
}

// Connects fd to server within 2 s, sends line and prints the reply line.
int talk(int fd, const sockaddr* server, socklen_t length,
         const std::string& line) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  if (connect(fd, server, length) != 0 && errno != EINPROGRESS) return 2;
  int error = 0;
  socklen_t error_length = sizeof error;
  if (!wait_for(fd, POLLOUT) ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 ||
      error != 0) {
    return 2;
  }
  const std::string request = line + "\n";
  if (write(fd, request.data(), request.size()) !=
      static_cast<ssize_t>(request.size()))
    return 2;
  std::string reply;
  char c = 0;
  while (reply.size() < 200 && wait_for(fd, POLLIN) && read(fd, &c, 1) == 1 &&
         c != '\n') {
    reply += c;
  }
  if (reply.empty()) return 2;
  std::cout << reply << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--unix") {
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    const std::string path = argv[2];
    if (path.size() >= sizeof server.sun_path) return 1;
    std::memcpy(server.sun_path, path.c_str(), path.size() + 1);
    const descriptor fd(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd.get() < 0) return 1;
    return talk(fd.get(), reinterpret_cast<const sockaddr*>(&server),
                sizeof server, argv[3]);
  }
  if (argc != 5) {
    std::cerr << "usage: login_client SOURCE_ADDRESS SERVER_ADDRESS PORT LINE\n"
                 "       login_client --unix SOCKET_PATH LINE\n";
    return 1;
  }
  const sockaddr_in source = address_of(argv[1], 0);
  const sockaddr_in server = address_of(argv[2], std::atoi(argv[3]));
  const descriptor fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<const sockaddr*>(&source),
                           sizeof source) != 0) {
    return 1;
  }
  return talk(fd.get(), reinterpret_cast<const sockaddr*>(&server),
              sizeof server, argv[4]);
}
