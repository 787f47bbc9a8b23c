#include "gatewarden.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "address.hpp"
#include "ban_file.hpp"
#include "firewall.hpp"

#if defined(__SANITIZE_THREAD__)
#define GATEWARDEN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GATEWARDEN_THREAD_SANITIZER 1
#endif
#endif

#ifdef GATEWARDEN_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace dovrik {

namespace {

constexpr uint32_t sweep_period_seconds = 60;

// Sleeps in steps of one second until seconds have passed or flag is false.
// Always sleeps at least one second.  The time is measured on the monotonic
// clock: on the wall clock, a step back of an hour would hold off every
// sweep for that hour.
void sleep_if(const uint32_t& seconds, const std::atomic<bool>& flag) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0 = clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } while (clock::now() - t0 < std::chrono::seconds(seconds) && flag);
}

// Minutes to seconds without wrapping: a longer interval than 32 bits of
// seconds hold is as good as "never" for a failure record.
uint32_t minutes_to_seconds_u32(uint32_t minutes) {
  const uint64_t seconds = uint64_t{minutes} * 60;
  return static_cast<uint32_t>(
      std::min<uint64_t>(seconds, std::numeric_limits<uint32_t>::max()));
}

// std::mutex ends without pthread_mutex_destroy(), so ThreadSanitizer would
// take a later manager at the same address for this one and see its locks
// taken in an order that no single manager ever takes them.
void forget_lock(std::mutex& lock) {
#ifdef GATEWARDEN_THREAD_SANITIZER
  __tsan_mutex_destroy(&lock, 0);
#else
  static_cast<void>(lock);
#endif
}

// Returns prefix when it lies between shortest and full; throws otherwise.
uint32_t checked_prefix(uint32_t prefix, uint32_t shortest, uint32_t full,
                        const char* name) {
  if (prefix < shortest || prefix > full)
    throw std::invalid_argument("gatewarden: " + std::string(name) + " " +
                                std::to_string(prefix) + " is not within " +
                                std::to_string(shortest) + " to " +
                                std::to_string(full));
  return prefix;
}

}  // namespace

gatewarden::gatewarden(const uint32_t& ban_minutes,
                       const uint32_t& fail_minutes, const uint32_t& fail_limit,
                       const std::string& db_file)
    : gatewarden(ban_minutes, fail_minutes, fail_limit, db_file,
                 gatewarden_options{}) {}

gatewarden::gatewarden(const uint32_t& ban_minutes,
                       const uint32_t& fail_minutes, const uint32_t& fail_limit,
                       const std::string& db_file,
                       const gatewarden_options& options)
    : ban_duration(int64_t{ban_minutes} * 60),
      fail_interval(minutes_to_seconds_u32(fail_minutes)),
      fail_limit(fail_limit),
      db_file(db_file),
      ipv4_prefix(checked_prefix(options.ipv4_prefix, min_ipv4_ban_prefix, 32,
                                 "ipv4_prefix")),
      ipv6_prefix(checked_prefix(options.ipv6_prefix, min_ipv6_ban_prefix, 128,
                                 "ipv6_prefix")) {
  load_db();
  sweeper = std::async(std::launch::async, &gatewarden::sweep, this);
}

gatewarden::~gatewarden() {
  run = false;
  try {
    sweeper.get();
  } catch (...) {
    // Only exhausted memory can end the sweeper by an exception; a destructor
    // has nobody to hand it to.
  }
  forget_lock(white_list_mtx);
  forget_lock(fail_mtx);
  forget_lock(ban_mtx);
}

bool gatewarden::ban(const std::string& ip) {
  // A text that is no address could never be lifted, and its line feeds or
  // hyphens would corrupt the ban file for the next start.
  if (!is_ip_literal(ip) || is_in_white_list(ip)) return false;
  const std::string target = ban_target(ip);
  bool ok = ufw_ban(target);
  // The rule keeps out new connections only: the firewall lets the packets
  // of open ones pass before it looks at any rule of its user.
  if (ok) close_connections(target);
  const std::lock_guard<std::mutex> lock(ban_mtx);
  record_ban(_ban{target, time(nullptr)});
  if (ok) ok = update_db();
  return ok;
}

std::string gatewarden::ban_target(const std::string& ip) {
  ip_network address;
  if (!parse_address(ip, address)) return ip;
  const ip_network network =
      widen(address, address.ipv6 ? ipv6_prefix : ipv4_prefix);
  // A ban of the network would shut out an address that the operator meant
  // to protect.
  if (network.prefix == address.prefix || white_list_overlaps(network))
    return ip;
  return network_text(network);
}

std::string gatewarden::client_key(const std::string& ip) const {
  return dovrik::client_key(ip, ipv4_prefix, ipv6_prefix);
}

void gatewarden::record_ban(_ban entry) {
  banned.push_back(std::move(entry));
  try {
    const std::lock_guard<std::shared_mutex> lock(banned_count_mtx);
    ip_network network;
    if (parse_network(banned.back().ip, network) &&
        network.prefix < (network.ipv6 ? 128u : 32u))
      ++banned_prefixes[{network.ipv6, network.prefix}];
    ++banned_count[address_key(banned.back().ip)];
  } catch (...) {
    banned.pop_back();  // the two stay in step even when memory runs out
    throw;
  }
}

