#pragma once
// Packet buffers and the pools that recycle them.
//
// A buffer is 2,048 bytes; a packet sits at offset kHeadroom with kTailroom
// bytes free behind it, so headers can be put in front (or a tag behind)
// without a copy. A Buffer is a move-only handle: destroying it gives the
// memory back to its pool, which keeps it when the pool's return rule takes
// its capacity and its free list has room, and frees it otherwise.
//
// Getting and giving back take no lock: the free list is a bounded
// lock-free ring, so any thread may do either. A pool must outlive its
// buffers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestramar::packet {

inline constexpr std::size_t kBufferSize = 2048;
inline constexpr std::size_t kHeadroom = 64;
inline constexpr std::size_t kTailroom = 64;

class BufferPool;

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : pool_(o.pool_), data_(o.data_), capacity_(o.capacity_) { o.data_ = nullptr; }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  std::span<std::uint8_t> bytes() const { return {data_, capacity_}; }
  // Gives the memory back now; the handle is empty afterwards.
  void Reset();

 private:
  friend class BufferPool;
  Buffer(BufferPool* pool, std::uint8_t* data, std::size_t capacity)
      : pool_(pool), data_(data), capacity_(capacity) {}
  BufferPool* pool_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

struct BufferPoolOptions {
  // The return rule: buffers whose capacity lies in this range (both ends
  // included) are kept for reuse; others are freed.
  std::size_t min_return = kBufferSize;
  std::size_t max_return = kBufferSize;
  // The most free buffers the pool keeps (4,096 buffers of 2,048 bytes are
  // 8 MiB); a buffer given back beyond that is freed.
  std::size_t max_free = 4096;
};

class BufferPool {
 public:
  explicit BufferPool(BufferPoolOptions options = {});
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of at least `size` bytes: a pooled one (of 2,048 bytes, or of
  // whatever capacity the pool took back) up to 2,048 bytes or the pool's
  // min_return, whichever is more, a plain one of exactly `size` bytes
  // beyond it.
  Buffer Get(std::size_t size = kBufferSize);

  // How many free buffers the pool holds now (exact when nobody is getting
  // or giving back at the same time).
  std::size_t FreeCount() const;
  const BufferPoolOptions& options() const { return options_; }

 private:
  friend class Buffer;
  struct Cell {
    std::atomic<std::size_t> seq;
    std::uint8_t* data;
    std::size_t capacity;
  };
  void Put(std::uint8_t* data, std::size_t capacity);
  bool Push(std::uint8_t* data, std::size_t capacity);
  bool Pop(std::uint8_t*& data, std::size_t& capacity);

  BufferPoolOptions options_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> enqueue_{0};
  alignas(64) std::atomic<std::size_t> dequeue_{0};
};

// The process-wide pool: it takes back buffers of 2,048 to 131,070 bytes.
BufferPool& SharedPool();

// Room for a GSO segment of up to 64 KiB between the headroom and the
// tailroom.
inline constexpr std::size_t kSegmentBufferSize = kHeadroom + 65536 + kTailroom;
// The process-wide pool of segment buffers (at most 128 kept, 8 MiB).
BufferPool& SegmentPool();

}  // namespace kestramar::packet
