// gatewarden-ctl: the operator's tool for a ban manager's control socket.
//
//   gatewarden-ctl [--socket PATH] list
//   gatewarden-ctl [--socket PATH] stats [--prometheus]
//   gatewarden-ctl [--socket PATH] lift ADDRESS
//   gatewarden-ctl [--socket PATH] ban ADDRESS
//
// Prints what the manager did (lift and ban: one line, "lifted 192.0.2.10")
// or the list, and exits with 0 when it carried out the request; exits with
// 1 with one line on standard error, saying what happened, when it did not
// or could not be reached, 2 with one line and a pointer to --help on a
// wrong command line.  Links nothing of the library (its header gives the
// version): it speaks the socket's one-line requests and replies (see
// gatewarden-ctl(1)).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include <unordered_map>
#include <vector>

#include "gatewarden.hpp"
#include "stats.hpp"

namespace {

// Where a server that follows the manual page serves its control socket;
// the library makes none unless it is given a path.
#define GATEWARDEN_CTL_SOCKET "/run/gatewarden/control.sock"
const char* const default_socket = GATEWARDEN_CTL_SOCKET;

const char* const usage_text =
    "usage: gatewarden-ctl [--socket PATH] list\n"
    "       gatewarden-ctl [--socket PATH] stats [--prometheus]\n"
    "       gatewarden-ctl [--socket PATH] status\n"
    "       gatewarden-ctl [--socket PATH] lift ADDRESS\n"
    "       gatewarden-ctl [--socket PATH] ban ADDRESS\n"
    "       gatewarden-ctl --help | --version\n"
    "\n"
    "Talks to the control socket of a server that uses gatewarden.\n"
    "  list            one line per banned address: the address, when its ban\n"
    "                  started (UTC), how long it has left and its length\n"
    "  stats           what the server has counted since it started:\n"
    "                  failures, refused attempts, bans, lifts, the firewall\n"
    "                  commands' times; with --prometheus, in Prometheus's\n"
    "                  text format\n"
    "  status          gatewardend's guards, one line each: lines read,\n"
    "                  matched and skipped, addresses banned, the last error\n"
    "  lift ADDRESS    lifts the address's bans now (firewall rule, ban list,\n"
    "                  ban file)\n"
    "  ban ADDRESS     bans the address now, as a reached failure limit would\n"
    "options, before or after the request:\n"
    "  -s, --socket PATH   the server's control socket (default\n"
    "                  " GATEWARDEN_CTL_SOCKET
    ")\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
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
  std::cerr << "gatewarden-ctl: " << why << "; try 'gatewarden-ctl --help'\n";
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

// The address that text names, in the one spelling that inet_ntop() gives
// it, so that the bans of "2001:DB8::1" and "2001:db8::1" (one address to
// the server) are shown together; an IPv4-mapped address is the IPv4
// address it maps.  A network keeps its prefix; any other text is itself.
std::string address_key(const std::string& text) {
  const std::string::size_type slash = text.find('/');
  const std::string host = text.substr(0, slash);
  const std::string prefix =
      slash == std::string::npos ? std::string() : text.substr(slash);
  if (host.find('\0') != std::string::npos) return text;
  char shown[INET6_ADDRSTRLEN];
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
      ::inet_ntop(AF_INET, &v4, shown, sizeof shown) != nullptr)
    return shown + prefix;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6) && prefix.empty()) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (::inet_ntop(AF_INET, &v4, shown, sizeof shown) != nullptr) return shown;
  }
  if (::inet_ntop(AF_INET6, &v6, shown, sizeof shown) == nullptr) return text;
  return shown + prefix;
}

// The bans of one address: the server lists each ban on a line of its own,
// and the address stays banned until the last of them is lifted.
struct address_bans {
  std::string address;  // as the first of its lines spells it
  int64_t first_start = 0;
  int64_t most_left = 0;  // 0: every ban is past its time
  int64_t length = -1;    // of the ban with the most left; -1: not given
  std::size_t count = 0;
};

// Reads the ban lines of a "list" reply, "ADDRESS START SECONDS-LEFT
// [LENGTH]" (a server before bans of different lengths gives none) and
// perhaps more fields, which a later server may add; false when one is not
// understood.
bool read_bans(std::istringstream& lines, std::vector<address_bans>& bans) {
  std::unordered_map<std::string, std::size_t> position;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address;
    int64_t start = 0;
    int64_t left = 0;
    if (!(fields >> address >> start >> left) || left < 0) return false;
    int64_t length = -1;
    if (!fields.eof() && !(fields >> length)) length = -1;
    if (length < -1) return false;
    const auto found = position.emplace(address_key(address), bans.size());
    if (found.second)
      bans.push_back(address_bans{address, start, left, length, 0});
    address_bans& entry = bans[found.first->second];
    entry.first_start = std::min(entry.first_start, start);
    if (left > entry.most_left) {
      entry.most_left = left;
      entry.length = length;
    }
    ++entry.count;
  }
  return true;
}

void print_bans(const std::vector<address_bans>& bans) {
  if (bans.empty()) std::cout << "no active bans\n";
  for (const address_bans& entry : bans) {
    std::cout << printable(entry.address) << "  since "
              << utc_time(entry.first_start) << "  ";
    // The server lifts a ban at the first sweep after its end; until then,
    // or until the kernel's timeout has dropped its element, it is listed.
    if (entry.most_left == 0)
      std::cout << "expired, lifted at the next sweep";
    else
      std::cout << duration(entry.most_left) << " left";
    if (entry.most_left > 0 && entry.length >= 0)
      std::cout << " of " << duration(entry.length);
    if (entry.count > 1) std::cout << "  (" << entry.count << " bans)";
    std::cout << "\n";
  }
}

