#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "address.hpp"
#include "fleet_records.hpp"
#include "gatewarden_fleet.hpp"
#include "quoted.hpp"
#include "redis_connection.hpp"
#include "redis_url.hpp"

namespace dovrik {

namespace {

// How long the background thread waits between two attempts to reach
// Redis, and at most between two looks at its stop flag while it listens.
constexpr std::chrono::milliseconds retry_interval{250};
constexpr int listen_poll_ms = 100;

// How many bans of a catch-up run at once: a firewall that makes one command
// of the bans that arrive together (nftables) makes few of them; ufw, one
// command at a time on the host, runs them one after the other all the same.
constexpr std::size_t catch_up_threads = 8;

// The manager forgets a record of a 0-minute window at its next sweep, at
// most a minute after the first failure; the shared record lasts as long.
// A PEXPIRE of 0 would delete it at every failure instead.
std::string window_ms(uint32_t fail_minutes) {
  return std::to_string(uint64_t{std::max<uint32_t>(fail_minutes, 1)} * 60000);
}

// The Redis server's address when the URL names it by one; a name's
// addresses are known once it has been resolved for a connection.
std::vector<ip_network> literal_address(const std::string& host) {
  ip_network address;
  if (!parse_address(host, address)) return {};
  return {address};
}

std::string text_of(const redisReply& reply) {
  return reply.type == REDIS_REPLY_STRING ? std::string(reply.str, reply.len)
                                          : std::string();
}

}  // namespace

class fleet_state {
 public:
  fleet_state(gatewarden& warden, const redis_endpoint& endpoint,
              const std::string& fleet_name, uint32_t fail_minutes,
              uint32_t fail_limit);
  ~fleet_state();
  fleet_state(const fleet_state&) = delete;
  fleet_state& operator=(const fleet_state&) = delete;

  // fleet::fail() and fleet::unfail(), and the verdicts of an attempt,
  // whose local attempt then counts on warden in place of fail() and
  // unfail().
  bool fail(const std::string& ip, gatewarden::attempt* local = nullptr);
  bool unfail(const std::string& ip, gatewarden::attempt* local = nullptr);
  gatewarden& manager() { return warden; }
  // Takes a place among this host's attempts in flight of ip's client in
  // the fleet's count, and returns the client's key; an empty key when the
  // fleet does not count ip (see fleet::admit()), or, with refused set,
  // when the shared record and the places reach the limit.
  std::string take_place(const std::string& ip, bool& refused);
  void leave_place(const std::string& key) noexcept;
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return dropped_.load(); }
  std::string last_error();

 private:
  // Counts one failure of ip in the manager's own record, which no one in
  // Redis can touch, and shares the ban that it may make.
  bool count_locally(const std::string& ip, const std::string& key,
                     gatewarden::attempt* local);

  // Announces the ban of key, its client's count-th in a row (1 without
  // repeat offenders), when the fleet is connected; keeps it to be
  // announced on reconnection when not, or when that fails.
  void share_ban(const std::string& key, uint32_t count);

  // The count of bans in a row that the fleet holds for ip's client, 0 for
  // none, when repeat offenders are banned longer; 0 without them and when
  // Redis could not be asked.
  uint32_t shared_repeat_count(const std::string& ip);
  // Raises the fleet's counts of the clients of counts' keys to theirs, as
  // well as it can: a failure leaves the counts as they were.
  void record_repeat_counts(redisContext* context,
                            const std::map<std::string, uint32_t>& counts);

  // The Redis server's address that a ban of ip (of its network, with a
  // prefix set) would shut out, or an empty text.
  std::string redis_address_in(const std::string& ip);
  // Adds the addresses that the Redis host's name stands for now.
  void resolve_redis_host();

  // Counts one failure of the address key in its shared record and returns
  // the count, or -1 when Redis could not be reached or refused, which opens
  // the circuit: no caller tries Redis again until the background thread
  // has reconnected.
  long long count_failure(const std::string& key);
  // The count of the shared record of key, 0 for none, or -1 as above.
  long long shared_failures(const std::string& key);

  // Records the bans of keys in the ban set and announces them, all in two
  // round trips; false, with the reason in problem, when that failed.
  bool announce(redisContext* context,
                const std::map<std::string, uint32_t>& banned_keys,
                std::string& problem);

