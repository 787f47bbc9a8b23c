#include "sock_diag.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace dovrik {

namespace {

// The states that "ss" shows as connections: all but these.
constexpr uint32_t connected_states =
    ((1U << (TCP_CLOSING + 1)) - 2) &
    ~((1U << TCP_LISTEN) | (1U << TCP_CLOSE) | (1U << TCP_TIME_WAIT) |
      (1U << TCP_SYN_RECV));
static_assert(TCP_CLOSING == 11, "the kernel's TCP states as ss knows them");
constexpr std::size_t receive_bytes = std::size_t{64} * 1024;
// Destroys to a datagram: their acknowledgements, each a buffer of its own
// in the kernel's accounting, fit the socket's default receive buffer
// (208 KiB) with room to spare; those of 400 overflowed it (ENOBUFS).
constexpr std::size_t destroys_a_datagram = 64;
constexpr int dump_tries = 3;

template <typename T>
T read_at(const unsigned char* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

std::string request(uint16_t type, uint16_t flags, uint32_t sequence,
                    const inet_diag_req_v2& body) {
  nlmsghdr head{};
  head.nlmsg_len = NLMSG_LENGTH(sizeof body);
  head.nlmsg_type = type;
  head.nlmsg_flags = flags;
  head.nlmsg_seq = sequence;
  std::string bytes(NLMSG_SPACE(sizeof body), '\0');
  std::memcpy(&bytes[0], &head, sizeof head);
  std::memcpy(&bytes[NLMSG_HDRLEN], &body, sizeof body);
  return bytes;
}

// The messages of a datagram, each checked to lie within it whole.
class messages {
 public:
  messages(const unsigned char* data, std::size_t size)
      : data_(data), size_(size) {}

  // The next message's head and its payload's bounds; false at the end,
  // malformed set for a message that breaks its bounds.
  bool next(nlmsghdr& head, const unsigned char*& payload,
            std::size_t& payload_size) {
    if (at_ == size_) return false;
    if (size_ - at_ < NLMSG_HDRLEN) return broken();
    head = read_at<nlmsghdr>(data_ + at_);
    if (head.nlmsg_len < NLMSG_HDRLEN || head.nlmsg_len > size_ - at_)
      return broken();
    payload = data_ + at_ + NLMSG_HDRLEN;
    payload_size = head.nlmsg_len - NLMSG_HDRLEN;
    at_ += std::min<std::size_t>(NLMSG_ALIGN(head.nlmsg_len), size_ - at_);
    return true;
  }
  bool malformed() const { return malformed_; }

 private:
  bool broken() {
    malformed_ = true;
    return false;
  }
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool malformed_ = false;
};

// Whether the attributes after an inet_diag_msg lie within their message.
bool attributes_fit(const unsigned char* data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    if (size - at < sizeof(nlattr)) return false;
    const auto length = read_at<nlattr>(data + at).nla_len;
    if (length < sizeof(nlattr) || length > size - at) return false;
    at += std::min<std::size_t>(NLA_ALIGN(length), size - at);
  }
  return true;
}

// The errno that the kernel sends negated; false for one that no errno
// negates to.
bool errno_of(int negated, int& error) {
  if (negated == std::numeric_limits<int>::min()) return false;
  error = -negated;
  return true;
}

// The errno of an NLMSG_ERROR's payload; false when it is too short.
bool error_of(const unsigned char* payload, std::size_t size, int& error) {
  return size >= sizeof(nlmsgerr) &&
         errno_of(read_at<nlmsgerr>(payload).error, error);
}

}  // namespace

ip_network remote_address(const tcp_socket& socket) {
  ip_network remote;
  std::memcpy(remote.bytes.data(), socket.id.idiag_dst,
              socket.family == AF_INET6 ? 16 : 4);
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0,    0,
                                           0, 0, 0, 0, 0xff, 0xff};
  remote.ipv6 = socket.family == AF_INET6 &&
                std::memcmp(remote.bytes.data(), mapped, 12) != 0;
  if (socket.family == AF_INET6 && !remote.ipv6) {
    std::memmove(remote.bytes.data(), &remote.bytes[12], 4);
    std::memset(&remote.bytes[4], 0, 12);
  }
  remote.prefix = remote.ipv6 ? 128 : 32;
  return remote;
}

std::string dump_request(uint8_t family, uint32_t sequence) {
  inet_diag_req_v2 body{};
  body.sdiag_family = family;
  body.sdiag_protocol = IPPROTO_TCP;
  body.idiag_states = connected_states;
  return request(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, sequence,
                 body);
}

