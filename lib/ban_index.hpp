// The banned addresses and networks by their keys, for is_banned(), fail()
// and admit(), which ask it on every call and take no lock for it.
//
// An open-addressing table of power-of-two size, probed linearly from a
// multiplied hash of the key, whose slots hold the key and its ban (the id,
// and whether it keeps the address out) in three atomic words.  A reader
// goes through the table with acquire loads between two reads of a sequence
// number that a writer makes odd for the length of its change, and starts
// again when the number moved: a look-up costs no write to shared memory,
// so that readers on every core never meet.  Writers take turns by a lock
// of the caller's (the manager's ban_mtx).
//
// A table outgrown is replaced by one twice its size; the old one is kept
// until the index's destruction, since a reader may still be in it, which
// costs at most as much again as the table in use.  Erasing shifts the
// slots after it back, so that no tombstone lengthens later look-ups.

#ifndef GATEWARDEN_BAN_INDEX_HPP_
#define GATEWARDEN_BAN_INDEX_HPP_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "address.hpp"

namespace dovrik {

class ban_index {
 public:
  ban_index();
  ~ban_index();
  ban_index(const ban_index&) = delete;
  ban_index& operator=(const ban_index&) = delete;
  ban_index(ban_index&&) = delete;
  ban_index& operator=(ban_index&&) = delete;

  // Readers: any thread, without a lock.  Whether network, or a banned
  // network of its family and a shorter prefix that holds it, has a ban (in
  // force, when in_force_only); its key is the longest such network.
  bool covers(const ip_network& network, bool in_force_only) const;
  bool longest_cover(const ip_network& network, ip_network& found) const;

  // Writers, one at a time.  Adds the ban id of target, in force or not;
  // throws std::bad_alloc with the index unchanged.  Returns whether target
  // had no ban before.
  bool add(const ip_network& target, uint64_t id, bool in_force);
  // One ban of target no longer keeps it out.
  void leave_force(const ip_network& target);
  // Removes the ban id of target; returns whether target has none left.
  bool remove(const ip_network& target, uint64_t id, bool in_force);
  // The ids of target's bans, in the order added; none when not listed.
  std::vector<uint64_t> ids(const ip_network& target) const;
  // Makes room for keys in all, so that a start grows the table once.
  void reserve(std::size_t keys);

 private:
  // A slot's state word: 0 for an empty slot, else the key's code + 1 in
  // the low byte, in_force_bit while a ban keeps the key out, many_bit when
  // its bans are in many, and the id of its one ban from id_shift up.
  static constexpr uint64_t in_force_bit = 1u << 8;
  static constexpr uint64_t many_bit = 1u << 9;
  static constexpr unsigned id_shift = 16;
  // A network as three integers: the address in two words, the first byte
  // the most significant, and its family and prefix length in code (IPv4 0
  // to 32, IPv6 33 to 161).
  struct network_key {
    uint64_t high = 0;
    uint64_t low = 0;
    unsigned char code = 0;
    bool operator==(const network_key& other) const {
      return high == other.high && low == other.low && code == other.code;
    }
  };
  struct network_key_hash {
    std::size_t operator()(const network_key& each) const noexcept;
  };
  static network_key key_of(const ip_network& network);
  static ip_network network_of(const network_key& each);
  // each cut to prefix bits of its family.
  static network_key widened(const network_key& each, bool ipv6,
                             unsigned prefix);
  struct slot {
    std::atomic<uint64_t> state{0};
    std::atomic<uint64_t> high{0};
    std::atomic<uint64_t> low{0};
  };
  struct table {
    explicit table(unsigned bits);
    const unsigned bits;  // log2 of the slots
    const std::unique_ptr<slot[]> slots;
  };
  // The bans of a key that has more than one, or one whose id does not fit
  // in a state word.
  struct ban_ids {
    std::vector<uint64_t> ids;
    std::size_t in_force = 0;
  };

  static std::size_t home_of(const network_key& key, unsigned bits);
  static uint64_t code_of(const network_key& key) { return key.code + 1u; }
  // The slot of key in tab, or null; by readers within a read, and by
  // writers.
  static const slot* find(const table& tab, const network_key& key);
  slot* find_mutable(const network_key& key) const;
  // Calls look(table) until no writer changed the index meanwhile, and
  // returns its last result.
  template <typename Look>
  bool read(const Look& look) const;
  // A writer's change, between the two steps of the sequence number.
  void begin_write();
  void end_write();
  // Moves every key into a table of 2^bits slots.
  void grow_to(unsigned bits);
  // Puts key with state into tab, which has room; writers only.
  static void place(table& tab, const network_key& key, uint64_t state);
  void count_prefix(const ip_network& target, int change);
  static bool is_network(const ip_network& target) {
    return target.prefix < (target.ipv6 ? 128u : 32u);
  }

  std::atomic<uint64_t> sequence_{0};
  std::atomic<table*> current_;
  // Writers' own: the tables, the last one current_; the number of keys;
  // the bans of keys with many; how many keys are networks of each prefix
  // length of each family.
  std::vector<std::unique_ptr<table>> tables_;
  std::size_t keys_ = 0;
  std::unordered_map<network_key, ban_ids, network_key_hash> many_;
  std::array<std::size_t, 129 + 33> networks_{};
  // The prefix lengths of banned networks, a bit each: IPv4's 0 to 31 in
  // the first word, IPv6's 0 to 127 in the other two; read by readers
  // within a read.
  std::array<std::atomic<uint64_t>, 3> prefixes_{};
};

}  // namespace dovrik

#endif  // GATEWARDEN_BAN_INDEX_HPP_