  // Redis's clock in milliseconds since the epoch, which dates the bans so
  // that hosts whose clocks differ agree on which are still active; -1 on
  // failure.
  long long redis_now_ms(redisContext* context, std::string& problem);

  // An idle connection of the pool, else a new one (null when that fails).
  redis_context take_connection(std::string& problem);
  void give_back(redis_context context);

  // Opens the circuit, noting why.
  void disconnect(const std::string& reason);
  void mark_connected();

  // The background thread: connects, subscribes, catches up, listens.
  void run();
  bool catch_up(std::vector<std::string>& to_ban, std::string& problem);
  bool read_active_bans(redisContext* context, std::vector<std::string>& active,
                        std::string& problem);
  void ban_all(const std::vector<std::string>& keys);
  // Returns why it stopped listening, empty when the fleet is stopping.
  std::string listen(redisContext* subscriber);
  void on_message(const redisReply& reply);
  void ban_from_fleet(const std::string& ip);
  bool wait_for_retry();  // false when stopping

  gatewarden& warden;
  const redis_endpoint endpoint;
  const fleet_keys keys;
  const std::string window_ms_;
  const long long limit;             // the count that bans
  const long long longest_ban_ms;    // of the bans this host makes
  const long long repeat_memory_ms;  // 0 without repeat offenders
  const std::string origin;

  std::mutex pool_mtx;
  std::vector<redis_context> pool;  // idle connections, guarded by pool_mtx

  // Bans made here while disconnected, to be announced on reconnection.
  std::mutex pending_mtx;
  // By key, with the count of each.  Guarded by pending_mtx.
  std::map<std::string, uint32_t> pending;

  // This host's attempts in flight by client key, and the limit for each
  // ban of the key under way; guarded by places_mtx, which is never held
  // while another lock is taken.
  std::mutex places_mtx;
  std::map<std::string, long long> places;

  // The last reason, and whether the manager's log has heard that the fleet
  // is connected or why it is not, so that it hears each change once.
  std::mutex error_mtx;
  std::string last_error_;  // guarded by error_mtx
  enum class logged { nothing, connected, disconnected };
  logged logged_ = logged::nothing;  // guarded by error_mtx
  const std::string log_prefix;

  // Every address the Redis server has been found at: a ban of one would
  // cut this host off from the fleet.  Guarded by redis_addresses_mtx.
  std::mutex redis_addresses_mtx;
  std::vector<ip_network> redis_addresses;

  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> dropped_{0};

  // Set under stop_mtx, so that wait_for_retry() cannot miss it; read
  // without the lock everywhere else.
  std::mutex stop_mtx;
  std::condition_variable stop_cv;
  std::atomic<bool> stop{false};
  std::thread background;  // started last
};

fleet_state::fleet_state(gatewarden& warden, const redis_endpoint& endpoint,
                         const std::string& fleet_name, uint32_t fail_minutes,
                         uint32_t fail_limit)
    : warden(warden),
      endpoint(endpoint),
      keys(fleet_name),
      window_ms_(window_ms(fail_minutes)),
      // As the local manager counts: the first failure never bans.
      limit(std::max<long long>(fail_limit, 2)),
      longest_ban_ms(warden.ban_seconds(UINT32_MAX) * 1000),
      repeat_memory_ms(static_cast<long long>(warden.repeat_memory_days()) *
                       86400000),
      origin(random_origin()),
      log_prefix("fleet " + quoted(fleet_name) + ": "),
      redis_addresses(literal_address(endpoint.host)),
      background(&fleet_state::run, this) {}

fleet_state::~fleet_state() {
  {
    const std::lock_guard<std::mutex> lock(stop_mtx);
    stop.store(true);
  }
  stop_cv.notify_all();
  background.join();
}

