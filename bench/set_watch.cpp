/*
 * Records when the kernel announces each address added to an nftables set, so that a benchmark can
 * time a ban by its effect. The constructor joins the netlink group and starts a thread, which
 * receives messages, unpacks their nested attributes and stores each address with its arrival
 * time. Callers wait on a condition variable until their addresses are in that map, which, like
 * the stop and overrun flags, is guarded by one mutex. Table and set names are not looked at, so
 * an address counts whichever set it went into. The watch must exist before the first addition it
 * is to see.
 */
#include "set_watch.hpp"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gatewarden_bench {

namespace {

// Big enough for the announcements of some 100,000 elements that come while
// the thread is held up: a lost one would leave a run waiting in vain.
constexpr int receive_buffer = 256 << 20;

// The attributes of the length bytes at data, one call of visit(type,
// payload, payload length) each.
template <typename Visit>
void each_attribute(const unsigned char* data, std::size_t length,
                    Visit visit) {
  while (length >= NLA_HDRLEN) {
    nlattr header;
    std::memcpy(&header, data, sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > length) return;
    // The mask strips the flag bits, such as the one for nested attributes, which would otherwise
    // spoil the comparisons with plain type numbers.
    visit(header.nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN,
          std::size_t{header.nla_len} - NLA_HDRLEN);
    // Attributes start on 4-byte boundaries, but nla_len leaves out the padding: a length of 7
    // steps by 8. The last one may lack its padding, so the check below also keeps the unsigned
    // length from wrapping round.
    const std::size_t step = NLA_ALIGN(header.nla_len);
    if (step >= length) return;
    data += step;
    length -= step;
  }
}

// The address of one element (NFTA_LIST_ELEM's payload), "" for the end of
// an interval or a key that is no address.
std::string element_address(const unsigned char* data, std::size_t length) {
  std::string address;
  // Decided only after the whole element is read, since the result then doesn't depend on whether
  // the flags or the key come first.
  bool interval_end = false;
  each_attribute(
      data, length,
      [&](int type, const unsigned char* payload, std::size_t size) {
        if (type == NFTA_SET_ELEM_FLAGS && size == 4) {
          uint32_t flags;
          std::memcpy(&flags, payload, sizeof flags);
          interval_end = (ntohl(flags) & NFT_SET_ELEM_INTERVAL_END) != 0;
        } else if (type == NFTA_SET_ELEM_KEY) {
          each_attribute(payload, size,
                         [&](int key_type, const unsigned char* value,
                             std::size_t value_size) {
                           // The size alone tells the family: 4 bytes are read as IPv4, 16 as
                           // IPv6, and a key of another length, a port's for instance, is passed
                           // over.
                           if (key_type != NFTA_DATA_VALUE ||
                               (value_size != 4 && value_size != 16))
                             return;
                           char text[INET6_ADDRSTRLEN];
                           if (inet_ntop(value_size == 4 ? AF_INET : AF_INET6,
                                         value, text, sizeof text) != nullptr)
                             address = text;
                         });
        }
      });
  return interval_end ? std::string() : address;
}

}  // namespace

set_watch::set_watch()
    : socket_(
          ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {
  if (!socket_.valid())
    throw std::runtime_error(std::string("set_watch: no netlink socket: ") +
                             std::strerror(errno));
  const int group = NFNLGRP_NFTABLES;
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  // SO_RCVBUFFORCE passes the system's cap, as root may.
  if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&self),
           sizeof self) != 0 ||
      setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer,
                 sizeof receive_buffer) != 0 ||
      setsockopt(socket_.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
                 sizeof group) != 0)
    throw std::runtime_error(
        std::string("set_watch: cannot join the nftables group: ") +
        std::strerror(errno));
  // Started last, so a throw above leaves no thread to join. Additions made from here on queue in
  // the socket even before the thread first reads.
  thread_ = std::thread([this] { listen(); });
}

set_watch::~set_watch() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The lock is released by now; the listener needs it to see the flag, so joining while holding
  // it would deadlock.
  thread_.join();
}

void set_watch::listen() {
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd ready{socket_.get(), POLLIN, 0};
    // Wakes now and then to see whether the destructor waits.
    if (poll(&ready, 1, 50) <= 0) continue;
    const ssize_t got = recv(socket_.get(), buffer.data(), buffer.size(), 0);
    // Taken before parsing and locking, so that neither adds to the measured time; every address
    // in this datagram gets the same moment.
    const clock_type::time_point at = clock_type::now();
    if (got < 0) {
      if (errno == ENOBUFS) {
        const std::lock_guard<std::mutex> lock(mutex_);
        overrun_ = true;
        changed_.notify_all();
      }
      continue;
    }
    read_message(buffer.data(), static_cast<std::size_t>(got), at);
  }
}

void set_watch::read_message(const unsigned char* data, std::size_t length,
                             clock_type::time_point at) {
  std::vector<std::string> addresses;
  while (length >= NLMSG_HDRLEN) {
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length) break;
    const unsigned type = header.nlmsg_type;
    // The attributes follow the netlink header and the aligned nfgenmsg: 16 + 4 = 20 bytes in.
    const std::size_t skip = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM) &&
        header.nlmsg_len >= skip) {
      each_attribute(
          data + skip, header.nlmsg_len - skip,
          [&](int attribute, const unsigned char* list, std::size_t size) {
            if (attribute != NFTA_SET_ELEM_LIST_ELEMENTS) return;
            each_attribute(list, size,
                           [&](int item, const unsigned char* element,
                               std::size_t element_size) {
                             if (item != NFTA_LIST_ELEM) return;
                             std::string address =
                                 element_address(element, element_size);
                             if (!address.empty())
                               addresses.push_back(std::move(address));
                           });
          });
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= length) break;
    data += step;
    length -= step;
  }
  if (addresses.empty()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone, so an address announced again keeps its first time.
  // Deletions aren't followed, so an entry stays once made.
  for (std::string& address : addresses) added_.emplace(std::move(address), at);
  changed_.notify_all();
}

std::optional<set_watch::clock_type::time_point> set_watch::all_added(
    const std::vector<std::string>& addresses,
    std::chrono::milliseconds limit) {
  const clock_type::time_point deadline = clock_type::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  clock_type::time_point last{};
  for (const std::string& address : addresses) {
    // Waiting for one address after another still ends with the slowest, as all share one deadline
    // and those already in pass at once. Addresses are matched as text, so they must be spelled as
    // inet_ntop writes them. After an overrun the answer is nullopt even if this address is in,
    // because announcements were lost.
    if (!changed_.wait_until(
            lock, deadline,
            [&] { return overrun_ || added_.count(address) != 0; }) ||
        overrun_)
      return std::nullopt;
    last = std::max(last, added_.at(address));
  }
  return last;
}

std::size_t set_watch::how_many_added(
    const std::vector<std::string>& addresses) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  // Adds 0 or 1 for each entry, so an address listed twice counts twice.
  for (const std::string& address : addresses) count += added_.count(address);
  return count;
}

bool set_watch::overrun() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return overrun_;
}

}  // namespace gatewarden_bench
