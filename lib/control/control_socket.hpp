// The control socket's server: a Unix stream socket whose clients are served
// together by one thread of its own, with poll().

#ifndef GATEWARDEN_CONTROL_SOCKET_HPP_
#define GATEWARDEN_CONTROL_SOCKET_HPP_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "descriptor_io.hpp"

namespace dovrik {

class control_server {
 public:
  // Given one request line (without its line feed, at most
  // control_request_max_bytes long) and the user id of the peer that sent
  // it, returns the whole reply.  Called on the server's thread, which
  // serves no other client meanwhile.
  using handler = std::function<std::string(const std::string&, long long)>;

  // Creates the socket at path, readable and writable by its owner alone,
  // and starts serving it with answer.  A socket at path that nobody
  // listens on (left by a process that died) is replaced; anything else
  // at path is left alone.  Throws std::system_error, its text naming path,
  // when path holds another file or a socket that is served, or when the
  // socket or the thread cannot be made.
  //
  // A peer whose user is neither root nor the user of this process is sent
  // an error line and dropped before a byte of it is read.  Clients are
  // served at once, each on a non-blocking socket, so that none waits for
  // another that is slow to send or to read: a request must arrive whole,
  // its first byte included, within request_seconds of the connection, or
  // the client gets an error line and is dropped; a reply is written as the
  // client takes it, and a client that has not taken it all within
  // reply_seconds is dropped.  A request longer than the limit, or that
  // ends without a line feed, is answered with an error line.  Beyond
  // max_connections clients at once, the one that has waited longest for
  // its request is dropped with an error line, or the newcomer is when every
  // client is being answered.  A client holds at most its request (a little
  // over control_request_max_bytes) and then its reply.
  control_server(const std::string& path, handler answer);

  // Stops the thread (after the request it may be answering), drops the
  // clients, replied to or not, and removes the socket, if it is still the
  // one made here.
  ~control_server();

  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;
  control_server(control_server&&) = delete;
  control_server& operator=(control_server&&) = delete;

  static constexpr int request_seconds = 2;
  static constexpr int reply_seconds = 10;
  static constexpr std::size_t max_connections = 32;

 private:
  void serve();

  const std::string path_;
  const handler answer_;
  file_descriptor listener_{-1};
  file_descriptor stop_read_{-1};
  file_descriptor stop_write_{-1};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread thread_;
};

}  // namespace dovrik

#endif  // GATEWARDEN_CONTROL_SOCKET_HPP_
