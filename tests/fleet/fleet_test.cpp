#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "address.hpp"
#include "fake_firewall.hpp"
#include "fleet_records.hpp"
#include "gatewarden_fleet.hpp"
#include "manager_fixture.hpp"
#include "recorded_log.hpp"
#include "redis_server.hpp"
#include "redis_url.hpp"
#include "until_true.hpp"

namespace {

using gatewarden_test::insert_command;
using gatewarden_test::recorded_log;
using gatewarden_test::redis_server;
using testing::HasSubstr;
using testing::Not;

const char* const fleet_name = "test";

// Waits up to 5 s for condition; the fleet's background work ends well
// within that unless it is broken.
bool eventually(const std::function<bool()>& condition) {
  return gatewarden_support::until_true(condition, std::chrono::seconds(5),
                                        std::chrono::milliseconds(20));
}

// One host: its own manager and ban file, and its fleet membership.
struct host {
  host(const std::string& db, const std::string& url, uint32_t limit,
       const std::vector<std::string>& white_list = {},
       const dovrik::gatewarden_options& options = {})
      : warden(60, 30, limit, db, options) {
    warden.add_white_list(white_list);
    member =
        std::make_unique<dovrik::fleet>(warden, url, fleet_name, 30, limit);
  }
  dovrik::gatewarden warden;
  std::unique_ptr<dovrik::fleet> member;
};

class Fleet : public gatewarden_test::manager_fixture {
 protected:
  std::unique_ptr<host> join(int number, uint32_t limit,
                             const std::vector<std::string>& white_list = {},
                             const dovrik::gatewarden_options& options = {}) {
    auto joined = std::make_unique<host>(
        files.file("host" + std::to_string(number) + ".db"), redis.url(), limit,
        white_list, options);
    EXPECT_TRUE(eventually([&] { return joined->member->connected(); }));
    return joined;
  }

  std::size_t bans_of(const std::string& ip) const {
    const std::vector<std::string> commands = firewall.commands();
    return static_cast<std::size_t>(
        std::count(commands.begin(), commands.end(), insert_command(ip)));
  }

