// gatewarden-login-server: a small HTTP login server that keeps password
// guessers out with gatewarden.
//
//   gatewarden-login-server --password-file FILE [--port 8080] [--user admin]
//       [--ban-file login-bans.db] [--fail-limit 5] [--fail-minutes 10]
//       [--ban-minutes 60] [--keep-alive-seconds 5] [--firewall ufw|nftables]
//       [--ipv4-prefix 32] [--ipv6-prefix 128]
//       [--white-list ADDRESS-OR-NETWORK]... [--control-socket PATH]
//   gatewarden-login-server --help
//
// POST /login with the form fields "user" and "password" answers 200 for the
// right pair and 403 for any other, or for a client that is banned; 429,
// with "Retry-After: 1", for a client that has as many logins under way as
// it may still fail before its ban (--fail-limit, less its failures).  The
// password is the first line of FILE, which should be readable by the
// server's user alone.  It listens on "::", for IPv6 and IPv4 clients alike,
// and writes one line per login on standard output: "<client> ok", "<client>
// failed", "<client> banned" or "<client> refused" (the 429).  SIGINT or
// SIGTERM stops it.
//
// It keeps up to 1024 connections waiting to be accepted, so that a crowd
// of clients connecting at once is not dropped, and serves 64 connections
// at once, each on a thread of its own.
//
// --ipv6-prefix 64 counts and bans each IPv6 /64 as one client, so that an
// attacker cannot step through the addresses of its network; --white-list,
// which may be given again and again, adds an address or a network in CIDR
// form ("10.0.0.0/8") to the white list beside loopback.  --control-socket
// lets an operator list and lift the bans with gatewarden-ctl.
//
// The request threads take an attempt with admit() before they check the
// password, and queue each failed one; a thread of its own gives those their
// verdict with failed(), which waits for the firewall when it bans.  The
// library's reports go to standard error, one line each after "gatewarden: ".

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gatewarden.hpp"

namespace {

struct settings {
  int port = 8080;
  std::string user = "admin";
  std::string password_file;
  std::string ban_file = "login-bans.db";
  uint32_t fail_limit = 5;
  uint32_t fail_minutes = 10;
  uint32_t ban_minutes = 60;
  uint32_t keep_alive_seconds = 5;     // how long an idle connection is kept
  dovrik::gatewarden_options options;  // the firewall and the prefixes
  std::vector<std::string> white_list{"127.0.0.1", "::1"};
};

const char* const usage_text =
    "usage: gatewarden-login-server --password-file FILE [--port N] "
    "[--user NAME] [--ban-file FILE] [--fail-limit N] [--fail-minutes N] "
    "[--ban-minutes N] [--keep-alive-seconds N] [--firewall ufw|nftables] "
    "[--ipv4-prefix N] [--ipv6-prefix N] [--white-list ADDRESS-OR-NETWORK]... "
    "[--control-socket PATH]\n"
    "       gatewarden-login-server --help\n";

// The answer to --help: every option with its default, and how to log in.
const char* const help_text =
    "usage: gatewarden-login-server --password-file FILE [OPTION]...\n"
    "\n"
    "An HTTP login server that keeps password guessers out with gatewarden.\n"
    "Log in with POST /login and the form fields user and password:\n"
    "  curl -d 'user=admin&password=SECRET' http://[::1]:8080/login\n"
    "answers 200 for the right pair; 403 for any other, and for a banned\n"
    "client; 429 with Retry-After: 1 while a client has as many logins under\n"
    "way as it may still fail.  One line per login goes to standard output,\n"
    "\"<client> ok|failed|banned|refused\", the library's record of its bans\n"
    "and lifts to standard error.  SIGINT or SIGTERM stops it.\n"
    "\n"
    "  --password-file FILE   the password, the first line of FILE (needed)\n"
    "  --port N               the TCP port on \"::\", IPv6 and IPv4 (8080)\n"
    "  --user NAME            the one user name that may log in (admin)\n"
    "  --ban-file FILE        the ban file (login-bans.db)\n"
    "  --fail-limit N         failures that ban a client (5)\n"
    "  --fail-minutes N       the window in which they count (10)\n"
    "  --ban-minutes N        how long a ban lasts (60)\n"
    "  --keep-alive-seconds N how long an idle connection is kept (5)\n"
    "  --firewall ufw|nftables  the firewall that holds the bans (ufw)\n"
    "  --ipv4-prefix N        bits of the IPv4 network counted and banned as\n"
    "                         one client, 16 to 32 (32: each address)\n"
    "  --ipv6-prefix N        the same for IPv6, 32 to 128 (128; 64 bans a\n"
    "                         customer's /64)\n"
    "  --white-list ADDRESS-OR-NETWORK  never counted or banned; may be given\n"
    "                         again (127.0.0.1 and ::1 always)\n"
    "  --control-socket PATH  a control socket for gatewarden-ctl (none)\n"
    "  -h, --help             this text\n";

// A command line that cannot be used, with what is wrong with it.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void usage(const std::string& problem) {
  throw usage_error(problem);
}

