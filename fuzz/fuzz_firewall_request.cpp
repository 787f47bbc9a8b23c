// Any bytes as what a manager sends gatewarden-firewall: the helper's loop
// never crashes, answers each line with one well-formed reply, and hands the
// firewall only nft commands and ss arguments built from a table of the
// library and targets in their one spelling, never loopback or ::/16, and
// destroys no socket but those of its targets; a request that it reads back
// is what the manager's encoding writes.  The same bytes as the kernel's
// replies to the helper's socket dumps and destroys: read without a crash.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "descriptor_io.hpp"
#include "firewall/firewall_request.hpp"
#include "helper_service.hpp"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_firewall_request: %s\n", what);
  std::abort();
}

// nft's and ss's texts hold nothing but what the library's commands spell.
bool only_command_bytes(const std::string& text) {
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string(" _.:/;{},-@[]").find(c) != std::string::npos))
      return false;
  return true;
}

const dovrik::ip_network loopback4{false, {127}, 8};

// The kernel's replies, read as the helper reads them, from any bytes: no
// crash, no read past them, only sockets of the family asked for, and no
// more of them than the bytes could hold.
void check_kernel_replies(const uint8_t* data, std::size_t size) {
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    std::vector<dovrik::tcp_socket> sockets;
    bool interrupted = false;
    int error = 0;
    const dovrik::dump_progress progress = dovrik::read_dump_reply(
        data, size, family, 1, sockets, interrupted, error);
    check(error >= 0, "a dump's errno below 0");
    check(error == 0 || progress == dovrik::dump_progress::failed,
          "an errno without a failure");
    check(sockets.size() <= size / (NLMSG_HDRLEN + sizeof(inet_diag_msg)),
          "more sockets than the bytes hold");
    for (const dovrik::tcp_socket& socket : sockets)
      check(socket.family == family, "a socket of another family");
  }
  std::vector<int> errors(8, 0);
  std::vector<bool> acknowledged(8, false);
  dovrik::read_acknowledgements(data, size, 1, errors, acknowledged);
  for (std::size_t i = 0; i < errors.size(); ++i)
    check(errors[i] >= 0 && (acknowledged[i] || errors[i] == 0),
          "an acknowledgement out of place");
}

class checked_actions final : public dovrik::firewall_actions {
 public:
  bool run_nft(const std::vector<std::string>& commands,
               std::string& /*errors*/) override {
    for (const std::string& command : commands)
      check(only_command_bytes(command), "an nft command holds another byte");
    ++runs;
    return true;
  }
  bool list_nft(const std::string& command, std::string& output,
                std::string& /*errors*/) override {
    check(command.rfind("list table inet gatewarden", 0) == 0,
          "a listing of another table");
    output = "{}";
    ++runs;
    return true;
  }
  // A socket with the first address of each target, and with loopback
  // peers, which no cut may take.
  bool find_sockets(const std::vector<dovrik::ip_network>& targets,
                    std::vector<dovrik::tcp_socket>& sockets,
                    std::string& /*errors*/) override {
    for (const dovrik::ip_network& target : targets) {
      dovrik::tcp_socket socket;
      socket.family = target.ipv6 ? AF_INET6 : AF_INET;
      std::memcpy(socket.id.idiag_dst, target.bytes.data(),
                  target.ipv6 ? 16 : 4);
      sockets.push_back(socket);
    }
    for (const char* loopback : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
      dovrik::tcp_socket socket;
      socket.family =
          std::strchr(loopback, ':') == nullptr ? AF_INET : AF_INET6;
      inet_pton(socket.family, loopback, socket.id.idiag_dst);
      sockets.push_back(socket);
    }
    return true;
  }
  dovrik::destroy_result destroy_sockets(
      const std::vector<dovrik::tcp_socket>& sockets,
      std::string& /*errors*/) override {
    for (const dovrik::tcp_socket& socket : sockets) {
      const dovrik::ip_network remote = dovrik::remote_address(socket);
      check(!dovrik::is_never_banned(remote) &&
                !dovrik::overlaps(remote, loopback4),
            "a destroy of a socket that no cut may take");
    }
    ++runs;
    // Every other cut goes on to ss, as on a kernel without destroy.
    return runs % 2 == 0 ? dovrik::destroy_result::done
                         : dovrik::destroy_result::unsupported;
  }
  bool run_ss(const std::vector<std::string>& arguments,
              std::string& /*errors*/) override {
    check(arguments.size() >= 4 && arguments[0] == "-t" && arguments[1] == "-K",
          "ss without its fixed start");
    for (std::size_t i = 2; i < arguments.size(); ++i) {
      const bool word = (i - 2) % 3 == 0   ? arguments[i] == "dst"
                        : (i - 2) % 3 == 2 ? arguments[i] == "or"
                                           : only_command_bytes(arguments[i]);
      check(word, "ss with another filter");
    }
    ++runs;
    return true;
  }
  int runs = 0;
};

// Every line that decodes holds targets that may be banned, and encodes
// back to itself.
void check_lines(const std::string& text) {
  std::string::size_type start = 0;
  for (std::string::size_type end;
       (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    dovrik::firewall_request request;
    std::string why;
    if (!dovrik::decode_request(line, request, why)) {
      check(!why.empty(), "a refusal without its reason");
      continue;
    }
    for (const dovrik::firewall_target& target : request.targets) {
      dovrik::ip_network network;
      check(dovrik::parse_network(target.target, network) &&
                !dovrik::is_never_banned(network),
            "a target that is never banned");
    }
    const std::vector<std::string> encoded = dovrik::encode_request(request);
    check(encoded.size() == 1 && encoded[0] == line + "\n",
          "a request that does not encode back to itself");
  }
}

// The loop's replies: one head and its text for each line of text.
std::size_t replies_in(const std::string& replies) {
  std::size_t count = 0;
  std::string::size_type at = 0;
  while (at < replies.size()) {
    const std::string::size_type end = replies.find('\n', at);
    check(end != std::string::npos, "a reply without its head's end");
    dovrik::reply_status status{};
    std::size_t length = 0;
    check(
        dovrik::decode_reply_head(replies.substr(at, end - at), status, length),
        "a reply head that does not read");
    at = end + 1 + length;
    check(at <= replies.size(), "a reply shorter than its head says");
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_lines(text);
  check_kernel_replies(data, size);

  int to_loop[2];
  int from_loop[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, to_loop) != 0) return 0;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, from_loop) != 0) {
    ::close(to_loop[0]);
    ::close(to_loop[1]);
    return 0;
  }
  const dovrik::file_descriptor loop_in(to_loop[1]);
  dovrik::file_descriptor writer(to_loop[0]);
  dovrik::file_descriptor loop_out(from_loop[1]);
  const dovrik::file_descriptor reader(from_loop[0]);
  checked_actions actions;
  std::thread loop([&] {
    dovrik::serve(loop_in.get(), loop_out.get(), actions);
    loop_out.close();
  });
  std::thread feeder([&] {
    dovrik::write_all(writer.get(), text);
    writer.close();
  });
  std::string replies;
  dovrik::read_all(reader.get(), replies);
  feeder.join();
  loop.join();
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  check(replies_in(replies) == lines, "not one reply for each line");
  return 0;
}
