// ban_index: the banned keys, read without a lock.

#include "ban_index.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace dovrik {

namespace {

constexpr unsigned smallest_bits = 4;

// How many times a reader tries again at once, while writers change the
// index, before it yields; a few microseconds of tries.
constexpr int tries_before_yield = 1000;

// The first prefix bits of a word set, as a network of that length keeps.
uint64_t prefix_mask(unsigned prefix) {
  return prefix == 0 ? 0 : ~uint64_t{0} << (64 - prefix);
}

// Whether a table of 2^bits slots holds keys without its probes growing
// long: at most three quarters full.
bool roomy(std::size_t keys, unsigned bits) {
  return keys * 4 <= (std::size_t{1} << bits) * 3;
}

}  // namespace

ban_index::table::table(unsigned size_bits)
    : bits(size_bits), slots(new slot[std::size_t{1} << size_bits]) {}

ban_index::ban_index() {
  tables_.push_back(std::make_unique<table>(smallest_bits));
  current_.store(tables_.back().get(), std::memory_order_release);
}

ban_index::~ban_index() = default;

ban_index::network_key ban_index::key_of(const ip_network& network) {
  network_key key;
  key.high = address_word(network.bytes.data());
  key.low = address_word(network.bytes.data() + 8);
  key.code = static_cast<unsigned char>(network.ipv6 ? 33 + network.prefix
                                                     : network.prefix);
  return key;
}

ip_network ban_index::network_of(const network_key& key) {
  ip_network network;
  network.ipv6 = key.code > 32;
  network.prefix = network.ipv6 ? key.code - 33u : key.code;
  put_address_word(key.high, network.bytes.data());
  put_address_word(key.low, network.bytes.data() + 8);
  return network;
}

std::size_t ban_index::network_key_hash::operator()(
    const network_key& key) const noexcept {
  return home_of(key, 64);
}

// Multiplied by odd constants, folded and taken from the top, where every
// bit of the key has a say: no division.  An IPv4 key's bits are all in the
// high word's upper half, which the fold brings down.
std::size_t ban_index::home_of(const network_key& key, unsigned bits) {
  uint64_t mixed =
      key.high * 0x9e3779b97f4a7c15u ^ key.low * 0xc2b2ae3d27d4eb4fu ^ key.code;
  mixed ^= mixed >> 32;
  mixed *= 0xff51afd7ed558ccdu;
  return static_cast<std::size_t>(mixed >> (64 - bits));
}

const ban_index::slot* ban_index::find(const table& tab,
                                       const network_key& key) {
  const std::size_t mask = (std::size_t{1} << tab.bits) - 1;
  std::size_t at = home_of(key, tab.bits);
  // Bounded by the size, as a reader may meet a table in mid-change.
  for (std::size_t probes = 0; probes <= mask; ++probes, at = (at + 1) & mask) {
    const slot& each = tab.slots[at];
    const uint64_t state = each.state.load(std::memory_order_acquire);
    if (state == 0) return nullptr;
    if ((state & 0xff) == code_of(key) &&
        each.high.load(std::memory_order_acquire) == key.high &&
        each.low.load(std::memory_order_acquire) == key.low)
      return &each;
  }
  return nullptr;
}

ban_index::slot* ban_index::find_mutable(const network_key& key) const {
  return const_cast<slot*>(find(*tables_.back(), key));
}

template <typename Look>
bool ban_index::read(const Look& look) const {
  for (int tries = 1;; ++tries) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      const bool found = look(*current_.load(std::memory_order_acquire));
      // The look's acquire loads keep this one after them: a store that
      // they saw of a change makes it see the change's odd number.
      if (sequence_.load(std::memory_order_relaxed) == before) return found;
    }
    // A change is a few stores, or a shift of the slots of one probe run,
    // over well before a yield to the kernel would return: a thread that
    // bans address after address makes one every few microseconds, and a
    // yield at each read it overlapped cost those reads a system call.
    // Only a writer held up in its change sends the readers to the kernel.
    if (tries % tries_before_yield == 0) std::this_thread::yield();
  }
}

void ban_index::begin_write() {
  // The change's release stores keep this one before them.
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1,
                  std::memory_order_relaxed);
}

void ban_index::end_write() {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1,
                  std::memory_order_release);
}

ban_index::network_key ban_index::widened(const network_key& key, bool ipv6,
                                          unsigned prefix) {
  network_key cut;
  if (!ipv6) {
    cut.high = key.high & prefix_mask(prefix);
    cut.code = static_cast<unsigned char>(prefix);
  } else {
    cut.high = key.high & prefix_mask(std::min(prefix, 64u));
    cut.low = prefix > 64 ? key.low & prefix_mask(prefix - 64) : 0;
    cut.code = static_cast<unsigned char>(33 + prefix);
  }
  return cut;
}

