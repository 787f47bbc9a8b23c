// The control socket: its requests and replies, its owner-only socket, the
// refusal of other users before a byte of theirs is read, bad requests that
// leave it serving, replies that say what was done, and clients served at once,
// so that none that is slow to send or to read holds up another.

#include "control/control_socket.hpp"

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
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "control/control_protocol.hpp"
#include "descriptor_io.hpp"
#include "gatewarden.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"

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
  // "ADDRESS START LEFT LENGTH"
  std::istringstream fields(listed.substr(3));
  std::string address;
  long listed_start = 0;
  long left = 0;
  long length = 0;
  ASSERT_TRUE(fields >> address >> listed_start >> left >> length) << listed;
  EXPECT_GE(left, start + 3600 - answered);
  EXPECT_LE(left, start + 3600 - asked);
  EXPECT_EQ(length, 3600);

  EXPECT_EQ(ask(socket_path(), "lift 192.0.2.1\n"), "ok lifted 192.0.2.1\n");
  EXPECT_FALSE(warden.is_banned("192.0.2.1"));
  EXPECT_EQ(firewall.commands().back(), delete_command("192.0.2.1"));
  EXPECT_EQ(ask(socket_path(), "lift 192.0.2.1\n"),
            "error 192.0.2.1 is not banned\n");

  EXPECT_EQ(ask(socket_path(), "ban 2001:db8::7\n"), "ok banned 2001:db8::7\n");
  EXPECT_TRUE(warden.is_banned("2001:db8::7"));
  warden.add_white_list("192.0.2.99");
  EXPECT_EQ(ask(socket_path(), "ban 192.0.2.99\n"),
            "error 192.0.2.99 is white-listed\n");
  EXPECT_EQ(ask(socket_path(), "list\n").rfind("ok\n2001:db8::7 ", 0), 0u);
}

