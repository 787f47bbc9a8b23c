// The firewall helper's requests: what the manager writes reads back as it
// was, and every request beyond the form, in any byte, is refused with its
// reason; the helper's loop answers each line (refused ones without running
// anything) and drops a request that is too long.

#include "firewall/firewall_request.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_io.hpp"
#include "firewall/nft_commands.hpp"
#include "helper_service.hpp"

namespace {

using dovrik::firewall_request;
using dovrik::firewall_verb;
using strings = std::vector<std::string>;
using testing::HasSubstr;

// The expectation ties the two results of decode_request together: a line that is read leaves the
// reason empty, and a refused one must give a reason. Each test that goes through here checks that
// as well as the verdict.
bool decodes(const std::string& line) {
  firewall_request request;
  std::string why;
  const bool read = dovrik::decode_request(line, request, why);
  EXPECT_EQ(read, why.empty()) << line << ": " << why;
  return read;
}

TEST(FirewallRequest, WhatTheManagerWritesReadsBackAsItWas) {
  // The targets mix both families, single addresses and networks, and timeouts from 1 to the
  // longest, 99999999, so that nothing here needs clamping and the round trip can be exact.
  const firewall_request ban{firewall_verb::ban,
                             "gatewarden_web01",
                             {{"192.0.2.1", 60},
                              {"2001:db8:a::/64", 99999999},
                              {"64:ff9b::c000:200/120", 1},
                              {"198.51.100.0/24", 3600},
                              {"255.255.255.255", 7}}};
  const strings lines = dovrik::encode_request(ban);
  // An assertion rather than an expectation, since lines[0] is read right after it and would be
  // out of range on an empty result.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "ban gatewarden_web01 192.0.2.1 60 2001:db8:a::/64 99999999 "
            "64:ff9b::c000:200/120 1 198.51.100.0/24 3600 255.255.255.255 "
            "7\n");
  firewall_request read;
  std::string why;
  // encode_request ends a line with a newline, while decode_request takes the line without it, so
  // the last byte is cut off here.
  ASSERT_TRUE(dovrik::decode_request(lines[0].substr(0, lines[0].size() - 1),
                                     read, why))
      << why;
  EXPECT_EQ(read.verb, firewall_verb::ban);
  EXPECT_EQ(read.table, "gatewarden_web01");
  // The sizes must agree before the loop indexes both lists with the same i.
  ASSERT_EQ(read.targets.size(), ban.targets.size());
  for (std::size_t i = 0; i < read.targets.size(); ++i) {
    EXPECT_EQ(read.targets[i].target, ban.targets[i].target);
    EXPECT_EQ(read.targets[i].seconds, ban.targets[i].seconds);
  }
  // A list request carries no targets: the verb and the table are the whole line.
  EXPECT_EQ(dovrik::encode_request({firewall_verb::list, "gatewarden", {}}),
            strings{"list gatewarden\n"});
  // A restore has the same words as a ban, a timeout after each target, and its timeout of 0 is
  // likewise raised to 1. Such an entry does not read back as it was given.
  EXPECT_EQ(dovrik::encode_request({firewall_verb::restore,
                                    "gatewarden",
                                    {{"192.0.2.1", 0}, {"2001:db8::1", 60}}}),
            strings{"restore gatewarden 192.0.2.1 1 2001:db8::1 60\n"});
  // A cut writes neither the table nor the seconds, so the empty table name and the zeros leave no
  // trace in the line.
  EXPECT_EQ(
      dovrik::encode_request(
          {firewall_verb::cut, "", {{"192.0.2.1", 0}, {"2001:db8::1", 0}}}),
      strings{"cut 192.0.2.1 2001:db8::1\n"});
}

// Timeouts out of range are brought to the nearer end, targets that the
// helper would refuse are left out, and a request with none left is none.
TEST(FirewallRequest, TheManagerWritesOnlyWhatTheHelperTakes) {
  // Two entries are clamped: 0 s becomes 1, and 2^40 s (1099511627776) becomes 99999999. Two are
  // left out: the loopback address and the IPv6 address in upper case, which is not put into lower
  // case for the caller.
  EXPECT_EQ(dovrik::encode_request({firewall_verb::ban,
                                    "gatewarden",
                                    {{"192.0.2.1", 0},
                                     {"127.0.0.1", 60},
                                     {"2001:DB8::1", 60},
                                     {"192.0.2.2", int64_t{1} << 40}}}),
            strings{"ban gatewarden 192.0.2.1 1 192.0.2.2 99999999\n"});
  // With its one target left out, the result has no lines at all, not a bare "lift gatewarden",
  // which the helper would refuse.
  EXPECT_TRUE(
      dovrik::encode_request({firewall_verb::lift, "gatewarden", {{"::1", 0}}})
          .empty());
}

