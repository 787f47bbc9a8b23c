// The control socket's server: a Unix stream socket, served on a thread of
// its own, one connection at a time.

#ifndef GATEWARDEN_CONTROL_SOCKET_HPP_
#define GATEWARDEN_CONTROL_SOCKET_HPP_

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "descriptor_io.hpp"

namespace dovrik {

class control_server {
 public:
  // Given one request line (without its line feed, at most
  // control_request_max_bytes long), returns the whole reply.
  using handler = std::function<std::string(const std::string&)>;

  // Creates the socket at path, readable and writable by its owner alone,
  // and starts serving it with answer.  A socket at path that nobody
  // listens on (left by a process that died) is replaced; anything else
  // at path is left alone.  Throws std::system_error, its text naming path,
  // when path holds another file or a socket that is served, or when the
  // socket or the thread cannot be made.
  //
  // A peer whose user is neither root nor the user of this process is sent
  // an error line and dropped before a byte of it is read.  A request must
  // arrive whole within request_seconds and the reply be taken within
  // reply_seconds, or the connection is dropped; a request longer than the
  // limit, or that ends without a line feed, is answered with an error line.
  control_server(const std::string& path, handler answer);

  // Stops the thread (after the connection it may be serving) and removes
  // the socket, if it is still the one made here.
  ~control_server();

  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;
  control_server(control_server&&) = delete;
  control_server& operator=(control_server&&) = delete;

  static constexpr int request_seconds = 2;
  static constexpr int reply_seconds = 10;

 private:
  void serve();
  void serve_connection(int connection);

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
