// The firewall helper's reading of the kernel's socket monitor: the
// replies of a dump and the acknowledgements of destroys, good and
// malformed in each way a reply can break, and a real dump, which needs no
// privilege, finding the host's own loopback connections.

#include "sock_diag.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "descriptor_io.hpp"

namespace {

// Checks the netlink code from three sides: replies built by hand go through the parsers, built
// requests are taken apart again, and a real sock_diag dumps and destroys loopback connections.
// The small builders stack up: bytes_of turns a struct into bytes, message puts a head before
// them, and socket_entry, done and error_reply choose the type and body. Datagrams are these
// strings joined end to end. This sequence number is the default of the builders and the one that
// the parsers are told to expect, so a case breaks the match by shifting it.
constexpr uint32_t sequence = 7;
// RTM_NEWLINK, a message of the routing family.
constexpr uint16_t route_message = 16;

// One netlink message: its head, then body, its length as given or, when
// length is 0, as it is.
std::string message(uint16_t type, const std::string& body,
                    uint16_t flags = NLM_F_MULTI, uint32_t seq = sequence,
                    uint32_t length = 0) {
  nlmsghdr head{};
  // NLMSG_LENGTH counts the 16-byte head and the body but no padding. A given length replaces only
  // this field, not the bytes that follow, which is how a case makes a message lie about its size.
  head.nlmsg_len =
      length != 0 ? length : static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  head.nlmsg_type = type;
  head.nlmsg_flags = flags;
  head.nlmsg_seq = seq;
  std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
  bytes += body;
  // Netlink messages start on 4-byte boundaries, so the padding lets messages be joined with +. A
  // body of 2 bytes gives a length field of 18 and 20 bytes in all.
  bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
  return bytes;
}

// Copies the value's memory as it lies, so T must be a plain struct or number without pointers to
// follow.
template <typename T>
std::string bytes_of(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

// A socket's message: an inet_diag_msg of family with the remote address
// 192.0.2.<last> or 2001:db8::<last>, in state, and attributes.
std::string socket_entry(uint8_t family, unsigned last,
                         uint8_t state = TCP_ESTABLISHED,
                         const std::string& attributes = "") {
  // Zeroed, so the ports, the cookie and the unused part of the address are 0.
  inet_diag_msg entry{};
  entry.idiag_family = family;
  entry.idiag_state = state;
  // The number is written in decimal but IPv6 text is read as hexadecimal: 9 stays 9, while 10
  // would become 0x10. The expected texts still agree, since both sides are text.
  const std::string remote = family == AF_INET
                                 ? "192.0.2." + std::to_string(last)
                                 : "2001:db8::" + std::to_string(last);
  inet_pton(family, remote.c_str(), entry.id.idiag_dst);
  // The entry is 72 bytes, a multiple of 4, so the attributes can follow it without padding.
  return message(SOCK_DIAG_BY_FAMILY, bytes_of(entry) + attributes);
}

// An attribute of type with value, its length as given or as it is.
std::string attribute(uint16_t type, const std::string& value,
                      uint16_t length = 0) {
  nlattr head{};
  // Like a message's length, this counts the 4-byte head and the value but not the padding: a
  // value of 1 byte gives 5, and the attribute takes 8 bytes.
  head.nla_len =
      length != 0 ? length : static_cast<uint16_t>(sizeof head + value.size());
  head.nla_type = type;
  std::string bytes = bytes_of(head) + value;
  bytes.resize(NLA_ALIGN(bytes.size()), '\0');
  return bytes;
}

// The end of a dump carries an int, 0 for success or a negative errno.
std::string done(int error = 0) { return message(NLMSG_DONE, bytes_of(error)); }

// The kernel uses the same message for a refusal and for an acknowledgement, where the error is 0.
// The request's head that follows the errno in the body stays zeroed here.
std::string error_reply(int error, uint32_t seq = sequence) {
  nlmsgerr body{};
  body.error = error;
  return message(NLMSG_ERROR, bytes_of(body), 0, seq);
}

struct dump_case {
  const char* name;
  std::string datagram;
  dovrik::dump_progress progress;
  // Sockets read before a failure stay in the result, so a failed case can list some.
  std::vector<std::string> remotes;
  // The positive errno that the kernel reported, or 0 where the reply itself is malformed:
  // done(-EPERM) is expected as EPERM, but done(EPERM) as 0.
  int error;
  bool interrupted;
};

// Keeps the order of the sockets, so the comparison also checks the order in which they were read.
std::vector<std::string> remotes_of(
    const std::vector<dovrik::tcp_socket>& sockets) {
  std::vector<std::string> remotes;
  remotes.reserve(sockets.size());
  for (const dovrik::tcp_socket& socket : sockets)
    remotes.push_back(dovrik::network_text(dovrik::remote_address(socket)));
  return remotes;
}

TEST(SockDiag, ReadsADumpAndRefusesEachMalformedReply) {
  using dovrik::dump_progress;
  const std::string v4 = socket_entry(AF_INET, 1);
  const std::string shutdown = attribute(INET_DIAG_SHUTDOWN, std::string(1, 0));
  // 20 bytes of body where an inet_diag_msg needs 72.
  const std::string short_entry =
      message(SOCK_DIAG_BY_FAMILY, std::string(20, '\0'));
  // The good replies come first, then the kernel's errors, then the malformed ones. INT_MIN is the
  // errno out of range because its negation does not fit in an int. The wrong lengths are wrong on
  // both sides: 8 is less than the 16-byte head, and 4096 is more than the 88 bytes present. For
  // attributes, 64 runs past the 8 bytes present and 2 is less than the 4-byte head.
  const dump_case cases[] = {
      {"two sockets and the end",
       v4 + socket_entry(AF_INET, 2, TCP_FIN_WAIT1) + done(),
       dump_progress::done,
       {"192.0.2.1", "192.0.2.2"},
       0,
       false},
      {"a socket with attributes, more to come",
       socket_entry(AF_INET, 3, TCP_ESTABLISHED,
                    shutdown + attribute(INET_DIAG_MARK, bytes_of(7U))),
       dump_progress::more,
       {"192.0.2.3"},
       0,
       false},
      {"an empty datagram", "", dump_progress::more, {}, 0, false},
      {"the kernel says the sockets changed meanwhile",
       v4 + message(NLMSG_DONE, bytes_of(0), NLM_F_MULTI | NLM_F_DUMP_INTR),
       dump_progress::done,
       {"192.0.2.1"},
       0,
       true},
      {"a listening socket is no connection",
       socket_entry(AF_INET, 4, TCP_LISTEN) +
           socket_entry(AF_INET, 5, TCP_TIME_WAIT) +
           socket_entry(AF_INET, 6, 200),
       dump_progress::more,
       {},
       0,
       false},
      {"the dump ends in an error",
       v4 + done(-EPERM),
       dump_progress::failed,
       {"192.0.2.1"},
       EPERM,
       false},
      {"the request is refused",
       error_reply(-EINVAL),
       dump_progress::failed,
       {},
       EINVAL,
       false},
      {"an errno out of range",
       error_reply(std::numeric_limits<int>::min()),
       dump_progress::failed,
       {},
       0,
       false},
      {"the end with an errno out of range",
       done(std::numeric_limits<int>::min()),
       dump_progress::failed,
       {},
       0,
       false},
      {"the end with an errno of the wrong sign",
       done(EPERM),
       dump_progress::failed,
       {},
       0,
       false},
      {"an error reply without its errno",
       message(NLMSG_ERROR, std::string(2, '\0')),
       dump_progress::failed,
       {},
       0,
       false},
      {"a head cut short",
       v4.substr(0, 10),
       dump_progress::failed,
       {},
       0,
       false},
      {"a length shorter than the head",
       message(SOCK_DIAG_BY_FAMILY, "", NLM_F_MULTI, sequence, 8),
       dump_progress::failed,
       {},
       0,
       false},
      {"a length past the datagram",
       message(SOCK_DIAG_BY_FAMILY, std::string(72, '\0'), NLM_F_MULTI,
               sequence, 4096),
       dump_progress::failed,
       {},
       0,
       false},
      {"a socket message too short for its entry",
       short_entry,
       dump_progress::failed,
       {},
       0,
       false},
      {"another family",
       socket_entry(AF_INET6, 1),
       dump_progress::failed,
       {},
       0,
       false},
      {"another sequence",
       message(NLMSG_DONE, bytes_of(0), NLM_F_MULTI, sequence + 1),
       dump_progress::failed,
       {},
       0,
       false},
      {"another type",
       message(route_message, std::string(72, '\0')),
       dump_progress::failed,
       {},
       0,
       false},
      {"an attribute past its message",
       socket_entry(AF_INET, 1, TCP_ESTABLISHED,
                    attribute(INET_DIAG_MARK, bytes_of(7U), 64)),
       dump_progress::failed,
       {},
       0,
       false},
      {"an attribute shorter than its head",
       socket_entry(AF_INET, 1, TCP_ESTABLISHED,
                    attribute(INET_DIAG_MARK, bytes_of(7U), 2)),
       dump_progress::failed,
       {},
       0,
       false},
      {"a part of an attribute's head",
       socket_entry(AF_INET, 1, TCP_ESTABLISHED, std::string(2, '\1')),
       dump_progress::failed,
       {},
       0,
       false},
  };
  for (const dump_case& c : cases) {
    std::vector<dovrik::tcp_socket> sockets;
    bool interrupted = false;
    // No case expects -1, so a parser that left the error unset would fail even where 0 is
    // expected.
    int error = -1;
    EXPECT_EQ(
        dovrik::read_dump_reply(
            reinterpret_cast<const unsigned char*>(c.datagram.data()),
            c.datagram.size(), AF_INET, sequence, sockets, interrupted, error),
        c.progress)
        << c.name;
    // Checked on failures too: sockets read before the error must be there, and a malformed
    // message must add none.
    EXPECT_EQ(remotes_of(sockets), c.remotes) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(interrupted, c.interrupted) << c.name;
  }
}

TEST(SockDiag, AnIPv4MappedSocketIsItsIPv4Address) {
  std::vector<dovrik::tcp_socket> sockets;
  inet_diag_msg entry{};
  entry.idiag_family = AF_INET6;
  entry.idiag_state = TCP_ESTABLISHED;
  // The kernel lists an IPv4 peer of a dual-stack socket under AF_INET6 with this mapped form.
  // Left unconverted, it would not compare equal to a ban of the IPv4 address.
  inet_pton(AF_INET6, "::ffff:198.51.100.7", entry.id.idiag_dst);
  // A true IPv6 peer follows in the same datagram, to show that only the mapped one is converted.
  const std::string datagram =
      message(SOCK_DIAG_BY_FAMILY, bytes_of(entry)) + socket_entry(AF_INET6, 9);
  bool interrupted = false;
  int error = 0;
  // The datagram has no NLMSG_DONE, so the dump is still open.
  EXPECT_EQ(
      dovrik::read_dump_reply(
          reinterpret_cast<const unsigned char*>(datagram.data()),
          datagram.size(), AF_INET6, sequence, sockets, interrupted, error),
      dovrik::dump_progress::more);
  EXPECT_EQ(remotes_of(sockets),
            (std::vector<std::string>{"198.51.100.7", "2001:db8::9"}));
}

struct acknowledgement_case {
  const char* name;
  std::string datagram;
  bool read;
  // Both vectors have one place for each request, found by its sequence less the first: with 7 as
  // the first, a reply numbered 9 belongs to index 2.
  std::vector<int> errors;
  std::vector<bool> acknowledged;
};

TEST(SockDiag, ReadsAcknowledgementsAndRefusesEachMalformedOne) {
  // ENOENT is a valid answer, recorded for its socket, and the reading succeeds. A reply numbered
  // 6 lies before the first, where an unsigned subtraction would wrap round to a huge index. In
  // the repeated case the first copy is still recorded before the second is refused, so
  // acknowledged starts with true.
  const acknowledgement_case cases[] = {
      {"two of three, one socket gone already",
       error_reply(0, sequence) + error_reply(-ENOENT, sequence + 2),
       true,
       {0, 0, ENOENT},
       {true, false, true}},
      {"one of a number not asked",
       error_reply(0, sequence + 3),
       false,
       {0, 0, 0},
       {false, false, false}},
      {"one before the first",
       error_reply(0, sequence - 1),
       false,
       {0, 0, 0},
       {false, false, false}},
      {"the same one twice",
       error_reply(0) + error_reply(0),
       false,
       {0, 0, 0},
       {true, false, false}},
      {"another type", done(), false, {0, 0, 0}, {false, false, false}},
      {"too short for its errno",
       message(NLMSG_ERROR, "", 0),
       false,
       {0, 0, 0},
       {false, false, false}},
      {"an errno out of range",
       error_reply(std::numeric_limits<int>::min()),
       false,
       {0, 0, 0},
       {false, false, false}},
      {"an errno of the wrong sign",
       error_reply(EPERM),
       false,
       {0, 0, 0},
       {false, false, false}},
      {"a head cut short",
       error_reply(0).substr(0, 12),
       false,
       {0, 0, 0},
       {false, false, false}},
  };
  for (const acknowledgement_case& c : cases) {
    // Three requests are taken as sent, numbered 7, 8 and 9, so 10 is the first number not asked.
    std::vector<int> errors(3, 0);
    std::vector<bool> acknowledged(3, false);
    EXPECT_EQ(dovrik::read_acknowledgements(
                  reinterpret_cast<const unsigned char*>(c.datagram.data()),
                  c.datagram.size(), sequence, errors, acknowledged),
              c.read)
        << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_EQ(acknowledged, c.acknowledged) << c.name;
  }
}

// What the helper sends: a dump of one family's connections, a destroy of
// one socket by its whole id.
TEST(SockDiag, RequestsNameTheFamilyTheStatesAndTheSocket) {
  const std::string dump = dovrik::dump_request(AF_INET6, 3);
  // The 16-byte head and the 56-byte request, both already multiples of 4. The check comes before
  // the copies below, which read that many bytes.
  ASSERT_EQ(dump.size(), NLMSG_SPACE(sizeof(inet_diag_req_v2)));
  nlmsghdr head{};
  inet_diag_req_v2 body{};
  // Copied out rather than cast, since a string's bytes need not be aligned for these structs.
  std::memcpy(&head, dump.data(), sizeof head);
  std::memcpy(&body, dump.data() + NLMSG_HDRLEN, sizeof body);
  EXPECT_EQ(head.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(head.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(head.nlmsg_seq, 3U);
  EXPECT_EQ(body.sdiag_family, AF_INET6);
  EXPECT_EQ(body.sdiag_protocol, IPPROTO_TCP);
  // The states are a mask with one bit for each state number: TCP_ESTABLISHED is 1, so its bit is
  // 2, and TCP_LISTEN is 10, so its bit is 1024.
  EXPECT_NE(body.idiag_states & (1U << TCP_ESTABLISHED), 0U);
  EXPECT_EQ(body.idiag_states & (1U << TCP_LISTEN), 0U);

  dovrik::tcp_socket socket;
  socket.family = AF_INET;
  socket.id.idiag_dport = htons(4242);
  // The kernel compares the cookie with the socket's own, which tells this socket from a later one
  // with the same addresses and ports.
  socket.id.idiag_cookie[0] = 99;
  const std::string destroy = dovrik::destroy_request(socket, 4);
  // Both copies overwrite the whole of head and body, so nothing of the dump request remains in
  // the checks below.
  std::memcpy(&head, destroy.data(), sizeof head);
  std::memcpy(&body, destroy.data() + NLMSG_HDRLEN, sizeof body);
  EXPECT_EQ(head.nlmsg_type, SOCK_DESTROY);
  // With NLM_F_ACK the kernel answers a success too, which gives read_acknowledgements a reply to
  // count for each request.
  EXPECT_EQ(head.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(body.sdiag_family, AF_INET);
  EXPECT_EQ(body.id.idiag_dport, htons(4242));
  EXPECT_EQ(body.id.idiag_cookie[0], 99U);
}

// An open TCP connection to a listener on address (a loopback address) from
// a socket of family, so that the host has a connection with it.
class loopback_connection {
 public:
  loopback_connection(int family, const std::string& address)
      : listener_(::socket(family, SOCK_STREAM, 0)),
        client_(::socket(family, SOCK_STREAM, 0)) {
    // The larger of the two address structs gives room for both families; the family field lies at
    // the same place in each. The port stays 0, so the kernel picks a free one at bind.
    sockaddr_in6 at{};
    socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof at;
    at.sin6_family = static_cast<sa_family_t>(family);
    void* where =
        family == AF_INET
            ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&at)->sin_addr)
            : static_cast<void*>(&at.sin6_addr);
    auto* const any = reinterpret_cast<sockaddr*>(&at);
    // The order matters: getsockname writes the chosen port into the same struct that connect then
    // uses. Nothing calls accept, as the kernel completes the handshake for a connection in the
    // listen queue. The first step that fails ends the chain and fails the test, but does not stop
    // it.
    if (inet_pton(family, address.c_str(), where) != 1 ||
        bind(listener_.get(), any, size) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), any, &size) != 0 ||
        connect(client_.get(), any, size) != 0)
      ADD_FAILURE() << "no loopback connection to " << address;
  }

 private:
  // Both are held as long as the object, so the connection is still there when the dump is taken.
  dovrik::file_descriptor listener_;
  dovrik::file_descriptor client_;
};

// The real kernel's dump, through the matcher: a connection with 127.0.0.5
// is found by its address and by a network that holds it, and by no other
// target; a dual-stack socket's IPv4-mapped peer as its IPv4 address.
TEST(SockDiag, ARealDumpFindsTheHostsConnectionsByTarget) {
  // The three connections are named objects because they must outlive both dumps.
  const loopback_connection v4(AF_INET, "127.0.0.5");
  const loopback_connection mapped(AF_INET6, "::ffff:127.0.0.7");
  const loopback_connection v6(AF_INET6, "::1");
  dovrik::sock_diag diag;
  ASSERT_TRUE(diag.valid());
  std::vector<dovrik::tcp_socket> sockets;
  std::string errors;
  ASSERT_TRUE(diag.dump(AF_INET, sockets, errors)) << errors;
  // Adds to the sockets of the first dump, so the matching below sees both families in one list.
  ASSERT_TRUE(diag.dump(AF_INET6, sockets, errors)) << errors;
  std::vector<dovrik::ip_network> targets(4);
  ASSERT_TRUE(dovrik::parse_network("127.0.0.6", targets[0]));
  ASSERT_TRUE(dovrik::parse_network("127.0.0.5", targets[1]));
  ASSERT_TRUE(dovrik::parse_network("127.0.0.7", targets[2]));
  ASSERT_TRUE(dovrik::parse_network("::1", targets[3]));
  const dovrik::target_matcher matcher(targets);
  std::vector<int> found(targets.size(), 0);
  for (const dovrik::tcp_socket& socket : sockets) {
    // The index of the matching target, or a negative number for none.
    const long target = matcher.match(socket);
    if (target >= 0) ++found[static_cast<std::size_t>(target)];
  }
  EXPECT_EQ(found[0], 0);
  // At least one rather than exactly one, since other programs on the host may have connections
  // with these addresses.
  EXPECT_GE(found[1], 1);
  EXPECT_GE(found[2], 1);
  EXPECT_GE(found[3], 1);

  const dovrik::target_matcher network({targets[0], {false, {127}, 8}});
  long in_network = 0;
  for (const dovrik::tcp_socket& socket : sockets)
    in_network += network.match(socket) == 1 ? 1 : 0;
  EXPECT_GE(in_network, 2);
}

// As root, the helper's destroy of many sockets at once, here the test's
// own loopback connections (found in the dump by their listener's port):
// every one is acknowledged and closed, the peers see a reset, and the
// socket serves the next request.
TEST(SockDiag, ADestroyOfHundredsOfSocketsClosesEveryOne) {
  if (geteuid() != 0) GTEST_SKIP() << "destroying sockets needs root";
  constexpr int connections = 300;
  dovrik::file_descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &at.sin_addr);
  socklen_t size = sizeof at;
  auto* const any = reinterpret_cast<sockaddr*>(&at);
  ASSERT_EQ(bind(listener.get(), any, sizeof at), 0);
  // Nothing accepts the connections, so the queue is asked to hold all 300 of them.
  ASSERT_EQ(listen(listener.get(), connections), 0);
  // Reads back the port that the kernel chose at bind; both the connects and the filters below
  // depend on it.
  ASSERT_EQ(getsockname(listener.get(), any, &size), 0);
  std::vector<dovrik::file_descriptor> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(clients.back().get(), any, sizeof at), 0);
  }
  dovrik::sock_diag diag;
  std::vector<dovrik::tcp_socket> sockets;
  std::string errors;
  ASSERT_TRUE(diag.dump(AF_INET, sockets, errors)) << errors;
  // Only the clients' ends have the listener as their remote address; the other ends have it as
  // their local one. That gives one socket for each connection, 300 in all. The filter also keeps
  // the host's other connections out of the destroy, which as root would close them too.
  std::vector<dovrik::tcp_socket> ours;
  for (const dovrik::tcp_socket& socket : sockets)
    if (socket.id.idiag_dport == at.sin_port &&
        socket.id.idiag_dst[0] == at.sin_addr.s_addr)
      ours.push_back(socket);
  // Stops before the destroy if the dump missed a connection or the filter took in too many.
  ASSERT_EQ(ours.size(), static_cast<std::size_t>(connections));
  EXPECT_EQ(diag.destroy(ours, errors), dovrik::destroy_result::done) << errors;
  int reset = 0;
  for (const dovrik::file_descriptor& client : clients) {
    char byte = 0;
    // A destroyed socket reports ECONNABORTED at its next read. MSG_DONTWAIT makes a socket that
    // survived fail with another errno instead of blocking the test, and errno is looked at only
    // after recv has failed.
    reset += ::recv(client.get(), &byte, 1, MSG_DONTWAIT) < 0 &&
                     errno == ECONNABORTED
                 ? 1
                 : 0;
  }
  EXPECT_EQ(reset, connections);
  // A dump appends, so without this the old entries would still be found below.
  sockets.clear();
  // The same diag is used again: replies of the destroy left unread on its socket would disturb
  // this dump.
  ASSERT_TRUE(diag.dump(AF_INET, sockets, errors)) << errors;
  for (const dovrik::tcp_socket& socket : sockets)
    EXPECT_FALSE(socket.id.idiag_dport == at.sin_port &&
                 socket.id.idiag_dst[0] == at.sin_addr.s_addr);
}

}  // namespace
