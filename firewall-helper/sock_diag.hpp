// The closing of TCP connections through the kernel's socket monitoring
// (NETLINK_SOCK_DIAG): one dump of the host's connected TCP sockets of a
// family, then a SOCK_DESTROY for each socket to close, as "ss -K" does.
// The kernel's replies are read by the functions below, which check every
// length, type, family and attribute before they take a byte of it.

#ifndef GATEWARDEN_SOCK_DIAG_HPP_
#define GATEWARDEN_SOCK_DIAG_HPP_

#include <linux/inet_diag.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "address.hpp"
#include "descriptor_io.hpp"

namespace dovrik {

// A socket as the dump names it: its family and its id (ports, addresses,
// interface and cookie), which is what a destroy names again.
struct tcp_socket {
  uint8_t family = 0;  // AF_INET or AF_INET6
  inet_diag_sockid id{};
};

// The socket's remote address; an IPv4-mapped one of an AF_INET6 socket
// as its IPv4 address.
ip_network remote_address(const tcp_socket& socket);

// The bytes of a request for the dump of family's TCP sockets in every
// state but listening, closed, time-wait and syn-received (those that ss
// shows as connections).
std::string dump_request(uint8_t family, uint32_t sequence);

// The bytes of a SOCK_DESTROY of socket, asking for an acknowledgement.
std::string destroy_request(const tcp_socket& socket, uint32_t sequence);

enum class dump_progress { more, done, failed };

// Reads one datagram of the reply to dump_request(family, sequence) into
// sockets.  Returns more when the dump goes on in a later datagram, done at
// its end, failed for an error of the kernel (its errno into error) or for
// anything malformed (error 0 then): a length that runs past the datagram
// or is shorter than its message, another sequence or family, a message
// of another type, an attribute that runs past its message.  interrupted
// is set when the kernel says that the sockets changed during the dump.
dump_progress read_dump_reply(const unsigned char* data, std::size_t size,
                              uint8_t family, uint32_t sequence,
                              std::vector<tcp_socket>& sockets,
                              bool& interrupted, int& error);

// Reads one datagram of acknowledgements of destroy requests numbered
// first to first + errors.size() - 1: each one's errno (0 for success)
// into its place of errors, acknowledged set for it.  Returns false for
// anything malformed, or an acknowledgement of another number.
bool read_acknowledgements(const unsigned char* data, std::size_t size,
                           uint32_t first, std::vector<int>& errors,
                           std::vector<bool>& acknowledged);

// Which of the targets, addresses and networks, holds a socket's remote
// address: one look-up for each prefix length among them, whatever their
// number.
class target_matcher {
 public:
  explicit target_matcher(const std::vector<ip_network>& targets);

  // The index in targets of the first one that holds socket's remote
  // address, or -1.
  long match(const tcp_socket& socket) const;

 private:
  using key = std::pair<bool, std::array<unsigned char, 16>>;
  std::set<std::pair<bool, unsigned>> prefixes_;  // by family, longest last
  std::map<std::pair<key, unsigned>, std::size_t> targets_;
};

enum class destroy_result { done, unsupported, failed };

// A NETLINK_SOCK_DIAG socket.  Neither copyable nor movable.
class sock_diag {
 public:
  // Opens the socket; valid() tells whether it could.  One that fails a
  // request is opened anew for the next.
  sock_diag();
  sock_diag(const sock_diag&) = delete;
  sock_diag& operator=(const sock_diag&) = delete;
  sock_diag(sock_diag&&) = delete;
  sock_diag& operator=(sock_diag&&) = delete;
  ~sock_diag() = default;

  bool valid() const { return fd_.valid(); }

  // Appends family's connected TCP sockets to sockets.  A dump that the
  // kernel calls interrupted is taken again, up to three times.  Returns
  // false with why in errors, appending nothing.  Blocks at most 5 s a
  // datagram.
  bool dump(uint8_t family, std::vector<tcp_socket>& sockets,
            std::string& errors);

  // Destroys sockets, 64 to a datagram.  A socket that is gone
  // already counts as destroyed.  unsupported when the kernel has no
  // destroy (EOPNOTSUPP) and nothing was destroyed; failed with why in
  // errors for any other refusal.  Needs CAP_NET_ADMIN.
  destroy_result destroy(const std::vector<tcp_socket>& sockets,
                         std::string& errors);

 private:
  static file_descriptor opened();
  bool dump_once(uint8_t family, std::vector<tcp_socket>& sockets,
                 std::string& errors);
  destroy_result destroy_once(const std::vector<tcp_socket>& sockets,
                              std::string& errors);
  bool send(const std::string& bytes, std::string& errors);
  // One datagram into buffer_; its size, or -1 with why in errors.
  long receive(std::string& errors);

  file_descriptor fd_;
  uint32_t sequence_ = 0;
  std::vector<unsigned char> buffer_;
};

}  // namespace dovrik

#endif  // GATEWARDEN_SOCK_DIAG_HPP_
