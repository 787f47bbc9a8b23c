// Attempts in flight: gatewarden::admit() and its attempts.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "address.hpp"
#include "failure_stripe.hpp"
#include "gatewarden.hpp"

namespace dovrik {

namespace {

// The failures of the record of key in table, 0 without one.
template <typename Table, typename Key>
uint32_t failures_in(const Table& table, const Key& key) {
  const auto record = table.find(key);
  return record == table.end() ? 0 : record->second.count;
}

}  // namespace

// Works from the cheapest test to the dearest: a ban look-up without the stripe's lock, the
// never-banned networks, then the rest under the lock. An attempt comes back admitted and counted
// in its stripe, admitted but uncounted when the address is exempt, or refused; banned_ is set
// only when a ban covering the address was the reason.
gatewarden::attempt gatewarden::admit(const std::string& text) {
  std::string storage;
  const std::string& ip = unzoned(text, storage);
  ip_network read;
  // Null when the text does not parse as an address or network; the stripe's text-keyed maps then
  // hold its failures and flights.
  const ip_network* const network = parse_network(ip, read) ? &read : nullptr;
  if (banned_keys != 0 && covered(ip, network, false)) {
    stripe_of(ip, network)
        .attempts_refused.fetch_add(1, std::memory_order_relaxed);
    attempt refused;
    refused.banned_ = true;
    return refused;
  }
  // Made before the lock, so that a failure of memory leaves nothing counted.
  attempt admitted(this, ip, false);
  if (network != nullptr && is_never_banned(*network)) return admitted;
  fail_stripe& stripe = stripe_of(ip, network);
  // Held until return, so that reading the failures and flights and adding this attempt are one
  // step; two threads cannot both take the last place.
  const std::lock_guard<std::mutex> lock(stripe.fail_mtx);
  if (white_listed(ip, network)) return admitted;
  flight* entry = flight_of(ip, network);
  if (entry != nullptr && entry->bans_starting > 0) {
    stripe.attempts_refused.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Asked again under the lock: a ban recorded since the look above has
  // dropped the failures that led to it (the record ends with its ban, and
  // a fleet's ban forgets them), and they would no longer hold this attempt
  // back.  A ban is listed before its failures are forgotten.
  if (banned_keys != 0 && covered(ip, network, false)) {
    stripe.attempts_refused.fetch_add(1, std::memory_order_relaxed);
    attempt refused;
    refused.banned_ = true;
    return refused;
  }
  // fail() bans at the second failure for limits below 2.
  const uint32_t most = std::max<uint32_t>(fail_limit, 2);
  // 64 bits wide, so that adding the attempts in flight cannot wrap at 32 bits.
  const uint64_t failures = network
                                ? failures_in(stripe.failed, fail_key(*network))
                                : failures_in(stripe.failed_texts, ip);
  // Each attempt in flight counts as if it had already failed. With a fail_limit of 5, 3 failures
  // and 1 attempt in flight make 4, so this one is admitted; the next finds 3 + 2 = 5 and is
  // refused.
  if (failures + (entry != nullptr ? entry->attempts : 0) >= most) {
    stripe.attempts_refused.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Created only once admission is certain, so a refusal leaves no empty entry behind.
  if (entry == nullptr)
    entry = network ? &stripe.flights[fail_key(*network)]
                    : &stripe.flight_texts[ip];
  ++entry->attempts;
  admitted.counted_ = true;
  return admitted;
}

// Returns null when the key has no entry. Callers hold the stripe's fail_mtx, and the pointer is
// good only until the entry is erased.
gatewarden::flight* gatewarden::flight_of(const std::string& ip,
                                          const ip_network* network) {
  fail_stripe& stripe = stripe_of(ip, network);
  if (network == nullptr) {
    const auto found = stripe.flight_texts.find(ip);
    return found == stripe.flight_texts.end() ? nullptr : &found->second;
  }
  if (stripe.flights.empty()) return nullptr;
  const auto found = stripe.flights.find(fail_key(*network));
  return found == stripe.flights.end() ? nullptr : &found->second;
}

// Needs an existing entry: a counted attempt keeps attempts above zero, which keeps
// drop_if_empty() from erasing it.
void gatewarden::land_attempt(const std::string& ip,
                              const ip_network* network) {
  --flight_of(ip, network)->attempts;
  drop_if_empty(ip, network);
}

void gatewarden::drop_if_empty(const std::string& ip,
                               const ip_network* network) {
  const flight* const entry = flight_of(ip, network);
  // A ban still starting keeps the entry even with no attempts left, because admit() refuses on
  // it.
  if (entry->attempts != 0 || entry->bans_starting != 0) return;
  fail_stripe& stripe = stripe_of(ip, network);
  if (network == nullptr)
    stripe.flight_texts.erase(ip);
  else
    stripe.flights.erase(fail_key(*network));
}

gatewarden::attempt::attempt(gatewarden* owner, std::string ip, bool counted)
    : owner_(owner), ip_(std::move(ip)), counted_(counted), admitted_(true) {}

// Empties the source, so that a single object gives back the count and the source's destructor
// does nothing.
gatewarden::attempt::attempt(attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      ip_(std::move(other.ip_)),
      counted_(std::exchange(other.counted_, false)),
      admitted_(std::exchange(other.admitted_, false)),
      banned_(std::exchange(other.banned_, false)) {}

gatewarden::attempt& gatewarden::attempt::operator=(attempt&& other) noexcept {
  // Without this test, self-assignment would end the attempt it is meant to keep.
  if (this == &other) return *this;
  end();
  owner_ = std::exchange(other.owner_, nullptr);
  ip_ = std::move(other.ip_);
  counted_ = std::exchange(other.counted_, false);
  admitted_ = std::exchange(other.admitted_, false);
  banned_ = std::exchange(other.banned_, false);
  return *this;
}

gatewarden::attempt::~attempt() { end(); }

// Gives back the place of an attempt dropped without a result. Clearing owner_ first makes a later
// call, or one after failed() or succeeded(), do nothing.
void gatewarden::attempt::end() noexcept {
  gatewarden* const owner = std::exchange(owner_, nullptr);
  if (owner == nullptr || !std::exchange(counted_, false)) return;
  ip_network read;
  const ip_network* const network = parse_network(ip_, read) ? &read : nullptr;
  const std::lock_guard<std::mutex> lock(
      owner->stripe_of(ip_, network).fail_mtx);
  owner->land_attempt(ip_, network);
}

// Only the first report has an effect; later ones return false. An uncounted attempt takes the
// plain fail() path, having no flight to land.
bool gatewarden::attempt::failed() {
  gatewarden* const owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return false;
  if (!std::exchange(counted_, false)) return owner->fail(ip_);
  ip_network read;
  const ip_network* const network = parse_network(ip_, read) ? &read : nullptr;
  return owner->count_failure_of(ip_, network, true);
}

bool gatewarden::attempt::succeeded() {
  gatewarden* const owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return false;
  ip_network read;
  const ip_network* const network = parse_network(ip_, read) ? &read : nullptr;
  // Clears counted_ while passing on its old value, as owner_ is already null and the destructor
  // will not land this attempt.
  return owner->forget_failures_of(ip_, network,
                                   std::exchange(counted_, false));
}

}  // namespace dovrik