// A request longer than the limit is split into lines that each hold whole
// targets.
TEST(FirewallRequest, ABanTooLongForOneLineIsSplit) {
  // The targets are filled in below, once the count that overflows one line is known.
  firewall_request ban{firewall_verb::ban, "gatewarden", {}};
  // More than the shortest targets fill.
  const std::size_t count =
      dovrik::max_request_bytes / std::string(" 198.51.0.1 3600").size() + 10;
  for (std::size_t i = 0; i < count; ++i)
    ban.targets.push_back({"198.51." + std::to_string(i / 250 % 250) + "." +
                               std::to_string(i % 250 + 1),
                           3600});
  const strings lines = dovrik::encode_request(ban);
  ASSERT_EQ(lines.size(), 2u);
  // Targets are counted by their blanks. "ban gatewarden A 3600 B 3600" has five: one between verb
  // and table, and two for each target, so (5 - 1) / 2 = 2.
  std::size_t targets = 0;
  for (const std::string& line : lines) {
    // The size includes the newline, so the limit is checked against the line as it is sent.
    EXPECT_LE(line.size(), dovrik::max_request_bytes);
    // Each line is a request of its own and has to repeat the verb and the table; the helper's
    // loop answers line by line.
    EXPECT_EQ(line.rfind("ban gatewarden 198.51.", 0), 0u);
    // " 3600\n" is six bytes. A line ending in it shows that no address was parted from its
    // timeout at the split.
    EXPECT_EQ(line.substr(line.size() - 6), " 3600\n");
    // "ban gatewarden" and two words for each target.
    targets += (std::count(line.begin(), line.end(), ' ') - 1) / 2;
  }
  // The sum over both lines shows that no target was dropped or written twice where the first line
  // ends.
  EXPECT_EQ(targets, count);
}

// Several lines sit at the edge of what is taken, with their refused neighbours in the next test:
// a table suffix of 16 characters (17 are refused), an IPv4 /31 (a written /32 is refused), an
// IPv6 /32 (/31 is refused), and the timeouts 1 and 99999999. "cut 1::" lies just past ::/16.
TEST(FirewallRequest, TakesEachFormOfTheLibrary) {
  for (const char* line :
       {"table gatewarden", "table gatewarden_0123456789abcdef",
        "list gatewarden_b", "ban gatewarden 192.0.2.1 1",
        "ban gatewarden 2001:db8::1 99999999",
        "ban gatewarden 2001:db8::/32 60 192.0.2.0/31 60",
        "ban gatewarden 64:ff9b::c000:201 60", "lift gatewarden 192.0.2.1",
        "lift gatewarden 198.51.100.0/24 2001:db8:a::/64",
        "cut 192.0.2.1 2001:db8:a::/64", "cut 0.0.0.0",
        "cut 1::", "restore gatewarden 192.0.2.1 60 2001:db8::/32 99999999"})
    EXPECT_TRUE(decodes(line)) << line;
}

