#pragma once
// A first-in first-out queue with a hard bound that grows its storage on
// demand (an idle device holds none) and keeps it afterwards, so that a
// steady flow of pushes and pops allocates nothing. Not locked: its owner
// holds a lock around it.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kestramar::wireguard {

template <class T>
class BoundedRing {
 public:
  explicit BoundedRing(std::size_t bound) : bound_(std::max<std::size_t>(1, bound)) {}

  // False (and `v` left as it was) when the ring holds its bound already.
  bool Push(T& v) {
    if (size_ == items_.size()) {
      if (size_ >= bound_) return false;
      Grow();
    }
    items_[(head_ + size_) % items_.size()] = std::move(v);
    ++size_;
    return true;
  }
  bool Pop(T& out) {
    if (size_ == 0) return false;
    out = std::move(items_[head_]);
    head_ = (head_ + 1) % items_.size();
    --size_;
    return true;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t bound() const { return bound_; }

 private:
  void Grow() {
    const std::size_t cap = std::min(bound_, std::max<std::size_t>(16, 2 * items_.size()));
    std::vector<T> next(cap);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move(items_[(head_ + i) % items_.size()]);
    items_ = std::move(next);
    head_ = 0;
  }

  std::size_t bound_;
  std::vector<T> items_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kestramar::wireguard
