// The control socket: its requests and replies, its owner-only socket, the
// refusal of other users before a byte of theirs is read, bad requests that
// leave it serving, and clients served at once, so that none that is slow
// to send or to read holds up another.

#include "control_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "control_protocol.hpp"
#include "descriptor_io.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"

namespace gatewarden_test {
namespace {

// A connection to the socket at path, not valid when it cannot connect.
// Its receives are bounded by a time limit.
dovrik::file_descriptor connect_to(const std::string& path) {
  dovrik::file_descriptor client(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0)
    return dovrik::file_descriptor(-1);
  const timeval limit{20, 0};
  setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return client;
}

// Everything the server sends on client until it closes the connection (or
// the receive time limit passes).
std::string read_to_end(const dovrik::file_descriptor& client) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(client.get(), buffer, sizeof buffer, 0);
    // With a receive time limit, recv fails with EINTR when the process was
    // stopped and continued, handler or not: a busy machine's hiccup, not
    // the end of the reply.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

// Connects to path, sends request and returns everything the server sent
// until it closed the connection; "<no connection>" when it cannot connect.
std::string ask(const std::string& path, const std::string& request,
                bool close_after_sending = true) {
  const dovrik::file_descriptor client = connect_to(path);
  if (!client.valid()) return "<no connection>";
  // A server that refuses the peer may have closed before the request goes
  // out; its reply is read all the same.
  if (!request.empty())
    send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
  if (close_after_sending) shutdown(client.get(), SHUT_WR);
  return read_to_end(client);
}

class ControlSocket : public manager_fixture {
 protected:
  ControlSocket() : manager_fixture(ufw_answers::bans_and_lifts) {
    options.control_socket = socket_path();
  }

  std::string socket_path() const { return files.file("control.sock"); }

  dovrik::gatewarden_options options;
};

TEST_F(ControlSocket, ListsLiftsAndBans) {
  const time_t start = time(nullptr) - 600;
  write_file(db(), "192.0.2.1-" + std::to_string(start) + "\n");
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  // What is left is counted at the server's clock, which may tick between
  // the two looks at it here.
  const time_t asked = time(nullptr);
  const std::string listed = ask(socket_path(), "list\n");
  const time_t answered = time(nullptr);
  ASSERT_EQ(listed.rfind("ok\n192.0.2.1 " + std::to_string(start) + " ", 0), 0u)
      << listed;
  const long left = std::stol(listed.substr(listed.rfind(' ') + 1));
  EXPECT_GE(left, start + 3600 - answered);
  EXPECT_LE(left, start + 3600 - asked);

  EXPECT_EQ(ask(socket_path(), "lift 192.0.2.1\n"), "ok\n");
  EXPECT_FALSE(warden.is_banned("192.0.2.1"));
  EXPECT_EQ(firewall.commands().back(), delete_command("192.0.2.1"));
  EXPECT_EQ(ask(socket_path(), "lift 192.0.2.1\n"),
            "error 192.0.2.1 is not banned\n");

  EXPECT_EQ(ask(socket_path(), "ban 2001:db8::7\n"), "ok\n");
  EXPECT_TRUE(warden.is_banned("2001:db8::7"));
  warden.add_white_list("192.0.2.99");
  EXPECT_EQ(ask(socket_path(), "ban 192.0.2.99\n"),
            "error 192.0.2.99 is white-listed\n");
  EXPECT_EQ(ask(socket_path(), "list\n").rfind("ok\n2001:db8::7 ", 0), 0u);
}

TEST_F(ControlSocket, ARefusedLiftSaysTheAddressStaysBanned) {
  write_file(db(), "192.0.2.2-" + std::to_string(time(nullptr)) + "\n");
  firewall.reply_to_delete(gatewarden_test::no_such_rule);
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  const std::string reply = ask(socket_path(), "lift 192.0.2.2\n");
  EXPECT_EQ(reply.rfind("error the firewall did not lift 192.0.2.2", 0), 0u)
      << reply;
  EXPECT_TRUE(warden.is_banned("192.0.2.2"));
}

// A ban that the ban file cannot record is not made, and the reply says so.
TEST_F(ControlSocket, ABanThatTheFileCannotRecordSaysItWasNotMade) {
  std::string listed;
  for (int i = 0; i < 50; ++i)
    listed += line("198.51.100." + std::to_string(i), time(nullptr));
  write_file(db(), listed);
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  std::string reply;
  {
    const file_size_limit full(listed.size());
    reply = ask(socket_path(), "ban 192.0.2.3\n");
  }
  EXPECT_EQ(reply,
            "error the ban of 192.0.2.3 could not be recorded in the ban "
            "file, so it was not made (see the server's log)\n");
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_FALSE(warden.is_banned("192.0.2.3"));
}

TEST_F(ControlSocket, BadRequestsGetAnErrorLineAndTheServerGoesOn) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  const struct {
    std::string request;
    std::string reply_start;
  } cases[] = {
      {"", "error request without a line feed"},
      {"list", "error request without a line feed"},
      {"hello\n", "error unknown request \"hello\""},
      {"list 192.0.2.1\n", "error list takes no address"},
      {"lift\n", "error lift needs one IPv4 or IPv6 address or banned network"},
      {"ban  192.0.2.1\n", "error ban needs one IPv4 or IPv6 address"},
      {"ban 192.0.2.1 now\n", "error ban needs one IPv4 or IPv6 address"},
      {"ban 192.0.2.1;reboot\n", "error ban needs one IPv4 or IPv6 address"},
      {std::string("lift \x1b[2J\xff\n"),
       "error lift needs one IPv4 or IPv6 address or banned network, not "
       "\"\\x1b[2J\\xff\""},
      {std::string(300, 'x') + "\n", "error request longer than 256 bytes"},
      {std::string(100000, 'l'), "error request longer than 256 bytes"},
      {std::string(10 << 20, 'x') + "\n",
       "error request longer than 256 bytes"},
  };
  for (const auto& c : cases) {
    const std::string reply = ask(socket_path(), c.request);
    EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u)
        << "request of " << c.request.size() << " bytes: " << reply;
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
  }
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_EQ(ask(socket_path(), "list\n"), "ok\n");
}