void gatewarden::count_lift(const std::string& ip) {
  const std::lock_guard<std::shared_mutex> lock(banned_count_mtx);
  const auto count = banned_count.find(address_key(ip));
  if (--count->second == 0) banned_count.erase(count);
  ip_network network;
  if (parse_network(ip, network) &&
      network.prefix < (network.ipv6 ? 128u : 32u)) {
    const auto prefix = banned_prefixes.find({network.ipv6, network.prefix});
    if (--prefix->second == 0) banned_prefixes.erase(prefix);
  }
}

bool gatewarden::unban(std::size_t position) {
  std::string ip;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    ip = banned[position].ip;
  }
  bool ok = ufw_unban(ip);
  const std::lock_guard<std::mutex> lock(ban_mtx);
  count_lift(ip);
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(position));
  if (ok) ok = update_db();
  return ok;
}

void gatewarden::add_white_list(const std::string& ip) {
  const std::string key = address_key(ip);
  ip_network network;
  const bool is_network = parse_network(ip, network);
  const std::lock_guard<std::mutex> lock(white_list_mtx);
  if (std::find(white_list.begin(), white_list.end(), key) != white_list.end())
    return;
  white_list.push_back(key);
  if (!is_network) return;
  try {
    white_networks.push_back(network);
  } catch (...) {
    white_list.pop_back();
    throw;
  }
}

bool gatewarden::remove_white_list(const std::string& ip) {
  const std::string key = address_key(ip);
  ip_network network;
  const bool is_network = parse_network(ip, network);
  const std::lock_guard<std::mutex> lock(white_list_mtx);
  const auto entry = std::find(white_list.begin(), white_list.end(), key);
  if (entry == white_list.end()) return false;
  white_list.erase(entry);
  if (is_network)
    white_networks.erase(std::find_if(
        white_networks.begin(), white_networks.end(),
        [&](const ip_network& listed) { return network_text(listed) == key; }));
  return true;
}

void gatewarden::add_white_list(const std::vector<std::string>& ips) {
  for (const std::string& ip : ips) add_white_list(ip);
}

void gatewarden::add_white_list(std::initializer_list<std::string> ips) {
  for (const std::string& ip : ips) add_white_list(ip);
}

bool gatewarden::is_in_white_list(const std::string& ip) {
  ip_network network;
  if (!parse_network(ip, network)) {
    const std::lock_guard<std::mutex> lock(white_list_mtx);
    return std::find(white_list.begin(), white_list.end(), ip) !=
           white_list.end();
  }
  const std::lock_guard<std::mutex> lock(white_list_mtx);
  return std::any_of(
      white_networks.begin(), white_networks.end(),
      [&](const ip_network& listed) { return contains(listed, network); });
}

bool gatewarden::white_list_overlaps(const ip_network& network) {
  const std::lock_guard<std::mutex> lock(white_list_mtx);
  return std::any_of(white_networks.begin(), white_networks.end(),
                     [&](const ip_network& listed) {
                       return contains(network, listed) ||
                              contains(listed, network);
                     });
}

bool gatewarden::fail(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(fail_mtx);
  if (is_in_white_list(ip)) return false;
  const std::string key = client_key(ip);
  _fail& record = failed[key];
  if (record.count == 0) {
    record.count = 1;
    record.start = time(nullptr);
    return true;
  }
  ++record.count;
  if (record.count >= fail_limit) {
    ban(ip);
    failed.erase(key);
  }
  return true;
}

bool gatewarden::unfail(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(client_key(ip)) > 0;
}

bool gatewarden::is_banned(const std::string& ip) {
  ip_network network;
  if (!parse_network(ip, network)) {
    const std::shared_lock<std::shared_mutex> lock(banned_count_mtx);
    return banned_count.find(ip) != banned_count.end();
  }
  const std::shared_lock<std::shared_mutex> lock(banned_count_mtx);
  if (banned_count.find(network_text(network)) != banned_count.end())
    return true;
  for (const auto& banned_prefix : banned_prefixes) {
    const auto [ipv6, prefix] = banned_prefix.first;
    if (ipv6 == network.ipv6 && prefix < network.prefix &&
        banned_count.find(network_text(widen(network, prefix))) !=
            banned_count.end())
      return true;
  }
  return false;
}

bool gatewarden::ufw_ban(const std::string& ip) { return insert_deny_rule(ip); }

bool gatewarden::ufw_unban(const std::string& ip) {
  return delete_deny_rule(ip);
}

void gatewarden::load_db() {
  remove_stale_temporaries(db_file);
  // No other thread runs yet, so ban_mtx need not be taken.
  std::vector<_ban> loaded;
  read_ban_file(db_file, loaded);
  for (_ban& entry : loaded) record_ban(std::move(entry));
}

bool gatewarden::update_db() { return write_ban_file(db_file, banned); }

void gatewarden::sweep() {
  do {
    sleep_if(sweep_period_seconds, run);

    std::size_t position = 0;
    for (;;) {
      time_t start;
      {
        const std::lock_guard<std::mutex> lock(ban_mtx);
        if (position >= banned.size()) break;
        start = banned[position].start;
      }
      if (difftime(time(nullptr), start) >= static_cast<double>(ban_duration))
        unban(position);
      else
        ++position;
    }

    const std::lock_guard<std::mutex> lock(fail_mtx);
    for (auto record = failed.begin(); record != failed.end();) {
      if (difftime(time(nullptr), record->second.start) >= fail_interval)
        record = failed.erase(record);
      else
        ++record;
    }
  } while (run);
}

}  // namespace dovrik
