// The ban list's entries by id, in one array in the order recorded: an
// entry costs its own bytes and its id, where a node of an ordered map
// costs some 48 more and a call of malloc.  New ids are above every listed
// one, so a ban is appended and an id is found by a binary search.  A
// removed entry is marked and its contents freed at once; the marked ones
// are squeezed out once they are half of the array, so that a removal costs
// a constant on average and the array never holds more than twice the
// entries listed.

#ifndef GATEWARDEN_BAN_LIST_HPP_
#define GATEWARDEN_BAN_LIST_HPP_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace dovrik {

// As much of std::map<uint64_t, Entry>'s interface as the manager uses;
// ids below 2^63.  Inserting may move every entry, removing may when it
// squeezes: iterators and references last until the next change.
template <typename Entry>
class ban_list {
 public:
  using value_type = std::pair<uint64_t, Entry>;

  class iterator {
   public:
    iterator(ban_list* list, std::size_t at) : list_(list), at_(at) {
      skip_removed();
    }
    value_type& operator*() const { return list_->entries_[at_]; }
    value_type* operator->() const { return &list_->entries_[at_]; }
    iterator& operator++() {
      ++at_;
      skip_removed();
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    friend class ban_list;
    void skip_removed() {
      while (at_ < list_->entries_.size() && removed(list_->entries_[at_]))
        ++at_;
    }
    ban_list* list_;
    std::size_t at_;
  };

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, entries_.size()); }
  std::size_t size() const { return entries_.size() - removed_; }
  bool empty() const { return size() == 0; }

  // Makes room for entries in all, so that a start allocates once.
  void reserve(std::size_t entries) { entries_.reserve(entries); }

  // The first entry whose id is id or above.
  iterator lower_bound(uint64_t id) { return iterator(this, position(id)); }

  iterator find(uint64_t id) {
    const std::size_t at = position(id);
    return at < entries_.size() && entries_[at].first == id ? iterator(this, at)
                                                            : end();
  }

  // Appends entry with id, above every listed one (the hint is that end);
  // an id below is put in its place.  Throws std::bad_alloc with the list
  // unchanged.
  iterator emplace_hint(iterator, uint64_t id, Entry&& entry) {
    const std::size_t at = position(id);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    value_type(id, std::move(entry)));
    return iterator(this, at);
  }

  void erase(iterator listed) {
    value_type& entry = *listed;
    entry.first |= removed_bit;
    entry.second = Entry();
    ++removed_;
    while (!entries_.empty() && removed(entries_.back())) {
      entries_.pop_back();
      --removed_;
    }
    if (removed_ * 2 > entries_.size()) squeeze();
  }

  std::size_t erase(uint64_t id) {
    const iterator listed = find(id);
    if (listed == end()) return 0;
    erase(listed);
    return 1;
  }

 private:
  static constexpr uint64_t removed_bit = uint64_t{1} << 63;
  static bool removed(const value_type& entry) {
    return (entry.first & removed_bit) != 0;
  }

  // The place of the first entry, removed or not, whose id is id or above.
  std::size_t position(uint64_t id) const {
    const auto found = std::partition_point(
        entries_.begin(), entries_.end(), [id](const value_type& entry) {
          return (entry.first & ~removed_bit) < id;
        });
    return static_cast<std::size_t>(found - entries_.begin());
  }

  void squeeze() {
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(),
                       [](const value_type& entry) { return removed(entry); }),
        entries_.end());
    removed_ = 0;
    if (entries_.capacity() <= 2 * entries_.size() + 16) return;
    try {
      entries_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
      // The room stays taken; the list is whole either way.
    }
  }

  std::vector<value_type> entries_;
  std::size_t removed_ = 0;  // entries marked, not yet squeezed out
};

}  // namespace dovrik

#endif  // GATEWARDEN_BAN_LIST_HPP_