bool fleet_state::fail(const std::string& ip, gatewarden::attempt* local) {
  // Said even of a white-listed address: the manager's own refusals of
  // loopback and of its white list say nothing of Redis.
  const std::string server = redis_address_in(ip);
  if (!server.empty()) {
    warden.log_event(log_prefix + "did not count the failure of " + quoted(ip) +
                     ": its ban would shut out the fleet's Redis server at " +
                     quoted(server));
    return false;
  }
  if (warden.is_in_white_list(ip)) return false;
  // The manager never bans it (loopback, the reserved block), so no host
  // need count it.
  ip_network address;
  if (parse_address(ip, address) && is_never_banned(address)) return false;
  const std::string key = address_key(ip);
  if (!is_ip_literal(ip) || !connected()) return count_locally(ip, key, local);
  // All the spellings of an address, and with a prefix set all the addresses
  // of a network, share one count on every host.
  const long long count = count_failure(warden.client_key(ip));
  // Any member may delete the shared record, and an eviction or a failover
  // of Redis may lose it: this host's own count keeps the limit that the
  // host would keep alone.
  if (count < limit) return count_locally(ip, key, local);
  // The announcement drops the shared record: until this host's ban is
  // listed, admit() refuses the client here.
  class places_closed {
   public:
    places_closed(fleet_state& owner, std::string key)
        : owner_(owner), key_(std::move(key)) {
      const std::lock_guard<std::mutex> lock(owner_.places_mtx);
      owner_.places[key_] += owner_.limit;
    }
    ~places_closed() {
      const std::lock_guard<std::mutex> lock(owner_.places_mtx);
      const auto place = owner_.places.find(key_);
      if ((place->second -= owner_.limit) == 0) owner_.places.erase(place);
    }
    places_closed(const places_closed&) = delete;
    places_closed& operator=(const places_closed&) = delete;
    places_closed(places_closed&&) = delete;
    places_closed& operator=(places_closed&&) = delete;

   private:
    fleet_state& owner_;
    const std::string key_;
  };
  const places_closed closed(*this, warden.client_key(ip));
  // Announced first, so that the other hosts' firewall commands run while
  // this host's does; the ban that follows the fleet's count of the
  // client's bans, or this host's when that is more.
  warden.remember_bans(ip, shared_repeat_count(ip));
  share_ban(key, repeat_memory_ms > 0 ? warden.repeat_count(ip) + 1 : 1);
  // Failures that other hosts count while this one bans may reach the
  // limit again; the manager already holds the ban then.
  if (!warden.is_banned(ip)) warden.ban(ip, ban_cause::fleet);
  // The local record ends with the ban, as the manager's own limit ends it.
  if (local != nullptr)
    local->succeeded();
  else
    warden.unfail(ip);
  return true;
}

bool fleet_state::count_locally(const std::string& ip, const std::string& key,
                                gatewarden::attempt* local) {
  const bool was_banned = warden.is_banned(ip);
  const bool counted = local != nullptr ? local->failed() : warden.fail(ip);
  if (!was_banned && warden.is_banned(ip) && is_ip_literal(ip))
    share_ban(key, std::max<uint32_t>(warden.repeat_count(ip), 1));
  return counted;
}

void fleet_state::share_ban(const std::string& key, uint32_t count) {
  if (connected()) {
    std::string problem;
    redis_context context = take_connection(problem);
    if (context && announce(context.get(), {{key, count}}, problem)) {
      give_back(std::move(context));
      return;
    }
    disconnect(problem);
  }
  const std::lock_guard<std::mutex> lock(pending_mtx);
  uint32_t& kept = pending[key];
  kept = std::max(kept, count);
}

// One member, "bans", scored with the count: ZADD GT keeps the largest that
// any host announced, so that a host that missed bans while disconnected
// cannot lower it.
void fleet_state::record_repeat_counts(
    redisContext* context, const std::map<std::string, uint32_t>& counts) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& [key, count] : counts) {
    const std::string record = keys.repeat(warden.client_key(key));
    const long long length_ms = warden.ban_seconds(count) * 1000;
    commands.push_back({"ZADD", record, "GT", std::to_string(count), "bans"});
    commands.push_back(
        {"PEXPIRE", record, std::to_string(length_ms + repeat_memory_ms)});
  }
  std::string problem;
  if (!run_all(context, commands, problem).empty() || !is_wrong_type(problem))
    return;
  // A value of another type under a record's name holds no count to keep.
  std::vector<std::vector<std::string>> replaced;
  for (std::size_t i = 0; i < commands.size(); i += 2) {
    replaced.push_back({"DEL", commands[i][1]});
    replaced.push_back(commands[i]);
    replaced.push_back(commands[i + 1]);
  }
  run_all(context, replaced, problem);
}

