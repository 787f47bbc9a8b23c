#include "gatewarden.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "address.hpp"
#include "ban_index.hpp"
#include "ban_list.hpp"
#include "ban_queue.hpp"
#include "control/control_protocol.hpp"
#include "control/control_socket.hpp"
#include "descriptor_io.hpp"
#include "error.hpp"
#include "event_log.hpp"
#include "failure_stripe.hpp"
#include "firewall/firewall.hpp"
#include "firewall/nftables.hpp"
#include "forget_lock.hpp"
#include "quoted.hpp"
#include "stop_signal.hpp"
#include "store/ban_file.hpp"
#include "store/ban_history.hpp"
#include "striped_mutex.hpp"

namespace dovrik {

namespace {

constexpr uint32_t sweep_period_seconds = 60;
// How many bans the walks over the whole list (the sweeper's, a rewrite's)
// take under one hold of the list's lock: a ban or a lift made meanwhile
// waits for one piece, not for the whole walk.
constexpr std::size_t bans_per_piece = 4096;
// How many bans the sweeper drops from the list under one hold of its locks;
// between two holds it gives way to the threads that wait for them.
constexpr std::size_t forgets_per_hold = 16;
// The most expired bans that the sweeper lifts with one rewrite of the file.
constexpr std::size_t lifts_per_batch = 100000;

// Minutes to seconds without wrapping: a longer interval than 32 bits of
// seconds hold is as good as "never" for a failure record.
uint32_t minutes_to_seconds_u32(uint32_t minutes) {
  const uint64_t seconds = uint64_t{minutes} * 60;
  return static_cast<uint32_t>(
      std::min<uint64_t>(seconds, std::numeric_limits<uint32_t>::max()));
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

double checked_factor(double factor) {
  if (!(factor >= 1 && factor <= 1000))
    throw std::invalid_argument("gatewarden: repeat_factor " +
                                std::to_string(factor) +
                                " is not within 1 to 1000");
  return factor;
}

// start + seconds, at most the latest time there is.
time_t end_of(time_t start, int64_t seconds) {
  return seconds > std::numeric_limits<time_t>::max() - start
             ? std::numeric_limits<time_t>::max()
             : start + seconds;
}

// The path of a ban file that a rewrite can write; throws otherwise.
const std::string& writable_ban_file(const std::string& path) {
  check_ban_file_writable(path);
  return path;
}

// The seconds that a ban started at start has left at now; a start ahead of
// the clock (a clock set back) gets the whole duration.
double seconds_left(time_t start, time_t now, int64_t duration) {
  return static_cast<double>(duration) - std::max(0.0, difftime(now, start));
}

std::unique_ptr<firewall_driver> make_firewall(
    const gatewarden_options& options, const event_log& log) {
  if (options.firewall == firewall_backend::nftables)
    return std::make_unique<nftables_firewall>(options.nftables_table, log);
  return std::make_unique<ufw_firewall>(options.firewall_lock, log);
}

}  // namespace

bool gatewarden::table_key_less::operator()(
    const table_key& left, const table_key& right) const noexcept {
  if (left.high != right.high) return left.high < right.high;
  if (left.low != right.low) return left.low < right.low;
  return left.code < right.code;
}

bool gatewarden::table_key_equal::operator()(
    const table_key& left, const table_key& right) const noexcept {
  return left.high == right.high && left.low == right.low &&
         left.code == right.code;
}

// Folded and multiplied by an odd constant, so that keys that differ in any
// byte, IPv4 ones in the high word's upper half alone, spread over the
// buckets.
std::size_t gatewarden::table_key_hash::operator()(
    const table_key& key) const noexcept {
  uint64_t mixed =
      key.high ^ key.high >> 32 ^ key.low * 0xc2b2ae3d27d4eb4fu ^ key.code;
  mixed *= 0x9e3779b97f4a7c15u;
  mixed ^= mixed >> 32;
  return static_cast<std::size_t>(mixed);
}

gatewarden::table_key gatewarden::key_of(const ip_network& network) {
  table_key key;
  key.high = address_word(network.bytes.data());
  key.low = address_word(network.bytes.data() + 8);
  key.code = static_cast<unsigned char>(network.ipv6 ? 33 + network.prefix
                                                     : network.prefix);
  return key;
}

ip_network gatewarden::network_of(const table_key& key) {
  ip_network network;
  network.ipv6 = key.code > 32;
  network.prefix = network.ipv6 ? key.code - 33u : key.code;
  put_address_word(key.high, network.bytes.data());
  put_address_word(key.low, network.bytes.data() + 8);
  return network;
}

gatewarden::gatewarden(const uint32_t& ban_minutes,
                       const uint32_t& fail_minutes, const uint32_t& fail_limit,
                       const std::string& db_file)
    : gatewarden(ban_minutes, fail_minutes, fail_limit, db_file,
                 gatewarden_options{}) {}

gatewarden::gatewarden(const uint32_t& ban_minutes,
                       const uint32_t& fail_minutes, const uint32_t& fail_limit,
                       const std::string& db_file,
                       const gatewarden_options& options)
    : fail_stripes(std::make_unique<fail_stripe[]>(failure_stripe_count)),
      white_list_mtx(std::make_unique<striped_shared_mutex>()),
      ban_duration(int64_t{ban_minutes} * 60),
      fail_interval(minutes_to_seconds_u32(fail_minutes)),
      fail_limit(fail_limit),
      // Before the firewall, whose set-up may run a command.
      db_file(writable_ban_file(db_file)),
      ipv4_prefix(checked_prefix(options.ipv4_prefix, min_ipv4_ban_prefix, 32,
                                 "ipv4_prefix")),
      ipv6_prefix(checked_prefix(options.ipv6_prefix, min_ipv6_ban_prefix, 128,
                                 "ipv6_prefix")),
      repeat_factor(checked_factor(options.repeat_factor)),
      repeat_longest(std::max<int64_t>(int64_t{options.repeat_max_minutes} * 60,
                                       ban_duration)),
      repeat_memory(int64_t{options.repeat_memory_days} * 24 * 3600),
      history_file(repeat_factor > 1 ? writable_ban_file(db_file + ".history")
                                     : std::string()),
      status_lines(options.status),
      log(std::make_unique<const event_log>(options.log)),
      firewall(make_firewall(options, *log)),
      banned(std::make_unique<ban_list<ban_entry>>()),
      history(std::make_unique<ban_history>()),
      ban_keys(std::make_unique<ban_index>()),
      banned_count_mtx(std::make_unique<striped_shared_mutex>()),
      sweeper_stop(std::make_unique<stop_signal>()) {
  load_db();
  banner = std::make_unique<ban_queue>(
      [this](std::vector<queued_ban>& batch) { run_ban_batch(batch); });
  sweeper = std::async(std::launch::async, &gatewarden::sweep, this);
  if (!options.control_socket.empty()) {
    try {
      control = std::make_unique<control_server>(
          options.control_socket,
          [this](const std::string& line, long long uid) {
            return answer_control(line, uid);
          });
    } catch (...) {
      sweeper_stop->request_stop();
      sweeper.wait();
      throw;
    }
  }
}

gatewarden::~gatewarden() {
  control.reset();  // its requests call the operations below
  banner.reset();   // the bans queued so far go in its last batch
  sweeper_stop->request_stop();
  try {
    sweeper.get();
  } catch (...) {
    // Only exhausted memory can end the sweeper by an exception; a destructor
    // has nobody to hand it to.
  }
  forget_lock(turn_mtx);
  forget_lock(ban_mtx);
}

class gatewarden::address_turn {
 public:
  address_turn(gatewarden& owner, const std::string& ip)
      : owner_(owner), ip_(ip) {
    std::unique_lock<std::mutex> lock(owner_.turn_mtx);
    owner_.turn_over.wait(lock, [this] {
      return owner_.turns_taken.find(ip_) == owner_.turns_taken.end();
    });
    owner_.turns_taken.insert(ip_);
  }
  ~address_turn() {
    {
      const std::lock_guard<std::mutex> lock(owner_.turn_mtx);
      owner_.turns_taken.erase(ip_);
    }
    owner_.turn_over.notify_all();
  }
  address_turn(const address_turn&) = delete;
  address_turn& operator=(const address_turn&) = delete;
  address_turn(address_turn&&) = delete;
  address_turn& operator=(address_turn&&) = delete;