namespace {

// Calls visit(length) for each prefix length whose bit is set in words
// (IPv4's one word, or IPv6's two) below prefix, the longest first, until
// visit returns true; returns whether it did.
template <typename Visit>
bool each_length_below(const uint64_t* words, std::size_t count,
                       unsigned prefix, const Visit& visit) {
  for (std::size_t word = count; word-- > 0;) {
    const auto base = static_cast<unsigned>(word * 64);
    if (prefix <= base) continue;
    uint64_t bits = words[word];
    if (prefix - base < 64) bits &= (uint64_t{1} << (prefix - base)) - 1;
    while (bits != 0) {
      const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(bits));
      if (visit(base + top)) return true;
      bits &= ~(uint64_t{1} << top);
    }
  }
  return false;
}

}  // namespace

bool ban_index::covers(const ip_network& network, bool in_force_only) const {
  const network_key key = key_of(network);
  return read([&](const table& tab) {
    const auto listed = [&](const network_key& each) {
      const slot* const found = find(tab, each);
      return found != nullptr &&
             (!in_force_only ||
              (found->state.load(std::memory_order_acquire) & in_force_bit));
    };
    if (listed(key)) return true;
    uint64_t words[2];
    std::size_t count = 1;
    if (!network.ipv6) {
      words[0] = prefixes_[0].load(std::memory_order_acquire);
    } else {
      words[0] = prefixes_[1].load(std::memory_order_acquire);
      words[1] = prefixes_[2].load(std::memory_order_acquire);
      count = 2;
    }
    return each_length_below(
        words, count, network.prefix, [&](unsigned length) {
          return listed(widened(key, network.ipv6, length));
        });
  });
}

bool ban_index::longest_cover(const ip_network& network,
                              ip_network& found) const {
  const network_key key = key_of(network);
  network_key cover;
  const bool covered = read([&](const table& tab) {
    if (find(tab, key) != nullptr) {
      cover = key;
      return true;
    }
    uint64_t words[2];
    std::size_t count = 1;
    if (!network.ipv6) {
      words[0] = prefixes_[0].load(std::memory_order_acquire);
    } else {
      words[0] = prefixes_[1].load(std::memory_order_acquire);
      words[1] = prefixes_[2].load(std::memory_order_acquire);
      count = 2;
    }
    return each_length_below(words, count, network.prefix,
                             [&](unsigned length) {
                               cover = widened(key, network.ipv6, length);
                               return find(tab, cover) != nullptr;
                             });
  });
  if (covered) found = network_of(cover);
  return covered;
}

void ban_index::place(table& tab, const network_key& key, uint64_t state) {
  const std::size_t mask = (std::size_t{1} << tab.bits) - 1;
  std::size_t at = home_of(key, tab.bits);
  while (tab.slots[at].state.load(std::memory_order_relaxed) != 0)
    at = (at + 1) & mask;
  slot& free = tab.slots[at];
  free.high.store(key.high, std::memory_order_release);
  free.low.store(key.low, std::memory_order_release);
  free.state.store(state, std::memory_order_release);
}

void ban_index::grow_to(unsigned bits) {
  tables_.reserve(tables_.size() + 1);
  auto grown = std::make_unique<table>(bits);
  const table& old = *tables_.back();
  for (std::size_t at = 0; at < (std::size_t{1} << old.bits); ++at) {
    const slot& each = old.slots[at];
    const uint64_t state = each.state.load(std::memory_order_relaxed);
    if (state == 0) continue;
    network_key key;
    key.high = each.high.load(std::memory_order_relaxed);
    key.low = each.low.load(std::memory_order_relaxed);
    key.code = static_cast<unsigned char>((state & 0xff) - 1);
    place(*grown, key, state);
  }
  tables_.push_back(std::move(grown));
  // Complete before it is seen; a reader still in the old one finds the
  // same keys there.
  current_.store(tables_.back().get(), std::memory_order_release);
}

void ban_index::reserve(std::size_t keys) {
  unsigned bits = tables_.back()->bits;
  while (!roomy(keys, bits)) ++bits;
  if (bits != tables_.back()->bits) grow_to(bits);
}

void ban_index::count_prefix(const ip_network& target, int change) {
  if (!is_network(target)) return;
  const std::size_t length = target.ipv6 ? 32 + target.prefix : target.prefix;
  std::size_t& count = networks_[length];
  if (change > 0 ? count++ != 0 : --count != 0) return;
  const std::size_t word = target.ipv6 ? 1 + target.prefix / 64 : 0;
  const uint64_t bit = uint64_t{1}
                       << (target.ipv6 ? target.prefix % 64 : target.prefix);
  const uint64_t words = prefixes_[word].load(std::memory_order_relaxed);
  prefixes_[word].store(change > 0 ? words | bit : words & ~bit,
                        std::memory_order_release);
}

