#pragma once
// A byte queue for a connection's send or receive data. Its storage grows
// on demand (by doubling, up to a limit) and can be given back when it is
// empty, so an idle connection holds no buffer. Besides appending at the
// end, bytes may be written ahead of the end (out-of-order data arriving
// before the gap before them is filled) and taken into the queue later.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace kestramar::ustack::internal {

class ByteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t allocated() const { return room_; }

  // Appends all of `data`.
  void Append(std::span<const std::uint8_t> data) {
    WriteAt(0, data);
    size_ += data.size();
  }
  // Writes `data` at `ahead` bytes past the end, leaving the size alone.
  void WriteAt(std::size_t ahead, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    const std::size_t from = size_ + ahead;
    Reserve(from + data.size());
    CopyIn(from, data.data(), data.size());
    extent_ = std::max(extent_, from + data.size());
  }
  // Takes `n` bytes written ahead into the queue.
  void Extend(std::size_t n) {
    size_ += n;
    extent_ = std::max(extent_, size_);
  }
  // Copies bytes from `offset` on into `out` without taking them.
  void Peek(std::size_t offset, std::span<std::uint8_t> out) const {
    CopyOut(offset, out.data(), out.size());
  }
  // Drops `n` bytes from the front.
  void Consume(std::size_t n) {
    n = std::min(n, size_);
    head_ = room_ ? (head_ + n) & (room_ - 1) : 0;
    size_ -= n;
    extent_ -= n;
    if (extent_ == 0) head_ = 0;
  }
  // Moves up to out.size() bytes to `out`.
  std::size_t Read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    Peek(0, out.first(n));
    Consume(n);
    return n;
  }
  // Gives the storage back when nothing is held.
  void Release() {
    if (extent_ != 0) return;
    buf_.reset();
    room_ = head_ = 0;
  }
  // Forgets everything held and gives the storage back.
  void Clear() {
    size_ = extent_ = 0;
    Release();
  }

 private:
  void Reserve(std::size_t need) {
    if (need <= room_) return;
    std::size_t room = std::max<std::size_t>(room_, 4096);
    while (room < need) room *= 2;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    if (extent_ > 0) CopyOut(0, bigger.get(), extent_);
    buf_ = std::move(bigger);
    room_ = room;
    head_ = 0;
  }
  void CopyIn(std::size_t offset, const std::uint8_t* p, std::size_t n) {
    const std::size_t at = (head_ + offset) & (room_ - 1);
    const std::size_t first = std::min(n, room_ - at);
    std::memcpy(buf_.get() + at, p, first);
    std::memcpy(buf_.get(), p + first, n - first);
  }
  void CopyOut(std::size_t offset, std::uint8_t* p, std::size_t n) const {
    if (n == 0) return;
    const std::size_t at = (head_ + offset) & (room_ - 1);
    const std::size_t first = std::min(n, room_ - at);
    std::memcpy(p, buf_.get() + at, first);
    std::memcpy(p + first, buf_.get(), n - first);
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t room_ = 0, head_ = 0, size_ = 0;
  std::size_t extent_ = 0;  // bytes from the front up to the last one written ahead
};

}  // namespace kestramar::ustack::internal