 private:
  gatewarden& owner_;
  const std::string ip_;
};

// The turns of many addresses at once, for a batch of lifts: taken together
// once none of them is taken, so that a holder never waits for a turn while
// it holds one.
class gatewarden::address_turns {
 public:
  address_turns(gatewarden& owner, std::set<std::string> keys)
      : owner_(owner), keys_(std::move(keys)) {
    std::unique_lock<std::mutex> lock(owner_.turn_mtx);
    owner_.turn_over.wait(lock, [this] {
      return std::none_of(keys_.begin(), keys_.end(),
                          [this](const std::string& key) {
                            return owner_.turns_taken.count(key) != 0;
                          });
    });
    owner_.turns_taken.insert(keys_.begin(), keys_.end());
  }
  ~address_turns() {
    {
      const std::lock_guard<std::mutex> lock(owner_.turn_mtx);
      for (const std::string& key : keys_) owner_.turns_taken.erase(key);
    }
    owner_.turn_over.notify_all();
  }
  address_turns(const address_turns&) = delete;
  address_turns& operator=(const address_turns&) = delete;
  address_turns(address_turns&&) = delete;
  address_turns& operator=(address_turns&&) = delete;

 private:
  gatewarden& owner_;
  const std::set<std::string> keys_;
};

bool gatewarden::ban(const std::string& text) {
  return ban(text, ban_cause::api);
}

bool gatewarden::ban(const std::string& text, ban_cause cause) {
  std::string storage;
  std::string target;
  const origin by{cause == ban_cause::fleet ? "fleet" : "api"};
  return ban_address(unzoned(text, storage), target, by) == ban_outcome::banned;
}

namespace {

// The fields that tell who asked: cause, and the control socket's peer.
void add_origin(std::vector<log_field>& fields, const char* cause,
                long long uid) {
  fields.push_back({"cause", cause});
  if (uid >= 0) fields.push_back({"uid", std::to_string(uid)});
}

const char* ban_result(ban_outcome outcome) {
  switch (outcome) {
    case ban_outcome::banned:
      return "banned";
    case ban_outcome::rule_stood:
      return "rule_stood";
    case ban_outcome::not_confirmed:
      return "not_confirmed";
    case ban_outcome::not_recorded:
      return "not_recorded";
    case ban_outcome::not_an_address:
      return "not_an_address";
    case ban_outcome::white_listed:
      return "white_listed";
    case ban_outcome::never_banned:
      return "never_banned";
  }
  return "unknown";
}

const char* lift_result(lift_outcome outcome) {
  switch (outcome) {
    case lift_outcome::lifted:
      return "lifted";
    case lift_outcome::rule_kept:
      return "rule_kept";
    case lift_outcome::not_banned:
      return "not_banned";
    case lift_outcome::refused:
      return "refused";
    case lift_outcome::not_rewritten:
      return "not_rewritten";
  }
  return "unknown";
}

}  // namespace

ban_outcome gatewarden::ban_address(const std::string& ip, std::string& target,
                                    const origin& by) {
  queued_ban ban;
  const ban_outcome recorded = record_queued(ip, target, by, ban);
  if (recorded != ban_outcome::banned) return recorded;
  return banner->run(std::move(ban));
}

ban_outcome gatewarden::record_queued(const std::string& ip,
                                      std::string& target, const origin& by,
                                      queued_ban& ban) {
  // A text that is no address could never be lifted, and its line feeds or
  // hyphens would corrupt the ban file for the next start.
  ip_network address;
  ban_outcome refusal = ban_outcome::banned;
  if (!parse_address(ip, address))
    refusal = ban_outcome::not_an_address;
  else if (never_banned_reason(address) != nullptr)
    refusal = ban_outcome::never_banned;
  else if (is_in_white_list(ip))
    refusal = ban_outcome::white_listed;
  if (refusal != ban_outcome::banned) {
    note_refusal(ip, refusal, by);
    return refusal;
  }
  target = ban_target(ip, by);
  ban.ip = ip;
  ban.target = target;
  ban.key = address_key(target);
  ban.cause = by.cause;
  ban.uid = by.uid;
  ban.failures = by.failures;
  const std::lock_guard<std::mutex> lock(ban_mtx);
  ban.id = next_ban_id++;
  const time_t start = time(nullptr);
  std::tie(ban.count, ban.end) = next_ban_of(ban.key, start);
  ban.seconds = repeat_duration(ban.count);
  record_ban(
      ban_entry{_ban{target, start, ban.seconds}, ban.id, rule_state::queued});
  return ban_outcome::banned;
}

namespace {

// "ban of 192.0.2.1", or "bans of 192.0.2.1, 192.0.2.2 and 3 more" for the
// log.
std::string bans_named(const std::vector<queued_ban*>& bans) {
  constexpr std::size_t named = 10;
  std::string what = bans.size() == 1 ? "ban of " : "bans of ";
  for (std::size_t i = 0; i < bans.size() && i < named; ++i)
    what += (i == 0 ? "" : ", ") + bans[i]->target;
  if (bans.size() > named)
    what += " and " + std::to_string(bans.size() - named) + " more";
  return what;
}

}  // namespace

// The bans are in the file before their command runs, so that a process
// killed at any point leaves no rule that the next manager does not know of;
// bans that the file cannot record run no command.  Once the firewall has
// answered, they are settled.  A ban whose rule stood already leaves the
// file again: its rule is someone else's.
void gatewarden::run_ban_batch(std::vector<queued_ban>& batch) {
  std::set<std::string> keys;
  for (const queued_ban& ban : batch) keys.insert(ban.key);
  std::vector<queued_ban*> live;
  {
    const address_turns turns(*this, std::move(keys));
    if (write_batch(batch, live)) settle_batch(live);
  }
  for (const queued_ban& ban : batch) note_ban(ban);
}

bool gatewarden::write_batch(std::vector<queued_ban>& batch,
                             std::vector<queued_ban*>& live) {
  const char* const not_made = "; the ban is not made and no command ran";
  std::string what;
  file_descriptor appended(-1);
  // Only the last of the history's descriptors is synced: a sync flushes
  // the data of the whole file.
  file_descriptor remembered(-1);
  const auto not_recorded = [this, &live] {
    std::vector<uint64_t> ids;
    for (queued_ban* ban : live) {
      ids.push_back(ban->id);
      ban->outcome = ban_outcome::not_recorded;
    }
    forget_bans(ids);
    lose_step();
  };
  bool recorded;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    std::string lines;
    for (queued_ban& ban : batch) {
      const auto entry = banned->find(ban.id);
      // Lifted before its batch came: as if made and lifted at once.
      ban.outcome = ban_outcome::banned;
      if (entry == banned->end()) continue;
      entry->second.rule = rule_state::pending;
      lines += format_ban_line(file_form(entry->second.ban));
      live.push_back(&ban);
    }
    if (live.empty()) return false;
    what = bans_named(live);
    // Appended, so that a ban costs the same with a million bans listed as
    // with none; the sweeper's rewrites keep the file compact.
    recorded = append_to_db(lines, appended);
    // After the bans' own lines, which the next start counts should these
    // not reach the disk.
    if (recorded && repeat_factor > 1)
      for (const queued_ban* ban : live)
        remember_ban(ban->key, ban->count, ban->end, remembered);
  }
  if (!recorded) {
    if (!rewrite_db(what, not_made)) {
      const std::lock_guard<std::mutex> lock(ban_mtx);
      not_recorded();
      return false;
    }
    if (repeat_factor > 1) {
      const std::lock_guard<std::mutex> lock(ban_mtx);
      for (const queued_ban* ban : live)
        remember_ban(ban->key, ban->count, ban->end, remembered);
    }
  }
  // Flushed without the lock, so that the failures counted meanwhile and the
  // next bans' recording do not wait for the disk.
  if (appended.valid()) {
    const outcome synced = sync_appended_line(appended);
    if (!synced) {
      log->report("ban_file_error",
                  what + ": the ban file " + quoted(db_file) +
                      " could not be synced to disk: " +
                      std::generic_category().message(synced.code) + not_made);
      // Their lines may be in the file still: forgetting them puts the file
      // out of step, so the next change rewrites the file without them.
      const std::lock_guard<std::mutex> lock(ban_mtx);
      not_recorded();
      return false;
    }
  }
  if (remembered.valid()) {
    const outcome synced = sync_appended_line(remembered);
    if (!synced)
      log->report("history_error",
                  what + ": the ban history file " + quoted(history_file) +
                      " could not be synced to disk: " +
                      std::generic_category().message(synced.code));
  }
  return true;
}

void gatewarden::settle_batch(const std::vector<queued_ban*>& live) {
  std::vector<timed_ban> rules;
  rules.reserve(live.size());
  for (const queued_ban* ban : live)
    rules.push_back(timed_ban{ban->target, ban->seconds});
  const std::vector<rule_insertion> insertions =
      firewall->insert_deny_rules(rules);
  // The rule keeps out new connections only: the firewall lets the packets
  // of open ones pass before it looks at any rule of its user.
  std::vector<std::string> inserted;
  for (std::size_t i = 0; i < live.size(); ++i)
    if (insertions[i] == rule_insertion::inserted)
      inserted.push_back(live[i]->target);
  if (!inserted.empty()) firewall->close_connections(inserted);
  bool rule_stood = false;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    for (std::size_t i = 0; i < live.size(); ++i) {
      queued_ban& ban = *live[i];
      switch (insertions[i]) {
        case rule_insertion::inserted:
          settle(ban.id, rule_state::ours);
          ban.outcome = ban_outcome::banned;
          break;
        case rule_insertion::existed:
          settle(ban.id, rule_state::not_ours);
          ban.outcome = ban_outcome::rule_stood;
          rule_stood = true;
          break;
        case rule_insertion::failed:
          settle(ban.id, rule_state::unconfirmed);
          ban.outcome = ban_outcome::not_confirmed;
          break;
      }
    }
    if (rule_stood) lose_step();
  }
  if (rule_stood) rewrite_db(bans_named(live));
}