bool ban_index::add(const ip_network& target, uint64_t id, bool in_force) {
  const network_key key = key_of(target);
  slot* const listed = find_mutable(key);
  const uint64_t force = in_force ? 1 : 0;
  if (listed != nullptr) {
    const uint64_t state = listed->state.load(std::memory_order_relaxed);
    std::size_t now_in_force;
    if ((state & many_bit) == 0) {
      const uint64_t first_in_force = (state & in_force_bit) != 0 ? 1 : 0;
      ban_ids bans{{state >> id_shift, id}, first_in_force + force};
      now_in_force = bans.in_force;
      many_.emplace(key, std::move(bans));
    } else {
      ban_ids& bans = many_.find(key)->second;
      bans.ids.push_back(id);
      bans.in_force += force;
      now_in_force = bans.in_force;
    }
    begin_write();
    listed->state.store(
        code_of(key) | many_bit | (now_in_force != 0 ? in_force_bit : 0),
        std::memory_order_release);
    end_write();
    return false;
  }
  if (!roomy(keys_ + 1, tables_.back()->bits))
    grow_to(tables_.back()->bits + 1);
  uint64_t state = code_of(key) | (in_force ? in_force_bit : 0);
  if (id < uint64_t{1} << (64 - id_shift)) {
    state |= id << id_shift;
  } else {
    many_.emplace(key, ban_ids{{id}, force});
    state |= many_bit;
  }
  begin_write();
  place(*tables_.back(), key, state);
  count_prefix(target, +1);
  end_write();
  ++keys_;
  return true;
}

void ban_index::leave_force(const ip_network& target) {
  const network_key key = key_of(target);
  slot* const listed = find_mutable(key);
  uint64_t state = listed->state.load(std::memory_order_relaxed);
  if ((state & many_bit) != 0 && --many_.find(key)->second.in_force != 0)
    return;
  state &= ~in_force_bit;
  begin_write();
  listed->state.store(state, std::memory_order_release);
  end_write();
}

bool ban_index::remove(const ip_network& target, uint64_t id, bool in_force) {
  const network_key key = key_of(target);
  slot* const listed = find_mutable(key);
  const uint64_t state = listed->state.load(std::memory_order_relaxed);
  if ((state & many_bit) != 0) {
    const auto found = many_.find(key);
    ban_ids& bans = found->second;
    bans.ids.erase(std::find(bans.ids.begin(), bans.ids.end(), id));
    if (in_force) --bans.in_force;
    if (!bans.ids.empty()) {
      begin_write();
      listed->state.store(
          code_of(key) | many_bit | (bans.in_force != 0 ? in_force_bit : 0),
          std::memory_order_release);
      end_write();
      return false;
    }
    many_.erase(found);
  }
  // The keys after it in its run that may move up shift back into the gap.
  table& tab = *tables_.back();
  const std::size_t mask = (std::size_t{1} << tab.bits) - 1;
  auto gap = static_cast<std::size_t>(listed - tab.slots.get());
  begin_write();
  for (std::size_t at = (gap + 1) & mask;; at = (at + 1) & mask) {
    slot& next = tab.slots[at];
    const uint64_t moved = next.state.load(std::memory_order_relaxed);
    if (moved == 0) break;
    network_key key_there;
    key_there.high = next.high.load(std::memory_order_relaxed);
    key_there.low = next.low.load(std::memory_order_relaxed);
    key_there.code = static_cast<unsigned char>((moved & 0xff) - 1);
    // It stays when its home lies cyclically in (gap, at].
    const std::size_t home = home_of(key_there, tab.bits);
    if (((at - home) & mask) < ((at - gap) & mask)) continue;
    slot& into = tab.slots[gap];
    into.high.store(key_there.high, std::memory_order_release);
    into.low.store(key_there.low, std::memory_order_release);
    into.state.store(moved, std::memory_order_release);
    gap = at;
  }
  tab.slots[gap].state.store(0, std::memory_order_release);
  count_prefix(target, -1);
  end_write();
  --keys_;
  return true;
}

std::vector<uint64_t> ban_index::ids(const ip_network& target) const {
  const network_key key = key_of(target);
  const slot* const listed = find_mutable(key);
  if (listed == nullptr) return {};
  const uint64_t state = listed->state.load(std::memory_order_relaxed);
  if ((state & many_bit) != 0) return many_.find(key)->second.ids;
  return {state >> id_shift};
}

}  // namespace dovrik