uint32_t number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used == text.size() && value <= UINT32_MAX)
      return static_cast<uint32_t>(value);
  } catch (const std::exception&) {
  }
  usage(option + " needs a number, not \"" + text + "\"");
}

// The answer to --help: no server is made.
struct help_asked {};

settings parse(int argc, char** argv) {
  settings parsed;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") throw help_asked{};
    if (i + 1 >= argc) usage(option + " needs a value");
    const std::string value = argv[i + 1];
    if (option == "--port") {
      const uint32_t port = number(option, value);
      if (port == 0 || port > 65535) usage("--port needs 1 to 65535");
      parsed.port = static_cast<int>(port);
    } else if (option == "--user") {
      parsed.user = value;
    } else if (option == "--password-file") {
      parsed.password_file = value;
    } else if (option == "--ban-file") {
      parsed.ban_file = value;
    } else if (option == "--fail-limit") {
      parsed.fail_limit = number(option, value);
    } else if (option == "--fail-minutes") {
      parsed.fail_minutes = number(option, value);
    } else if (option == "--ban-minutes") {
      parsed.ban_minutes = number(option, value);
    } else if (option == "--keep-alive-seconds") {
      parsed.keep_alive_seconds = number(option, value);
    } else if (option == "--firewall") {
      if (value == "ufw")
        parsed.options.firewall = dovrik::firewall_backend::ufw;
      else if (value == "nftables")
        parsed.options.firewall = dovrik::firewall_backend::nftables;
      else
        usage("--firewall needs ufw or nftables");
    } else if (option == "--ipv4-prefix") {
      parsed.options.ipv4_prefix = number(option, value);
      if (parsed.options.ipv4_prefix < 16 || parsed.options.ipv4_prefix > 32)
        usage("--ipv4-prefix needs 16 to 32");
    } else if (option == "--ipv6-prefix") {
      parsed.options.ipv6_prefix = number(option, value);
      if (parsed.options.ipv6_prefix < 32 || parsed.options.ipv6_prefix > 128)
        usage("--ipv6-prefix needs 32 to 128");
    } else if (option == "--white-list") {
      parsed.white_list.push_back(value);
    } else if (option == "--control-socket") {
      parsed.options.control_socket = value;
    } else {
      usage("unknown option " + option);
    }
  }
  if (parsed.password_file.empty()) usage("--password-file is needed");
  return parsed;
}

std::string read_password(const std::string& path) {
  std::ifstream file(path);
  std::string password;
  if (!std::getline(file, password) || password.empty())
    usage("no password in " + path);
  return password;
}

// Takes as long for every guess of a given length, wherever it goes wrong.
bool same_secret(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |=
        static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return difference == 0;
}

std::mutex output_mutex;

void log_login(const std::string& client, const char* outcome) {
  const std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << client << ' ' << outcome << std::endl;
}

// Hands the failed attempts of the request threads to a thread of its own,
// which counts them with failed(): a ban waits for the firewall, and no
// request should.  Each stays in flight until then, so that the client's
// next attempts are refused meanwhile where they could reach the limit.
// The queue is bounded; when it is full, a request thread waits for room
// rather than lose a failure.
class failure_reporter {
 public:
  failure_reporter() : thread_([this] { report(); }) {}
  ~failure_reporter() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  failure_reporter(const failure_reporter&) = delete;
  failure_reporter& operator=(const failure_reporter&) = delete;
  failure_reporter(failure_reporter&&) = delete;
  failure_reporter& operator=(failure_reporter&&) = delete;

  void add(dovrik::gatewarden::attempt failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < capacity; });
    queue_.push_back(std::move(failed));
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t capacity = 4096;

  // Reports what is queued, to the last one, then ends when stopping.
  void report() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      dovrik::gatewarden::attempt failed = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
      lock.unlock();
      failed.failed();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<dovrik::gatewarden::attempt> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts with everything above in place
};