uint32_t fleet_state::shared_repeat_count(const std::string& ip) {
  if (repeat_memory_ms == 0 || !connected()) return 0;
  std::string problem;
  redis_context context = take_connection(problem);
  if (!context) return 0;
  const std::vector<redis_reply> replies =
      run_all(context.get(),
              {{"ZRANGEBYSCORE", keys.repeat(warden.client_key(ip)), "-inf",
                "+inf", "WITHSCORES"}},
              problem);
  // Without it, bans are only as long as this host's own count makes them.
  if (replies.empty()) return 0;
  give_back(std::move(context));
  const redisReply& found = *replies[0];
  if (found.type != REDIS_REPLY_ARRAY || found.elements != 2) return 0;
  uint32_t count = 0;
  const std::string text = text_of(*found.element[1]);
  const std::from_chars_result read =
      std::from_chars(text.data(), text.data() + text.size(), count);
  return read.ec == std::errc() && read.ptr == text.data() + text.size() ? count
                                                                         : 0;
}

std::string fleet_state::redis_address_in(const std::string& ip) {
  ip_network target;
  if (!parse_network(warden.client_key(ip), target)) return {};
  const std::lock_guard<std::mutex> lock(redis_addresses_mtx);
  for (const ip_network& server : redis_addresses) {
    if (contains(target, server)) return network_text(server);
  }
  return {};
}

void fleet_state::resolve_redis_host() {
  if (is_ip_literal(endpoint.host)) return;
  const std::vector<std::string> found = resolve_host(endpoint.host);
  const std::lock_guard<std::mutex> lock(redis_addresses_mtx);
  for (const std::string& text : found) {
    ip_network address;
    if (!parse_address(text, address)) continue;
    const bool known = std::any_of(
        redis_addresses.begin(), redis_addresses.end(),
        [&](const ip_network& server) { return contains(server, address); });
    if (!known) redis_addresses.push_back(address);
  }
}

long long fleet_state::count_failure(const std::string& key) {
  std::string problem;
  redis_context context = take_connection(problem);
  if (!context) {
    disconnect(problem);
    return -1;
  }
  const std::string record = keys.fail(key);
  const std::vector<std::string> incr{"INCR", record};
  const std::vector<std::string> pexpire{"PEXPIRE", record, window_ms_, "NX"};
  std::vector<redis_reply> replies =
      run_all(context.get(), {incr, pexpire}, problem);
  // A value of another type under the record's name, left there by mistake
  // or on purpose, would keep the address out of shared counting for good.
  if (replies.empty() && is_wrong_type(problem)) {
    replies = run_all(context.get(), {{"DEL", record}, incr, pexpire}, problem);
    if (!replies.empty()) replies.erase(replies.begin());
  }
  // A server older than 7.0 refuses PEXPIRE's NX: the records would never
  // expire, so it counts as unreachable.
  if (replies.empty() || replies[0]->type != REDIS_REPLY_INTEGER) {
    disconnect(problem.empty() ? "INCR: unexpected reply" : problem);
    return -1;
  }
  give_back(std::move(context));
  return replies[0]->integer;
}

long long fleet_state::shared_failures(const std::string& key) {
  std::string problem;
  redis_context context = take_connection(problem);
  if (!context) {
    disconnect(problem);
    return -1;
  }
  const std::vector<redis_reply> replies =
      run_all(context.get(), {{"GET", keys.fail(key)}}, problem);
  // A value of another type under the record's name counts nothing; the
  // next failure's INCR replaces it.  A user whose ACL predates admit()
  // lacks GET: only this host's count admits then, and nothing else stops.
  if (replies.empty() && problem.find("NOPERM") != std::string::npos) {
    give_back(std::move(context));
    return -1;
  }
  if (replies.empty() && !is_wrong_type(problem)) {
    disconnect(problem.empty() ? "GET: unexpected reply" : problem);
    return -1;
  }
  give_back(std::move(context));
  if (replies.empty() || replies[0]->type != REDIS_REPLY_STRING) return 0;
  try {
    return std::max(0LL, std::stoll(text_of(*replies[0])));
  } catch (const std::logic_error&) {
    return 0;
  }
}

