#pragma once
// Frame buffers lent to the channels of one server.
//
// A channel needs a whole-frame buffer only while a frame is on its way in
// or out, and most channels are idle most of the time: so instead of each
// keeping one per direction, they borrow one from a shared pool for the
// time of a frame and give it back. Busy channels reuse the same few
// buffers frame after frame (no allocation per frame); idle ones hold none.
// Thread-safe: channels on any thread may share one pool.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kestramar::ctrlnoise {

class FramePool {
 public:
  // Bytes of every buffer: a whole frame with its length prefix.
  static constexpr std::size_t kBufferSize = 2 + 65535;

  // At most `keep` free buffers are kept; more given back are freed.
  explicit FramePool(std::size_t keep = 64) : keep_(keep) { free_.reserve(keep); }

  // A buffer of kBufferSize bytes.
  std::vector<std::uint8_t> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::vector<std::uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::vector<std::uint8_t>(kBufferSize);
  }
  // Takes back a buffer from Take (anything else is freed).
  void Give(std::vector<std::uint8_t> b) {
    if (b.size() != kBufferSize) return;
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  // Free buffers held now.
  std::size_t Free() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t keep_;
};

}  // namespace kestramar::ctrlnoise