// Each row starts a manager on its own bans and stand-in firewall replies,
// with a log and 192.0.2.99 white-listed, and makes its requests in order;
// the first runs on a full disk when the row says so.
TEST_F(ControlSocket, EachReplySaysWhatWasDone) {
  struct exchange {
    std::string request;
    std::string reply;
  };
  const struct {
    std::string what;
    uint32_t ipv6_prefix;
    std::vector<std::string> banned;  // in the ban file at the start
    const char* insert_reply;
    const char* delete_reply;
    bool full_disk;
    std::vector<exchange> exchanges;
    std::vector<std::string> deleted;  // the targets of the delete commands
    std::string logged;                // a part of a log line, or empty
  } cases[] = {
      {"a lift of a banned address",
       128,
       {"192.0.2.1"},
       rule_added,
       rule_deleted,
       false,
       {{"lift 192.0.2.1\n", "ok lifted 192.0.2.1\n"}},
       {"192.0.2.1"},
       ""},
      {"a lift in another spelling",
       128,
       {"2001:db8::1"},
       rule_added,
       rule_deleted,
       false,
       {{"lift 2001:DB8:0::1\n", "ok lifted 2001:db8::1\n"}},
       {"2001:db8::1"},
       ""},
      {"a lift of an address that is not banned",
       128,
       {"192.0.2.1"},
       rule_added,
       rule_deleted,
       false,
       {{"lift 192.0.2.9\n", "error 192.0.2.9 is not banned\n"}},
       {},
       ""},
      {"a lift of an address that only its banned network holds",
       64,
       {"2001:db8:a::/64"},
       rule_added,
       rule_deleted,
       false,
       {{"lift 2001:db8:a::10\n",
         "ok lifted the network 2001:db8:a::/64, which held "
         "2001:db8:a::10\n"},
        {"lift 2001:db8:a::10\n", "error 2001:db8:a::10 is not banned\n"}},
       {"2001:db8:a::/64"},
       "event=lift address=2001:db8:a::10 target=2001:db8:a::/64 "
       "cause=control uid=" +
           std::to_string(geteuid()) + " result=lifted"},
      {"a lift of a banned network",
       64,
       {"2001:db8:a::/64"},
       rule_added,
       rule_deleted,
       false,
       {{"lift 2001:db8:a::/64\n", "ok lifted 2001:db8:a::/64\n"}},
       {"2001:db8:a::/64"},
       ""},
      {"a lift whose delete the firewall refuses",
       128,
       {"192.0.2.2"},
       rule_added,
       no_such_rule,
       false,
       {{"lift 192.0.2.2\n",
         "error the firewall did not delete the rule of 192.0.2.2; it stays "
         "banned (see the server's log)\n"},
        {"list\n", "ok\n192.0.2.2 "}},
       {"192.0.2.2"},
       "lift of 192.0.2.2 failed: "},
      {"a lift whose ban file cannot be rewritten",
       128,
       {"192.0.2.3", "192.0.2.4"},
       rule_added,
       rule_deleted,
       true,
       {{"lift 192.0.2.3\n",
         "error lifted 192.0.2.3, but the ban file could not be rewritten and "
         "lists it still (see the server's log)\n"}},
       {"192.0.2.3"},
       "lift of 192.0.2.3: the ban file "},
      {"a ban",
       128,
       {},
       rule_added,
       rule_deleted,
       false,
       {{"ban 192.0.2.5\n", "ok banned 192.0.2.5\n"},
        {"list\n", "ok\n192.0.2.5 "}},
       {},
       ""},
      {"a ban of the address's network",
       64,
       {},
       rule_added,
       rule_deleted,
       false,
       {{"ban 2001:db8:b::5\n",
         "ok banned the network 2001:db8:b::/64, which holds 2001:db8:b::5\n"},
        {"list\n", "ok\n2001:db8:b::/64 "}},
       {},
       ""},
      {"a ban of a white-listed address",
       128,
       {},
       rule_added,
       rule_deleted,
       false,
       {{"ban 192.0.2.99\n", "error 192.0.2.99 is white-listed\n"},
        {"list\n", "ok\n"}},
       {},
       ""},
      {"a ban that the firewall does not confirm",
       128,
       {},
       "",
       rule_deleted,
       false,
       {{"ban 192.0.2.6\n",
         "error the firewall did not confirm the ban of 192.0.2.6; it is "
         "listed all the same, and its end runs the delete (see the server's "
         "log)\n"},
        {"list\n", "ok\n192.0.2.6 "}},
       {},
       "ban of 192.0.2.6 failed: "},
      {"a ban whose rule stood already, and its lift",
       128,
       {},
       rule_exists,
       rule_deleted,
       false,
       {{"ban 192.0.2.7\n",
         "error the firewall had a rule for 192.0.2.7 already, not this "
         "server's: it is listed as banned until the ban ends, and that rule "
         "is left alone\n"},
        {"lift 192.0.2.7\n",
         "ok lifted 192.0.2.7 from the ban list; its firewall rule stood "
         "before the ban and is not this server's, so it stays\n"}},
       {},
       "event=lift address=192.0.2.7 cause=control uid=" +
           std::to_string(geteuid()) + " result=rule_kept"},
      {"a ban whose ban file cannot be written",
       128,
       {"192.0.2.3"},
       rule_added,
       rule_deleted,
       true,
       {{"ban 192.0.2.8\n",
         "error the ban file could not record the ban of 192.0.2.8, so it "
         "was not made and no command ran (see the server's log)\n"},
        {"list\n", "ok\n192.0.2.3 "}},
       {},
       "event=ban_file_error message=\"ban of 192.0.2.8: the ban file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lines;
    for (const std::string& ip : c.banned) lines += line(ip, time(nullptr));
    write_file(db(), lines);
    firewall.reply_to_insert(c.insert_reply);
    firewall.reply_to_delete(c.delete_reply);
    const std::size_t commands_before = firewall.commands().size();
    std::mutex log_mtx;
    std::vector<std::string> log;
    dovrik::gatewarden_options with_log = options;
    with_log.ipv6_prefix = c.ipv6_prefix;
    with_log.log = [&](const std::string& event) {
      const std::lock_guard<std::mutex> lock(log_mtx);
      log.push_back(event);
    };
    {
      dovrik::gatewarden warden(60, 30, 3, db(), with_log);
      warden.add_white_list("192.0.2.99");
      for (std::size_t i = 0; i < c.exchanges.size(); ++i) {
        const exchange& e = c.exchanges[i];
        std::string reply;
        if (c.full_disk && i == 0) {
          const file_size_limit full(8);
          reply = ask(socket_path(), e.request);
        } else {
          reply = ask(socket_path(), e.request);
        }
        // A list's lines go on with the start and the time left.
        if (e.request == "list\n")
          EXPECT_EQ(reply.rfind(e.reply, 0), 0u) << reply;
        else
          EXPECT_EQ(reply, e.reply);
      }
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                              [&](const std::string& event) {
                                return event.find(c.logged) !=
                                       std::string::npos;
                              }))
          << "no log line holds \"" << c.logged << "\"";
    }
    // The stand-in cannot record its commands under the limit.
    if (c.full_disk) continue;
    commands deletes;
    const commands all = firewall.commands();
    for (std::size_t i = commands_before; i < all.size(); ++i)
      if (all[i].find(" ufw delete ") != std::string::npos)
        deletes.push_back(all[i]);
    commands expected;
    for (const std::string& target : c.deleted)
      expected.push_back(delete_command(target));
    EXPECT_EQ(deletes, expected);
  }
}