std::string fleet_state::take_place(const std::string& ip, bool& refused) {
  refused = false;
  if (!is_ip_literal(ip) || !connected() || warden.is_in_white_list(ip) ||
      !redis_address_in(ip).empty())
    return {};
  ip_network address;
  if (parse_address(ip, address) && is_never_banned(address)) return {};
  std::string key = warden.client_key(ip);
  // The place is taken before the record is read: an attempt that fails
  // meanwhile counts its failure in the record before it leaves its place,
  // so that each attempt is seen in one or the other (or both, which only
  // refuses sooner).  Read first, the record could miss a failure whose
  // attempt had left its place by the time the places were counted.
  long long places_taken;
  {
    const std::lock_guard<std::mutex> lock(places_mtx);
    places_taken = ++places[key];
  }
  const long long shared = shared_failures(key);
  if (shared >= 0 && shared + places_taken <= limit) return key;
  leave_place(key);
  refused = shared >= 0;
  return {};
}

void fleet_state::leave_place(const std::string& key) noexcept {
  const std::lock_guard<std::mutex> lock(places_mtx);
  const auto place = places.find(key);
  if (--place->second == 0) places.erase(place);
}

long long fleet_state::redis_now_ms(redisContext* context,
                                    std::string& problem) {
  const std::vector<redis_reply> replies =
      run_all(context, {{"TIME"}}, problem);
  if (replies.empty()) return -1;
  const redisReply& time = *replies[0];
  if (time.type != REDIS_REPLY_ARRAY || time.elements != 2) {
    problem = "TIME: unexpected reply";
    return -1;
  }
  try {
    return std::stoll(text_of(*time.element[0])) * 1000 +
           std::stoll(text_of(*time.element[1])) / 1000;
  } catch (const std::logic_error&) {
    problem = "TIME: unexpected reply";
    return -1;
  }
}

bool fleet_state::announce(redisContext* context,
                           const std::map<std::string, uint32_t>& banned_keys,
                           std::string& problem) {
  const long long now = redis_now_ms(context, problem);
  if (now < 0) return false;
  std::vector<std::vector<std::string>> commands{
      {"ZREMRANGEBYSCORE", keys.bans, "-inf", std::to_string(now)}};
  for (const auto& [key, count] : banned_keys) {
    const long long length_ms = warden.ban_seconds(count) * 1000;
    const std::string client = warden.client_key(key);
    commands.push_back({"DEL", keys.fail(client)});
    // A later end, announced by a host with a longer ban duration, stays.
    commands.push_back(
        {"ZADD", keys.bans, "GT", std::to_string(now + length_ms), key});
  }
  // Before the announcement, which the other hosts answer by reading it.
  if (repeat_memory_ms > 0) record_repeat_counts(context, banned_keys);
  for (const auto& [key, count] : banned_keys)
    commands.push_back({"PUBLISH", keys.channel, announcement(origin, key)});
  if (!run_all(context, commands, problem).empty()) return true;
  if (!is_wrong_type(problem)) return false;
  // Not a sorted set: it holds no ban to keep.
  commands.insert(commands.begin(), {"DEL", keys.bans});
  return !run_all(context, commands, problem).empty();
}

redis_context fleet_state::take_connection(std::string& problem) {
  {
    const std::lock_guard<std::mutex> lock(pool_mtx);
    if (!pool.empty()) {
      redis_context context = std::move(pool.back());
      pool.pop_back();
      return context;
    }
  }
  return connect_redis(endpoint, problem);
}

void fleet_state::give_back(redis_context context) {
  const std::lock_guard<std::mutex> lock(pool_mtx);
  pool.push_back(std::move(context));
}

bool fleet_state::unfail(const std::string& ip, gatewarden::attempt* local) {
  bool had_record = local != nullptr ? local->succeeded() : warden.unfail(ip);
  if (!is_ip_literal(ip) || !connected()) return had_record;
  std::string problem;
  redis_context context = take_connection(problem);
  std::vector<redis_reply> replies;
  if (context) {
    replies = run_all(context.get(),
                      {{"DEL", keys.fail(warden.client_key(ip))}}, problem);
  }
  if (replies.empty() || replies[0]->type != REDIS_REPLY_INTEGER) {
    disconnect(problem.empty() ? "DEL: unexpected reply" : problem);
    return had_record;
  }
  give_back(std::move(context));
  return had_record || replies[0]->integer > 0;
}

