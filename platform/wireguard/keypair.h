#pragma once
// A session's keypair: the two transport keys, the indexes, the atomic
// send counter and the replay window of the receiving direction. Sealing
// and opening work in place and need no lock shared with any other
// keypair, so a device may run them on several threads.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/wireguard/handshake.h"

namespace kestramar::wireguard {

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr std::size_t kReplayWindow = 8128;

// The counters seen, in a ring of 64-bit blocks one block longer than the
// window, so that moving forward clears whole blocks.
class ReplayWindow {
 public:
  // Records `counter` and says whether it is new, inside the window and
  // below the limit.
  bool Accept(std::uint64_t counter);
  void Reset();

 private:
  static constexpr std::size_t kBlocks = kReplayWindow / 64 + 1;
  std::uint64_t last_ = 0;
  bool any_ = false;
  std::uint64_t ring_[kBlocks] = {};
};

class Keypair {
 public:
  Keypair(const SessionKeys& keys, std::uint32_t local_index, std::uint32_t remote_index, bool initiator,
          base::TimePoint created);
  ~Keypair();
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  // Seals the packet at frame[16 .. 16 + len) into a transport message in
  // place: the header before it, zero padding to 16 bytes and the tag
  // after it. `frame` has room for SealedSize(len) bytes. Returns the
  // message's length, or 0 when the counter is spent.
  std::size_t Seal(std::uint8_t* frame, std::size_t len);
  // Opens a transport message in place (the packet starts at byte 16);
  // false when it is not authentic or its counter was seen or is too old.
  // `len` is the message's length; the packet's (with its padding) is
  // len - 32 on success.
  bool Open(std::uint8_t* msg, std::size_t len, bool* replayed = nullptr);

  static std::size_t SealedSize(std::size_t len) { return 16 + ((len + 15) & ~std::size_t{15}) + 16; }

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t remote_index() const { return remote_index_; }
  bool initiator() const { return initiator_; }
  base::TimePoint created() const { return created_; }
  std::uint64_t SendCounter() const { return send_counter_.load(std::memory_order_relaxed); }
  // Tests only: starts the send counter at `n`.
  void SetSendCounterForTest(std::uint64_t n) { send_counter_.store(n); }

 private:
  Hash send_key_;
  Hash receive_key_;
  std::uint32_t local_index_;
  std::uint32_t remote_index_;
  bool initiator_;
  base::TimePoint created_;
  std::atomic<std::uint64_t> send_counter_{0};
  std::mutex window_mu_;
  ReplayWindow window_;
};

}  // namespace kestramar::wireguard