// cpp-httplib listens with a queue of 5 connections waiting to be accepted
// (CPPHTTPLIB_LISTEN_BACKLOG, fixed when the library was built): a crowd of
// clients that connect at once overflows it, the kernel drops their SYNs,
// and they try again only 1 s, 3 s, 7 s later.  A second
// listen() on the bound socket lengthens the queue; the kernel caps it at
// net.core.somaxconn.
class login_http_server : public httplib::Server {
 public:
  bool listen_with_backlog(const std::string& host, int port, int backlog) {
    return bind_to_port(host, port) && ::listen(svr_sock_, backlog) == 0 &&
           listen_after_bind();
  }
};

constexpr int listen_backlog = 1024;

// Each connection holds a thread of the pool from its accept until it is
// closed or has been idle for --keep-alive-seconds.  cpp-httplib's own pool
// has max(8, cores - 1) threads: that many clients keeping their
// connections open between requests would leave every other login waiting
// in the pool's queue.  A request thread mostly waits for its client, so
// room for a crowd of them costs little.
constexpr std::size_t request_threads = 64;

}  // namespace

int main(int argc, char** argv) {
  settings config;
  std::string password;
  try {
    config = parse(argc, argv);
    password = read_password(config.password_file);
  } catch (const help_asked&) {
    std::cout << help_text;
    return 0;
  } catch (const usage_error& error) {
    std::cerr << "gatewarden-login-server: " << error.what() << "\n"
              << usage_text;
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits it and
  // only the stopper below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  config.options.log = [](const std::string& line) {
    const std::lock_guard<std::mutex> lock(output_mutex);
    std::cerr << "gatewarden: " << line << std::endl;
  };
  std::unique_ptr<dovrik::gatewarden> made;
  try {
    made = std::make_unique<dovrik::gatewarden>(
        config.ban_minutes, config.fail_minutes, config.fail_limit,
        config.ban_file, config.options);
  } catch (const std::exception& error) {
    // A ban file that cannot be read or written, a corrupt line in it, a
    // control socket that cannot be made, a firewall that cannot be set up.
    std::cerr << "gatewarden-login-server: cannot start the ban manager: "
              << error.what() << "\n";
    return 1;
  }
  dovrik::gatewarden& warden = *made;
  // "::ffff:127.0.0.1", as this socket sees IPv4 loopback, is 127.0.0.1.
  warden.add_white_list(config.white_list);
  // Its attempts end before the manager does.
  failure_reporter failures;

  login_http_server server;
  server.new_task_queue = [] {
    return new httplib::ThreadPool(request_threads);
  };
  server.set_keep_alive_timeout(config.keep_alive_seconds);
  server.Post("/login", [&](const httplib::Request& request,
                            httplib::Response& response) {
    // The address as the server's socket sees it: "::ffff:192.0.2.10" for
    // an IPv4 client of this dual-stack socket.  Behind a reverse proxy it
    // would be the proxy's; see the README.
    const std::string& client = request.remote_addr;
    // No address: the connection was closed under the request (a ban's cut
    // of it) before the server asked for its peer.  Nothing to count.
    if (client.empty()) {
      response.status = 403;
      response.set_content("login denied: connection closed\n", "text/plain");
      return;
    }
    // Taken before the password is checked, so that the checks that run at
    // once never take a client past the limit.
    dovrik::gatewarden::attempt attempt = warden.admit(client);
    if (!attempt && attempt.banned()) {
      log_login(client, "banned");
      response.status = 403;
      response.set_content("login denied: address banned\n", "text/plain");
      return;
    }
    if (!attempt) {
      log_login(client, "refused");
      response.status = 429;
      // The attempts under way end with their password checks.
      response.set_header("Retry-After", "1");
      response.set_content("login denied: too many logins at once\n",
                           "text/plain");
      return;
    }
    const bool good =
        request.get_param_value("user") == config.user &&
        same_secret(request.get_param_value("password"), password);
    if (good) {
      attempt.succeeded();
      log_login(client, "ok");
      response.set_content("welcome\n", "text/plain");
    } else {
      // Counted off this thread; the failure that reaches the limit bans
      // the client and closes its connections.
      failures.add(std::move(attempt));
      log_login(client, "failed");
      // 403, not 401: 401 asks for HTTP authentication, which this is not,
      // and some clients answer it by trying again without end.
      response.status = 403;
      response.set_content("login denied\n", "text/plain");
    }
  });

  // Dual-stack whatever net.ipv6.bindv6only says.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1, no = 0;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  const bool listened =
      server.listen_with_backlog("::", config.port, listen_backlog);
  if (!listened) {
    std::cerr << "gatewarden-login-server: cannot listen on port "
              << config.port << "\n";
  }
  // Wakes the stopper when listen() ended on its own; the signal is blocked
  // in every thread, so only sigwait() takes it.
  kill(getpid(), SIGTERM);
  stopper.join();
  return listened ? 0 : 1;
}