TEST_F(ControlSocket, ALoopbackBanIsRefusedAndAZoneIndexTakenOff) {
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  EXPECT_EQ(ask(socket_path(), "ban 127.0.0.1\n"),
            "error 127.0.0.1 is a loopback address, which is never banned\n");
  EXPECT_EQ(ask(socket_path(), "ban ::1\n"),
            "error ::1 is a loopback address, which is never banned\n");
  EXPECT_EQ(ask(socket_path(), "ban ::1.2.3.4\n"),
            "error ::1.2.3.4 is in the reserved block ::/16, which is never "
            "banned\n");
  EXPECT_TRUE(firewall.commands().empty());

  EXPECT_EQ(ask(socket_path(), "ban fe80::7%gw-attacker\n"),
            "ok banned fe80::7\n");
  EXPECT_TRUE(warden.is_banned("fe80::7"));
  EXPECT_EQ(ask(socket_path(), "list\n").rfind("ok\nfe80::7 ", 0), 0u);
  EXPECT_EQ(ask(socket_path(), "lift fe80::7%2\n"), "ok lifted fe80::7\n");
  EXPECT_EQ(firewall.commands().back(), delete_command("fe80::7"));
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
  // Without a log hook, there is no log to point to.
  EXPECT_EQ(reply,
            "error the ban file could not record the ban of 192.0.2.3, so it "
            "was not made and no command ran\n");
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_FALSE(warden.is_banned("192.0.2.3"));
}

// The log records who asked through the socket by the peer's user id, and
// "stats" answers with the manager's counts.
TEST_F(ControlSocket, RecordsThePeersUserAndAnswersStats) {
  recorded_log log;
  options.log = log.hook();
  dovrik::gatewarden warden(60, 30, 3, db(), options);
  warden.add_white_list("192.0.2.99");
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(ask(socket_path(), "ban 192.0.2.5\n"), "ok banned 192.0.2.5\n");
  EXPECT_EQ(ask(socket_path(), "lift 192.0.2.5\n"), "ok lifted 192.0.2.5\n");
  EXPECT_EQ(ask(socket_path(), "ban 192.0.2.99\n"),
            "error 192.0.2.99 is white-listed\n");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "event=ban address=192.0.2.5 duration=3600 cause=control uid=" +
                    uid + " result=banned",
                "event=lift address=192.0.2.5 cause=control uid=" + uid +
                    " result=lifted",
                "event=refusal action=ban address=192.0.2.99 "
                "reason=white_listed cause=control uid=" +
                    uid}));
  const std::string stats = ask(socket_path(), "stats\n");
  EXPECT_EQ(stats.rfind("ok\nfailures_counted 0\nattempts_refused 0\n"
                        "bans_made 1\nbans_failed 0\nlifts 1\n"
                        "active_bans 0\nfirewall_commands 3\n"
                        "firewall_seconds_total ",
                        0),
            0u)
      << stats;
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
      {"stats all\n", "error stats takes no address"},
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
  // Served while the other still had its reply to take: it gets it whole
  // (its times left counted at its own answer).
  const std::string other = read_to_end(not_reading);
  EXPECT_EQ(other.rfind("ok\n2001:db8::1 ", 0), 0u) << other.substr(0, 80);
  EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 20001);
  EXPECT_NE(other.find("\n2001:db8::4e20 " + std::to_string(start) + " "),
            std::string::npos);
  // The idle ones are told and dropped once the limit for the request has
  // passed.
  for (const dovrik::file_descriptor& client : idle)
    EXPECT_EQ(read_to_end(client), "error request not complete in time\n");
  EXPECT_EQ(ask(socket_path(), "lift 2001:db8::1\n"),
            "ok lifted 2001:db8::1\n");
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

TEST(ControlProtocol, TheListGivesEachBansStartTimeLeftAndLength) {
  // A ban of a length of its own is aged by it; one that gives none by the
  // manager's.
  const std::vector<dovrik::_ban> bans = {{"192.0.2.1", 1000},
                                          {"2001:db8::1", 400},
                                          {"192.0.2.2", 2000},
                                          {"198.51.100.1", 1000, 4800}};
  EXPECT_EQ(dovrik::format_ban_list(bans, 1600, 1200),
            "ok\n192.0.2.1 1000 600 1200\n2001:db8::1 400 0 1200\n192.0.2.2 "
            "2000 1600 1200\n198.51.100.1 1000 4200 4800\n");
  // Starts at the ends of the range of a ban file's numbers.
  const std::vector<dovrik::_ban> extreme = {{"192.0.2.3", INT64_MIN},
                                             {"192.0.2.4", INT64_MAX}};
  const std::string listed = dovrik::format_ban_list(extreme, 1600, 1200);
  EXPECT_EQ(listed.rfind(
                "ok\n192.0.2.3 " + std::to_string(INT64_MIN) + " 0 1200\n", 0),
            0u)
      << listed;
}

}  // namespace
}  // namespace gatewarden_test