// Counted and recorded here, where every ban of whatever cause ends.
void gatewarden::note_ban(const queued_ban& ban) {
  switch (ban.outcome) {
    case ban_outcome::banned:
    case ban_outcome::rule_stood:
      bans_made.fetch_add(1, std::memory_order_relaxed);
      break;
    case ban_outcome::not_confirmed:
    case ban_outcome::not_recorded:
      bans_failed.fetch_add(1, std::memory_order_relaxed);
      break;
    case ban_outcome::not_an_address:
    case ban_outcome::white_listed:
    case ban_outcome::never_banned:
      break;
  }
  if (!log->has_hook()) return;
  std::vector<log_field> fields = {{"address", ban.ip}};
  if (ban.key != address_key(ban.ip)) fields.push_back({"target", ban.target});
  fields.push_back({"duration", std::to_string(ban.seconds)});
  add_origin(fields, ban.cause, ban.uid);
  if (ban.failures != 0)
    fields.push_back({"failures", std::to_string(ban.failures)});
  fields.push_back({"result", ban_result(ban.outcome)});
  log->record("ban", fields);
}

void gatewarden::note_refusal(const std::string& ip, ban_outcome outcome,
                              const origin& by) {
  if (!log->has_hook()) return;
  // A never banned address in its one spelling, which tells why.
  ip_network address;
  const bool never =
      outcome == ban_outcome::never_banned && parse_address(ip, address);
  std::vector<log_field> fields = {
      {"action", "ban"},
      {"address", never ? network_text(address) : ip},
      {"reason", ban_result(outcome)}};
  if (never) fields.push_back({"detail", never_banned_reason(address)});
  add_origin(fields, by.cause, by.uid);
  log->record("refusal", fields);
}

std::string gatewarden::ban_target(const std::string& ip, const origin& by) {
  ip_network address;
  if (!parse_address(ip, address)) return ip;
  const ip_network network = client_network(address, ipv4_prefix, ipv6_prefix);
  if (network.prefix == address.prefix) return ip;
  // A ban of the network would shut out an address that the operator meant
  // to protect.
  if (white_list_overlaps(network)) {
    std::vector<log_field> fields = {{"action", "ban"},
                                     {"address", network_text(network)},
                                     {"reason", "holds_white_listed"},
                                     {"instead", ip}};
    add_origin(fields, by.cause, by.uid);
    log->record("refusal", fields);
    return ip;
  }
  return network_text(network);
}

std::string gatewarden::client_key(const std::string& text) const {
  std::string storage;
  return dovrik::client_key(unzoned(text, storage), ipv4_prefix, ipv6_prefix);
}

