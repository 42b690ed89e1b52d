#pragma once
// Memory for the Asio operations a component has in flight at a time: a
// socket's wait, a device's read completion, a queue's posted drain. Asio
// recycles an operation's memory per thread, so an operation started on
// one thread and finished on another, or posted from a thread outside the
// io_context, takes the heap every time; in a slot it takes nothing. Asio
// frees an operation's memory before its handler runs, so the handler may
// start the next one in the same slot. An operation while every slot is
// taken, or one larger than a slot, goes to the heap.
//
//   sock.async_wait(wait_read, asio::bind_allocator(HandlerSlotAllocator<void>(slot), handler));
//
// A post through a strand holds two operations at once (the handler in
// the strand's queue and the strand's turn in the io_context's), hence
// HandlerSlots<2> there.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace kestramar::base {

template <std::size_t N>
class HandlerSlots {
 public:
  static constexpr std::size_t kSize = 512;

  void* Take(std::size_t n) {
    if (n <= kSize) {
      for (auto& c : chunks_) {
        if (!c.taken.exchange(true, std::memory_order_acquire)) return c.bytes;
      }
    }
    return ::operator new(n);
  }
  void Give(void* p) {
    for (auto& c : chunks_) {
      if (p == c.bytes) {
        c.taken.store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Chunk {
    alignas(std::max_align_t) std::byte bytes[kSize];
    std::atomic<bool> taken{false};
  };
  std::array<Chunk, N> chunks_;
};

using HandlerSlot = HandlerSlots<1>;

// The operation holds the slots, so they outlive a component that closes
// with an operation still queued.
template <class T, std::size_t N = 1>
struct HandlerSlotAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = HandlerSlotAllocator<U, N>;
  };
  std::shared_ptr<HandlerSlots<N>> slot;

  explicit HandlerSlotAllocator(std::shared_ptr<HandlerSlots<N>> s) : slot(std::move(s)) {}
  template <class U>
  HandlerSlotAllocator(const HandlerSlotAllocator<U, N>& o) : slot(o.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->Take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { slot->Give(p); }
  template <class U>
  bool operator==(const HandlerSlotAllocator<U, N>& o) const {
    return slot == o.slot;
  }
};

}  // namespace kestramar::base
