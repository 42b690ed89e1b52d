#pragma once
// Request bodies: the failures of reading one, where the bytes come from,
// and the budget that bounds the body bytes the process buffers.
//
// A body is not read before the handler runs: the handler reads it, whole
// (Request::ReadBody, up to a limit) or piece by piece (ReadSomeBody).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/task.h"

namespace kestramar::http {

// The body is longer than the reader's limit (declared or received).
inline const base::FailureKind kBodyTooLarge{"http: request body too large"};
// The process holds as many buffered body bytes as it may.
inline const base::FailureKind kBodyBudgetExhausted{"http: request body budget exhausted"};
// The client sent no body bytes for the body read time-out.
inline const base::FailureKind kBodyTimeout{"http: request body read timed out"};
// Bad framing (chunk sizes, trailers) or the client went away mid-body.
inline const base::FailureKind kBodyBroken{"http: request body broken off"};

// The bytes of request bodies that the process buffers at one time, shared
// by every server that is given the same budget. Thread-safe.
class BodyBudget {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 20;

  explicit BodyBudget(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes of the budget; false (and nothing taken) when that
  // would pass the capacity.
  bool TryReserve(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ || used > capacity_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const { return capacity_; }
  // Whether a new reader should be turned away at once.
  bool Exhausted() const { return InUse() >= capacity_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// Where a server request's body comes from; set by the protocol.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The bytes still to come when the client declared the length.
  virtual std::optional<std::uint64_t> Remaining() const = 0;
  // Whether every byte of the body has been read.
  virtual bool Done() const = 0;
  // Reads at least one byte into [buf, buf + size), or 0 at the end of the
  // body.
  virtual Task<base::Result<std::size_t>> ReadSome(char* buf, std::size_t size) = 0;
  // The rest of the body when the client has sent all of it and every byte
  // is held here, nothing otherwise. On HTTP/2 a short body usually comes
  // in the same read as its request's head, so the client has ended the
  // stream before the handler runs: Request::ReadBody then takes it in one
  // step, without a wait and without reading into a buffer sized for a body
  // of unknown length.
  virtual std::optional<std::string_view> HeldWhole() const { return std::nullopt; }
  // Marks the rest that HeldWhole gave as read.
  virtual void TakeHeld() {}
};

}  // namespace kestramar::http
