// gatewarden-ctl against a stand-in server that sends the replies a damaged
// ban file or a hostile peer could bring: no byte of a reply that is not
// printable ASCII reaches the terminal, and what is shown stays readable.
// And gatewarden-ctl as operators type it: the socket option in each of its
// forms and places, the version, the list's lines (empty, expired, several
// bans of one address), a server that is not there, and each mistake of a
// command line answered in one line that points to --help.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "descriptor_io.hpp"
#include "fake_firewall.hpp"
#include "gatewarden.hpp"

namespace gatewarden_test {
namespace {

using testing::HasSubstr;

// Serves one connection at path: reads the request line, sends reply and
// closes.
class one_reply_server {
 public:
  // The socket listens by the time the constructor returns, so a gatewarden-ctl started next can
  // connect even if the thread has not reached its accept yet: the connection waits in the
  // backlog. When bind or listen fails, the constructor throws before any thread exists, and so
  // leaves none to join.
  one_reply_server(const std::string& path, std::string reply)
      : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        reply_(std::move(reply)) {
    if (!bind_unix(listener_.get(), path) || listen(listener_.get(), 1) != 0)
      throw std::runtime_error("cannot listen at " + path);
    server_ = std::thread([this] { serve(); });
  }
  // Works whether or not a client ever came. Without the shutdown, a run that ends before it
  // connects would leave serve() blocked in accept4 and the join would never return; on Linux the
  // shutdown makes that accept fail, and serve() returns on the invalid descriptor.
  ~one_reply_server() {
    shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that waits still
    // The thread uses the members until serve() returns, so it must end before they are destroyed.
    // Destroying a std::thread that is still joinable would also terminate the test program.
    server_.join();
  }
  one_reply_server(const one_reply_server&) = delete;
  one_reply_server& operator=(const one_reply_server&) = delete;

  // The request line that came, without its line feed; "" for none.
  std::string request() const {
    // The server's thread may still be storing the line while the test asks for it. Once
    // gatewarden-ctl has received a reply the line is complete, because serve() stores it before
    // it sends.
    const std::lock_guard<std::mutex> lock(request_mtx_);
    return request_;
  }

  // Binds without listening, and is static, so that a test can also use it for a socket at which
  // connections are refused. Returns whether the bind succeeded. The address starts zeroed and the
  // copy leaves its last byte alone, so the path stays terminated.
  static bool bind_unix(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0;
  }