std::string destroy_request(const tcp_socket& socket, uint32_t sequence) {
  inet_diag_req_v2 body{};
  body.sdiag_family = socket.family;
  body.sdiag_protocol = IPPROTO_TCP;
  body.idiag_states = connected_states;
  body.id = socket.id;
  return request(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, sequence, body);
}

dump_progress read_dump_reply(const unsigned char* data, std::size_t size,
                              uint8_t family, uint32_t sequence,
                              std::vector<tcp_socket>& sockets,
                              bool& interrupted, int& error) {
  error = 0;
  messages all(data, size);
  nlmsghdr head{};
  const unsigned char* payload = nullptr;
  std::size_t payload_size = 0;
  while (all.next(head, payload, payload_size)) {
    if (head.nlmsg_seq != sequence) return dump_progress::failed;
    if ((head.nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
    if (head.nlmsg_type == NLMSG_DONE) {
      // The dump's own errno follows, where the kernel gives it.
      if (payload_size < sizeof(int)) return dump_progress::done;
      if (!errno_of(read_at<int>(payload), error) || error < 0) {
        error = 0;
        return dump_progress::failed;
      }
      return error > 0 ? dump_progress::failed : dump_progress::done;
    }
    if (head.nlmsg_type == NLMSG_ERROR) {
      if (!error_of(payload, payload_size, error) || error <= 0) error = 0;
      return dump_progress::failed;
    }
    if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        payload_size < sizeof(inet_diag_msg))
      return dump_progress::failed;
    const auto message = read_at<inet_diag_msg>(payload);
    if (message.idiag_family != family ||
        !attributes_fit(
            payload + NLMSG_ALIGN(sizeof message),
            payload_size - std::min<std::size_t>(NLMSG_ALIGN(sizeof message),
                                                 payload_size)))
      return dump_progress::failed;
    // A state that the request left out is the kernel's to explain; such a
    // socket is no connection to close.
    if (message.idiag_state < 32 &&
        (connected_states & (1U << message.idiag_state)) != 0)
      sockets.push_back({family, message.id});
  }
  return all.malformed() ? dump_progress::failed : dump_progress::more;
}

bool read_acknowledgements(const unsigned char* data, std::size_t size,
                           uint32_t first, std::vector<int>& errors,
                           std::vector<bool>& acknowledged) {
  messages all(data, size);
  nlmsghdr head{};
  const unsigned char* payload = nullptr;
  std::size_t payload_size = 0;
  while (all.next(head, payload, payload_size)) {
    const uint32_t index = head.nlmsg_seq - first;
    int error = 0;
    if (head.nlmsg_type != NLMSG_ERROR || index >= errors.size() ||
        acknowledged[index] || !error_of(payload, payload_size, error) ||
        error < 0)
      return false;
    errors[index] = error;
    acknowledged[index] = true;
  }
  return !all.malformed();
}

target_matcher::target_matcher(const std::vector<ip_network>& targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ip_network& target = targets[i];
    prefixes_.insert({target.ipv6, target.prefix});
    const ip_network masked = widen(target, target.prefix);
    targets_.insert({{{masked.ipv6, masked.bytes}, masked.prefix}, i});
  }
}

long target_matcher::match(const tcp_socket& socket) const {
  const ip_network remote = remote_address(socket);
  for (const auto& [ipv6, prefix] : prefixes_) {
    if (ipv6 != remote.ipv6) continue;
    const ip_network masked = widen(remote, prefix);
    const auto found = targets_.find({{masked.ipv6, masked.bytes}, prefix});
    if (found != targets_.end()) return static_cast<long>(found->second);
  }
  return -1;
}

sock_diag::sock_diag() : fd_(opened()), buffer_(receive_bytes) {}

file_descriptor sock_diag::opened() {
  file_descriptor fd(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  const timeval patience{5, 0};
  if (fd.valid() && (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience,
                                  sizeof patience) != 0 ||
                     ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience,
                                  sizeof patience) != 0))
    return file_descriptor(-1);
  return fd;
}

bool sock_diag::dump(uint8_t family, std::vector<tcp_socket>& sockets,
                     std::string& errors) {
  if (!fd_.valid()) fd_ = opened();
  if (!fd_.valid()) {
    errors = "cannot open the kernel's socket monitor (NETLINK_SOCK_DIAG)";
    return false;
  }
  const bool dumped = dump_once(family, sockets, errors);
  // What the kernel still has to say of a request that failed must not
  // meet the next one.
  if (!dumped) fd_ = file_descriptor(-1);
  return dumped;
}

