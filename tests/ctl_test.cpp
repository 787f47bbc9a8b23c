// gatewarden-ctl against a stand-in server that sends the replies a damaged
// ban file or a hostile peer could bring: no byte of a reply that is not
// printable ASCII reaches the terminal, and what is shown stays readable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "descriptor_io.hpp"
#include "fake_firewall.hpp"

namespace gatewarden_test {
namespace {

using testing::HasSubstr;

// Serves one connection at path: reads the request line, sends reply and
// closes.
class one_reply_server {
 public:
  one_reply_server(const std::string& path, std::string reply)
      : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        reply_(std::move(reply)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0 ||
        listen(listener_.get(), 1) != 0)
      throw std::runtime_error("cannot listen at " + path);
    server_ = std::thread([this] { serve(); });
  }
  ~one_reply_server() {
    shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that waits still
    server_.join();
  }
  one_reply_server(const one_reply_server&) = delete;
  one_reply_server& operator=(const one_reply_server&) = delete;

 private:
  void serve() {
    const dovrik::file_descriptor client(
        accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return;
    const timeval limit{10, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    while (recv(client.get(), &byte, 1, 0) == 1 && byte != '\n') {
    }
    dovrik::write_all(client.get(), reply_);
  }

  const dovrik::file_descriptor listener_;
  const std::string reply_;
  std::thread server_;
};

struct shown {
  std::string out;
  std::string err;
};

// Runs gatewarden-ctl with request against a server that sends reply.
shown ctl_output(const std::string& request, const std::string& reply) {
  const scratch_dir dir;
  const std::string socket_path = dir.file("control.sock");
  const one_reply_server server(socket_path, reply);
  const std::string command = std::string("timeout 20 ") + GATEWARDEN_CTL +
                              " --socket " + socket_path + " " + request +
                              " 2>" + dir.file("err");
  shown result;
  FILE* const pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.out.append(buffer, got);
  pclose(pipe);
  result.err = read_file(dir.file("err"));
  return result;
}

// Whether text holds only printable ASCII and line feeds.
bool printable_lines(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  });
}

struct reply_case {
  const char* what;
  std::string request;
  std::string reply;
  std::string out;  // what is shown on standard output, in part
  std::string err;  // and on standard error
};

void PrintTo(const reply_case& reply, std::ostream* out) { *out << reply.what; }

class CtlReply : public testing::TestWithParam<reply_case> {};

TEST_P(CtlReply, ShowsOnlyPrintableAscii) {
  const reply_case& reply = GetParam();
  const shown output = ctl_output(reply.request, reply.reply);
  EXPECT_TRUE(printable_lines(output.out)) << output.out;
  EXPECT_TRUE(printable_lines(output.err)) << output.err;
  EXPECT_THAT(output.out, HasSubstr(reply.out));
  EXPECT_THAT(output.err, HasSubstr(reply.err));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CtlReply,
    testing::Values(
        reply_case{"a listed address", "list",
                   "ok\n192.0.2.1\x1b]0;owned\x07\x1b[2J 1766371200 60\n",
                   "192.0.2.1\\x1b]0;owned\\x07\\x1b[2J  since 2025-12-22 "
                   "02:40:00 UTC  1m 0s left\n",
                   ""},
        reply_case{"bytes beyond ASCII and a backslash", "list",
                   "ok\n2001:db8::\xc2\x9b\xc3\xa9\\ 0 0\n",
                   "2001:db8::\\xc2\\x9b\\xc3\\xa9\\\\  since", ""},
        reply_case{"what was done", "lift 192.0.2.1",
                   "ok lifted 192.0.2.1\x1b[2J\n", "lifted 192.0.2.1\\x1b[2J\n",
                   ""},
        reply_case{"an error's text", "lift 192.0.2.1",
                   "error \x1b[31m192.0.2.1\r is not banned\n", "",
                   "gatewarden-ctl: \\x1b[31m192.0.2.1\\x0d is not banned\n"},
        reply_case{"a reply not understood", "list", "\x1b[H\x1b[Jok\n", "",
                   "reply not understood: \\x1b[H\\x1b[Jok\n"}));

}  // namespace
}  // namespace gatewarden_test