 private:
  // Runs on server_ and handles a single connection; a second client would get no answer. A test
  // that runs gatewarden-ctl several times therefore needs a new server for each run.
  void serve() {
    const dovrik::file_descriptor client(
        accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) return;
    // A client that connects but never finishes its line would otherwise hold recv, and with it
    // the destructor's join, for as long as it stays connected. Ten seconds is below the 20 that
    // run_ctl allows the program.
    const timeval limit{10, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Reading byte by byte takes nothing beyond the line feed. The loop also ends when the client
    // closes, on an error and at the time limit; what had come by then is kept as the request.
    std::string line;
    char byte = 0;
    while (recv(client.get(), &byte, 1, 0) == 1 && byte != '\n') line += byte;
    {
      // Stored before the reply is sent, so that whoever has seen the reply also finds the
      // request. The lock ends with this block, so request() does not have to wait while the reply
      // is being written.
      const std::lock_guard<std::mutex> lock(request_mtx_);
      request_ = line;
    }
    dovrik::write_all(client.get(), reply_);
  }

  const dovrik::file_descriptor listener_;
  const std::string reply_;
  // Mutable because request() is const and still has to lock it.
  mutable std::mutex request_mtx_;
  std::string request_;
  std::thread server_;
};

// What one run of gatewarden-ctl left behind: both output streams, kept apart, and the exit
// status. A status of -1 means that the command did not exit normally.
struct shown {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs gatewarden-ctl with arguments, words for the shell, in dir.
shown run_ctl(const std::string& arguments, const scratch_dir& dir) {
  // popen captures standard output alone, so standard error goes to a file in dir. The arguments
  // are pasted in unquoted: the shell splits and expands them, which lets a case build a control
  // byte with printf, but a word with special characters must bring its own quotes. A program that
  // hangs is stopped after 20 seconds, and timeout then exits with 124, a status that no case
  // expects.
  const std::string command = std::string("timeout 20 ") + GATEWARDEN_CTL +
                              " " + arguments + " 2>" + dir.file("err");
  shown result;
  FILE* const pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  // Reads to the end of the output before pclose, since a program with more to say than the pipe
  // holds would otherwise block. Appending by length keeps zero bytes, so that printable_lines can
  // catch them too.
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.out.append(buffer, got);
  // pclose waits for the command to end, so the error file is complete when it is read below.
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = read_file(dir.file("err"));
  return result;
}

// Runs gatewarden-ctl with request against a server that sends reply.
shown ctl_output(const std::string& request, const std::string& reply) {
  // The order of the locals matters: the directory has to exist before the server binds in it, and
  // it outlives the server because locals are destroyed in reverse. The request follows the socket
  // option and may carry options of its own, as "stats --prometheus" does.
  const scratch_dir dir;
  const std::string socket_path = dir.file("control.sock");
  const one_reply_server server(socket_path, reply);
  return run_ctl("--socket " + socket_path + " " + request, dir);
}

// Whether text holds only printable ASCII and line feeds.
bool printable_lines(const std::string& text) {
  // Holds whether char is signed or not: a byte such as 0xc2 is either negative, and fails the
  // lower bound, or 194, and fails the upper one. Tabs, carriage returns and DEL (0x7f) are
  // refused as well.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  });
}

// A raw reply and what must be seen of it. The two expected texts are looked up as substrings, so
// they need not cover the whole output; the check for printable bytes does.
struct reply_case {
  const char* what;
  std::string request;
  std::string reply;
  std::string out;  // what is shown on standard output, in part
  std::string err;  // and on standard error
};

// GoogleTest finds this overload through the type's namespace and uses it to describe the
// parameter, so a failure names the case in words.
void PrintTo(const reply_case& reply, std::ostream* out) { *out << reply.what; }

class CtlReply : public testing::TestWithParam<reply_case> {};

// The printable check covers both streams whole, whichever of them the case is about, because a
// raw byte on either would reach the terminal.
TEST_P(CtlReply, ShowsOnlyPrintableAscii) {
  const reply_case& reply = GetParam();
  const shown output = ctl_output(reply.request, reply.reply);
  EXPECT_TRUE(printable_lines(output.out)) << output.out;
  EXPECT_TRUE(printable_lines(output.err)) << output.err;
  EXPECT_THAT(output.out, HasSubstr(reply.out));
  EXPECT_THAT(output.err, HasSubstr(reply.err));
}

// A byte outside printable ASCII must appear as a backslash, an x and two hex digits: ESC becomes
// \x1b and BEL \x07. A backslash is doubled, so text in a reply that merely looks like an escape
// cannot be mistaken for an escaped byte. In the first case 60 seconds left are shown as "1m 0s
// left".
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

// What stands at the socket's path.
enum class at_socket { server, dead_socket, nothing };

// One command line with its surroundings and its full result. Unlike in reply_case, out and err
// are compared whole, so each must be spelled out to its last line feed. The reply and the request
// matter only where a server stands at the socket.
struct command_case {
  const char* what;
  std::string arguments;  // SOCKET stands for the socket's path
  at_socket there;
  std::string reply;    // the server's
  std::string request;  // the line that the server is to get, if any
  int status;
  std::string out;
  std::string err;  // SOCKET stands for the socket's path
};

void PrintTo(const command_case& command, std::ostream* out) {
  *out << command.what;
}

// Replaces every occurrence, 6 being the length of the word. The search starts over after each
// replacement, so the path itself must not contain SOCKET or the loop would not end. The match is
// case-sensitive, so in "--socket=SOCKET list" the option's name stays as it is.
std::string with_socket(std::string text, const std::string& path) {
  for (std::string::size_type at; (at = text.find("SOCKET")) != text.npos;)
    text.replace(at, 6, path);
  return text;
}

class CtlCommandLine : public testing::TestWithParam<command_case> {};

// Sets up the socket's path in one of three ways, runs the command line once and compares
// everything it left: status, both streams and, with a server, the line that arrived there.
TEST_P(CtlCommandLine, PrintsAndExitsAsTyped) {
  const command_case& command = GetParam();
  const scratch_dir dir;
  const std::string path = dir.file("control.sock");
  std::unique_ptr<one_reply_server> server;
  // Held by pointer because most of the setup differs by case: without a server nothing may listen
  // at the path. It lives to the end of the test, so its request can still be read after the run.
  if (command.there == at_socket::server)
    server = std::make_unique<one_reply_server>(path, command.reply);
  // A socket that nobody listens at: what a killed server leaves behind.
  const dovrik::file_descriptor dead(
      command.there == at_socket::dead_socket
          ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)
          : -1);
  // Bound but never listened at, the socket has its file in place while a connect is refused. That
  // gives a different error from a path where no file exists.
  if (dead.valid()) {
    ASSERT_TRUE(one_reply_server::bind_unix(dead.get(), path));
  }
  // The path is new for each test, so the placeholder is filled in here for the arguments and
  // again below for the expected error text.
  const shown output = run_ctl(with_socket(command.arguments, path), dir);
  EXPECT_EQ(output.status, command.status);
  EXPECT_EQ(output.out, command.out);
  EXPECT_EQ(output.err, with_socket(command.err, path));
  if (server) {
    EXPECT_EQ(server->request(), command.request);
  }
}

// Built from the header's macros, so the expected text follows a change of version without an edit
// here.
const std::string version = "gatewarden-ctl " +
                            std::to_string(GATEWARDEN_VERSION_MAJOR) + "." +
                            std::to_string(GATEWARDEN_VERSION_MINOR) + "." +
                            std::to_string(GATEWARDEN_VERSION_PATCH) + "\n";
// Ends the messages about a mistyped command line, which go with exit status 2. Errors in reaching
// the server, or reported by it, exit with 1 and do not carry this hint.
const std::string help_hint = "; try 'gatewarden-ctl --help'\n";
// 2025-12-22 02:40:00 UTC
const std::string since = "  since 2025-12-22 02:40:00 UTC  ";

// Where a case names /nonexistent/a.sock first, taking that path would fail, which proves that the
// later one won. After "--" the word -1 goes to the server as it is and the server refuses it,
// hence status 1 rather than 2. The default socket's case needs a machine on which
// /run/gatewarden/control.sock does not exist.
INSTANTIATE_TEST_SUITE_P(
    Forms, CtlCommandLine,
    testing::Values(
        command_case{"--socket=PATH", "--socket=SOCKET list", at_socket::server,
                     "ok\n", "list", 0, "no active bans\n", ""},
        command_case{"-s PATH", "-s SOCKET lift 192.0.2.1", at_socket::server,
                     "ok lifted 192.0.2.1\n", "lift 192.0.2.1", 0,
                     "lifted 192.0.2.1\n", ""},
        command_case{"-sPATH", "-sSOCKET list", at_socket::server, "ok\n",
                     "list", 0, "no active bans\n", ""},
        command_case{"the socket after the request",
                     "ban 192.0.2.1 --socket SOCKET", at_socket::server,
                     "ok banned 192.0.2.1\n", "ban 192.0.2.1", 0,
                     "banned 192.0.2.1\n", ""},
        command_case{"the socket between request and address",
                     "lift -s SOCKET 2001:db8::1", at_socket::server,
                     "ok lifted 2001:db8::1\n", "lift 2001:db8::1", 0,
                     "lifted 2001:db8::1\n", ""},
        command_case{"the last socket given counts",
                     "-s /nonexistent/a.sock list -s SOCKET", at_socket::server,
                     "ok\n", "list", 0, "no active bans\n", ""},
        command_case{"-- ends the options", "-s SOCKET -- lift -1",
                     at_socket::server, "error lift needs one address\n",
                     "lift -1", 1, "",
                     "gatewarden-ctl: lift needs one address\n"},
        command_case{"--version", "--version", at_socket::nothing, "", "", 0,
                     version, ""},
        command_case{"--version after a request", "list --version",
                     at_socket::nothing, "", "", 0, version, ""},
        command_case{"the default socket", "list", at_socket::nothing, "", "",
                     1, "",
                     "gatewarden-ctl: cannot reach "
                     "/run/gatewarden/control.sock: No such file or "
                     "directory; the server may not be running, or may serve "
                     "its control socket elsewhere (--socket PATH)\n"},
        command_case{"a refused connection", "-s SOCKET list",
                     at_socket::dead_socket, "", "", 1, "",
                     "gatewarden-ctl: cannot reach SOCKET: Connection "
                     "refused; the server may not be running\n"}));

// Each of these exits with 2. Several have a server listening all the same, so that a request sent
// in spite of the mistake would be recorded and compared. In the last case the shell's printf
// produces a real ESC byte, the double quotes keep the result one word, and the message must show
// the byte as \x1b.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, CtlCommandLine,
    testing::Values(
        command_case{
            "nothing at all", "", at_socket::nothing, "", "", 2, "",
            "gatewarden-ctl: no request given (list, stats, status, lift "
            "ADDRESS or ban ADDRESS)" +
                help_hint},
        command_case{
            "an unknown request", "-s SOCKET frobnicate", at_socket::server,
            "ok\n", "", 2, "",
            "gatewarden-ctl: unknown request frobnicate (list, stats, status, "
            "lift ADDRESS or ban ADDRESS)" +
                help_hint},
        command_case{"a word too many", "-s SOCKET list 192.0.2.1",
                     at_socket::server, "ok\n", "", 2, "",
                     "gatewarden-ctl: list takes nothing more" + help_hint},
        command_case{"a missing address", "-s SOCKET ban", at_socket::server,
                     "ok\n", "", 2, "",
                     "gatewarden-ctl: ban needs one ADDRESS" + help_hint},
        command_case{"an unknown option", "-s SOCKET --sockets list",
                     at_socket::server, "ok\n", "", 2, "",
                     "gatewarden-ctl: unknown option --sockets" + help_hint},
        command_case{"a socket option without its path", "list --socket",
                     at_socket::nothing, "", "", 2, "",
                     "gatewarden-ctl: --socket needs a PATH" + help_hint},
        command_case{"an empty path", "--socket= list", at_socket::nothing, "",
                     "", 2, "",
                     "gatewarden-ctl: the socket PATH is empty" + help_hint},
        command_case{"a control byte in a mistake",
                     "\"$(printf 'fr\\033[2J')\"", at_socket::nothing, "", "",
                     2, "",
                     "gatewarden-ctl: unknown request fr\\x1b[2J (list, stats, "
                     "status, lift ADDRESS or ban ADDRESS)" +
                         help_hint}));

// The list as the server sends it, a line per ban, and as it is shown: a
// line per address.
INSTANTIATE_TEST_SUITE_P(
    Lists, CtlCommandLine,
    testing::Values(
        command_case{"an empty list", "--socket SOCKET list", at_socket::server,
                     "ok\n", "list", 0, "no active bans\n", ""},
        command_case{
            "a ban past its time", "--socket SOCKET list", at_socket::server,
            "ok\n192.0.2.1 1766371200 0\n", "list", 0,
            "192.0.2.1" + since + "expired, lifted at the next sweep\n", ""},
        command_case{"two bans of one address", "--socket SOCKET list",
                     at_socket::server,
                     "ok\n192.0.2.1 1766371200 60\n198.51.100.7 1766371260 30\n"
                     "192.0.2.1 1766371230 120\n",
                     "list", 0,
                     "192.0.2.1" + since +
                         "2m 0s left  (2 bans)\n198.51.100.7  since "
                         "2025-12-22 02:41:00 UTC  30s left\n",
                     ""},
        command_case{"one address in three spellings", "--socket SOCKET list",
                     at_socket::server,
                     "ok\n2001:DB8::A 1766371200 0\n2001:db8:0::a 1766371300 "
                     "0\n2001:db8::/64 1766371200 5\n2001:db8::a 1766371400 "
                     "0\n",
                     "list", 0,
                     "2001:DB8::A" + since +
                         "expired, lifted at the next sweep  (3 bans)\n"
                         "2001:db8::/64" +
                         since + "5s left\n",
                     ""},
        command_case{"an IPv4-mapped address is its IPv4 one",
                     "--socket SOCKET list", at_socket::server,
                     "ok\n::ffff:192.0.2.1 1766371200 0\n192.0.2.1 "
                     "1766371300 7\n",
                     "list", 0,
                     "::ffff:192.0.2.1" + since + "7s left  (2 bans)\n", ""},
        command_case{"each ban's length", "--socket SOCKET list",
                     at_socket::server,
                     "ok\n192.0.2.1 1766371200 60 3600\n192.0.2.1 1766371260 "
                     "7000 7200\n198.51.100.7 1766371200 0 3600\n",
                     "list", 0,
                     "192.0.2.1" + since +
                         "1h 56m 40s left of 2h 0m 0s  (2 bans)\n"
                         "198.51.100.7" +
                         since + "expired, lifted at the next sweep\n",
                     ""},
        command_case{"a later server's further field", "--socket SOCKET list",
                     at_socket::server,
                     "ok\n192.0.2.1 1766371200 60 3600 more\n", "list", 0,
                     "192.0.2.1" + since + "1m 0s left of 1h 0m 0s\n", ""},
        command_case{
            "a negative time left", "--socket SOCKET list", at_socket::server,
            "ok\n192.0.2.1 1766371200 -1\n", "list", 1, "",
            "gatewarden-ctl: a line of the list was not understood\n"}));

// The help, wherever it is asked for, wins over the rest of the line.
// A server's "stats" reply, as the library formats it.
const char* const stats_reply =
    "ok\nfailures_counted 12\nattempts_refused 3\nbans_made 2\n"
    "bans_failed 1\nlifts 1\nactive_bans 1\nfirewall_commands 5\n"
    "firewall_seconds_total 0.912000\nfirewall_seconds_p50 0.013454\n"
    "firewall_seconds_p99 0.320000\nfirewall_seconds_max 0.320000\n"
    "a_later_count 7\n";

// Both forms come from the same reply, which ends in a count that gatewarden-ctl does not know: it
// is passed over, so a server that reports more can still be read. The comparison of the first
// form is exact, which covers the order of the lines, their alignment and the absence of the
// unknown count.
TEST(CtlStats, ShowsTheCountsForPeopleAndForPrometheus) {
  const shown people = ctl_output("stats", stats_reply);
  EXPECT_EQ(people.status, 0) << people.err;
  EXPECT_EQ(people.out,
            "failures counted    12\n"
            "attempts refused    3\n"
            "bans made           2\n"
            "bans failed         1\n"
            "lifts               1\n"
            "active bans         1\n"
            "firewall commands   5\n"
            "their time in all   0.912000 s\n"
            "median time         0.013454 s\n"
            "99th percentile     0.320000 s\n"
            "longest             0.320000 s\n");
  // The firewall's times become one Prometheus summary: p50 and p99 turn into the quantiles 0.5
  // and 0.99, the total 0.912000 into the sum and the 5 commands into the count. A summary has no
  // place for a maximum, so that is a metric of its own.
  const shown metrics = ctl_output("stats --prometheus", stats_reply);
  EXPECT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_THAT(
      metrics.out,
      testing::AllOf(
          HasSubstr("# TYPE gatewarden_failures_total counter\n"
                    "gatewarden_failures_total 12\n"),
          HasSubstr("gatewarden_attempts_refused_total 3\n"),
          HasSubstr("gatewarden_bans_total 2\n"),
          HasSubstr("gatewarden_bans_failed_total 1\n"),
          HasSubstr("gatewarden_lifts_total 1\n"),
          HasSubstr("# TYPE gatewarden_active_bans gauge\n"
                    "gatewarden_active_bans 1\n"),
          HasSubstr("# TYPE gatewarden_firewall_command_seconds "
                    "summary\n"
                    "gatewarden_firewall_command_seconds{quantile="
                    "\"0.5\"} 0.013454\n"
                    "gatewarden_firewall_command_seconds{quantile="
                    "\"0.99\"} 0.320000\n"
                    "gatewarden_firewall_command_seconds_sum "
                    "0.912000\n"
                    "gatewarden_firewall_command_seconds_count 5\n"),
          HasSubstr("gatewarden_firewall_command_seconds_max 0.320000\n"),
          testing::Not(HasSubstr("a_later_count"))));
}

// Prometheus's own check of the exposition format, as node_exporter's
// textfile collector reads it.
TEST(CtlStats, PromtoolAcceptsTheMetrics) {
  // The shell's command -v fails when the program is not found. The test is then skipped rather
  // than failed, since the tool is no part of the build.
  if (std::system("command -v promtool >/dev/null") != 0)
    GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
  const scratch_dir dir;
  const shown metrics = ctl_output("stats --prometheus", stats_reply);
  write_file(dir.file("metrics.prom"), metrics.out);
  // The metrics go in on standard input. Standard error is joined after standard output has been
  // redirected, so both end up in the file that a failure prints. A timeout gives a status other
  // than 0 and fails the test too.
  const std::string check = "timeout 20 promtool check metrics <" +
                            dir.file("metrics.prom") + " >" +
                            dir.file("promtool.out") + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0)
      << read_file(dir.file("promtool.out")) << metrics.out;
}

// The three replies each break one rule: known counts are missing after the first, a value is
// negative, a line has a word too many. An unknown count is tolerated, as the test of both forms
// shows, but a missing one is not. These are faults of the reply and exit with 1.
TEST(CtlStats, RefusesAReplyItCannotReadAndAMisplacedOption) {
  for (const char* reply :
       {"ok\nfailures_counted 12\n", "ok\nfailures_counted -1\n",
        "ok\nfailures_counted 1 2\n"}) {
    const shown output = ctl_output("stats", reply);
    EXPECT_EQ(output.status, 1) << reply;
    EXPECT_EQ(output.err,
              "gatewarden-ctl: a line of the stats was not understood\n");
  }
  // No server is needed: this is a mistake of the command line, told by status 2, whereas a failed
  // attempt to reach the default socket would exit with 1.
  const scratch_dir dir;
  const shown misplaced = run_ctl("--prometheus list", dir);
  EXPECT_EQ(misplaced.status, 2);
  EXPECT_EQ(misplaced.err,
            "gatewarden-ctl: --prometheus goes with stats alone; try "
            "'gatewarden-ctl --help'\n");
}

// Two of these lines would fail without the help option, one for its unknown request and one for a
// socket that cannot be reached. Status 0 and nothing on standard error show that the help comes
// before both checks.
TEST(CtlHelp, IsPrintedWhereverAsked) {
  for (const char* arguments : {"--help", "-h", "frobnicate --help",
                                "list -s /nonexistent/a.sock -h"}) {
    const scratch_dir dir;
    const shown output = run_ctl(arguments, dir);
    EXPECT_EQ(output.status, 0) << arguments;
    // Searching backwards from position 0 can match at the very start alone, so the result 0 means
    // that the output begins with the usage line.
    EXPECT_EQ(output.out.rfind("usage: gatewarden-ctl", 0), 0u) << arguments;
    EXPECT_THAT(output.out, HasSubstr("/run/gatewarden/control.sock"));
    EXPECT_EQ(output.err, "") << arguments;
  }
}

}  // namespace
}  // namespace gatewarden_test