// Every form beyond the library's: another table or verb, a word too many
// or too few, a blank too many, an element without its timeout or with one
// of 0 s, past nft's longest or with a leading zero; loopback, ::/16 in any
// spelling (the unspecified address, the IPv4-mapped and IPv4-compatible
// ranges), loopback through NAT64, networks wider than the library bans,
// any spelling but the one (upper case, leading zeros, host bits set,
// octal and short IPv4 forms, which nft and ss would read otherwise), host
// names, ports, zones, and any byte outside the request's alphabet.
TEST(FirewallRequest, RefusesEveryFormBeyondTheLibrarys) {
  const std::string nul("ban gatewarden 192.0.2.1\0 60", 28);
  for (const std::string& line :
       strings{"",
               " ",
               "table",
               "table other",
               "table gatewarden_",
               "table gatewarden_0123456789abcdefg",
               "table gatewarden_B",
               "table gatewarden extra",
               "list gatewarden 192.0.2.1",
               "flush gatewarden",
               "list ruleset",
               "table  gatewarden",
               " table gatewarden",
               "table gatewarden ",
               "ban gatewarden",
               "ban gatewarden 192.0.2.1",
               "ban gatewarden 192.0.2.1 0",
               "ban gatewarden 192.0.2.1 00",
               "ban gatewarden 192.0.2.1 060",
               "ban gatewarden 192.0.2.1 100000000",
               "ban gatewarden 192.0.2.1 999999999999999999999",
               "ban gatewarden 192.0.2.1 -1",
               "ban gatewarden 192.0.2.1 60s",
               "ban gatewarden 192.0.2.1 60 192.0.2.2",
               "ban gatewarden 127.0.0.1 60",
               "ban gatewarden 127.255.255.255 60",
               "ban gatewarden 127.0.0.0/16 60",
               "ban gatewarden 0177.0.0.1 60",
               "ban gatewarden 127.1 60",
               "ban gatewarden 256.0.0.1 60",
               "ban gatewarden ::1 60",
               "ban gatewarden :: 60",
               "ban gatewarden ::ffff:192.0.2.1 60",
               "ban gatewarden ::ffff:c000:201 60",
               "ban gatewarden ::192.0.2.1 60",
               "ban gatewarden 0::1 60",
               "ban gatewarden 0:0:0:0:0:0:0:1 60",
               "ban gatewarden 0001:db8::1 60",
               "ban gatewarden 2001:0db8::1 60",
               "ban gatewarden 2001:db8:0:0::1 60",
               "ban gatewarden ::/32 60",
               "ban gatewarden ::ffff:0.0.0.0/96 60",
               "ban gatewarden 0:0:0:0:0:ffff::/96 60",
               "ban gatewarden ::/96 60",
               "ban gatewarden 64:ff9b::7f00:1 60",
               "ban gatewarden 64:ff9b::7f00:0/120 60",
               "ban gatewarden 64:ff9b::/96 60",
               "ban gatewarden 10.0.0.0/8 60",
               "ban gatewarden 192.0.2.0/15 60",
               "ban gatewarden 0.0.0.0/0 60",
               "ban gatewarden 2001:db8::/31 60",
               "ban gatewarden 192.0.2.1/24 60",
               "ban gatewarden 192.0.2.0/024 60",
               "ban gatewarden 192.0.2.0/32 60",
               "ban gatewarden 2001:db8::1/128 60",
               "ban gatewarden 192.0.2.0-192.0.2.9 60",
               "ban gatewarden cafe.be 60",
               "ban gatewarden localhost 60",
               "ban gatewarden any 60",
               "ban gatewarden 192.0.2.1:22 60",
               "ban gatewarden fe80::1%eth0 60",
               "ban gatewarden 2001:DB8::1 60",
               "ban gatewarden 192.0.2.1 60; flush ruleset",
               "ban gatewarden {192.0.2.1} 60",
               "ban gatewarden \"192.0.2.1\" 60",
               "ban gatewarden 192.0.2.1\t60",
               "ban gatewarden 192.0.2.1 60\r",
               nul,
               "ban gatewarden 192.0.2.1 6\xd9\xa0",
               "restore gatewarden",
               "restore gatewarden 192.0.2.1",
               "restore gatewarden 192.0.2.1 0",
               "restore gatewarden 127.0.0.1 60",
               "restore gatewarden 192.0.2.1 60 ::1 60",
               "restore",
               "lift gatewarden",
               "lift gatewarden 127.0.0.1",
               "lift gatewarden 192.0.2.1 60",
               "cut",
               "cut 127.0.0.1",
               "cut ::ffff:127.0.0.1",
               "cut [2001:db8::1]",
               "cut 192.0.2.1 or dst 127.0.0.1",
               "cut gatewarden 192.0.2.1"})
    EXPECT_FALSE(decodes(line)) << line;
}