gatewarden::table_key gatewarden::fail_key(const ip_network& network) const {
  return key_of(client_network(network, ipv4_prefix, ipv6_prefix));
}

std::vector<uint64_t> gatewarden::ban_ids_of(const std::string& ip) {
  ip_network network;
  if (parse_network(ip, network)) return ban_keys->ids(network);
  const std::shared_lock<striped_shared_mutex> lock(*banned_count_mtx);
  const auto found = banned_texts.find(ip);
  return found == banned_texts.end() ? std::vector<uint64_t>()
                                     : found->second.ids;
}

void gatewarden::record_ban(ban_entry entry) {
  const uint64_t id = entry.id;
  const ban_entry& recorded =
      banned->emplace_hint(banned->end(), id, std::move(entry))->second;
  try {
    const std::string& ip = recorded.ban.ip;
    const bool forced = in_force(recorded.rule);
    ip_network network;
    if (parse_network(ip, network)) {
      if (ban_keys->add(network, id, forced)) ++banned_keys;
      return;
    }
    const std::lock_guard<striped_shared_mutex> lock(*banned_count_mtx);
    const auto [count, opened] = banned_texts.try_emplace(ip);
    try {
      count->second.ids.push_back(id);
    } catch (...) {
      if (opened) banned_texts.erase(count);
      throw;
    }
    if (opened) ++banned_keys;
    if (forced) ++count->second.in_force;
  } catch (...) {
    banned->erase(id);  // the two stay in step even when memory runs out
    throw;
  }
}

void gatewarden::settle(uint64_t id, rule_state rule) {
  ban_entry& entry = banned->find(id)->second;
  entry.rule = rule;
  if (rule == rule_state::ours) return;
  ip_network network;
  if (parse_network(entry.ban.ip, network)) {
    ban_keys->leave_force(network);
    return;
  }
  const std::lock_guard<striped_shared_mutex> lock(*banned_count_mtx);
  --banned_texts.find(entry.ban.ip)->second.in_force;
}

void gatewarden::forget_ban(uint64_t id) { forget_bans({id}); }

void gatewarden::forget_bans(const std::vector<uint64_t>& ids) {
  for (const uint64_t id : ids) {
    const auto listed = banned->find(id);
    if (listed == banned->end()) continue;
    const ban_entry& entry = listed->second;
    const bool forced = in_force(entry.rule);
    ip_network network;
    if (parse_network(entry.ban.ip, network)) {
      if (ban_keys->remove(network, id, forced)) --banned_keys;
    } else {
      const std::lock_guard<striped_shared_mutex> lock(*banned_count_mtx);
      const auto count = banned_texts.find(entry.ban.ip);
      std::vector<uint64_t>& listed_ids = count->second.ids;
      if (forced) --count->second.in_force;
      listed_ids.erase(std::find(listed_ids.begin(), listed_ids.end(), id));
      if (listed_ids.empty()) {
        banned_texts.erase(count);
        --banned_keys;
      }
    }
    banned->erase(listed);
  }
}

void gatewarden::lose_step() {
  db_in_step = false;
  if (rewriting) rewrite_in_step = false;
}

bool gatewarden::append_to_db(const std::string& line,
                              file_descriptor& appended) {
  if (db_in_step && append_line(db_file, line, appended)) {
    // A rewrite under way has copied the list as it was before this line.
    if (rewriting) caught_up += line;
    return true;
  }
  lose_step();
  return false;
}

// Every ban whose rule may be the manager's, pending ones included; queued
// ones are written by their batch, before their command runs.  The
// list is copied a piece at a time, so that bans and lifts go on meanwhile:
// they append their lines to the old file, which stays whole until the
// rename, and to caught_up, which ends the new file.  A ban or lift that
// could not append waits for the next rewrite.
bool gatewarden::rewrite_db(const std::string& what, const char* consequence) {
  const std::lock_guard<std::mutex> writing(rewrite_mtx);
  ban_file_rewrite rewrite(db_file);
  uint64_t bound;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    bound = next_ban_id;
    rewriting = true;
    rewrite_in_step = true;
    caught_up.clear();
  }
  // Ends the catching up also when the copy throws (memory runs out).
  class rewrite_end {
   public:
    explicit rewrite_end(gatewarden& owner) : owner_(owner) {}
    ~rewrite_end() {
      if (ended) return;
      const std::lock_guard<std::mutex> lock(owner_.ban_mtx);
      end();
    }
    void end() {
      owner_.rewriting = false;
      owner_.caught_up.clear();
      ended = true;
    }
    rewrite_end(const rewrite_end&) = delete;
    rewrite_end& operator=(const rewrite_end&) = delete;
    rewrite_end(rewrite_end&&) = delete;
    rewrite_end& operator=(rewrite_end&&) = delete;

   private:
    gatewarden& owner_;
    bool ended = false;
  };
  rewrite_end ending(*this);
  outcome written = rewrite.begin();
  std::string piece;
  for (uint64_t from = 0; written && from < bound;) {
    piece.clear();
    {
      const std::lock_guard<std::mutex> lock(ban_mtx);
      auto entry = banned->lower_bound(from);
      for (std::size_t taken = 0;
           entry != banned->end() && entry->first < bound &&
           taken < bans_per_piece;
           ++entry, ++taken)
        if (entry->second.rule != rule_state::not_ours &&
            entry->second.rule != rule_state::queued)
          piece += format_ban_line(file_form(entry->second.ban));
      from = entry == banned->end() ? bound : entry->first;
    }
    written = rewrite.add(piece);
  }
  if (written) written = rewrite.sync();
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    if (written) written = rewrite.commit(caught_up);
    if (written) db_in_step = rewrite_in_step;
    ending.end();
  }
  if (written) {
    rewrite.sync_directory();
    return true;
  }
  log->report("ban_file_error",
              what + ": the ban file " + quoted(db_file) +
                  " could not be rewritten: " +
                  std::generic_category().message(written.code) + consequence);
  return false;
}

std::vector<_ban> gatewarden::bans() {
  const std::lock_guard<std::mutex> lock(ban_mtx);
  std::vector<_ban> copy;
  copy.reserve(banned->size());
  for (const auto& [id, entry] : *banned) copy.push_back(entry.ban);
  return copy;
}

bool gatewarden::lift(const std::string& text) {
  std::string storage;
  std::string target;
  const lift_outcome outcome =
      lift_bans(unzoned(text, storage), target, origin{"api"});
  return outcome == lift_outcome::lifted || outcome == lift_outcome::rule_kept;
}

gatewarden_stats gatewarden::stats() {
  gatewarden_stats counted;
  for (std::size_t each = 0; each < failure_stripe_count; ++each) {
    const fail_stripe& stripe = fail_stripes[each];
    counted.failures_counted +=
        stripe.failures_counted.load(std::memory_order_relaxed);
    counted.attempts_refused +=
        stripe.attempts_refused.load(std::memory_order_relaxed);
  }
  counted.bans_made = bans_made.load(std::memory_order_relaxed);
  counted.bans_failed = bans_failed.load(std::memory_order_relaxed);
  counted.lifts = lifts_made.load(std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    counted.active_bans = banned->size();
  }
  const command_times::summary times = log->times().read();
  counted.firewall_commands = times.count;
  counted.firewall_seconds_total = times.total_seconds;
  counted.firewall_seconds_p50 = times.p50_seconds;
  counted.firewall_seconds_p99 = times.p99_seconds;
  counted.firewall_seconds_max = times.max_seconds;
  return counted;
}

