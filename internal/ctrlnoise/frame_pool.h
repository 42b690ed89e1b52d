#pragma once
// Frame buffers lent to the channels of one server.
//
// A channel needs a frame buffer only while a frame is on its way in or
// out, and most channels are idle most of the time: so instead of each
// keeping one per direction, they borrow one from a shared pool for the
// time of a frame and give it back. Busy channels reuse the same few
// buffers frame after frame (no allocation per frame); idle ones hold none.
// There are two sizes: whole-frame buffers, and small ones for the frames
// of small calls, which would otherwise each take (and, with more frames
// in flight than the pool keeps, zero and fault in) 64 KiB for a few bytes.
// Thread-safe: channels on any thread may share one pool.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kestramar::ctrlnoise {

class FramePool {
 public:
  // Bytes of a whole-frame buffer: a frame with its length prefix.
  static constexpr std::size_t kBufferSize = 2 + 65535;
  // Bytes of a small buffer, for frames of at most that many bytes.
  static constexpr std::size_t kSmallBufferSize = 4 * 1024;

  // At most `keep` free whole-frame buffers and `keep_small` small ones are
  // kept; more given back are freed.
  explicit FramePool(std::size_t keep = 64, std::size_t keep_small = 256)
      : large_{kBufferSize, keep, {}}, small_{kSmallBufferSize, keep_small, {}} {
    large_.free.reserve(keep);
    small_.free.reserve(keep_small);
  }

  // A buffer of kBufferSize bytes.
  std::vector<std::uint8_t> Take() { return TakeFrom(large_); }
  // A buffer of kSmallBufferSize bytes.
  std::vector<std::uint8_t> TakeSmall() { return TakeFrom(small_); }
  // Takes back a buffer from Take or TakeSmall (anything else is freed).
  void Give(std::vector<std::uint8_t> b) {
    List* to = b.size() == kBufferSize ? &large_ : b.size() == kSmallBufferSize ? &small_ : nullptr;
    if (!to) return;
    std::lock_guard lock(mu_);
    if (to->free.size() < to->keep) to->free.push_back(std::move(b));
  }
  // Free buffers held now, whole-frame and small.
  std::size_t Free() const {
    std::lock_guard lock(mu_);
    return large_.free.size();
  }
  std::size_t FreeSmall() const {
    std::lock_guard lock(mu_);
    return small_.free.size();
  }

 private:
  struct List {
    std::size_t size;
    std::size_t keep;
    std::vector<std::vector<std::uint8_t>> free;
  };
  std::vector<std::uint8_t> TakeFrom(List& list) {
    {
      std::lock_guard lock(mu_);
      if (!list.free.empty()) {
        std::vector<std::uint8_t> b = std::move(list.free.back());
        list.free.pop_back();
        return b;
      }
    }
    return std::vector<std::uint8_t>(list.size);
  }

  mutable std::mutex mu_;
  List large_, small_;
};

}  // namespace kestramar::ctrlnoise
