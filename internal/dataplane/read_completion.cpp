#include "internal/dataplane/read_completion.h"

#include <atomic>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <new>

#include "platform/packet/device_events.h"

namespace kestramar::dataplane {

struct readCompletion::slot {
  static constexpr std::size_t kSize = 512;
  alignas(std::max_align_t) std::byte bytes[kSize];
  std::atomic<bool> taken{false};

  void* take(std::size_t n) {
    if (n <= kSize && !taken.exchange(true, std::memory_order_acquire)) return bytes;
    return ::operator new(n);
  }
  void give(void* p) {
    if (p == bytes) {
      taken.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }
};

namespace {

// Hands Asio the slot for the operation that carries a completion.
template <class T>
struct slotAllocator {
  using value_type = T;
  std::shared_ptr<readCompletion::slot> s;

  explicit slotAllocator(std::shared_ptr<readCompletion::slot> in) : s(std::move(in)) {}
  template <class U>
  slotAllocator(const slotAllocator<U>& o) : s(o.s) {}
  T* allocate(std::size_t n) { return static_cast<T*>(s->take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { s->give(p); }
  template <class U>
  bool operator==(const slotAllocator<U>& o) const {
    return s == o.s;
  }
};

}  // namespace

readCompletion::readCompletion(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), slot_(std::make_shared<slot>()) {}

void readCompletion::post(packet::PacketDevice::ReadHandler done, base::Result<std::size_t> r) const {
  namespace asio = boost::asio;
  const auto* io = ex_.target<asio::io_context::executor_type>();
  if (!io) return packet::internal::PostRead(ex_, std::move(done), std::move(r));
  const auto ex = asio::prefer(asio::require(*io, asio::execution::blocking.never),
                               asio::execution::allocator(slotAllocator<void>(slot_)));
  ex.execute([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

}  // namespace kestramar::dataplane