TEST_F(ControlSocket, AClientThatSendsNothingIsDroppedAndTheNextServed) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_EQ(ask(socket_path(), "li", false),
            "error request not complete in time\n");
  EXPECT_EQ(ask(socket_path(), "list\n"), "ok\n");
}

// A list long enough that its reply does not fit in a socket's buffer, so
// that a client that does not read it holds a server that waits for it.
TEST_F(ControlSocket, IdleClientsAndOneThatNeverReadsDelayNoOtherClient) {
  const time_t start = time(nullptr);
  std::string lines;
  char address[32];
  for (int i = 1; i <= 20000; ++i) {
    std::snprintf(address, sizeof address, "2001:db8::%x", i);
    lines += line(address, start);
  }
  write_file(db(), lines);
  dovrik::gatewarden warden(60, 30, 3, db(), options);

  std::vector<dovrik::file_descriptor> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(connect_to(socket_path()));
    ASSERT_TRUE(idle.back().valid());
  }
  const dovrik::file_descriptor not_reading = connect_to(socket_path());
  ASSERT_TRUE(not_reading.valid());
  ASSERT_EQ(send(not_reading.get(), "list\n", 5, MSG_NOSIGNAL), 5);

  const std::string listed = ask(socket_path(), "list\n");
  ASSERT_EQ(listed.rfind("ok\n2001:db8::1 ", 0), 0u) << listed.substr(0, 80);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 20001);
  // Served while the other still had its reply to take: it gets it whole.
  EXPECT_EQ(read_to_end(not_reading), listed);
  // The idle ones are told and dropped once the limit for the request has
  // passed.
  for (const dovrik::file_descriptor& client : idle)
    EXPECT_EQ(read_to_end(client), "error request not complete in time\n");
  EXPECT_EQ(ask(socket_path(), "lift 2001:db8::1\n"), "ok\n");
}

