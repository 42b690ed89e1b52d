#include "platform/packet/buffer.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace kestramar::packet {
namespace {

std::uint8_t* Allocate(std::size_t capacity) { return static_cast<std::uint8_t*>(::operator new(capacity)); }
void Deallocate(std::uint8_t* data) { ::operator delete(data); }

}  // namespace

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Reset();
    pool_ = o.pool_;
    data_ = o.data_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
  }
  return *this;
}

void Buffer::Reset() {
  if (!data_) return;
  pool_->Put(data_, capacity_);
  data_ = nullptr;
}

BufferPool::BufferPool(BufferPoolOptions options) : options_(options) {
  if (options_.max_free == 0) return;
  cells_ = std::make_unique<Cell[]>(options_.max_free);
  for (std::size_t i = 0; i < options_.max_free; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

BufferPool::~BufferPool() {
  std::uint8_t* data;
  std::size_t capacity;
  while (Pop(data, capacity)) Deallocate(data);
}

Buffer BufferPool::Get(std::size_t size) {
  // Every buffer the pool keeps holds at least this much.
  const std::size_t floor = std::max(kBufferSize, options_.min_return);
  if (size <= floor) {
    std::uint8_t* data;
    std::size_t capacity;
    if (Pop(data, capacity)) return Buffer(this, data, capacity);
    size = floor;
  }
  return Buffer(this, Allocate(size), size);
}

void BufferPool::Put(std::uint8_t* data, std::size_t capacity) {
  const bool taken = capacity >= options_.min_return && capacity <= options_.max_return && capacity >= kBufferSize;
  if (!taken || !Push(data, capacity)) Deallocate(data);
}

std::size_t BufferPool::FreeCount() const {
  const std::size_t out = dequeue_.load(std::memory_order_acquire);
  const std::size_t in = enqueue_.load(std::memory_order_acquire);
  return in > out ? in - out : 0;
}

// A bounded multi-producer, multi-consumer ring: each cell's sequence says
// whether it is ready to be filled (equal to the enqueue position) or to be
// emptied (one more than the dequeue position).
bool BufferPool::Push(std::uint8_t* data, std::size_t capacity) {
  const std::size_t n = options_.max_free;
  if (n == 0) return false;
  std::size_t pos = enqueue_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos % n];
    const std::size_t seq = cell->seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = enqueue_.load(std::memory_order_relaxed);
    }
  }
  cell->data = data;
  cell->capacity = capacity;
  cell->seq.store(pos + 1, std::memory_order_release);
  return true;
}

bool BufferPool::Pop(std::uint8_t*& data, std::size_t& capacity) {
  const std::size_t n = options_.max_free;
  if (n == 0) return false;
  std::size_t pos = dequeue_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos % n];
    const std::size_t seq = cell->seq.load(std::memory_order_acquire);
    const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
    if (diff == 0) {
      if (dequeue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // empty
    } else {
      pos = dequeue_.load(std::memory_order_relaxed);
    }
  }
  data = cell->data;
  capacity = cell->capacity;
  cell->seq.store(pos + n, std::memory_order_release);
  return true;
}

BufferPool& SharedPool() {
  static BufferPool pool(BufferPoolOptions{.min_return = kBufferSize, .max_return = 131070, .max_free = 4096});
  return pool;
}

BufferPool& SegmentPool() {
  static BufferPool pool(
      BufferPoolOptions{.min_return = kSegmentBufferSize, .max_return = kSegmentBufferSize, .max_free = 128});
  return pool;
}

}  // namespace kestramar::packet