std::string fleet_state::last_error() {
  const std::lock_guard<std::mutex> lock(error_mtx);
  return last_error_;
}

void fleet_state::disconnect(const std::string& reason) {
  {
    const std::lock_guard<std::mutex> lock(error_mtx);
    // A retry that fails as the last one did is no change of state.
    if (logged_ != logged::disconnected || reason != last_error_) {
      warden.log_event(log_prefix +
                       "not connected to Redis: " + quoted(reason));
      logged_ = logged::disconnected;
    }
    last_error_ = reason;
  }
  connected_.store(false, std::memory_order_release);
  const std::lock_guard<std::mutex> lock(pool_mtx);
  pool.clear();
}

void fleet_state::mark_connected() {
  {
    const std::lock_guard<std::mutex> lock(error_mtx);
    if (logged_ != logged::connected) {
      warden.log_event(log_prefix + "connected to Redis at " +
                       quoted(endpoint.host) + " port " +
                       std::to_string(endpoint.port));
      logged_ = logged::connected;
    }
  }
  connected_.store(true, std::memory_order_release);
}

bool fleet_state::wait_for_retry() {
  std::unique_lock<std::mutex> lock(stop_mtx);
  return !stop_cv.wait_for(lock, retry_interval,
                           [this] { return stop.load(); });
}

void fleet_state::run() {
  while (!stop.load()) {
    std::string problem;
    redis_context subscriber = connect_redis(endpoint, problem);
    if (subscriber) {
      // Before the catch-up, whose bans it guards; a name's addresses may
      // have changed since the last connection.
      resolve_redis_host();
      std::vector<std::string> to_ban;
      const std::vector<redis_reply> replies =
          run_all(subscriber.get(), {{"SUBSCRIBE", keys.channel}}, problem);
      // Subscribed first, caught up second: no announcement falls between.
      if (!replies.empty() && catch_up(to_ban, problem)) {
        mark_connected();
        ban_all(to_ban);
        const std::string reason = listen(subscriber.get());
        if (!reason.empty()) disconnect(reason);
      } else {
        disconnect(problem);
      }
    } else {
      disconnect(problem);
    }
    if (!wait_for_retry()) return;
  }
}

bool fleet_state::catch_up(std::vector<std::string>& to_ban,
                           std::string& problem) {
  redis_context context = connect_redis(endpoint, problem);
  if (!context) return false;

  std::map<std::string, uint32_t> unannounced;
  {
    const std::lock_guard<std::mutex> lock(pending_mtx);
    unannounced.swap(pending);
  }
  if (!unannounced.empty() && !announce(context.get(), unannounced, problem)) {
    const std::lock_guard<std::mutex> lock(pending_mtx);
    for (const auto& [key, count] : unannounced) {
      uint32_t& kept = pending[key];
      kept = std::max(kept, count);
    }
    return false;
  }

  if (!read_active_bans(context.get(), to_ban, problem)) return false;
  const std::lock_guard<std::mutex> lock(pool_mtx);
  pool.clear();
  pool.push_back(std::move(context));
  return true;
}