  redis_server redis{fleet_name};
};

TEST(RedisUrl, ReadsTheFormsItDocumentsAndNothingElse) {
  struct accepted_case {
    std::string url, host;
    int port;
    std::string user, password;
  };
  const accepted_case accepted[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", 6379, "", ""},
      {"redis://fleet:secret@redis.example:7000", "redis.example", 7000,
       "fleet", "secret"},
      {"redis://:secret@192.0.2.5:1", "192.0.2.5", 1, "", "secret"},
      {"redis://u:p%40ss%3a@[2001:db8::5]:65535", "2001:db8::5", 65535, "u",
       "p@ss:"},
      {"redis://u:a@b@192.0.2.5:6379", "192.0.2.5", 6379, "u", "a@b"},
  };
  for (const accepted_case& c : accepted) {
    dovrik::redis_endpoint endpoint;
    ASSERT_EQ(dovrik::parse_redis_url(c.url, endpoint), "") << c.url;
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
    EXPECT_EQ(endpoint.user, c.user) << c.url;
    EXPECT_EQ(endpoint.password, c.password) << c.url;
  }
  // Each refusal names the part that is wrong.
  const std::pair<const char*, const char*> refused[] = {
      {"", "redis://"},
      {"http://127.0.0.1:6379", "redis://"},
      {"redis://127.0.0.1", "port is missing"},
      {"redis://127.0.0.1:", "port is not a number"},
      {"redis://127.0.0.1:0", "port is not a number"},
      {"redis://127.0.0.1:65536", "port is not a number"},
      {"redis://127.0.0.1:63a9", "port is not a number"},
      {"redis://:6379", "host is missing"},
      {"redis://user@127.0.0.1:6379", "not user:password"},
      {"redis://user:@127.0.0.1:6379", "password is empty"},
      {"redis://u%4:pw@127.0.0.1:6379", "user holds a '%'"},
      {"redis://u:%4@127.0.0.1:6379", "password holds a '%'"},
      {"redis://u:%zz@127.0.0.1:6379", "password holds a '%'"},
      {"redis://[2001:db8::5:6379", "no closing ']'"},
      {"redis://[2001:db8::5]6379", "port is missing after"},
      {"redis://[evil.example]:6379", "not an IPv6 address"},
      {"redis://red is:6379", "host holds a character"},
      {"redis://127.0.0.1:6379/0", "port is not a number"},
  };
  for (const auto& [url, part] : refused) {
    dovrik::redis_endpoint endpoint;
    EXPECT_THAT(dovrik::parse_redis_url(url, endpoint), HasSubstr(part)) << url;
  }
}

TEST(FleetRecords, AnAnnouncementNamesAWellFormedOriginAndAnAddressLiteral) {
  const std::string origin = dovrik::random_origin();
  std::string sender;
  std::string ip;
  ASSERT_TRUE(dovrik::parse_announcement(
      dovrik::announcement(origin, "2001:db8::9"), sender, ip));
  EXPECT_EQ(sender, origin);
  EXPECT_EQ(ip, "2001:db8::9");
  const char* const malformed[] = {
      "",
      "192.0.2.9",
      "0123456789abcdef",
      "0123456789abcdef ",
      "0123456789abcdef not-an-address",
      "0123456789abcdef 192.0.2.9 ",
      "0123456789abcdef  192.0.2.9",
      "0123456789abcdef 192.0.2.9;reboot",
      "0123456789ABCDEF 192.0.2.9",
      "0123456789abcde 192.0.2.9",
  };
  for (const char* message : malformed) {
    EXPECT_FALSE(dovrik::parse_announcement(message, sender, ip)) << message;
  }
  EXPECT_TRUE(dovrik::is_fleet_name("web-1.prod_eu"));
  for (const char* name : {"", "a*", "a:b", "a b", "a\nb"}) {
    EXPECT_FALSE(dovrik::is_fleet_name(name)) << name;
  }
}

TEST_F(Fleet, AMalformedUrlOrNameIsRefusedWithoutShowingThePassword) {
  dovrik::gatewarden warden(60, 30, 3, files.file("host.db"));
  try {
    dovrik::fleet member(warden, "redis://user:hunter2@", fleet_name, 30, 3);
    FAIL() << "a URL without host was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(error.what(), HasSubstr("the port is missing"));
  }
  EXPECT_THROW(dovrik::fleet(warden, redis.url(), "a*", 30, 3),
               std::invalid_argument);
}

TEST_F(Fleet, TheLimitCountsAcrossHostsAndEveryHostBans) {
  std::vector<std::unique_ptr<host>> hosts;
  hosts.reserve(3);
  for (int i = 0; i < 3; ++i) hosts.push_back(join(i, 3));
  const std::string ip = "192.0.2.10";

  EXPECT_TRUE(hosts[0]->member->fail(ip));
  EXPECT_TRUE(hosts[1]->member->fail(ip));
  for (const auto& h : hosts) EXPECT_FALSE(h->warden.is_banned(ip));
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:" + ip}), "2");

  EXPECT_TRUE(hosts[2]->member->fail(ip));
  EXPECT_TRUE(hosts[2]->warden.is_banned(ip));
  for (const auto& h : hosts)
    EXPECT_TRUE(eventually([&] { return h->warden.is_banned(ip); }));
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:" + ip}), "0");
  EXPECT_EQ(redis.command({"ZRANGE", "gatewarden:test:bans", "0", "-1"}), ip);
  // One rule per host: the host that banned ignores its own announcement.
  // A ban is listed before its command runs, so the commands may lag.
  EXPECT_TRUE(eventually([&] { return bans_of(ip) >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bans_of(ip), 3u);
  for (const auto& h : hosts) EXPECT_EQ(h->member->dropped_messages(), 0u);
}

// An attacker who spreads one network's addresses, in any spelling, over the
// hosts is counted once.
TEST_F(Fleet, EverySpellingAndEveryAddressOfANetworkShareOneCount) {
  dovrik::gatewarden_options networks;
  networks.ipv6_prefix = 64;
  std::vector<std::unique_ptr<host>> hosts;
  hosts.reserve(3);
  for (int i = 0; i < 3; ++i) hosts.push_back(join(i, 4, {}, networks));
  EXPECT_TRUE(hosts[0]->member->fail("2001:db8:a::1"));
  EXPECT_TRUE(hosts[1]->member->fail("2001:DB8:A:0:ffff::2"));
  EXPECT_TRUE(hosts[2]->member->fail("::ffff:192.0.2.50"));
  EXPECT_TRUE(hosts[0]->member->fail("192.0.2.50"));
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:2001:db8:a::/64"}),
            "2");
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:192.0.2.50"}), "2");
  EXPECT_TRUE(hosts[2]->member->fail("2001:db8:a::3"));
  for (const auto& h : hosts) EXPECT_FALSE(h->warden.is_banned("2001:db8:a::"));

  EXPECT_TRUE(hosts[1]->member->fail("2001:db8:a::4"));
  for (const auto& h : hosts) {
    EXPECT_TRUE(
        eventually([&] { return h->warden.is_banned("2001:db8:a::"); }));
    EXPECT_TRUE(h->warden.is_banned("2001:db8:a::ffff"));
    EXPECT_FALSE(h->warden.is_banned("2001:db8:b::1"));
  }
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:2001:db8:a::/64"}),
            "0");
  EXPECT_TRUE(eventually([&] { return bans_of("2001:db8:a::/64") >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bans_of("2001:db8:a::/64"), 3u);

  // A client on the same link, as each host's server writes it with its own
  // zone, is one address, shared as that.
  EXPECT_TRUE(hosts[0]->member->fail("fe80::a:10%eth0"));
  EXPECT_TRUE(hosts[1]->member->fail("fe80::a:10%2"));
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:fe80::a:10"}), "2");
  EXPECT_TRUE(hosts[2]->member->unfail("fe80::a:10%gw0"));
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:fe80::a:10"}), "0");
}

TEST_F(Fleet, TheSharedWindowOpensAtTheFirstFailureAndIsNotMoved) {
  auto h = join(0, 5);
  const std::string key = "gatewarden:test:fail:2001:db8::10";
  // The record's time to live is half an hour less what passed between the
  // failure and the look at it, however long a busy machine made that.
  const auto before = std::chrono::steady_clock::now();
  h->member->fail("2001:db8::10");
  const long first = std::stol(redis.command({"PTTL", key}));
  const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - before);
  const long window_ms = 30L * 60000;
  EXPECT_LE(first, window_ms);
  EXPECT_GE(first, window_ms - static_cast<long>(passed.count()) - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h->member->fail("2001:db8::10");
  EXPECT_LT(std::stol(redis.command({"PTTL", key})), first);
}

TEST_F(Fleet, LimitsZeroOneAndTwoBanAtTheSecondFailureAsLocally) {
  for (uint32_t limit : {0u, 1u, 2u}) {
    auto h = join(static_cast<int>(limit), limit);
    const std::string ip = "198.51.100." + std::to_string(limit + 1);
    h->member->fail(ip);
    EXPECT_FALSE(h->warden.is_banned(ip)) << limit;
    h->member->fail(ip);
    EXPECT_TRUE(h->warden.is_banned(ip)) << limit;
  }
}

TEST_F(Fleet, AWhiteListedAddressIsNeitherCountedNorBannedByTheFleet) {
  const std::string ip = "192.0.2.20";
  auto listing = join(0, 2, {ip});
  auto other = join(1, 2);

  EXPECT_FALSE(listing->member->fail(ip));
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:" + ip}), "0");

  other->member->fail(ip);
  other->member->fail(ip);
  EXPECT_TRUE(other->warden.is_banned(ip));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(listing->warden.is_banned(ip));
  EXPECT_EQ(bans_of(ip), 1u);

  // Nor when it joins later and catches up.
  auto late = std::make_unique<host>(files.file("late.db"), redis.url(), 2,
                                     std::vector<std::string>{ip});
  ASSERT_TRUE(eventually([&] { return late->member->connected(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(late->warden.is_banned(ip));
  EXPECT_EQ(late->member->dropped_messages(), 0u);
}

TEST_F(Fleet, UnfailForgetsTheSharedAndTheLocalRecord) {
  auto a = join(0, 3);
  auto b = join(1, 3);
  const std::string ip = "192.0.2.30";
  a->member->fail(ip);
  b->member->fail(ip);
  EXPECT_TRUE(b->member->unfail(ip));
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:" + ip}), "0");
  // The success was b's: a's own record stays until a forgets it.
  EXPECT_TRUE(a->member->unfail(ip));
  EXPECT_FALSE(a->member->unfail(ip));
  a->member->fail(ip);
  b->member->fail(ip);
  EXPECT_FALSE(a->warden.is_banned(ip));
  EXPECT_FALSE(b->warden.is_banned(ip));
}

// Whatever takes the shared record away, a host that has seen the limit of
// failures itself within the window bans, and announces the ban.
TEST_F(Fleet, AHostBansAtItsOwnLimitWhateverBecomesOfTheSharedCount) {
  auto a = join(0, 3);
  auto b = join(1, 3);
  const auto member_deletes = [&](const std::string& record) {
    EXPECT_EQ(redis.member_command({"DEL", record}), "1");
  };
  // A success there forgets the shared record, not a's.
  const auto b_logs_in = [&](const std::string& record) {
    EXPECT_TRUE(b->member->unfail(record.substr(record.rfind(':') + 1)));
  };
  // A Redis that restarts without persistence, as a failover may.
  const auto redis_restarts = [&](const std::string& /*record*/) {
    redis.stop();
    redis.start();
    ASSERT_TRUE(eventually(
        [&] { return a->member->connected() && b->member->connected(); }));
  };
  const std::pair<const char*, std::function<void(const std::string&)>>
      cases[] = {{"198.51.100.91", member_deletes},
                 {"198.51.100.92", b_logs_in},
                 {"198.51.100.93", redis_restarts}};
  for (const auto& c : cases) {
    const std::string ip = c.first;
    const std::string record = "gatewarden:test:fail:" + ip;
    for (int failure = 1; failure < 3; ++failure) {
      EXPECT_TRUE(a->member->fail(ip));
      c.second(record);
      EXPECT_FALSE(a->warden.is_banned(ip)) << ip;
    }
    EXPECT_TRUE(a->member->fail(ip));
    EXPECT_TRUE(a->warden.is_banned(ip)) << ip;
    EXPECT_TRUE(eventually([&] { return b->warden.is_banned(ip); })) << ip;
    EXPECT_NE(redis.command({"ZSCORE", "gatewarden:test:bans", ip}), "(nil)")
        << ip;
  }
}

// A ban of the Redis server's address, or of a network that holds it, would
// cut the host off from the fleet: neither an announcement, nor a member of
// the ban set, nor the host's own failures make one.
TEST_F(Fleet, NoBanOfTheFleetsRedisServerIsMadeOrCounted) {
  std::string by_name = redis.url();
  by_name.replace(by_name.rfind("127.0.0.1"), 9, "localhost");
  dovrik::gatewarden_options networks;
  networks.ipv4_prefix = 24;
  struct redis_case {
    std::string url;
    dovrik::gatewarden_options options;
    std::vector<std::string> white_list;
    std::vector<std::string> forged;
    std::string failing;
  };
  const redis_case cases[] = {
      // White-listed as well, as docs/fleet.md advises: the log still hears
      // of each refusal.
      {redis.url(),
       {},
       {"127.0.0.1"},
       {"127.0.0.1", "::ffff:127.0.0.1"},
       "127.0.0.1"},
      // Resolved at the connection.
      {by_name, networks, {}, {"127.0.0.1", "::ffff:127.0.0.1"}, "127.0.0.1"},
  };
  const std::string channel = "gatewarden:test:announce";
  const std::string stranger = "0123456789abcdef ";
  int number = 0;
  for (const redis_case& c : cases) {
    recorded_log log;
    dovrik::gatewarden_options options = c.options;
    options.log = log.hook();
    redis.command({"DEL", "gatewarden:test:bans"});
    for (const std::string& ip : c.forged)
      redis.member_command({"ZADD", "gatewarden:test:bans", "+inf", ip});
    dovrik::gatewarden warden(
        60, 30, 2, files.file("redis" + std::to_string(++number) + ".db"),
        options);
    warden.add_white_list(c.white_list);
    dovrik::fleet member(warden, c.url, fleet_name, 30, 2);
    ASSERT_TRUE(eventually([&] { return member.connected(); })) << c.url;
    for (const std::string& ip : c.forged)
      redis.member_command({"PUBLISH", channel, stranger + ip});
    // Each refused once as a member of the ban set, once as an
    // announcement; spelt as its address's one spelling.
    const auto refusals = [&](const std::string& ip) {
      return log.count(R"(fleet "test": refused the fleet's ban of ")" +
                       dovrik::address_key(ip) +
                       R"(": it would shut out the fleet's Redis server at )"
                       R"("127.0.0.1")");
    };
    const auto expected = [&](const std::string& ip) {
      return 2 * static_cast<std::size_t>(std::count_if(
                     c.forged.begin(), c.forged.end(), [&](const auto& other) {
                       return dovrik::address_key(other) ==
                              dovrik::address_key(ip);
                     }));
    };
    EXPECT_TRUE(eventually([&] {
      return std::all_of(c.forged.begin(), c.forged.end(), [&](const auto& ip) {
        return refusals(ip) >= expected(ip);
      });
    })) << c.url;
    for (int failure = 0; failure < 3; ++failure)
      EXPECT_FALSE(member.fail(c.failing)) << c.url;
    EXPECT_EQ(log.count(R"(fleet "test": did not count the failure of ")" +
                        c.failing +
                        R"(": its ban would shut out the fleet's Redis server )"
                        R"(at "127.0.0.1")"),
              3u)
        << c.url;
    // A loopback neighbour is never banned by the manager, so the fleet
    // counts it nowhere either.
    EXPECT_FALSE(member.fail("127.0.0.9")) << c.url;
    EXPECT_EQ(redis.command({"KEYS", "gatewarden:test:fail:*"}), "");
    for (const std::string& ip : c.forged)
      EXPECT_FALSE(warden.is_banned(ip)) << c.url << " " << ip;
    EXPECT_TRUE(member.connected()) << c.url;
    EXPECT_EQ(member.dropped_messages(), 0u) << c.url;
  }
  EXPECT_TRUE(firewall.commands().empty());
}

TEST_F(Fleet, ForgedMessagesAndRecordsBanNothingAndMalformedOnesAreCounted) {
  const std::string listed = "192.0.2.40";
  auto h = join(0, 3, {listed});
  const std::string channel = "gatewarden:test:announce";
  const std::string stranger = "0123456789abcdef ";
  EXPECT_EQ(redis.command({"PUBLISH", channel, "192.0.2.41"}), "1");
  EXPECT_EQ(redis.command({"PUBLISH", channel, stranger + "$(reboot)"}), "1");
  EXPECT_EQ(redis.command(
                {"PUBLISH", channel, stranger + "192.0.2.41 to any; reboot"}),
            "1");
  EXPECT_EQ(redis.command({"PUBLISH", channel, stranger + listed}), "1");
  EXPECT_TRUE(eventually([&] { return h->member->dropped_messages() == 3; }));

  const std::string far_future = "99999999999999";
  redis.command({"ZADD", "gatewarden:test:bans", far_future, "not-an-address"});
  redis.command({"ZADD", "gatewarden:test:bans", far_future, listed});
  auto late = join(1, 3, {listed});
  EXPECT_EQ(late->member->dropped_messages(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(firewall.commands().empty());
  EXPECT_EQ(h->member->dropped_messages(), 3u);
}

TEST_F(Fleet, AHostThatStartsOrRestartsCatchesUpWithTheActiveBans) {
  auto a = join(0, 2);
  auto b = join(1, 2);
  const std::string ip = "2001:db8::50";
  a->member->fail(ip);
  a->member->fail(ip);
  ASSERT_TRUE(eventually([&] { return b->warden.is_banned(ip); }));

  // A new host bans it at once; a restarted one finds it in its ban file and
  // runs no second command.
  // Connected once it has read the ban set; its bans follow.
  auto c = join(2, 2);
  EXPECT_TRUE(eventually([&] { return c->warden.is_banned(ip); }));
  b.reset();
  b = join(1, 2);
  EXPECT_TRUE(b->warden.is_banned(ip));
  EXPECT_TRUE(eventually([&] { return bans_of(ip) >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bans_of(ip), 3u);

  // A ban that has ended is dropped, not caught up with.
  redis.command({"ZADD", "gatewarden:test:bans", "1000", "2001:db8::51"});
  auto d = join(3, 2);
  EXPECT_FALSE(d->warden.is_banned("2001:db8::51"));
  EXPECT_EQ(redis.command({"ZSCORE", "gatewarden:test:bans", "2001:db8::51"}),
            "(nil)");
}

TEST_F(Fleet, WithoutRedisFailAndUnfailGoToTheLocalManager) {
  const int closed_port = redis.port();
  redis.stop();
  dovrik::gatewarden warden(60, 30, 2, files.file("alone.db"));
  dovrik::fleet member(warden,
                       "redis://u:p@127.0.0.1:" + std::to_string(closed_port),
                       fleet_name, 30, 2);
  EXPECT_FALSE(member.connected());
  EXPECT_TRUE(member.fail("192.0.2.60"));
  EXPECT_TRUE(member.unfail("192.0.2.60"));
  EXPECT_TRUE(member.fail("192.0.2.60"));
  EXPECT_TRUE(member.fail("192.0.2.60"));
  EXPECT_TRUE(warden.is_banned("192.0.2.60"));
  EXPECT_FALSE(member.connected());
  redis.start();
}

TEST_F(Fleet,
       WhenRedisReturnsTheHostsReconnectAndShareWhatTheyBannedMeanwhile) {
  auto a = join(0, 2);
  auto b = join(1, 2);
  redis.stop();
  ASSERT_TRUE(eventually(
      [&] { return !a->member->connected() && !b->member->connected(); }));

  const std::string ip = "198.51.100.70";
  a->member->fail(ip);
  a->member->fail(ip);
  EXPECT_TRUE(a->warden.is_banned(ip));
  EXPECT_FALSE(b->warden.is_banned(ip));

  redis.start();
  ASSERT_TRUE(eventually(
      [&] { return a->member->connected() && b->member->connected(); }));
  EXPECT_TRUE(eventually([&] { return b->warden.is_banned(ip); }));
  EXPECT_EQ(redis.command({"ZRANGE", "gatewarden:test:bans", "0", "-1"}), ip);

  // And counting is shared again.
  a->member->fail("198.51.100.71");
  b->member->fail("198.51.100.71");
  EXPECT_TRUE(b->warden.is_banned("198.51.100.71"));
  EXPECT_TRUE(eventually([&] { return a->warden.is_banned("198.51.100.71"); }));
}

TEST_F(Fleet, ARedisThatHangsCostsOneCommandTimeLimitAndThenNothing) {
  auto h = join(0, 2);
  redis.pause();
  // Each would block for good without the time limit; the test's own
  // limit would name it.
  EXPECT_TRUE(h->member->fail("192.0.2.90"));
  EXPECT_FALSE(h->member->connected());
  EXPECT_TRUE(h->member->fail("192.0.2.90"));
  EXPECT_TRUE(h->warden.is_banned("192.0.2.90"));
  EXPECT_FALSE(h->member->unfail("192.0.2.90"));
  redis.resume();
  EXPECT_TRUE(eventually([&] { return h->member->connected(); }));
  EXPECT_EQ(redis.command({"ZRANGE", "gatewarden:test:bans", "0", "-1"}),
            "192.0.2.90");
}

TEST_F(Fleet, ManyThreadsOnTwoHostsReachTheLimitExactlyOnce) {
  constexpr int threads = 16;
  constexpr int failures_each = 25;
  auto a = join(0, threads * failures_each);
  auto b = join(1, threads * failures_each);
  const std::string ip = "192.0.2.80";
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < failures_each; ++i)
        (t % 2 == 0 ? a : b)->member->fail(ip);
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(eventually(
      [&] { return a->warden.is_banned(ip) && b->warden.is_banned(ip); }));
  EXPECT_TRUE(eventually([&] { return bans_of(ip) >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bans_of(ip), 2u);
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:" + ip}), "0");
}

// The failures are the fleet's, the attempts in flight this host's: a host
// admits while the shared record and its own attempts stay below the limit,
// and the admitted attempt that fails bans on every host.
TEST_F(Fleet, AdmitCountsTheSharedFailuresWithThisHostsAttemptsInFlight) {
  auto a = join(0, 3);
  auto b = join(1, 3);
  const std::string ip = "192.0.2.90";
  EXPECT_TRUE(a->member->fail(ip));
  EXPECT_TRUE(a->member->fail(ip));
  dovrik::fleet::attempt last = b->member->admit(ip);
  ASSERT_TRUE(last);
  const dovrik::fleet::attempt refused = b->member->admit(ip);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.banned());
  EXPECT_TRUE(a->member->admit("192.0.2.91")) << "another client";
  EXPECT_TRUE(last.failed());
  EXPECT_FALSE(last.failed()) << "a second verdict";
  EXPECT_TRUE(b->warden.is_banned(ip));
  EXPECT_TRUE(eventually([&] { return a->warden.is_banned(ip); }));
  EXPECT_TRUE(a->member->admit(ip).banned());
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:" + ip}), "0");
}

// An attempt ended without a verdict counts nothing anywhere; one that
// succeeds forgets the shared record as unfail() does.
TEST_F(Fleet, AnAttemptWithoutAVerdictCountsNothingAndSucceededForgets) {
  auto a = join(0, 3);
  const std::string ip = "2001:db8::90";
  EXPECT_TRUE(a->member->fail(ip));
  {
    dovrik::fleet::attempt first = a->member->admit(ip);
    dovrik::fleet::attempt second = a->member->admit(ip);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(a->member->admit(ip));
  }
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:" + ip}), "1");
  dovrik::fleet::attempt right = a->member->admit(ip);
  dovrik::fleet::attempt moved = std::move(right);
  EXPECT_FALSE(right);  // NOLINT(bugprone-use-after-move): what it proves
  EXPECT_TRUE(moved.succeeded());
  EXPECT_EQ(redis.command({"EXISTS", "gatewarden:test:fail:" + ip}), "0");
  std::vector<dovrik::fleet::attempt> held;
  held.reserve(3);
  for (int i = 0; i < 3; ++i) held.push_back(a->member->admit(ip));
  for (const dovrik::fleet::attempt& one : held) EXPECT_TRUE(one);
  EXPECT_FALSE(a->member->admit(ip));
  EXPECT_TRUE(firewall.commands().empty());
}

// Threads on two hosts that try again as soon as they are refused: each
// host checks the credentials at most the limit times, and the client is
// banned on both.  A host's own count holds it to the limit: an admission
// that raced a ban (of its own, or the fleet's, which forgets the host's
// failures) asks again under the failure table's lock; and a host whose
// failure reaches the shared limit admits nothing until its ban is listed,
// though its announcement drops the shared record.  Each host takes its
// place in the fleet's count before it reads the shared record.
TEST_F(Fleet, ManyThreadsOnTwoHostsGetAtMostTheLimitOfChecksEach) {
  auto a = join(0, 5);
  auto b = join(1, 5);
  const std::string ip = "192.0.2.92";
  std::atomic<int> checks{0};
  std::atomic<int> per_host[2] = {{0}, {0}};
  std::vector<std::thread> workers;
  workers.reserve(16);
  for (int t = 0; t < 16; ++t) {
    workers.emplace_back([&, t] {
      dovrik::fleet& member = *(t % 2 == 0 ? a : b)->member;
      for (int tries = 0; tries < 20000; ++tries) {
        dovrik::fleet::attempt one = member.admit(ip);
        if (one.banned()) return;
        if (!one) continue;
        ++checks;
        ++per_host[t % 2];
        one.failed();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_LE(per_host[0].load(), 5);
  EXPECT_LE(per_host[1].load(), 5);
  EXPECT_GE(checks.load(), 5);
  EXPECT_LE(checks.load(), 2 * 5) << "each host keeps its own in flight";
  EXPECT_TRUE(eventually(
      [&] { return a->warden.is_banned(ip) && b->warden.is_banned(ip); }));
}

// With repeat offenders banned longer, a client's count of bans is the
// fleet's: its second ban, made on another host, is its second on both,
// and a host that joins later bans it as the second too.
TEST_F(Fleet, ARepeatOffenderIsBannedLongerOnEveryHost) {
  firewall.reply_to_delete(gatewarden_test::rule_deleted);
  dovrik::gatewarden_options repeat;
  repeat.repeat_factor = 2;
  auto a = join(0, 2, {}, repeat);
  auto b = join(1, 2, {}, repeat);
  const std::string ip = "192.0.2.93";
  const auto length_on = [&ip](host& h) {
    for (const dovrik::_ban& ban : h.warden.bans())
      if (ban.ip == ip) return ban.duration;
    return int64_t{-1};
  };
  EXPECT_TRUE(a->member->fail(ip));
  EXPECT_TRUE(a->member->fail(ip));
  EXPECT_EQ(length_on(*a), 3600);
  ASSERT_TRUE(eventually([&] { return b->warden.is_banned(ip); }));
  EXPECT_EQ(length_on(*b), 3600);
  const std::string count = "gatewarden:test:repeat:" + ip;
  EXPECT_EQ(redis.command({"ZSCORE", count, "bans"}), "1");

  // Lifted on both, as their sweepers would; then banned again on b.
  ASSERT_TRUE(a->warden.lift(ip));
  ASSERT_TRUE(b->warden.lift(ip));
  EXPECT_TRUE(b->member->fail(ip));
  EXPECT_TRUE(b->member->fail(ip));
  EXPECT_EQ(length_on(*b), 7200);
  ASSERT_TRUE(eventually([&] { return a->warden.is_banned(ip); }));
  EXPECT_EQ(length_on(*a), 7200);
  EXPECT_EQ(redis.command({"ZSCORE", count, "bans"}), "2");

  auto c = join(2, 2, {}, repeat);
  ASSERT_TRUE(eventually([&] { return c->warden.is_banned(ip); }));
  EXPECT_EQ(length_on(*c), 7200);
}

TEST_F(Fleet, AWhiteListedAddressInAnySpellingIsNeitherCountedNorBanned) {
  const std::vector<std::string> listed{"192.0.2.10", "2001:db8::10",
                                        "127.0.0.1", "2001:DB8:0::30",
                                        "198.51.100.128/25"};
  auto h = join(0, 3, listed);
  // Each names a white-listed address, as a dual-stack peer or a forger
  // may spell it.
  const char* const spellings[] = {"::ffff:192.0.2.10",    "::FFFF:c000:20a",
                                   "2001:DB8::10",         "2001:db8:0:0::10",
                                   "::ffff:127.0.0.1",     "2001:db8::30",
                                   "::ffff:198.51.100.200"};
  const std::string channel = "gatewarden:test:announce";
  const std::string stranger = "0123456789abcdef ";
  for (const char* ip : spellings) {
    EXPECT_FALSE(h->member->fail(ip)) << ip;
    EXPECT_EQ(redis.member_command({"PUBLISH", channel, stranger + ip}), "1");
    redis.member_command({"ZADD", "gatewarden:test:bans", "+inf", ip});
  }
  EXPECT_EQ(redis.command({"KEYS", "gatewarden:test:fail:*"}), "");
  // An address not on the list, in two spellings, is one address: one ban,
  // in the one spelling, and one shared record.
  redis.member_command({"PUBLISH", channel, stranger + "2001:DB8::99"});
  ASSERT_TRUE(eventually([&] { return h->warden.is_banned("2001:db8::99"); }));
  // The ban is in force once its rule is in, before its cut of the
  // connections: the late host's commands must not come in between.
  ASSERT_TRUE(eventually([&] { return firewall.commands().size() >= 2; }));
  redis.member_command({"PUBLISH", channel, stranger + "2001:db8:0::99"});
  redis.member_command(
      {"ZADD", "gatewarden:test:bans", "+inf", "2001:DB8::99"});
  h->member->fail("2001:DB8::20");
  h->member->fail("2001:db8:0::20");
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:2001:db8::20"}), "2");

  auto late = join(1, 3, listed);
  EXPECT_TRUE(eventually([&] { return bans_of("2001:db8::99") >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(
      firewall.commands(),
      (std::vector<std::string>{
          insert_command("2001:db8::99"), "-n ss -t -K dst [2001:db8::99]",
          insert_command("2001:db8::99"), "-n ss -t -K dst [2001:db8::99]"}));
  EXPECT_TRUE(late->warden.is_banned("2001:db8::99"));
  EXPECT_EQ(h->member->dropped_messages(), 0u);
  EXPECT_EQ(late->member->dropped_messages(), 0u);
}

TEST_F(Fleet, AZeroMinuteWindowCountsAndBansAsTheManagerAlone) {
  dovrik::gatewarden warden(60, 0, 3, files.file("zero.db"));
  dovrik::fleet member(warden, redis.url(), fleet_name, 0, 3);
  ASSERT_TRUE(eventually([&] { return member.connected(); }));
  const std::string ip = "198.51.100.5";
  member.fail(ip);
  member.fail(ip);
  const long ttl =
      std::stol(redis.command({"PTTL", "gatewarden:test:fail:" + ip}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  EXPECT_FALSE(warden.is_banned(ip));
  member.fail(ip);
  EXPECT_TRUE(warden.is_banned(ip));
}

TEST_F(Fleet, TheFleetsOwnUserCanRunNoScriptAndForgeNoExemption) {
  // What a stolen credential could do with scripts: stop every host's
  // counting until an administrator kills the script.
  EXPECT_THAT(redis.member_command({"EVAL", "while true do end", "0"}),
              HasSubstr("NOPERM"));
  EXPECT_THAT(redis.member_command({"FUNCTION", "LIST"}), HasSubstr("NOPERM"));

  // A record of another type, planted under an address's name and the ban
  // set's, keeps neither the address out of shared counting nor the fleet
  // disconnected.
  const std::string ip = "192.0.2.70";
  redis.member_command({"ZADD", "gatewarden:test:fail:" + ip, "1", "x"});
  EXPECT_THAT(redis.member_command({"SET", "gatewarden:test:bans", "x"}),
              HasSubstr("NOPERM"));
  redis.command({"SET", "gatewarden:test:bans", "x"});
  auto a = join(0, 3);
  auto b = join(1, 3);
  a->member->fail(ip);
  b->member->fail(ip);
  EXPECT_FALSE(a->warden.is_banned(ip));
  a->member->fail(ip);
  EXPECT_TRUE(a->warden.is_banned(ip));
  EXPECT_TRUE(eventually([&] { return b->warden.is_banned(ip); }));
  EXPECT_TRUE(a->member->connected());
  EXPECT_TRUE(b->member->connected());
  EXPECT_EQ(redis.command({"ZRANGE", "gatewarden:test:bans", "0", "-1"}), ip);
}

TEST_F(Fleet, ABanThatEndsTooLateIsCutToTheBanDurationOnceAndNotRenewed) {
  const std::string ip = "198.51.100.80";
  redis.member_command({"ZADD", "gatewarden:test:bans", "+inf", ip});
  const long long before_ms =
      std::stoll(redis.command({"TIME"}).substr(0, 10)) * 1000;
  auto a = join(0, 3);
  EXPECT_TRUE(eventually([&] { return a->warden.is_banned(ip); }));
  const long long after_ms =
      std::stoll(redis.command({"TIME"}).substr(0, 10)) * 1000 + 1000;
  const std::string cut = redis.command({"ZSCORE", "gatewarden:test:bans", ip});
  ASSERT_NE(cut, "inf");
  // The host's ban duration is an hour.
  EXPECT_GE(std::stoll(cut), before_ms + 3600000);
  EXPECT_LE(std::stoll(cut), after_ms + 3600000);

  // Neither a restart nor a reconnection moves it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.reset();
  a = join(0, 3);
  auto b = join(1, 3);
  redis.stop();
  redis.start();
  redis.command({"ZADD", "gatewarden:test:bans", cut, ip});
  ASSERT_TRUE(eventually([&] { return b->member->connected(); }));
  EXPECT_EQ(redis.command({"ZSCORE", "gatewarden:test:bans", ip}), cut);
}

TEST_F(Fleet, CatchingUpWithManyBansDoesNotKeepTheHostDisconnected) {
  // Slow firewall commands, so that banning all of them before counting as
  // connected would take far longer than join()'s wait.
  firewall.delay_replies("0.05");
  constexpr std::size_t planted = 2000;
  std::vector<std::string> zadd{"ZADD", "gatewarden:test:bans"};
  for (std::size_t i = 0; i < planted; ++i) {
    zadd.emplace_back("+inf");
    zadd.push_back("2001:db8:1::" + std::to_string(i + 1));
  }
  ASSERT_EQ(redis.member_command(zadd), std::to_string(planted));
  auto h = join(0, 3);
  EXPECT_TRUE(h->member->connected());
  // Counting is shared meanwhile.
  h->member->fail("192.0.2.99");
  EXPECT_EQ(redis.command({"GET", "gatewarden:test:fail:192.0.2.99"}), "1");
  EXPECT_TRUE(eventually([&] { return h->warden.is_banned("2001:db8:1::1"); }));
  // And the host stops without waiting for the rest.
  h.reset();
  EXPECT_LT(firewall.commands().size(), 2 * planted);
}

TEST_F(Fleet, LastErrorSaysInOneLineWhyTheFleetIsNotConnected) {
  dovrik::gatewarden warden(60, 30, 3, files.file("host.db"));
  const std::string port = std::to_string(redis.port());
  struct failure_case {
    std::string url, fleet, reason;
  };
  const failure_case cases[] = {
      {"redis://gatewarden-test:wrong-password@127.0.0.1:" + port, fleet_name,
       "authentication refused: WRONGPASS"},
      // A fleet name that the fleet's user may not use.
      {redis.url(), "other", "SUBSCRIBE refused: NOPERM"},
      {"redis://gatewarden-test:pw@127.0.0.1:1", fleet_name,
       "connecting to 127.0.0.1:1: Connection refused"},
  };
  for (const failure_case& c : cases) {
    dovrik::fleet member(warden, c.url, c.fleet, 30, 3);
    EXPECT_TRUE(eventually([&] { return !member.last_error().empty(); }))
        << c.reason;
    const std::string error = member.last_error();
    EXPECT_THAT(error, HasSubstr(c.reason));
    EXPECT_THAT(error, Not(HasSubstr("wrong-password")));
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(member.connected());
  }

  auto h = join(0, 3);
  EXPECT_EQ(h->member->last_error(), "");
  redis.pause();
  h->member->fail("192.0.2.91");
  EXPECT_EQ(h->member->last_error(), "INCR: no reply within 200 ms");
  redis.resume();
}

TEST_F(Fleet, AFleetTakesTheWindowAndLimitFromItsManager) {
  dovrik::gatewarden warden(60, 10, 4, files.file("host.db"));
  EXPECT_EQ(warden.fail_minutes(), 10u);
  EXPECT_EQ(warden.failure_limit(), 4u);
  dovrik::fleet member(warden, redis.url(), fleet_name);
  ASSERT_TRUE(eventually([&] { return member.connected(); }));
  const std::string ip = "192.0.2.44";
  for (int i = 0; i < 3; ++i) member.fail(ip);
  EXPECT_FALSE(warden.is_banned(ip));
  EXPECT_LE(std::stol(redis.command({"PTTL", "gatewarden:test:fail:" + ip})),
            10 * 60000);
  member.fail(ip);
  EXPECT_TRUE(warden.is_banned(ip));
}

TEST_F(Fleet, ACatchUpUsesTheBatchedBansOfTheNftablesBackend) {
  constexpr int planted = 40;
  std::vector<std::string> zadd{"ZADD", "gatewarden:test:bans"};
  for (int i = 1; i <= planted; ++i) {
    zadd.emplace_back("+inf");
    zadd.push_back("198.51.100." + std::to_string(i));
  }
  ASSERT_EQ(redis.member_command(zadd), std::to_string(planted));
  dovrik::gatewarden_options options;
  options.firewall = dovrik::firewall_backend::nftables;
  dovrik::gatewarden warden(60, 30, 3, files.file("nft.db"), options);
  // Slow enough for the bans to queue up behind one another.
  firewall.delay_replies("0.05");
  dovrik::fleet member(warden, redis.url(), fleet_name);
  int commands = 0;
  const auto all_banned = [&] {
    commands = 0;
    std::string all;
    for (const std::string& line : firewall.commands()) {
      if (line.rfind("-n nft add element", 0) != 0) continue;
      ++commands;
      all += line + " ";
    }
    for (int i = 1; i <= planted; ++i) {
      if (all.find(" 198.51.100." + std::to_string(i) + " timeout") ==
          std::string::npos)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_banned));
  EXPECT_LT(commands, planted);
}

TEST_F(Fleet, TheManagersLogHearsEachChangeOfTheConnectionOnce) {
  recorded_log log;
  dovrik::gatewarden_options options;
  options.log = log.hook();
  const auto logged = [&] { return log.reports(); };
  dovrik::gatewarden warden(60, 30, 3, files.file("host.db"), options);
  dovrik::fleet member(warden, redis.url(), fleet_name);
  ASSERT_TRUE(eventually([&] { return member.connected(); }));
  EXPECT_EQ(logged(),
            std::vector<std::string>{"fleet \"test\": connected to Redis at "
                                     "\"127.0.0.1\" port " +
                                     std::to_string(redis.port())});

  redis.stop();
  ASSERT_TRUE(eventually([&] { return !member.connected(); }));
  // Several retries fail meanwhile, each as the last one did.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  redis.start();
  ASSERT_TRUE(eventually([&] { return member.connected(); }));
  const std::vector<std::string> all = logged();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back(), all.front());
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_THAT(all[i], HasSubstr("fleet \"test\": not connected to Redis: "));
    EXPECT_NE(all[i], all[i - 1]);
  }
  EXPECT_THAT(all, testing::Contains("fleet \"test\": not connected to Redis: "
                                     "\"connecting to 127.0.0.1:" +
                                     std::to_string(redis.port()) +
                                     ": Connection refused\""));
  EXPECT_LE(all.size(), 5u);
}

}  // namespace
