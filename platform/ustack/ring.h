#pragma once
// A bounded first-in first-out queue whose storage grows on demand (by
// doubling, up to the bound) and never shrinks: an idle queue holds no
// memory, a busy one stops allocating once it has grown.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace kestramar::ustack {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ >= capacity_; }
  std::size_t capacity() const { return capacity_; }

  // False (and `v` untouched) when the queue holds its bound already.
  bool Push(T& v) {
    if (full()) return false;
    if (size_ == slots_) Grow();
    cells_[(head_ + size_) % slots_] = std::move(v);
    ++size_;
    return true;
  }
  std::optional<T> Pop() {
    if (size_ == 0) return std::nullopt;
    std::optional<T> v(std::move(cells_[head_]));
    cells_[head_] = T();
    head_ = (head_ + 1) % slots_;
    --size_;
    return v;
  }
  T& front() { return cells_[head_]; }
  void Clear() {
    while (size_ > 0) Pop();
  }

 private:
  void Grow() {
    const std::size_t n = slots_ == 0 ? std::min<std::size_t>(8, capacity_) : std::min(slots_ * 2, capacity_);
    auto cells = std::make_unique<T[]>(n);
    for (std::size_t i = 0; i < size_; ++i) cells[i] = std::move(cells_[(head_ + i) % slots_]);
    cells_ = std::move(cells);
    slots_ = n;
    head_ = 0;
  }

  std::size_t capacity_;
  std::unique_ptr<T[]> cells_;
  std::size_t slots_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kestramar::ustack
