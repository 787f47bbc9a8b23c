/*
 * Creates, configures, binds and listens in turn, and hands the socket over open only when bind()
 * and listen() have both succeeded.
 */
#include "dual_stack_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace gatewarden_test {

dovrik::file_descriptor dual_stack_listener(uint16_t port, int backlog,
                                            const char*& failed_call) {
  dovrik::file_descriptor listener(socket(AF_INET6, SOCK_STREAM, 0));
  if (!listener.valid()) {
    failed_call = "socket";
    return listener;
  }
  const int yes = 1, no = 0;
  // Lets a restarted server bind the port while connections of an earlier run are still in
  // TIME_WAIT.
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Has to come before bind(); set explicitly because the system-wide default can be either.
  setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0)
    failed_call = "bind";
  else if (listen(listener.get(), backlog) != 0)
    failed_call = "listen";
  else
    return listener;
  const int error = errno;  // closing the socket must not overwrite it
  // Drops the half-made socket, so that the caller's valid() check sees the failure.
  listener = dovrik::file_descriptor(-1);
  errno = error;
  return listener;
}

}  // namespace gatewarden_test
