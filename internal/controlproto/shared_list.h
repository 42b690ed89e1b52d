#pragma once
// A list of records held as shared immutable values: the peers and the
// filter rules of a network map. A map built from another one (a live
// patch of a few peers, a delta applied to a held map) copies pointers, not
// records, and releasing a map frees only the records that no other map
// still holds. Reads see a list of values; a record is changed by
// replacing it (set).

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestramar::controlproto {

template <class N>
class sharedList {
  using items = std::vector<std::shared_ptr<const N>>;

 public:
  using value_type = N;
  using size_type = std::size_t;
  using pointer = std::shared_ptr<const N>;

  // Random access over the records, read only.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = N;
    using difference_type = std::ptrdiff_t;
    using pointer = const N*;
    using reference = const N&;

    const_iterator() = default;
    explicit const_iterator(typename items::const_iterator it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    reference operator[](difference_type n) const { return *it_[n]; }
    const_iterator& operator++() { return ++it_, *this; }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() { return --it_, *this; }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) { return it_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return it_ -= n, *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.it_ <=> b.it_; }
    // The shared record the iterator is at.
    const std::shared_ptr<const N>& shared() const { return *it_; }

   private:
    typename items::const_iterator it_{};
  };
  using iterator = const_iterator;

  sharedList() = default;
  sharedList(std::initializer_list<N> nodes) {
    items_.reserve(nodes.size());
    for (const N& n : nodes) push_back(n);
  }
  // Takes the records of a built list.
  sharedList(std::vector<N>&& nodes) {  // NOLINT(google-explicit-constructor): a list is its records
    items_.reserve(nodes.size());
    for (N& n : nodes) push_back(std::move(n));
  }

  bool empty() const { return items_.empty(); }
  size_type size() const { return items_.size(); }
  const N& operator[](size_type i) const { return *items_[i]; }
  const N& at(size_type i) const { return *items_.at(i); }
  const N& front() const { return *items_.front(); }
  const N& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  // The shared record at i.
  const pointer& shared(size_type i) const { return items_[i]; }

  void reserve(size_type n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  void push_back(N n) { items_.push_back(std::make_shared<const N>(std::move(n))); }
  // Shares a record with the lists that hold it; never null.
  void push_back(pointer p) {
    if (!p) throw std::invalid_argument("shared list: null record");
    items_.push_back(std::move(p));
  }
  const_iterator erase(const_iterator at) {
    return const_iterator(items_.erase(items_.begin() + (at - begin())));
  }
  // Replaces the record at i.
  void set(size_type i, N n) { items_[i] = std::make_shared<const N>(std::move(n)); }
  void set(const_iterator at, N n) { set(static_cast<size_type>(at - begin()), std::move(n)); }
  // Orders the records stably by `less` over the records.
  template <class Less>
  void sort(Less less) {
    std::stable_sort(items_.begin(), items_.end(), [&](const pointer& a, const pointer& b) { return less(*a, *b); });
  }

  // Equal records in the same order; a shared record is equal to itself
  // without a comparison.
  friend bool operator==(const sharedList& a, const sharedList& b) {
    return std::equal(a.items_.begin(), a.items_.end(), b.items_.begin(), b.items_.end(),
                      [](const pointer& x, const pointer& y) { return x == y || *x == *y; });
  }

 private:
  items items_;
};

}  // namespace kestramar::controlproto
