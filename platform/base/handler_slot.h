#pragma once
// Memory for the one Asio operation a component has in flight at a time:
// a socket's wait, a device's read completion. Asio recycles an
// operation's memory per thread, so an operation started on one thread and
// finished on another, or posted from a thread outside the io_context,
// takes the heap every time; in the slot it takes nothing. Asio frees an
// operation's memory before its handler runs, so the handler may start the
// next one in the same slot. A second operation while the slot is taken,
// or one larger than it, goes to the heap.
//
//   sock.async_wait(wait_read, asio::bind_allocator(HandlerSlotAllocator<void>(slot), handler));

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace kestramar::base {

class HandlerSlot {
 public:
  static constexpr std::size_t kSize = 512;

  void* Take(std::size_t n) {
    if (n <= kSize && !taken_.exchange(true, std::memory_order_acquire)) return bytes_;
    return ::operator new(n);
  }
  void Give(void* p) {
    if (p == bytes_) {
      taken_.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) std::byte bytes_[kSize];
  std::atomic<bool> taken_{false};
};

// The operation holds the slot, so the slot outlives a component that
// closes with an operation still queued.
template <class T>
struct HandlerSlotAllocator {
  using value_type = T;
  std::shared_ptr<HandlerSlot> slot;

  explicit HandlerSlotAllocator(std::shared_ptr<HandlerSlot> s) : slot(std::move(s)) {}
  template <class U>
  HandlerSlotAllocator(const HandlerSlotAllocator<U>& o) : slot(o.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->Take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { slot->Give(p); }
  template <class U>
  bool operator==(const HandlerSlotAllocator<U>& o) const {
    return slot == o.slot;
  }
};

}  // namespace kestramar::base
