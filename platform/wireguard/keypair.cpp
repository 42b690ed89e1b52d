#include "platform/wireguard/keypair.h"

#include <cstring>

#include "platform/noise/noise.h"
#include "platform/wireguard/messages.h"

namespace kestramar::wireguard {

bool ReplayWindow::Accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const std::uint64_t block = counter / 64;
  if (!any_ || counter > last_) {
    const std::uint64_t current = any_ ? last_ / 64 : 0;
    std::uint64_t ahead = block - current;
    if (!any_) {
      for (auto& b : ring_) b = 0;
    } else {
      if (ahead > kBlocks) ahead = kBlocks;
      for (std::uint64_t i = 1; i <= ahead; ++i) ring_[(current + i) % kBlocks] = 0;
    }
    last_ = counter;
    any_ = true;
  } else if (last_ - counter > kReplayWindow) {
    return false;
  }
  std::uint64_t& word = ring_[block % kBlocks];
  const std::uint64_t bit = 1ull << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::Reset() {
  last_ = 0;
  any_ = false;
  for (auto& b : ring_) b = 0;
}

Keypair::Keypair(const SessionKeys& keys, std::uint32_t local_index, std::uint32_t remote_index, bool initiator,
                 base::TimePoint created)
    : send_key_(keys.send),
      receive_key_(keys.receive),
      local_index_(local_index),
      remote_index_(remote_index),
      initiator_(initiator),
      created_(created) {}

Keypair::~Keypair() {
  noise::Wipe(send_key_.data(), send_key_.size());
  noise::Wipe(receive_key_.data(), receive_key_.size());
}

std::size_t Keypair::Seal(std::uint8_t* frame, std::size_t len) {
  const std::uint64_t counter = send_counter_.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) {
    send_counter_.store(kRejectAfterMessages, std::memory_order_relaxed);
    return 0;
  }
  const std::size_t padded = (len + 15) & ~std::size_t{15};
  std::memset(frame + transport::kData + len, 0, padded - len);
  std::memset(frame, 0, 4);
  frame[0] = static_cast<std::uint8_t>(MessageType::kTransport);
  StoreLe32(frame + transport::kReceiver, remote_index_);
  StoreLe64(frame + transport::kCounter, counter);
  if (!AeadSeal(send_key_, counter, {}, frame + transport::kData, padded)) return 0;
  return transport::kData + padded + kTagLen;
}

bool Keypair::Open(std::uint8_t* msg, std::size_t len, bool* replayed) {
  if (replayed) *replayed = false;
  const std::uint64_t counter = LoadLe64(msg + transport::kCounter);
  if (counter >= kRejectAfterMessages) {
    if (replayed) *replayed = true;
    return false;
  }
  if (!AeadOpen(receive_key_, counter, {}, msg + transport::kData, len - transport::kData)) return false;
  std::lock_guard lock(window_mu_);
  if (!window_.Accept(counter)) {
    if (replayed) *replayed = true;
    return false;
  }
  return true;
}

}  // namespace kestramar::wireguard