// Beyond the limit of connections at once, the client that waited longest
// for its request makes room for the newcomer.
TEST_F(ControlSocket, ClientsBeyondTheLimitDropTheOneIdleLongest) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  const auto opened = std::chrono::steady_clock::now();
  std::vector<dovrik::file_descriptor> idle;
  for (std::size_t i = 0; i < dovrik::control_server::max_connections; ++i) {
    idle.push_back(connect_to(socket_path()));
    ASSERT_TRUE(idle.back().valid());
  }
  EXPECT_EQ(ask(socket_path(), "list\n"), "ok\n");
  const bool in_time =
      std::chrono::steady_clock::now() - opened <
      std::chrono::seconds(dovrik::control_server::request_seconds);
  const std::string oldest = read_to_end(idle.front());
  // A machine that stalled past the limit for the request dropped it for
  // that first.
  if (in_time)
    EXPECT_EQ(oldest,
              "error too many connections: this one waited longest for its "
              "request\n");
  else
    EXPECT_EQ(oldest, "error request not complete in time\n");
  for (std::size_t i = 1; i < idle.size(); ++i)
    EXPECT_EQ(read_to_end(idle[i]), "error request not complete in time\n");
}

TEST_F(ControlSocket, IsTheOwnersAloneAndGoesWithTheManager) {
  {
    dovrik::gatewarden warden(60, 30, 3, db(), options);
    struct stat info {};
    ASSERT_EQ(lstat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(socket_path())));
}

// As root, a child that is the user nobody connects through a socket opened
// to everyone, so that only the credentials check stands in its way.
TEST_F(ControlSocket, AnotherUserIsRefusedBeforeItsRequestIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  write_file(db(), "192.0.2.3-" + std::to_string(time(nullptr)) + "\n");
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  ASSERT_EQ(chmod(socket_path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
  const std::string path = socket_path();
  const int status = gatewarden_test::exit_status_unprivileged([&path] {
    const std::string reply = ask(path, "lift 192.0.2.3\n");
    return reply.rfind("error permission denied", 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(warden.is_banned("192.0.2.3"));
  EXPECT_TRUE(firewall.commands().empty());
}

TEST_F(ControlSocket, AStaleSocketIsReplacedAndAnyOtherFileRefused) {
  {
    // A socket bound by nobody that listens any more.
    const dovrik::file_descriptor stale(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(),
                 sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<const sockaddr*>(&address),
                   sizeof address),
              0);
  }
  {
    dovrik::gatewarden warden(60, 30, 3, db(), options);
    EXPECT_EQ(ask(socket_path(), "list\n"), "ok\n");
    // A second manager on the same socket would take it from the first.
    EXPECT_THROW(dovrik::gatewarden(60, 30, 3, files.file("other.db"), options),
                 std::system_error);
    EXPECT_EQ(ask(socket_path(), "list\n"), "ok\n");
  }

  write_file(socket_path(), "not a socket\n");
  try {
    dovrik::gatewarden warden(60, 30, 3, db(), options);
    ADD_FAILURE() << "a file that is not a socket was replaced";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(socket_path()), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(read_file(socket_path()), "not a socket\n");
}

TEST(ControlProtocol, TheListGivesEachBansStartAndTimeLeft) {
  const std::vector<dovrik::_ban> bans = {
      {"192.0.2.1", 1000}, {"2001:db8::1", 400}, {"192.0.2.2", 2000}};
  EXPECT_EQ(dovrik::format_ban_list(bans, 1600, 1200),
            "ok\n192.0.2.1 1000 600\n2001:db8::1 400 0\n192.0.2.2 2000 1600\n");
  // Starts at the ends of the range of a ban file's numbers.
  const std::vector<dovrik::_ban> extreme = {{"192.0.2.3", INT64_MIN},
                                             {"192.0.2.4", INT64_MAX}};
  const std::string listed = dovrik::format_ban_list(extreme, 1600, 1200);
  EXPECT_EQ(
      listed.rfind("ok\n192.0.2.3 " + std::to_string(INT64_MIN) + " 0\n", 0),
      0u)
      << listed;
}

}  // namespace
}  // namespace gatewarden_test