// The length counts the bytes of the body that follows the head, which is how a reader finds the
// next head: bodies may hold newlines or end without one.
TEST(FirewallRequest, AReplyHeadIsAStatusAndALength) {
  EXPECT_EQ(dovrik::reply_head(dovrik::reply_status::done, 0), "done 0\n");
  EXPECT_EQ(dovrik::reply_head(dovrik::reply_status::failed, 12),
            "failed 12\n");
  dovrik::reply_status status{};
  std::size_t length = 0;
  // As with requests, the head is decoded without the newline that reply_head writes.
  EXPECT_TRUE(dovrik::decode_reply_head("refused 7", status, length));
  EXPECT_EQ(status, dovrik::reply_status::refused);
  EXPECT_EQ(length, 7u);
  // The refused heads cover a missing length, a leading zero, a sign, an unknown status and stray
  // blanks. 1073741825 is 2^30 + 1, refused for its size though it is well formed.
  for (const char* head :
       {"", "done", "done ", "done 07", "done -1", "done 1073741825",
        "done 99999999999", "ok 1", "done  1", "done 1 "})
    EXPECT_FALSE(dovrik::decode_reply_head(head, status, length)) << head;
}

// A socket of family with the remote address remote.
dovrik::tcp_socket socket_with(uint8_t family, const std::string& remote) {
  dovrik::tcp_socket socket;
  socket.family = family;
  // Ports in the kernel's socket records are in network byte order, hence htons.
  socket.id.idiag_dport = htons(40000);
  // inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6, and returns 1 only when the text is
  // an address of that family. A mistyped address in a test therefore shows up here and not as a
  // puzzling mismatch later.
  EXPECT_EQ(inet_pton(family, remote.c_str(), socket.id.idiag_dst), 1)
      << remote;
  return socket;
}

std::string remote_of(const dovrik::tcp_socket& socket) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(socket.family, socket.id.idiag_dst, text, sizeof text);
}

// Records what the loop hands it.
class recorded_actions final : public dovrik::firewall_actions {
 public:
  // One call makes one entry in ran, its commands joined by "; ". A test can thus tell two
  // commands handed over together from two separate calls.
  bool run_nft(const std::vector<std::string>& commands,
               std::string& errors) override {
    std::string all;
    for (const std::string& command : commands)
      all += (all.empty() ? "" : "; ") + command;
    ran.push_back(all);
    errors = fail ? "Error: No such file or directory" : "";
    return !fail;
  }
  bool list_nft(const std::string& command, std::string& output,
                std::string& /*errors*/) override {
    ran.push_back(command);
    // These 16 bytes are the body that the loop's test expects after "done 16".
    output = "{\"nftables\": []}";
    return true;
  }
  // The targets are ignored and the whole dump is handed back, so picking the sockets that belong
  // to a target is left to the code under test. The call is not recorded in ran. On failure the
  // sockets are still filled in, which shows that a failed dump's contents are not acted on.
  bool find_sockets(const std::vector<dovrik::ip_network>& /*targets*/,
                    std::vector<dovrik::tcp_socket>& found,
                    std::string& errors) override {
    found.insert(found.end(), sockets.begin(), sockets.end());
    errors = dump_fails ? "no reply from the kernel's socket monitor" : "";
    return !dump_fails;
  }
  // One call makes one entry, with the remote addresses in the order received. It is recorded
  // before the result is chosen, so an attempt that fails or is unsupported appears in ran too.
  dovrik::destroy_result destroy_sockets(
      const std::vector<dovrik::tcp_socket>& closed,
      std::string& errors) override {
    std::string line = "destroy";
    for (const dovrik::tcp_socket& socket : closed)
      line += " " + remote_of(socket);
    ran.push_back(line);
    if (destroyed == dovrik::destroy_result::failed)
      errors = "the kernel refused to destroy 1 of 1 sockets";
    return destroyed;
  }
  // The arguments are joined by blanks, so the entry reads like the command line.
  bool run_ss(const std::vector<std::string>& arguments,
              std::string& /*errors*/) override {
    std::string line = "ss";
    for (const std::string& argument : arguments) line += " " + argument;
    ran.push_back(line);
    return true;
  }
  // The actions share this one list, so it also shows the order in which nft, destroy and ss were
  // run.
  strings ran;
  bool fail = false;
  // What the kernel's dump holds: by default one connection with each of
  // two addresses and one with an address that no request here names.
  std::vector<dovrik::tcp_socket> sockets{socket_with(AF_INET, "192.0.2.1"),
                                          socket_with(AF_INET6, "2001:db8::1"),
                                          socket_with(AF_INET, "198.51.100.9")};
  bool dump_fails = false;
  dovrik::destroy_result destroyed = dovrik::destroy_result::done;
};

