#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "fleet_records.hpp"
#include "gatewarden_fleet.hpp"
#include "redis_connection.hpp"

namespace dovrik {

namespace {

// How long the background thread waits between two attempts to reach
// Redis, and at most between two looks at its stop flag while it listens.
constexpr std::chrono::milliseconds retry_interval{250};
constexpr int listen_poll_ms = 100;

struct script {
  const std::string& text;
  std::string sha;  // set once, before the fleet first counts as connected
};

}  // namespace

class fleet_state {
 public:
  fleet_state(gatewarden& warden, const redis_endpoint& endpoint,
              const std::string& fleet_name, uint32_t fail_minutes,
              uint32_t fail_limit);
  ~fleet_state();
  fleet_state(const fleet_state&) = delete;
  fleet_state& operator=(const fleet_state&) = delete;

  bool fail(const std::string& ip);
  bool unfail(const std::string& ip);
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  bool fail_locally(const std::string& ip);

  // Counts one failure of ip in its shared record and returns the count, or
  // -1 when Redis could not be reached, which opens the circuit: no caller
  // tries Redis again until the background thread has reconnected.
  long long count_failure(const std::string& ip);

  // An idle connection of the pool, else a new one (null when that fails).
  redis_context take_connection();
  void give_back(redis_context context);

  // Runs s on a pooled connection; null when Redis could not be reached or
  // refused it, which opens the circuit as count_failure() does.
  redis_reply eval(script& s, const std::vector<std::string>& keys,
                   const std::vector<std::string>& args);
  redis_reply eval_on(redisContext* context, script& s,
                      const std::vector<std::string>& keys,
                      const std::vector<std::string>& args);
  void disconnect();

  // The background thread: connects, subscribes, catches up, listens.
  void run();
  bool catch_up();
  void listen(redisContext* subscriber);
  void on_message(const redisReply& reply);
  void ban_from_fleet(const std::string& ip);
  bool wait_for_retry();  // false when stopping

  gatewarden& warden;
  const redis_endpoint endpoint;
  const fleet_keys keys;
  const std::string window_ms;
  const long long limit;  // the count that bans
  const std::string ban_ms;
  const std::string origin;

  script ban_script_{ban_script(), {}};
  script active_bans_script_{active_bans_script(), {}};

  std::mutex pool_mtx;
  std::vector<redis_context> pool;  // idle connections, guarded by pool_mtx

