#include "gatewarden.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "address.hpp"
#include "ban_file.hpp"
#include "firewall.hpp"
#include "nftables.hpp"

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
      db_file(db_file) {
  if (options.firewall == firewall_backend::nftables)
    nftables = std::make_unique<nftables_firewall>();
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
  bool ok = firewall_ban(ip);
  const std::lock_guard<std::mutex> lock(ban_mtx);
  record_ban(_ban{ip, time(nullptr)});
  if (ok) ok = update_db();
  return ok;
}

void gatewarden::record_ban(_ban entry) {
  banned.push_back(std::move(entry));
  try {
    const std::lock_guard<std::shared_mutex> lock(banned_count_mtx);
    ++banned_count[banned.back().ip];
  } catch (...) {
    banned.pop_back();  // the two stay in step even when memory runs out
    throw;
  }
}

bool gatewarden::unban(std::size_t position) {
  std::string ip;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    ip = banned[position].ip;
  }
  bool ok = firewall_lift(ip);
  const std::lock_guard<std::mutex> lock(ban_mtx);
  {
    const std::lock_guard<std::shared_mutex> count_lock(banned_count_mtx);
    const auto count = banned_count.find(ip);
    if (--count->second == 0) banned_count.erase(count);
  }
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(position));
  if (ok) ok = update_db();
  return ok;
}

void gatewarden::add_white_list(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(white_list_mtx);
  if (std::find(white_list.begin(), white_list.end(), ip) == white_list.end())
    white_list.push_back(ip);
}

void gatewarden::add_white_list(const std::vector<std::string>& ips) {
  for (const std::string& ip : ips) add_white_list(ip);
}

void gatewarden::add_white_list(std::initializer_list<std::string> ips) {
  for (const std::string& ip : ips) add_white_list(ip);
}

bool gatewarden::is_in_white_list(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(white_list_mtx);
  return std::find(white_list.begin(), white_list.end(), ip) !=
         white_list.end();
}

bool gatewarden::fail(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(fail_mtx);
  if (is_in_white_list(ip)) return false;
  _fail& record = failed[ip];
  if (record.count == 0) {
    record.count = 1;
    record.start = time(nullptr);
    return true;
  }
  ++record.count;
  if (record.count >= fail_limit) {
    ban(ip);
    failed.erase(ip);
  }
  return true;
}

bool gatewarden::unfail(const std::string& ip) {
  const std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(ip) > 0;
}

bool gatewarden::is_banned(const std::string& ip) {
  const std::shared_lock<std::shared_mutex> lock(banned_count_mtx);
  return banned_count.find(ip) != banned_count.end();
}

bool gatewarden::firewall_ban(const std::string& ip) {
  if (nftables) return nftables->ban(ip, ban_duration);
  const bool ok = insert_deny_rule(ip);
  // The rule keeps out new connections only: the firewall lets the packets
  // of open ones pass before it looks at any rule of its user.
  if (ok) close_connections(ip);
  return ok;
}

bool gatewarden::firewall_lift(const std::string& ip) {
  if (nftables) return nftables->lift(ip);
  return delete_deny_rule(ip);
}

void gatewarden::load_db() {
  remove_stale_temporaries(db_file);
  // No other thread runs yet, so ban_mtx need not be taken.
  std::vector<_ban> loaded;
  read_ban_file(db_file, loaded);
  for (_ban& entry : loaded) record_ban(std::move(entry));
  if (!nftables) return;
  // The kernel may have dropped the elements meanwhile (a reboot, a flushed
  // ruleset), or hold them still: either way each gets the time it has left.
  std::vector<nft_entry> left;
  const time_t now = time(nullptr);
  for (const _ban& entry : banned) {
    // A start ahead of the clock (a clock set back) gets the whole duration.
    const double seconds =
        static_cast<double>(ban_duration) -
        std::max(0.0, difftime(now, entry.start));
    if (seconds >= 1)
      left.push_back(nft_entry{entry.ip, static_cast<int64_t>(seconds)});
  }
  nftables->restore(left);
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