bool fleet_state::read_active_bans(redisContext* context,
                                   std::vector<std::string>& active,
                                   std::string& problem) {
  const long long now = redis_now_ms(context, problem);
  if (now < 0) return false;
  const std::string now_text = std::to_string(now);
  // The longest ban this host would announce; an end beyond it, forged or
  // announced by a host with a longer ban duration, is cut to it once, in
  // the set, so that neither this host nor a later one renews it at every
  // connection.
  const std::string latest = std::to_string(now + longest_ban_ms);
  std::vector<redis_reply> replies =
      run_all(context,
              {{"ZREMRANGEBYSCORE", keys.bans, "-inf", now_text},
               {"ZRANGEBYSCORE", keys.bans, "(" + latest, "+inf"}},
              problem);
  if (replies.empty()) {
    if (!is_wrong_type(problem)) return false;
    // Not a sorted set: it holds no ban to catch up with.
    active.clear();
    return !run_all(context, {{"DEL", keys.bans}}, problem).empty();
  }
  const redisReply& too_late = *replies[1];
  if (too_late.type == REDIS_REPLY_ARRAY && too_late.elements > 0) {
    std::vector<std::string> cut{"ZADD", keys.bans, "XX", "LT"};
    for (std::size_t i = 0; i < too_late.elements; ++i) {
      cut.push_back(latest);
      cut.push_back(text_of(*too_late.element[i]));
    }
    if (run_all(context, {cut}, problem).empty()) return false;
  }
  replies = run_all(
      context, {{"ZRANGEBYSCORE", keys.bans, "(" + now_text, "+inf"}}, problem);
  if (replies.empty()) return false;
  const redisReply& members = *replies[0];
  if (members.type != REDIS_REPLY_ARRAY) {
    problem = "ZRANGEBYSCORE: unexpected reply";
    return false;
  }
  active.clear();
  for (std::size_t i = 0; i < members.elements; ++i) {
    const std::string ip = text_of(*members.element[i]);
    if (!is_ip_literal(ip)) {
      dropped_.fetch_add(1);
      continue;
    }
    active.push_back(ip);
  }
  return true;
}

void fleet_state::ban_all(const std::vector<std::string>& ips) {
  std::atomic<std::size_t> next{0};
  const auto ban_some = [&] {
    for (std::size_t i = next++; i < ips.size() && !stop.load(); i = next++)
      ban_from_fleet(ips[i]);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(catch_up_threads, ips.size());
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(ban_some);
  } catch (const std::system_error&) {
    // Fewer helpers: the bans are made all the same, more slowly.
  }
  ban_some();
  for (std::thread& helper : helpers) helper.join();
}

std::string fleet_state::listen(redisContext* subscriber) {
  while (!stop.load()) {
    // A caller's command failed while the subscription stands: the catch-up
    // is the probe that closes the circuit again.
    if (!connected()) {
      std::vector<std::string> to_ban;
      std::string problem;
      if (!catch_up(to_ban, problem)) return problem;
      mark_connected();
      ban_all(to_ban);
    }
    void* raw = nullptr;
    if (redisGetReplyFromReader(subscriber, &raw) != REDIS_OK)
      return command_problem(*subscriber, nullptr, "SUBSCRIBE");
    const redis_reply reply(static_cast<redisReply*>(raw));
    if (reply) {
      on_message(*reply);
      continue;
    }
    pollfd descriptor{subscriber->fd, POLLIN, 0};
    const int ready = poll(&descriptor, 1, listen_poll_ms);
    if (ready < 0 && errno != EINTR) return "SUBSCRIBE: poll failed";
    if (ready > 0 && redisBufferRead(subscriber) != REDIS_OK)
      return command_problem(*subscriber, nullptr, "SUBSCRIBE");
  }
  return {};
}

void fleet_state::on_message(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3) {
    dropped_.fetch_add(1);
    return;
  }
  const redisReply& kind = *reply.element[0];
  const redisReply& payload = *reply.element[2];
  if (kind.type != REDIS_REPLY_STRING ||
      std::string(kind.str, kind.len) != "message" ||
      payload.type != REDIS_REPLY_STRING) {
    dropped_.fetch_add(1);
    return;
  }
  std::string sender;
  std::string ip;
  if (!parse_announcement(std::string(payload.str, payload.len), sender, ip)) {
    dropped_.fetch_add(1);
    return;
  }
  if (sender != origin) ban_from_fleet(ip);
}

// The address a peer names is banned in its one spelling, whatever spelling
// the peer used; the manager compares addresses, so a white list entry of
// any spelling keeps it out.
void fleet_state::ban_from_fleet(const std::string& ip) {
  const std::string key = address_key(ip);
  // A forged ban of the Redis server would cut this host off from the fleet
  // for the ban's duration; said even where the white list keeps it out,
  // as such a ban is an attack on the fleet.
  const std::string server = redis_address_in(key);
  if (!server.empty()) {
    warden.log_event(log_prefix + "refused the fleet's ban of " + quoted(key) +
                     ": it would shut out the fleet's Redis server at " +
                     quoted(server));
    return;
  }
  if (warden.is_in_white_list(key) || warden.is_banned(key)) return;
  // The announcing host counted this ban in the fleet's record: it is the
  // count-th, here too, unless this host has counted more.
  const uint32_t count = shared_repeat_count(key);
  if (count > 1) warden.remember_bans(key, count - 1);
  warden.ban(key, ban_cause::fleet);
  // Counted afresh once the ban is lifted, as after a ban of the manager's.
  warden.unfail(key);
}