// Why a connection to a socket at path failed, and what the operator may
// make of it.
std::string unreachable(const std::string& path, int error) {
  std::string why = "cannot reach " + printable(path) + ": " +
                    std::generic_category().message(error);
  if (error == ECONNREFUSED)
    why += "; the server may not be running";
  else if (error == ENOENT)
    why +=
        "; the server may not be running, or may serve its control socket "
        "elsewhere (--socket PATH)";
  return why;
}

struct command_line {
  std::string socket_path = default_socket;
  std::vector<std::string> words;  // the request and its ADDRESS
  bool prometheus = false;         // stats in Prometheus's format
};

// Reads the options, wherever they stand, and the request's words.  Returns
// -1 when the request is to be made, or else the exit status, having
// printed the help, the version or what is wrong.
int read_command_line(int argc, char** argv, command_line& line) {
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options_end || argument.size() < 2 || argument[0] != '-') {
      line.words.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_end = true;
    } else if (argument == "--help" || argument == "-h") {
      std::cout << usage_text;
      return 0;
    } else if (argument == "--version") {
      std::cout << "gatewarden-ctl " << GATEWARDEN_VERSION_MAJOR << '.'
                << GATEWARDEN_VERSION_MINOR << '.' << GATEWARDEN_VERSION_PATCH
                << "\n";
      return 0;
    } else if (argument == "--prometheus") {
      line.prometheus = true;
      continue;
    } else if (argument == "--socket" || argument == "-s") {
      if (i + 1 >= argc) return usage_error(argument + " needs a PATH");
      line.socket_path = argv[++i];
    } else if (argument.rfind("--socket=", 0) == 0) {
      line.socket_path = argument.substr(9);
    } else if (argument.rfind("-s", 0) == 0) {
      line.socket_path = argument.substr(2);
    } else {
      return usage_error("unknown option " + printable(argument));
    }
    if (line.socket_path.empty())
      return usage_error("the socket PATH is empty");
  }
  return -1;
}

// The request line that words ask for, or "" when they ask for none, with
// the mistake in problem.
std::string request_of(const std::vector<std::string>& words,
                       std::string& problem) {
  if (words.empty()) {
    problem =
        "no request given (list, stats, status, lift ADDRESS or ban ADDRESS)";
    return "";
  }
  const std::string& verb = words[0];
  if ((verb == "list" || verb == "stats" || verb == "status") &&
      words.size() == 1)
    return verb;
  if ((verb == "lift" || verb == "ban") && words.size() == 2) {
    if (words[1].find('\n') == std::string::npos) return verb + " " + words[1];
    problem = "an ADDRESS cannot hold a line feed";
  } else if (verb == "list" || verb == "stats" || verb == "status") {
    problem = verb + " takes nothing more";
  } else if (verb == "lift" || verb == "ban") {
    problem = verb + " needs one ADDRESS";
  } else {
    problem = "unknown request " + printable(verb) +
              " (list, stats, status, lift ADDRESS or ban ADDRESS)";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  command_line line;
  const int done = read_command_line(argc, argv, line);
  if (done >= 0) return done;
  std::string problem;
  const std::string request = request_of(line.words, problem);
  if (request.empty()) return usage_error(problem);
  if (line.prometheus && request != "stats")
    return usage_error("--prometheus goes with stats alone");
  const std::string& socket_path = line.socket_path;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path)
    return fail("the socket path is too long: " + printable(socket_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const connection server;
  if (server.get() < 0)
    return fail(std::string("socket: ") +
                std::generic_category().message(errno));
  if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0)
    return fail(unreachable(socket_path, errno));
  // A server that refuses this user answers and closes without reading, so
  // a failed send still leaves its reply to read.
  const bool sent = send_all(server.get(), request + "\n");
  std::string reply;
  if (!read_reply(server.get(), reply) || (reply.empty() && !sent))
    return fail("no whole reply from " + printable(socket_path));

  std::istringstream lines(reply);
  std::string status;
  std::getline(lines, status);
  if (status.rfind("error ", 0) == 0) return fail(printable(status.substr(6)));
  if (status != "ok" && status.rfind("ok ", 0) != 0)
    return fail("reply not understood: " + printable(status.substr(0, 80)));
  if (request == "list") {
    std::vector<address_bans> bans;
    if (!read_bans(lines, bans))
      return fail("a line of the list was not understood");
    print_bans(bans);
  } else if (request == "stats") {
    gatewarden_ctl::stats counts;
    if (!gatewarden_ctl::read_stats(lines, counts))
      return fail("a line of the stats was not understood");
    if (line.prometheus)
      gatewarden_ctl::print_prometheus(counts, std::cout);
    else
      gatewarden_ctl::print_stats(counts, std::cout);
  } else if (request == "status") {
    // gatewardend's guards, one line each, shown as they come.
    for (std::string guard; std::getline(lines, guard);)
      std::cout << printable(guard) << "\n";
  } else if (status.size() > 3) {
    std::cout << printable(status.substr(3)) << "\n";  // what the server did
  }
  return 0;
}
