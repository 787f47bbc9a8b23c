// gatewarden-ctl: the operator's tool for a ban manager's control socket.
//
//   gatewarden-ctl --socket PATH list
//   gatewarden-ctl --socket PATH lift ADDRESS
//   gatewarden-ctl --socket PATH ban ADDRESS
//
// Prints what the manager did (lift and ban: one line, "lifted 192.0.2.10")
// or the list, and exits with 0 when it carried out the request; exits with
// 1 with one line on standard error, saying what happened, when it did not
// or could not be reached, 2 on a wrong command line.  Needs nothing of the
// library: it speaks the socket's one-line requests and replies (see
// gatewarden-ctl(1)).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

const char* const usage_text =
    "usage: gatewarden-ctl --socket PATH list\n"
    "       gatewarden-ctl --socket PATH lift ADDRESS\n"
    "       gatewarden-ctl --socket PATH ban ADDRESS\n"
    "\n"
    "Talks to the control socket of a server that uses gatewarden.\n"
    "  list            one line per active ban: the address, when the ban\n"
    "                  started (UTC) and how long it has left\n"
    "  lift ADDRESS    lifts the address's bans now (firewall rule, ban list,\n"
    "                  ban file)\n"
    "  ban ADDRESS     bans the address now, as a reached failure limit would\n"
    "lift and ban print what the server did.  Only root and the server's\n"
    "own user may use the socket.\n"
    "Exit status: 0 done, 1 refused or failed (one line on standard error,\n"
    "saying what happened), 2 wrong command line.\n";

// How long the server may take for the whole reply: a ban or a lift waits
// for its firewall command, which waits behind others.
constexpr int reply_seconds = 60;

// Returns text with every byte outside printable ASCII written as \xNN, and
// a backslash as \\, so that nothing that a reply holds (an address from a
// damaged ban file, say) can move the terminal's cursor, set its title or
// forge a line.
std::string printable(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

int fail(const std::string& why) {
  std::cerr << "gatewarden-ctl: " << why << "\n";
  return 1;
}

int usage_error(const std::string& why) {
  std::cerr << "gatewarden-ctl: " << why << "\n" << usage_text;
  return 2;
}

class connection {
 public:
  connection() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t written =
        ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

// Reads until the server closes the connection, or until the deadline.
bool read_reply(int fd, std::string& reply) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline =
      clock::now() + std::chrono::seconds(reply_seconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno == ECONNRESET) {
      // A server that refuses closes without reading the request, which
      // resets the connection after its reply.
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

std::string utc_time(int64_t seconds) {
  const auto when = static_cast<time_t>(seconds);
  std::tm parts{};
  char text[64];
  if (::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

std::string duration(int64_t seconds) {
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds / 60 % 60;
  std::string text;
  if (hours > 0) text += std::to_string(hours) + "h ";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m ";
  return text + std::to_string(seconds % 60) + "s";
}

// Prints the ban lines of a "list" reply; false when one is not understood.
bool print_bans(std::istringstream& lines) {
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address;
    int64_t start = 0;
    int64_t left = 0;
    if (!(fields >> address >> start >> left)) return false;
    std::cout << printable(address) << "  since " << utc_time(start) << "  "
              << duration(left) << " left\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string request;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << usage_text;
      return 0;
    }
    if (argument != "--socket") break;
    if (i + 1 >= argc) return usage_error("--socket needs a path");
    socket_path = argv[++i];
  }
  if (socket_path.empty()) return usage_error("--socket PATH is needed");
  if (i >= argc) return usage_error("no request given");
  const std::string verb = argv[i];
  if (verb == "list" && i + 1 == argc) {
    request = "list";
  } else if ((verb == "lift" || verb == "ban") && i + 2 == argc) {
    request = verb + " " + argv[i + 1];
  } else if (verb == "list" || verb == "lift" || verb == "ban") {
    return usage_error(verb == "list" ? "list takes nothing more"
                                      : verb + " needs one ADDRESS");
  } else {
    return usage_error("unknown request " + verb);
  }
  if (request.find('\n') != std::string::npos)
    return usage_error("an ADDRESS cannot hold a line feed");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path)
    return fail("the socket path is too long: " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const connection server;
  if (server.get() < 0)
    return fail(std::string("socket: ") +
                std::generic_category().message(errno));
  if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0)
    return fail("cannot reach " + socket_path + ": " +
                std::generic_category().message(errno));
  // A server that refuses this user answers and closes without reading, so
  // a failed send still leaves its reply to read.
  const bool sent = send_all(server.get(), request + "\n");
  std::string reply;
  if (!read_reply(server.get(), reply) || (reply.empty() && !sent))
    return fail("no whole reply from " + socket_path);

  std::istringstream lines(reply);
  std::string status;
  std::getline(lines, status);
  if (status.rfind("error ", 0) == 0) return fail(printable(status.substr(6)));
  if (status != "ok" && status.rfind("ok ", 0) != 0)
    return fail("reply not understood: " + printable(status.substr(0, 80)));
  if (request == "list") {
    if (!print_bans(lines))
      return fail("a line of the list was not understood");
  } else if (status.size() > 3) {
    std::cout << printable(status.substr(3)) << "\n";  // what the server did
  }
  return 0;
}