void gatewarden::record_lift(const std::string& ip, const std::string& target,
                             const origin& by, lift_outcome outcome) {
  if (outcome == lift_outcome::lifted || outcome == lift_outcome::rule_kept ||
      outcome == lift_outcome::not_rewritten)
    lifts_made.fetch_add(1, std::memory_order_relaxed);
  if (!log->has_hook()) return;
  std::vector<log_field> fields = {{"address", ip}};
  if (!target.empty() && address_key(target) != address_key(ip))
    fields.push_back({"target", target});
  add_origin(fields, by.cause, by.uid);
  fields.push_back({"result", lift_result(outcome)});
  log->record("lift", fields);
}

std::string gatewarden::lift_target(const std::string& ip) {
  if (banned_keys == 0) return {};
  ip_network read;
  if (!parse_network(ip, read)) {
    const std::shared_lock<striped_shared_mutex> lock(*banned_count_mtx);
    return banned_texts.count(ip) != 0 ? ip : std::string();
  }
  ip_network cover;
  return ban_keys->longest_cover(read, cover) ? network_text(cover)
                                              : std::string();
}

// The rule of the address is deleted once for all its bans.  Bans whose rule
// stood before them (not_ours) only leave the list: that rule is not the
// manager's to delete.
lift_outcome gatewarden::lift_bans(const std::string& ip, std::string& target,
                                   const origin& by) {
  const lift_outcome outcome = lift_recorded(ip, target);
  record_lift(ip, target, by, outcome);
  return outcome;
}

lift_outcome gatewarden::lift_recorded(const std::string& ip,
                                       std::string& target) {
  target = lift_target(ip);
  if (target.empty()) return lift_outcome::not_banned;
  const std::string what = "lift of " + target;
  const address_turn turn(*this, target);
  // Only a batch of bans or a lift of target, which wait for this turn,
  // settle or remove entries of it, so none is pending and the list stays as
  // seen here until the command has answered, but for new queued ones.  A
  // queued ban has neither a rule nor a line yet: it leaves the list with
  // the others, and its batch then skips it.
  std::vector<uint64_t> ids;
  bool delete_rule = false;
  bool rule_stood = false;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    // The counts change only with ban_mtx held.
    ids = ban_ids_of(target);
    for (const uint64_t id : ids) {
      const rule_state rule = banned->find(id)->second.rule;
      if (rule == rule_state::not_ours)
        rule_stood = true;
      else if (rule != rule_state::queued)
        delete_rule = true;
    }
  }
  if (ids.empty()) return lift_outcome::not_banned;  // lifted meanwhile
  if (delete_rule && !firewall->delete_deny_rules({target}).front())
    return lift_outcome::refused;
  // A line that lifts the bans listed before it: the file need not be
  // rewritten, so that a lift costs the same with a million bans listed as
  // with none.  The last ban's lift leaves an empty file instead, which
  // costs no more.  The bans whose rule is someone else's are not in the
  // file.
  file_descriptor appended(-1);
  bool recorded = true;
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    forget_bans(ids);
    if (delete_rule)
      recorded =
          !banned->empty() && append_to_db(format_lift_line(target), appended);
  }
  if (appended.valid()) {
    const outcome synced = sync_appended_line(appended);
    if (!synced) {
      log->report("ban_file_error",
                  what + ": the ban file " + quoted(db_file) +
                      " could not be synced to disk: " +
                      std::generic_category().message(synced.code));
      const std::lock_guard<std::mutex> lock(ban_mtx);
      lose_step();
      recorded = false;
    }
  }
  if (!recorded && !rewrite_db(what)) return lift_outcome::not_rewritten;
  return delete_rule || !rule_stood ? lift_outcome::lifted
                                    : lift_outcome::rule_kept;
}

template <typename Visit>
void gatewarden::visit_bans_in_pieces(const Visit& visit) {
  for (uint64_t from = 0;;) {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    auto entry = banned->lower_bound(from);
    for (std::size_t taken = 0;
         entry != banned->end() && taken < bans_per_piece; ++entry, ++taken)
      visit(entry->second);
    if (entry == banned->end()) return;
    from = entry->first;
  }
}

std::vector<std::pair<uint64_t, std::string>> gatewarden::expired_bans() {
  std::vector<std::pair<uint64_t, std::string>> expired;
  const time_t now = time(nullptr);
  // A queued or pending ban's command may still come after a lift's, and
  // leave a rule that nothing lifts: it waits for a later sweep.
  visit_bans_in_pieces([&](const ban_entry& entry) {
    if (entry.rule != rule_state::pending && entry.rule != rule_state::queued &&
        difftime(now, entry.ban.start) >=
            static_cast<double>(entry.ban.duration))
      expired.emplace_back(entry.id, entry.ban.ip);
  });
  return expired;
}

std::vector<bool> gatewarden::delete_rules(
    const std::vector<std::string>& ips) {
  return firewall->delete_deny_rules(ips);
}

// The rules of a batch go in one firewall request, and the file is rewritten
// once for all of them, after the rules have gone: a process killed between
// the two leaves bans listed without their rules, which the next manager
// lifts again, never a rule that the file does not list.
void gatewarden::lift_expired(
    const std::vector<std::pair<uint64_t, std::string>>& batch) {
  std::set<std::string> keys;
  for (const auto& [id, ip] : batch) keys.insert(address_key(ip));
  const address_turns turns(*this, std::move(keys));
  // The bans still listed, with whether their rule is the manager's.
  std::vector<std::pair<uint64_t, bool>> listed;
  std::vector<std::string> rules;
  std::map<std::string, std::size_t> rule_of;  // by key, into rules
  {
    // A lift() may have taken some while the sweeper waited for the turns.
    const std::lock_guard<std::mutex> lock(ban_mtx);
    for (const auto& [id, ip] : batch) {
      const auto entry = banned->find(id);
      if (entry == banned->end()) continue;
      // A rule that stood before the ban is someone else's, and stays.
      const bool ours = entry->second.rule != rule_state::not_ours;
      listed.emplace_back(id, ours);
      if (ours && rule_of.emplace(address_key(ip), rules.size()).second)
        rules.push_back(ip);
    }
  }
  if (listed.empty()) return;
  const std::vector<bool> lifted = delete_rules(rules);
  const bool any_lifted =
      std::find(lifted.begin(), lifted.end(), true) != lifted.end();
  // With no rule gone the file is not rewritten now, and stays as it was:
  // it is out of step before the bans leave the list, so that a ban made as
  // soon as is_banned() turns false rewrites it, rather than appending to a
  // file that still lists them.
  if (!any_lifted) {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    lose_step();
  }
  // Still listed, as only the holder of the turn drops entries of an
  // address.  The file lists them until the rewrite.  A piece at a time,
  // so that what waits for ban_mtx (bans, lifts, listings) waits for one
  // piece at most.
  std::vector<uint64_t> piece;
  for (std::size_t first = 0; first < listed.size();
       first += forgets_per_hold) {
    piece.clear();
    for (std::size_t i = first;
         i < listed.size() && i < first + forgets_per_hold; ++i)
      piece.push_back(listed[i].first);
    {
      const std::lock_guard<std::mutex> lock(ban_mtx);
      forget_bans(piece);
    }
    std::this_thread::yield();
  }
  if (any_lifted && !rewrite_db("lift of " + std::to_string(listed.size()) +
                                " expired bans")) {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    lose_step();
  }
  std::size_t next = 0;
  for (const auto& [id, ip] : batch) {
    if (next == listed.size() || listed[next].first != id) continue;
    const bool ours = listed[next++].second;
    const bool deleted = ours && lifted[rule_of.at(address_key(ip))];
    // The ban leaves the list even when the firewall refused the delete.
    if (ours && !deleted) lifts_made.fetch_add(1, std::memory_order_relaxed);
    record_lift(ip, ip, origin{"expiry"},
                !ours     ? lift_outcome::rule_kept
                : deleted ? lift_outcome::lifted
                          : lift_outcome::refused);
  }
}