destroy_result sock_diag::destroy(const std::vector<tcp_socket>& sockets,
                                  std::string& errors) {
  if (!fd_.valid()) fd_ = opened();
  if (!fd_.valid()) {
    errors = "cannot open the kernel's socket monitor (NETLINK_SOCK_DIAG)";
    return destroy_result::failed;
  }
  const destroy_result result = destroy_once(sockets, errors);
  if (result == destroy_result::failed) fd_ = file_descriptor(-1);
  return result;
}

bool sock_diag::send(const std::string& bytes, std::string& errors) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(bytes.size())) return true;
    if (sent < 0 && errno == EINTR) continue;
    errors = "cannot send to the kernel's socket monitor: " +
             (sent < 0 ? std::generic_category().message(errno)
                       : std::string("sent in part"));
    return false;
  }
}

long sock_diag::receive(std::string& errors) {
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t got =
        ::recvfrom(fd_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      errors = std::string("no reply from the kernel's socket monitor: ") +
               std::generic_category().message(errno);
      return -1;
    }
    // Only the kernel speaks on this socket, and never more than fits.
    if (sender_size != sizeof sender || sender.nl_family != AF_NETLINK ||
        sender.nl_pid != 0)
      continue;
    if (static_cast<std::size_t>(got) > buffer_.size()) {
      errors = "the kernel's socket monitor sent a datagram too long to read";
      return -1;
    }
    return static_cast<long>(got);
  }
}

bool sock_diag::dump_once(uint8_t family, std::vector<tcp_socket>& sockets,
                          std::string& errors) {
  for (int tries = 1;; ++tries) {
    const uint32_t sequence = ++sequence_;
    if (!send(dump_request(family, sequence), errors)) return false;
    std::vector<tcp_socket> found;
    bool interrupted = false;
    dump_progress progress = dump_progress::more;
    while (progress == dump_progress::more) {
      const long got = receive(errors);
      if (got < 0) return false;
      int error = 0;
      progress = read_dump_reply(buffer_.data(), static_cast<std::size_t>(got),
                                 family, sequence, found, interrupted, error);
      if (progress == dump_progress::failed) {
        errors = error != 0 ? std::string("the kernel's socket dump failed: ") +
                                  std::generic_category().message(error)
                            : "the kernel's socket dump is malformed";
        return false;
      }
    }
    if (!interrupted || tries == dump_tries) {
      sockets.insert(sockets.end(), found.begin(), found.end());
      return true;
    }
  }
}

destroy_result sock_diag::destroy_once(const std::vector<tcp_socket>& sockets,
                                       std::string& errors) {
  std::size_t unsupported = 0;
  std::size_t refused = 0;
  int refusal = 0;
  for (std::size_t start = 0; start < sockets.size();
       start += destroys_a_datagram) {
    const std::size_t count =
        std::min(destroys_a_datagram, sockets.size() - start);
    const uint32_t first = sequence_ + 1;
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i)
      bytes += destroy_request(sockets[start + i], ++sequence_);
    if (!send(bytes, errors)) return destroy_result::failed;
    std::vector<int> answers(count, 0);
    std::vector<bool> acknowledged(count, false);
    for (std::size_t seen = 0; seen < count;) {
      const long got = receive(errors);
      if (got < 0) return destroy_result::failed;
      if (!read_acknowledgements(buffer_.data(), static_cast<std::size_t>(got),
                                 first, answers, acknowledged)) {
        errors = "the kernel's acknowledgements of destroys are malformed";
        return destroy_result::failed;
      }
      seen = static_cast<std::size_t>(
          std::count(acknowledged.begin(), acknowledged.end(), true));
    }
    for (const int answer : answers) {
      // Gone already, or closed and its place taken by another socket.
      if (answer == 0 || answer == ENOENT || answer == ESTALE) continue;
      if (answer == EOPNOTSUPP) {
        ++unsupported;
        continue;
      }
      ++refused;
      refusal = answer;
    }
  }
  if (refused > 0) {
    errors = "the kernel refused to destroy " + std::to_string(refused) +
             " of " + std::to_string(sockets.size()) +
             " sockets: " + std::generic_category().message(refusal);
    return destroy_result::failed;
  }
  return unsupported > 0 ? destroy_result::unsupported : destroy_result::done;
}

}  // namespace dovrik
