#pragma once
// A hash map kept in one array: open addressing with linear probing and
// deletion by backward shift (no tombstones). For tables built whole and
// read many times, such as the indexes of a network map with ten thousand
// peers: one allocation for the whole table instead of one node per
// entry, and a lookup that reads one or two neighbouring cache lines.
//
// Differences from std::unordered_map that callers must mind: a rehash
// (growth) moves every entry, so pointers, references and iterators to
// entries are valid only until the next insertion; an erase moves later
// entries of the same run. Keys and values must be default-constructible
// and movable. The iterator hands out std::pair<K, V>&: the key must not be
// changed through it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestramar::base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class FlatHashMap {
 public:
  using value_type = std::pair<K, V>;

  template <bool Const>
  class Iter {
   public:
    using Slot = std::conditional_t<Const, const value_type, value_type>;
    using Owner = std::conditional_t<Const, const FlatHashMap, FlatHashMap>;
    Iter() = default;
    Iter(Owner* m, std::size_t i) : m_(m), i_(i) { Skip(); }
    operator Iter<true>() const { return Iter<true>(m_, i_); }
    Slot& operator*() const { return m_->slots_[i_]; }
    Slot* operator->() const { return &m_->slots_[i_]; }
    Iter& operator++() {
      ++i_;
      Skip();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    friend class FlatHashMap;
    void Skip() {
      while (i_ < m_->used_.size() && !m_->used_[i_]) ++i_;
    }
    Owner* m_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  FlatHashMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The entries the table holds before it grows.
  std::size_t bucket_count() const { return MaxLoad(used_.size()); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, used_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, used_.size()); }

  // Room for `n` entries without growing.
  void reserve(std::size_t n) {
    if (n > bucket_count()) Rehash(CapacityFor(n));
  }
  void clear() {
    slots_.clear();
    used_.clear();
    size_ = 0;
  }

  iterator find(const K& k) { return iterator(this, Find(k)); }
  const_iterator find(const K& k) const { return const_iterator(this, Find(k)); }
  bool contains(const K& k) const { return Find(k) != used_.size(); }
  const V& at(const K& k) const {
    const std::size_t i = Find(k);
    if (i == used_.size()) throw std::out_of_range("FlatHashMap::at");
    return slots_[i].second;
  }

  // The entry of `k`, made with V(args...) when there is none; true when
  // it was made.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& k, Args&&... args) {
    if (size_ + 1 > bucket_count()) Rehash(CapacityFor(size_ + 1));
    const std::size_t mask = used_.size() - 1;
    const std::uint64_t h = Mixed(k);
    const std::uint8_t tag = TagOf(h);
    std::size_t i = HomeOf(h);
    while (used_[i]) {
      if (used_[i] == tag && Eq{}(slots_[i].first, k)) return {iterator(this, i), false};
      i = (i + 1) & mask;
    }
    used_[i] = tag;
    slots_[i].first = k;
    slots_[i].second = V(std::forward<Args>(args)...);
    ++size_;
    return {iterator(this, i), true};
  }
  V& operator[](const K& k) { return try_emplace(k).first->second; }

  // Removes every entry for which pred(entry) holds; the count removed.
  template <class Pred>
  std::size_t EraseIf(Pred pred) {
    std::size_t removed = 0;
    // An erase shifts later entries back, possibly into the slot just
    // checked, so that slot is checked again before moving on. A run that
    // wraps past the end moves entries to the front, which were checked
    // already or will be: each entry is checked at least once.
    for (std::size_t i = 0; i < used_.size();) {
      if (used_[i] && pred(std::as_const(slots_[i]))) {
        EraseAt(i);
        ++removed;
      } else {
        ++i;
      }
    }
    return removed;
  }
  std::size_t erase(const K& k) {
    const std::size_t i = Find(k);
    if (i == used_.size()) return 0;
    EraseAt(i);
    return 1;
  }

 private:
  // Three quarters full at most: linear probing stays short below that.
  static std::size_t MaxLoad(std::size_t capacity) { return capacity / 4 * 3; }
  static std::size_t CapacityFor(std::size_t n) {
    std::size_t c = 16;
    while (MaxLoad(c) < n) c *= 2;
    return c;
  }
  // A multiplicative mix of the hash, so that hashes that differ only in
  // their high bits (or are small integers) still spread over the table.
  // Its high bits choose the home slot; seven low ones are kept beside the
  // slot, so that a probe compares a key (a string's text, often another
  // cache miss) only when those agree.
  static std::uint64_t Mixed(const K& k) { return static_cast<std::uint64_t>(Hash{}(k)) * 0x9E3779B97F4A7C15ull; }
  static std::uint8_t TagOf(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h & 0x7F)); }
  std::size_t HomeOf(std::uint64_t h) const {
    return static_cast<std::size_t>(h >> (64 - std::countr_zero(used_.size())));
  }
  std::size_t Home(const K& k) const { return HomeOf(Mixed(k)); }
  std::size_t Find(const K& k) const {
    if (size_ == 0) return used_.size();
    const std::size_t mask = used_.size() - 1;
    const std::uint64_t h = Mixed(k);
    const std::uint8_t tag = TagOf(h);
    for (std::size_t i = HomeOf(h); used_[i]; i = (i + 1) & mask)
      if (used_[i] == tag && Eq{}(slots_[i].first, k)) return i;
    return used_.size();
  }
  void EraseAt(std::size_t hole) {
    const std::size_t mask = used_.size() - 1;
    // Each later entry of the run moves into the hole unless its home lies
    // cyclically after the hole, up to where it sits.
    for (std::size_t j = (hole + 1) & mask; used_[j]; j = (j + 1) & mask) {
      const std::size_t home = Home(slots_[j].first);
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = std::move(slots_[j]);
        used_[hole] = used_[j];
        hole = j;
      }
    }
    slots_[hole] = value_type{};
    used_[hole] = 0;
    --size_;
  }
  void Rehash(std::size_t capacity) {
    std::vector<value_type> old_slots(capacity);
    std::vector<std::uint8_t> old_used(capacity, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    const std::size_t mask = capacity - 1;
    for (std::size_t o = 0; o < old_used.size(); ++o) {
      if (!old_used[o]) continue;
      std::size_t i = Home(old_slots[o].first);
      while (used_[i]) i = (i + 1) & mask;
      used_[i] = old_used[o];
      slots_[i] = std::move(old_slots[o]);
    }
  }

  std::vector<value_type> slots_;
  std::vector<std::uint8_t> used_;  // by slot: 0 when empty, else its entry's tag
  std::size_t size_ = 0;
};

}  // namespace kestramar::base