fleet::fleet(gatewarden& warden, const std::string& redis_url,
             const std::string& fleet_name, const uint32_t& fail_minutes,
             const uint32_t& fail_limit) {
  redis_endpoint endpoint;
  const std::string problem = parse_redis_url(redis_url, endpoint);
  if (!problem.empty()) {
    throw std::invalid_argument(
        "fleet: redis_url is not redis://[user:password@]host:port: " +
        problem);
  }
  if (!is_fleet_name(fleet_name)) {
    throw std::invalid_argument(
        "fleet: fleet_name holds a character other than A-Z a-z 0-9 . _ - "
        "or is not 1 to 64 of them");
  }
  state = std::make_unique<fleet_state>(warden, endpoint, fleet_name,
                                        fail_minutes, fail_limit);
}

fleet::fleet(gatewarden& warden, const std::string& redis_url,
             const std::string& fleet_name)
    : fleet(warden, redis_url, fleet_name, warden.fail_minutes(),
            warden.failure_limit()) {}

fleet::~fleet() = default;

// A client on the same link comes with its zone ("fe80::1%eth0"), which names
// no address that Redis could share: the address is the client on every host.
bool fleet::fail(const std::string& ip) {
  return state->fail(without_zone(ip));
}
bool fleet::unfail(const std::string& ip) {
  return state->unfail(without_zone(ip));
}
bool fleet::connected() { return state->connected(); }

fleet::attempt fleet::admit(const std::string& text) {
  const std::string ip = without_zone(text);
  attempt taken(state->manager().admit(ip), state.get(), ip, std::string());
  if (!taken) return taken;
  bool refused = false;
  taken.shared_ = state->take_place(ip, refused);
  if (refused) {
    taken.local_.reset();
    taken.admitted_ = false;
  }
  return taken;
}

fleet::attempt::attempt(gatewarden::attempt local, fleet_state* state,
                        std::string ip, std::string shared)
    : state_(state),
      ip_(std::move(ip)),
      shared_(std::move(shared)),
      admitted_(static_cast<bool>(local)),
      banned_(local.banned()) {
  if (admitted_) local_.emplace(std::move(local));
}

fleet::attempt::attempt(attempt&& other) noexcept
    : local_(std::move(other.local_)),
      state_(std::exchange(other.state_, nullptr)),
      ip_(std::move(other.ip_)),
      shared_(std::move(other.shared_)),
      admitted_(std::exchange(other.admitted_, false)),
      banned_(std::exchange(other.banned_, false)) {
  other.local_.reset();
  other.shared_.clear();
}

fleet::attempt& fleet::attempt::operator=(attempt&& other) noexcept {
  if (this == &other) return *this;
  end();
  local_ = std::move(other.local_);
  other.local_.reset();
  state_ = std::exchange(other.state_, nullptr);
  ip_ = std::move(other.ip_);
  shared_ = std::move(other.shared_);
  other.shared_.clear();
  admitted_ = std::exchange(other.admitted_, false);
  banned_ = std::exchange(other.banned_, false);
  return *this;
}

fleet::attempt::~attempt() { end(); }

void fleet::attempt::end() noexcept {
  if (!shared_.empty()) state_->leave_place(shared_);
  shared_.clear();
  local_.reset();
}

// The place in the fleet's count is left after the verdict, once the
// shared record holds the failure.
bool fleet::attempt::failed() {
  if (!local_) return false;
  const bool counted = state_->fail(ip_, &*local_);
  end();
  return counted;
}

bool fleet::attempt::succeeded() {
  if (!local_) return false;
  const bool had_record = state_->unfail(ip_, &*local_);
  end();
  return had_record;
}
std::uint64_t fleet::dropped_messages() { return state->dropped(); }
std::string fleet::last_error() { return state->last_error(); }

}  // namespace dovrik
