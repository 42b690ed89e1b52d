#pragma once
// Slots<T>: a sequence that keeps the storage of the elements it drops.
//
// Clearing or shrinking only lowers the count; the elements beyond it keep
// their strings and vectors, so a message parsed again into the same object
// (or a reply rebuilt in it) reuses that storage and allocates nothing once
// it has seen messages of the same shape. Add() hands out a reset slot.

#include <cstddef>
#include <utility>
#include <vector>

namespace kestramar::dns {

template <class T>
class Slots {
 public:
  Slots() = default;
  Slots(const Slots& other) { *this = other; }
  Slots(Slots&&) noexcept = default;
  Slots& operator=(Slots&&) noexcept = default;
  // A deep copy of the live elements; the storage of this one is reused.
  Slots& operator=(const Slots& other) {
    if (this == &other) return *this;
    for (std::size_t i = 0; i < other.n_; ++i) {
      if (i < items_.size()) {
        items_[i] = other.items_[i];
      } else {
        items_.push_back(other.items_[i]);
      }
    }
    n_ = other.n_;
    return *this;
  }

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + n_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + n_; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& front() { return items_[0]; }
  T& back() { return items_[n_ - 1]; }
  const T& front() const { return items_[0]; }
  const T& back() const { return items_[n_ - 1]; }

  // A new last element, reset to its empty state.
  T& Add() {
    if (n_ == items_.size()) items_.emplace_back();
    T& slot = items_[n_++];
    ResetOne(slot);
    return slot;
  }
  T& Add(const T& value) {
    if (n_ == items_.size()) {
      items_.push_back(value);
      return items_[n_++];
    }
    T& slot = items_[n_++];
    slot = value;
    return slot;
  }
  void Clear() { n_ = 0; }
  // Removes element i, keeping the order of the others.
  void Erase(std::size_t i) {
    for (std::size_t j = i; j + 1 < n_; ++j) std::swap(items_[j], items_[j + 1]);
    --n_;
  }
  // Keeps the first `n` elements (n <= size()).
  void Truncate(std::size_t n) {
    if (n < n_) n_ = n;
  }

  friend bool operator==(const Slots& a, const Slots& b) {
    if (a.n_ != b.n_) return false;
    for (std::size_t i = 0; i < a.n_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  static void ResetOne(T& t) {
    if constexpr (requires { t.Reset(); }) {
      t.Reset();
    } else {
      t.clear();
    }
  }

  std::vector<T> items_;
  std::size_t n_ = 0;
};

}  // namespace kestramar::dns