std::string gatewarden::answer_control(const std::string& line, long long uid) {
  control_request request;
  std::string problem;
  if (!parse_control_request(line, request, problem))
    return "error " + problem + "\n";
  const std::string& ip = request.address;
  std::string target;
  switch (request.what) {
    case control_request::verb::list:
      return format_ban_list(bans(), time(nullptr), ban_duration);
    case control_request::verb::stats:
      return format_stats(stats());
    case control_request::verb::status:
      if (!status_lines) return "error this server tells no status\n";
      try {
        return "ok\n" + status_lines();
      } catch (...) {
        return "error the status could not be made\n";
      }
    case control_request::verb::lift: {
      const lift_outcome outcome =
          lift_bans(ip, target, origin{"control", uid});
      return lift_reply(outcome, ip, target, log->has_hook());
    }
    case control_request::verb::ban: {
      const ban_outcome outcome =
          ban_address(ip, target, origin{"control", uid});
      return ban_reply(outcome, ip, target, log->has_hook());
    }
  }
  return "error unknown request\n";
}

void gatewarden::add_white_list(const std::string& text) {
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  const std::string key = address_key(ip);
  ip_network network;
  const bool parsed = parse_network(ip, network);
  const std::lock_guard<striped_shared_mutex> lock(*white_list_mtx);
  if (std::find(white_list.begin(), white_list.end(), key) != white_list.end())
    return;
  white_list.push_back(key);
  try {
    if (parsed && white_keys.insert(key_of(network)).second &&
        network.prefix < (network.ipv6 ? 128u : 32u))
      ++white_prefixes[{network.ipv6, network.prefix}];
  } catch (...) {
    white_list.pop_back();
    throw;
  }
}

bool gatewarden::remove_white_list(const std::string& text) {
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  const std::string key = address_key(ip);
  ip_network network;
  const bool parsed = parse_network(ip, network);
  const std::lock_guard<striped_shared_mutex> lock(*white_list_mtx);
  const auto entry = std::find(white_list.begin(), white_list.end(), key);
  if (entry == white_list.end()) return false;
  white_list.erase(entry);
  if (parsed && white_keys.erase(key_of(network)) != 0 &&
      network.prefix < (network.ipv6 ? 128u : 32u)) {
    const auto form = white_prefixes.find({network.ipv6, network.prefix});
    if (--form->second == 0) white_prefixes.erase(form);
  }
  return true;
}

void gatewarden::add_white_list(const std::vector<std::string>& ips) {
  for (const std::string& ip : ips) add_white_list(ip);
}

void gatewarden::add_white_list(std::initializer_list<std::string> ips) {
  for (const std::string& ip : ips) add_white_list(ip);
}

bool gatewarden::is_in_white_list(const std::string& text) {
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  ip_network read;
  return white_listed(ip, parse_network(ip, read) ? &read : nullptr);
}

bool gatewarden::white_listed(const std::string& ip,
                              const ip_network* network) {
  if (network == nullptr) {
    const std::shared_lock<striped_shared_mutex> lock(*white_list_mtx);
    return std::find(white_list.begin(), white_list.end(), ip) !=
           white_list.end();
  }
  const std::shared_lock<striped_shared_mutex> lock(*white_list_mtx);
  if (white_keys.empty()) return false;
  if (white_keys.count(key_of(*network)) != 0) return true;
  // One look-up for each prefix length that listed networks have, however
  // many networks share it.
  for (const auto& [form, count] : white_prefixes) {
    if (form.first == network->ipv6 && form.second < network->prefix &&
        white_keys.count(key_of(widen(*network, form.second))) != 0)
      return true;
  }
  return false;
}

bool gatewarden::white_list_overlaps(const ip_network& network) {
  const std::shared_lock<striped_shared_mutex> lock(*white_list_mtx);
  return std::any_of(white_keys.begin(), white_keys.end(),
                     [&](const table_key& listed) {
                       return overlaps(network, network_of(listed));
                     });
}

namespace {

// Counts one failure in the record of key in table.  Returns whether it
// reached limit, which drops the record.
template <typename Table, typename Key>
bool count_failure(Table& table, const Key& key, uint32_t limit) {
  const auto [record, opened] = table.try_emplace(key);
  if (opened) {
    record->second.count = 1;
    record->second.start = time(nullptr);
    return false;
  }
  if (++record->second.count < limit) return false;
  table.erase(record);
  return true;
}

}  // namespace

bool gatewarden::fail(const std::string& text) {
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  // Read once: the white list, the bans and the failure table all take it.
  ip_network read;
  const ip_network* const network = parse_network(ip, read) ? &read : nullptr;
  // Such a client could only be counted towards a ban that is refused.
  if (network != nullptr && is_never_banned(*network)) return false;
  return count_failure_of(ip, network, false);
}

gatewarden::fail_stripe& gatewarden::stripe_of(const std::string& ip,
                                               const ip_network* network) {
  return network != nullptr ? stripe_of(fail_key(*network))
                            : fail_stripes[std::hash<std::string>()(ip) &
                                           (failure_stripe_count - 1)];
}

gatewarden::fail_stripe& gatewarden::stripe_of(const table_key& key) {
  return fail_stripes[table_key_hash()(key) & (failure_stripe_count - 1)];
}