// Runs the loop on input, written whole and then closed; returns its
// replies.
std::string served(const std::string& input, recorded_actions& actions) {
  // The helper reads from one end of a socket pair and writes to a pipe. The wrappers below take
  // over all four descriptors, so each is closed when the function ends, if not before.
  int to_loop[2];
  int from_loop[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, to_loop), 0);
  EXPECT_EQ(::pipe(from_loop), 0);
  const dovrik::file_descriptor loop_in(to_loop[1]);
  dovrik::file_descriptor writer(to_loop[0]);
  dovrik::file_descriptor loop_out(from_loop[1]);
  const dovrik::file_descriptor reader(from_loop[0]);
  // Writing happens in its own thread: a long input can fill the socket's buffer, and the replies
  // can fill the pipe, so writing everything before reading could block for good.
  std::thread feeder([&] {
    dovrik::write_all(writer.get(), input);
    // Closing the writer gives the loop its end of input; without that, serve would keep waiting
    // for another request.
    writer.close();
  });
  // Starts at a value other than the expected 0. The loop's thread sets it, and it is read only
  // after the join.
  int status = -1;
  std::thread loop([&] {
    status = dovrik::serve(loop_in.get(), loop_out.get(), actions);
    // The write end has to be closed once serve returns, since read_all below reads until the end
    // of the pipe and would otherwise never finish.
    loop_out.close();
  });
  std::string replies;
  dovrik::read_all(reader.get(), replies);
  feeder.join();
  loop.join();
  // The end of input is a normal finish for serve, also after refused or failed requests and after
  // a request that was cut short.
  EXPECT_EQ(status, 0);
  return replies;
}

TEST(HelperLoop, AnswersEachRequestAndRunsOnlyThoseThatPass) {
  recorded_actions actions;
  const std::string replies = served(
      "table gatewarden\n"
      "ban gatewarden 127.0.0.1 60\n"
      "ban gatewarden 192.0.2.1 60 2001:db8::1 120\n"
      "restore gatewarden 192.0.2.1 60 2001:db8::1 120\n"
      "lift gatewarden 192.0.2.1 198.51.100.0/24\n"
      "list gatewarden\n"
      "cut 192.0.2.1 2001:db8::1\n",
      actions);
  EXPECT_EQ(replies.substr(0, 7), "done 0\n");
  EXPECT_THAT(replies, HasSubstr("refused "));
  EXPECT_THAT(replies,
              HasSubstr("not an address or network that may be banned: "
                        "\"127.0.0.1\"done 0\ndone 0\ndone 0\ndone 16\n"
                        "{\"nftables\": []}done 0\n"));
  EXPECT_EQ(
      actions.ran,
      (strings{
          dovrik::nft_table_command("gatewarden"),
          dovrik::nft_ban_commands("gatewarden", {{"192.0.2.1", 60}})[0] +
              "; " +
              dovrik::nft_ban_commands("gatewarden", {{"2001:db8::1", 120}})[0],
          std::string("add element inet gatewarden banned4 { 192.0.2.1 "
                      "timeout 60s }; add element inet gatewarden banned6 { "
                      "2001:db8::1 timeout 120s }"),
          dovrik::nft_lift_command("gatewarden", "192.0.2.1") + "; " +
              dovrik::nft_lift_command("gatewarden", "198.51.100.0/24"),
          "list table inet gatewarden", "destroy 192.0.2.1 2001:db8::1"}));
}

TEST(HelperLoop, AFailureCarriesWhatNftSaid) {
  recorded_actions actions;
  // The fake now reports an error of 32 bytes, the length given in the head.
  actions.fail = true;
  EXPECT_EQ(served("table gatewarden\n", actions),
            "failed 32\nError: No such file or directory");
}

// A request past the limit is refused once, its bytes dropped up to its
// end, and the next one is answered.
TEST(HelperLoop, ARequestTooLongIsRefusedAndTheNextAnswered) {
  recorded_actions actions;
  // Every target added is valid and the words stay paired, so the length is the one thing wrong
  // with this request.
  std::string input = "ban gatewarden";
  while (input.size() < dovrik::max_request_bytes + 100)
    input += " 192.0.2.1 60";
  input += "\ntable gatewarden\n";
  const std::string replies = served(input, actions);
  EXPECT_THAT(replies, HasSubstr("refused "));
  // The reason for the refusal ends in "bytes", and the next request's head follows at once.
  EXPECT_THAT(replies, HasSubstr("bytesdone 0\n"));
  // The first and the last "done" are the same one, so exactly one request was carried out; the
  // dropped bytes were not taken for further requests.
  EXPECT_EQ(replies.find("done"), replies.rfind("done"));
  EXPECT_EQ(actions.ran, strings{dovrik::nft_table_command("gatewarden")});
}

