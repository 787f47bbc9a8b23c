// Any bytes as what a manager sends gatewarden-firewall: the helper's loop
// never crashes, answers each line with one well-formed reply, and hands the
// firewall only nft commands and ss arguments built from a table of the
// library and targets in their one spelling, never loopback or ::/16; a
// request that it reads back is what the manager's encoding writes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