bool gatewarden::count_failure_of(const std::string& ip,
                                  const ip_network* network, bool landing) {
  // The client's key, derived once for its stripe, its flight and its
  // record.
  const table_key key = network != nullptr ? fail_key(*network) : table_key();
  fail_stripe& stripe =
      network != nullptr ? stripe_of(key) : stripe_of(ip, nullptr);
  std::unique_lock<std::mutex> lock(stripe.fail_mtx);
  if (landing) land_attempt(ip, network);
  if (white_listed(ip, network)) return false;
  // Its rule keeps the address out already; another ban would only be
  // refused by the firewall.
  if (banned_keys != 0 && covered(ip, network, true)) return true;
  const flight* in_flight = nullptr;
  if (network == nullptr) {
    in_flight = flight_of(ip, nullptr);
  } else if (!stripe.flights.empty()) {
    const auto found = stripe.flights.find(key);
    if (found != stripe.flights.end()) in_flight = &found->second;
  }
  if (in_flight != nullptr && in_flight->bans_starting > 0) return true;
  stripe.failures_counted.fetch_add(1, std::memory_order_relaxed);
  const bool reached = network
                           ? count_failure(stripe.failed, key, fail_limit)
                           : count_failure(stripe.failed_texts, ip, fail_limit);
  if (!reached) return true;
  // Until ban() returns, the client is neither admitted nor counted: its
  // record is gone, and its ban may not be listed yet.
  class ban_starting {
   public:
    ban_starting(gatewarden& owner, fail_stripe& stripe, const std::string& ip,
                 const ip_network* network)
        : owner_(owner), stripe_(stripe), ip_(ip), network_(network) {
      flight& entry = network ? stripe.flights[owner.fail_key(*network)]
                              : stripe.flight_texts[ip];
      ++entry.bans_starting;
    }
    ~ban_starting() {
      const std::lock_guard<std::mutex> lock(stripe_.fail_mtx);
      --owner_.flight_of(ip_, network_)->bans_starting;
      owner_.drop_if_empty(ip_, network_);
    }
    ban_starting(const ban_starting&) = delete;
    ban_starting& operator=(const ban_starting&) = delete;
    ban_starting(ban_starting&&) = delete;
    ban_starting& operator=(ban_starting&&) = delete;

   private:
    gatewarden& owner_;
    fail_stripe& stripe_;
    const std::string& ip_;
    const ip_network* const network_;
  };
  const ban_starting starting(*this, stripe, ip, network);
  lock.unlock();
  // Recorded, and so in force, before fail() returns; the banning thread
  // makes it while other addresses' failures go on being counted.
  std::string target;
  origin by{"failures"};
  by.failures = std::max<uint32_t>(fail_limit, 2);
  queued_ban ban;
  if (record_queued(ip, target, by, ban) == ban_outcome::banned)
    banner->push(std::move(ban));
  return true;
}

void gatewarden::wait_for_bans() { banner->wait(); }

bool gatewarden::unfail(const std::string& text) {
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  ip_network read;
  return forget_failures_of(ip, parse_network(ip, read) ? &read : nullptr,
                            false);
}

bool gatewarden::forget_failures_of(const std::string& ip,
                                    const ip_network* network, bool landing) {
  fail_stripe& stripe = stripe_of(ip, network);
  const std::lock_guard<std::mutex> lock(stripe.fail_mtx);
  if (landing) land_attempt(ip, network);
  return network ? stripe.failed.erase(fail_key(*network)) > 0
                 : stripe.failed_texts.erase(ip) > 0;
}

bool gatewarden::is_banned(const std::string& text) {
  if (banned_keys == 0) return false;
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  ip_network read;
  return covered(ip, parse_network(ip, read) ? &read : nullptr, false);
}

bool gatewarden::covered(const std::string& ip, const ip_network* network,
                         bool in_force_only) {
  if (network != nullptr) return ban_keys->covers(*network, in_force_only);
  const std::shared_lock<striped_shared_mutex> lock(*banned_count_mtx);
  const auto count = banned_texts.find(ip);
  return count != banned_texts.end() &&
         (!in_force_only || count->second.in_force > 0);
}

void gatewarden::load_db() {
  remove_stale_temporaries(db_file);
  // No other thread runs yet, so ban_mtx need not be taken.
  // The lines that the reading skips or changes go to the log; the next
  // rewrite of the file leaves them out, or writes them as read.
  std::vector<_ban> loaded;
  const time_t now = time(nullptr);
  bool as_read = true;
  read_ban_file(db_file, loaded, now,
                [this, &as_read](const std::string& line) {
                  as_read = false;
                  log->report("ban_file_line", line);
                });
  banned->reserve(loaded.size());
  ban_keys->reserve(loaded.size());
  for (_ban& entry : loaded) {
    if (entry.duration < 0) entry.duration = ban_duration;
    record_ban(ban_entry{std::move(entry), next_ban_id++, rule_state::ours});
  }
  if (repeat_factor > 1) load_history();
  // A file whose every line was taken as it stands lists exactly the bans
  // read, so the first ban appends its line.
  db_in_step = as_read;
  // A firewall whose bans time out in the kernel may have dropped them
  // meanwhile (a reboot, a flushed ruleset) or hold them still: either way
  // each gets the time it has left.
  std::vector<timed_ban> left;
  for (const auto& [id, entry] : *banned) {
    const double seconds =
        seconds_left(entry.ban.start, now, entry.ban.duration);
    if (seconds >= 1)
      left.push_back(timed_ban{entry.ban.ip, static_cast<int64_t>(seconds)});
  }
  firewall->restore(left);
}

namespace {

// Drops the records of table whose first failure is seconds old or older.
template <typename Table>
void drop_older(Table& table, uint32_t seconds) {
  for (auto record = table.begin(); record != table.end();) {
    if (difftime(time(nullptr), record->second.start) >= seconds)
      record = table.erase(record);
    else
      ++record;
  }
}

}  // namespace

// A firewall whose bans live in the kernel loses them all with a flushed
// ruleset.  The bans whose rule is meant to stand (pending ones aside, whose
// command is under way) are put back with the time each has left; one with
// less than a second left is not missing, as its element may have timed out
// already.  A lift that came between the check's look at the firewall and
// its put-back has its element deleted again.
void gatewarden::keep_bans_in_force() {
  const std::vector<timed_ban> put_back = firewall->put_back_missing([this] {
    std::vector<timed_ban> listed;
    const time_t now = time(nullptr);
    visit_bans_in_pieces([&](const ban_entry& entry) {
      const double seconds =
          seconds_left(entry.ban.start, now, entry.ban.duration);
      if (entry.rule != rule_state::pending &&
          entry.rule != rule_state::queued &&
          entry.rule != rule_state::not_ours && seconds >= 1)
        listed.push_back(
            timed_ban{entry.ban.ip, static_cast<int64_t>(seconds)});
    });
    return listed;
  });
  const auto still_listed = [this](const std::string& ip) {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    return !ban_ids_of(ip).empty();
  };
  for (const timed_ban& ban : put_back) {
    if (still_listed(ban.ip)) continue;
    const address_turn turn(*this, address_key(ban.ip));
    if (!still_listed(ban.ip)) firewall->delete_deny_rules({ban.ip});
  }
}