  // Bans made here while disconnected, to be announced on reconnection.
  std::mutex pending_mtx;
  std::set<std::string> pending;  // guarded by pending_mtx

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
      window_ms(std::to_string(uint64_t{fail_minutes} * 60000)),
      // As the local manager counts: the first failure never bans.
      limit(std::max<long long>(fail_limit, 2)),
      ban_ms(std::to_string(uint64_t{warden.ban_minutes()} * 60000)),
      origin(random_origin()),
      background(&fleet_state::run, this) {}

fleet_state::~fleet_state() {
  {
    const std::lock_guard<std::mutex> lock(stop_mtx);
    stop.store(true);
  }
  stop_cv.notify_all();
  background.join();
}

bool fleet_state::fail(const std::string& ip) {
  if (warden.is_in_white_list(ip)) return false;
  if (!is_ip_literal(ip) || !connected()) return fail_locally(ip);
  const long long count = count_failure(ip);
  if (count < 0) return fail_locally(ip);
  if (count >= limit) {
    // Announced first, so that the other hosts' firewall commands run while
    // this host's does.
    if (!eval(ban_script_, {keys.bans, keys.fail(warden.client_key(ip))},
              {ban_ms, keys.channel, announcement(origin, ip), ip})) {
      const std::lock_guard<std::mutex> lock(pending_mtx);
      pending.insert(ip);
    }
    // Failures that other hosts count while this one bans may reach the
    // limit again; the manager already holds the ban then.
    if (!warden.is_banned(ip)) warden.ban(ip);
    // A record counted here while Redis was away ends with the ban.
    warden.unfail(ip);
  }
  return true;
}

long long fleet_state::count_failure(const std::string& ip) {
  redis_context context = take_connection();
  if (!context) {
    disconnect();
    return -1;
  }
  // All the spellings of an address, and with a prefix set all the addresses
  // of a network, share one count on every host.
  const std::string key = keys.fail(warden.client_key(ip));
  const std::vector<redis_reply> replies = run_pipeline(
      context.get(), {{"INCR", key}, {"PEXPIRE", key, window_ms, "NX"}});
  // A server older than 7.0 refuses PEXPIRE's NX: the records would never
  // expire, so it counts as unreachable.
  if (replies.size() != 2 || replies[0]->type != REDIS_REPLY_INTEGER ||
      replies[1]->type != REDIS_REPLY_INTEGER) {
    disconnect();
    return -1;
  }
  give_back(std::move(context));
  return replies[0]->integer;
}

redis_context fleet_state::take_connection() {
  {
    const std::lock_guard<std::mutex> lock(pool_mtx);
    if (!pool.empty()) {
      redis_context context = std::move(pool.back());
      pool.pop_back();
      return context;
    }
  }
  return connect_redis(endpoint);
}

void fleet_state::give_back(redis_context context) {
  const std::lock_guard<std::mutex> lock(pool_mtx);
  pool.push_back(std::move(context));
}

bool fleet_state::fail_locally(const std::string& ip) {
  const bool was_banned = warden.is_banned(ip);
  const bool counted = warden.fail(ip);
  if (!was_banned && warden.is_banned(ip) && is_ip_literal(ip)) {
    const std::lock_guard<std::mutex> lock(pending_mtx);
    pending.insert(ip);
  }
  return counted;
}

bool fleet_state::unfail(const std::string& ip) {
  bool had_record = warden.unfail(ip);
  if (!is_ip_literal(ip) || !connected()) return had_record;
  redis_context context = take_connection();
  const redis_reply reply =
      context ? run_command(context.get(),
                            {"DEL", keys.fail(warden.client_key(ip))})
              : nullptr;
  if (!reply || reply->type != REDIS_REPLY_INTEGER) {
    disconnect();
    return had_record;
  }
  give_back(std::move(context));
  return had_record || reply->integer > 0;
}

redis_reply fleet_state::eval(script& s, const std::vector<std::string>& keys,
                              const std::vector<std::string>& args) {
  redis_context context = take_connection();
  redis_reply reply = context ? eval_on(context.get(), s, keys, args) : nullptr;
  if (!reply) {
    disconnect();
    return nullptr;
  }
  give_back(std::move(context));
  return reply;
}

redis_reply fleet_state::eval_on(redisContext* context, script& s,
                                 const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> words{"EVALSHA", s.sha, std::to_string(keys.size())};
  words.insert(words.end(), keys.begin(), keys.end());
  words.insert(words.end(), args.begin(), args.end());
  redis_reply reply = run_command(context, words);
  // A restarted or flushed server has forgotten the script: EVAL sends it
  // along and caches it again.
  if (reply && reply->type == REDIS_REPLY_ERROR &&
      std::string(reply->str, reply->len).compare(0, 8, "NOSCRIPT") == 0) {
    words[0] = "EVAL";
    words[1] = s.text;
    reply = run_command(context, words);
  }
  if (reply && reply->type == REDIS_REPLY_ERROR) return nullptr;
  return reply;
}

void fleet_state::disconnect() {
  connected_.store(false, std::memory_order_release);
  const std::lock_guard<std::mutex> lock(pool_mtx);
  pool.clear();
}

bool fleet_state::wait_for_retry() {
  std::unique_lock<std::mutex> lock(stop_mtx);
  return !stop_cv.wait_for(lock, retry_interval,
                           [this] { return stop.load(); });
}

void fleet_state::run() {
  while (!stop.load()) {
    redis_context subscriber = connect_redis(endpoint);
    if (subscriber) {
      const redis_reply reply =
          run_command(subscriber.get(), {"SUBSCRIBE", keys.channel});
      // Subscribed first, caught up second: no announcement falls between.
      if (reply && reply->type == REDIS_REPLY_ARRAY && catch_up()) {
        connected_.store(true, std::memory_order_release);
        listen(subscriber.get());
        disconnect();
      }
    }
    if (!wait_for_retry()) return;
  }
}

bool fleet_state::catch_up() {
  redis_context context = connect_redis(endpoint);
  if (!context) return false;
  for (script* s : {&ban_script_, &active_bans_script_}) {
    if (!s->sha.empty()) continue;
    const redis_reply reply =
        run_command(context.get(), {"SCRIPT", "LOAD", s->text});
    if (!reply || reply->type != REDIS_REPLY_STRING) return false;
    s->sha.assign(reply->str, reply->len);
  }

  std::set<std::string> unannounced;
  {
    const std::lock_guard<std::mutex> lock(pending_mtx);
    unannounced.swap(pending);
  }
  for (auto ip = unannounced.begin(); ip != unannounced.end();) {
    if (!eval_on(context.get(), ban_script_,
                 {keys.bans, keys.fail(warden.client_key(*ip))},
                 {ban_ms, keys.channel, announcement(origin, *ip), *ip})) {
      break;
    }
    ip = unannounced.erase(ip);
  }
  if (!unannounced.empty()) {
    const std::lock_guard<std::mutex> lock(pending_mtx);
    pending.insert(unannounced.begin(), unannounced.end());
    return false;
  }

  const redis_reply active =
      eval_on(context.get(), active_bans_script_, {keys.bans}, {});
  if (!active || active->type != REDIS_REPLY_ARRAY) return false;
  for (std::size_t i = 0; i < active->elements && !stop.load(); ++i) {
    const redisReply& element = *active->element[i];
    std::string ip;
    if (element.type == REDIS_REPLY_STRING) ip.assign(element.str, element.len);
    if (!is_ip_literal(ip)) {
      dropped_.fetch_add(1);
      continue;
    }
    ban_from_fleet(ip);
  }

  const std::lock_guard<std::mutex> lock(pool_mtx);
  pool.clear();
  pool.push_back(std::move(context));
  return true;
}

void fleet_state::listen(redisContext* subscriber) {
  while (!stop.load()) {
    // A caller's command failed while the subscription stands: the catch-up
    // is the probe that closes the circuit again.
    if (!connected()) {
      if (!catch_up()) return;
      connected_.store(true, std::memory_order_release);
    }
    void* raw = nullptr;
    if (redisGetReplyFromReader(subscriber, &raw) != REDIS_OK) return;
    const redis_reply reply(static_cast<redisReply*>(raw));
    if (reply) {
      on_message(*reply);
      continue;
    }
    pollfd descriptor{subscriber->fd, POLLIN, 0};
    const int ready = poll(&descriptor, 1, listen_poll_ms);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && redisBufferRead(subscriber) != REDIS_OK) return;
  }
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

void fleet_state::ban_from_fleet(const std::string& ip) {
  if (warden.is_in_white_list(ip) || warden.is_banned(ip)) return;
  warden.ban(ip);
}

fleet::fleet(gatewarden& warden, const std::string& redis_url,
             const std::string& fleet_name, const uint32_t& fail_minutes,
             const uint32_t& fail_limit) {
  redis_endpoint endpoint;
  if (!parse_redis_url(redis_url, endpoint)) {
    throw std::invalid_argument(
        "fleet: redis_url is not redis://[user:password@]host:port");
  }
  if (!is_fleet_name(fleet_name)) {
    throw std::invalid_argument(
        "fleet: fleet_name holds a character other than A-Z a-z 0-9 . _ -");
  }
  state = std::make_unique<fleet_state>(warden, endpoint, fleet_name,
                                        fail_minutes, fail_limit);
}

fleet::~fleet() = default;

bool fleet::fail(const std::string& ip) { return state->fail(ip); }
bool fleet::unfail(const std::string& ip) { return state->unfail(ip); }
bool fleet::connected() { return state->connected(); }
std::uint64_t fleet::dropped_messages() { return state->dropped(); }

}  // namespace dovrik