// A cut: one look at the kernel's sockets for all its targets, then one
// destroy of those whose remote address a target holds; ss, for the targets
// that have a socket, where the kernel has no destroy.
struct cut_case {
  const char* name;
  // The request includes its newline, without which the loop would not run it.
  std::string request;
  std::vector<dovrik::tcp_socket> sockets;
  dovrik::destroy_result destroyed;
  bool dump_fails;
  // What the actions must record, in order; empty where neither destroy nor ss may run.
  strings ran;
  std::string reply;  // its start
};

TEST(HelperLoop, ACutDestroysTheSocketsOfItsTargetsFromOneDump) {
  using dovrik::destroy_result;
  // The last socket begins with the bytes c0 00 02 01, those of 192.0.2.1. A comparison of leading
  // bytes that ignored the family would destroy it for an IPv4 target.
  const std::vector<dovrik::tcp_socket> sockets{
      socket_with(AF_INET, "192.0.2.1"), socket_with(AF_INET, "192.0.2.2"),
      socket_with(AF_INET6, "::ffff:198.51.100.7"),
      socket_with(AF_INET6, "2001:db8:a::5"),
      socket_with(AF_INET6, "2001:db8:b::5"),
      // The bytes of 192.0.2.0/24 at the head of an IPv6 address.
      socket_with(AF_INET6, "c000:201::1")};
  const cut_case cases[] = {
      {"addresses, networks and an IPv4-mapped socket",
       "cut 192.0.2.1 2001:db8:a::/64 198.51.100.0/24\n",
       sockets,
       destroy_result::done,
       false,
       {"destroy 192.0.2.1 ::ffff:198.51.100.7 2001:db8:a::5"},
       "done 0\n"},
      {"an IPv6 socket is no IPv4 target's",
       "cut 192.0.2.0/24\n",
       {socket_with(AF_INET6, "c000:201::1")},
       destroy_result::done,
       false,
       {},
       "done 0\n"},
      {"no socket: nothing is destroyed",
       "cut 192.0.2.9 2001:db8:c::/48\n",
       sockets,
       destroy_result::done,
       false,
       {},
       "done 0\n"},
      {"no destroy in the kernel: ss for the targets with a socket",
       "cut 192.0.2.1 192.0.2.3 2001:db8:b::/64\n",
       sockets,
       destroy_result::unsupported,
       false,
       {"destroy 192.0.2.1 2001:db8:b::5",
        "ss -t -K dst 192.0.2.1 or dst [2001:db8:b::/64]"},
       "done 63\nthe kernel cannot destroy sockets (EOPNOTSUPP): closed with "
       "ss\n"},
      {"a refused destroy fails the cut",
       "cut 192.0.2.2\n",
       sockets,
       destroy_result::failed,
       false,
       {"destroy 192.0.2.2"},
       "failed 44\nthe kernel refused to destroy 1 of 1 sockets"},
      {"a failed dump fails the cut and destroys nothing",
       "cut 192.0.2.2\n",
       sockets,
       destroy_result::done,
       true,
       {},
       "failed 41\nno reply from the kernel's socket monitor"},
  };
  for (const cut_case& c : cases) {
    // A new recorder for each case, so that ran holds nothing from the case before.
    recorded_actions actions;
    actions.sockets = c.sockets;
    actions.destroyed = c.destroyed;
    actions.dump_fails = c.dump_fails;
    // The comparison covers all that the loop wrote, so a second reply or a stray byte would fail
    // the case.
    EXPECT_EQ(served(c.request, actions), c.reply) << c.name;
    EXPECT_EQ(actions.ran, c.ran) << c.name;
  }
}

// The manager closed the pipe in the middle of a request: nothing runs.
TEST(HelperLoop, APartRequestAtTheEndRunsNothing) {
  recorded_actions actions;
  // The unfinished line would be a valid ban of 6 s, perhaps the start of 60. Only the missing
  // newline tells the loop that it is incomplete, so it must neither run nor answer it.
  EXPECT_EQ(served("table gatewarden\nban gatewarden 192.0.2.1 6", actions),
            "done 0\n");
  EXPECT_EQ(actions.ran, strings{dovrik::nft_table_command("gatewarden")});
}

}  // namespace