// The pause is measured on the monotonic clock: on the wall clock, a step
// back of an hour would hold off every sweep for that hour.  The destructor
// cuts the pause short for one last sweep.
void gatewarden::sweep() {
  bool stopping = false;
  while (!stopping) {
    stopping =
        sweeper_stop->wait_for(std::chrono::seconds(sweep_period_seconds));
    const std::vector<std::pair<uint64_t, std::string>> expired =
        expired_bans();
    for (std::size_t first = 0; first < expired.size();
         first += lifts_per_batch)
      lift_expired(
          {expired.begin() + static_cast<std::ptrdiff_t>(first),
           expired.begin() + static_cast<std::ptrdiff_t>(std::min(
                                 expired.size(), first + lifts_per_batch))});
    if (!stopping) keep_bans_in_force();
    if (repeat_factor > 1) {
      const std::lock_guard<std::mutex> lock(ban_mtx);
      forget_old_history();
    }

    for (std::size_t each = 0; each < failure_stripe_count; ++each) {
      fail_stripe& stripe = fail_stripes[each];
      const std::lock_guard<std::mutex> lock(stripe.fail_mtx);
      drop_older(stripe.failed, fail_interval);
      drop_older(stripe.failed_texts, fail_interval);
    }
  }
}

void gatewarden::log_event(const std::string& line) const {
  log->report("report", line);
}

// The key under which ban_target() of ip is remembered, without the
// report of a network that a white-listed address keeps from a ban.
std::string gatewarden::repeat_key(const std::string& ip) {
  ip_network address;
  if (!parse_address(ip, address)) return ip;
  const ip_network network = client_network(address, ipv4_prefix, ipv6_prefix);
  if (network.prefix == address.prefix || white_list_overlaps(network))
    return address_key(ip);
  return network_text(network);
}

uint32_t gatewarden::repeat_count(const std::string& text) {
  if (repeat_factor <= 1) return 0;
  std::string storage;
  const std::string key = repeat_key(unzoned(text, storage));
  const std::lock_guard<std::mutex> lock(ban_mtx);
  const auto past = history->entries.find(key);
  if (past == history->entries.end() ||
      difftime(time(nullptr), past->second.end) >=
          static_cast<double>(repeat_memory))
    return 0;
  return past->second.count;
}

void gatewarden::remember_bans(const std::string& text, uint32_t count) {
  if (repeat_factor <= 1 || count == 0) return;
  std::string storage;
  const std::string key = repeat_key(unzoned(text, storage));
  file_descriptor appended(-1);
  {
    const std::lock_guard<std::mutex> lock(ban_mtx);
    time_t end = time(nullptr);
    const auto past = history->entries.find(key);
    if (past != history->entries.end() &&
        difftime(end, past->second.end) < static_cast<double>(repeat_memory)) {
      if (past->second.count >= count) return;
      end = std::max(end, past->second.end);
    }
    remember_ban(key, count, end, appended);
  }
  if (appended.valid()) {
    const outcome synced = sync_appended_line(appended);
    if (!synced)
      log->report("history_error",
                  "bans of " + key + " elsewhere: the ban history file " +
                      quoted(history_file) + " could not be synced to disk: " +
                      std::generic_category().message(synced.code));
  }
}

_ban gatewarden::file_form(const _ban& ban) const {
  _ban written = ban;
  if (written.duration == ban_duration) written.duration = -1;
  return written;
}

int64_t gatewarden::repeat_duration(uint32_t count) const {
  if (count <= 1 || ban_duration == 0) return ban_duration;
  // In floating point, capped before the conversion back: factor^(n-1)
  // soon passes what 64 bits hold.
  const long double grown = static_cast<long double>(ban_duration) *
                            std::pow(static_cast<long double>(repeat_factor),
                                     static_cast<long double>(count - 1));
  if (grown >= static_cast<long double>(repeat_longest)) return repeat_longest;
  return std::min<int64_t>(std::llround(grown), repeat_longest);
}

std::pair<uint32_t, time_t> gatewarden::next_ban_of(const std::string& key,
                                                    time_t start) const {
  uint32_t count = 1;
  if (repeat_factor > 1) {
    const auto past = history->entries.find(key);
    count = count_after(
        past == history->entries.end() ? nullptr : &past->second, start);
  }
  return {count, end_of(start, repeat_duration(count))};
}

void gatewarden::remember_ban(const std::string& key, uint32_t count,
                              time_t end, file_descriptor& appended) {
  const past_bans entry{count, end};
  history->entries[key] = entry;
  // Appended as the ban's line is; a later line of the key stands for it.
  if (history->in_step &&
      append_line(history_file, format_history_line(key, entry), appended)) {
    ++history->lines;
    return;
  }
  const outcome written = write_history_file(history_file, history->entries);
  history->in_step = static_cast<bool>(written);
  history->lines = history->entries.size();
  if (!written)
    log->report("history_error",
                "ban of " + key + ": the ban history file " +
                    quoted(history_file) + " could not be rewritten: " +
                    std::generic_category().message(written.code) +
                    "; a restart would forget this ban's count");
}

// The count after the past bans of a client, for a ban that starts at
// start: one more when it falls within their memory (up to the largest
// count), else 1.
uint32_t gatewarden::count_after(const past_bans* past, time_t start) const {
  if (past == nullptr ||
      difftime(start, past->end) >= static_cast<double>(repeat_memory))
    return 1;
  return past->count == std::numeric_limits<uint32_t>::max() ? past->count
                                                             : past->count + 1;
}

// A ban whose line reached the ban file and whose history line did not (a
// crash between the two) is counted from the ban file.
void gatewarden::load_history() {
  remove_stale_temporaries(history_file);
  auto& entries = history->entries;
  history->lines = read_history_file(
      history_file, entries,
      [this](const std::string& line) { log->report("history_line", line); });
  history->in_step = history->lines == entries.size();
  for (const auto& [id, entry] : *banned) {
    const std::string key = address_key(entry.ban.ip);
    const time_t end = end_of(entry.ban.start, entry.ban.duration);
    const auto past = entries.find(key);
    if (past != entries.end() && past->second.end >= end) continue;
    entries[key] =
        past_bans{count_after(past == entries.end() ? nullptr : &past->second,
                              entry.ban.start),
                  end};
    history->in_step = false;
  }
  forget_old_history();
}

void gatewarden::forget_old_history() {
  const time_t now = time(nullptr);
  auto& entries = history->entries;
  for (auto past = entries.begin(); past != entries.end();) {
    if (difftime(now, past->second.end) >= static_cast<double>(repeat_memory))
      past = entries.erase(past);
    else
      ++past;
  }
  // Rewritten seldom, so that its cost spreads over many bans, yet the file
  // stays within a few times the entries.
  if (history->in_step && history->lines <= 2 * entries.size() + 64) return;
  const outcome written = write_history_file(history_file, entries);
  history->in_step = static_cast<bool>(written);
  history->lines = entries.size();
  if (!written)
    log->report("history_error",
                "the ban history file " + quoted(history_file) +
                    " could not be rewritten: " +
                    std::generic_category().message(written.code));
}

}  // namespace dovrik
