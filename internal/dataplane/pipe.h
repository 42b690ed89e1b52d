#pragma once
// The in-process packet pipe: how a hosted client's packets reach the node
// engine that stands for it, without a TUN device. The hosting code feeds
// the client's packets in with FromClient and receives the engine's with
// the function given to SetClient; the engine, started with the pipe in
// Options::Pipe, reads and writes the other side.
//
// Packets wait for the engine in a queue of 256 pool buffers; a full
// queue, an empty packet or one over 65,535 bytes drops the packet
// silently. The engine's packets are handed to the client function on the
// engine's writing task, in the engine's own buffer, valid only during the
// call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/ustack/packet_buf.h"

namespace kestramar::dataplane {

inline constexpr int kPipeMTU = 1280;
inline constexpr std::size_t kPipeQueue = 256;
inline constexpr std::size_t kMaxPipePacket = 65535;

// A bounded queue of packets between tasks: pushing never waits (a full
// or closed queue refuses), and the consumer's wake function runs after
// each packet that went in. Any thread. Its ring is made at the first
// packet and freed at Close, so a queue that carries none (an idle hosted
// device's) holds no cells.
class packetQueue {
 public:
  explicit packetQueue(std::size_t capacity);
  // False (the packet is dropped with `p`) when full or closed.
  bool TryPush(ustack::PacketBuf& p);
  std::optional<ustack::PacketBuf> TryPop();
  // Refuses further packets and drops the queued ones (their buffers go
  // back to the pool), then wakes the consumer; once.
  void Close();
  std::size_t size() const;
  void SetWake(std::shared_ptr<const std::function<void()>> wake);
  // Clears the wake function if it is still `mine` (a later consumer may
  // have set its own).
  void ClearWake(const std::shared_ptr<const std::function<void()>>& mine);

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<ustack::PacketBuf> cells_;
  std::size_t head_ = 0, count_ = 0;
  bool closed_ = false;
  std::atomic<std::shared_ptr<const std::function<void()>>> wake_;
};

class Pipe {
 public:
  using ClientFunc = std::function<void(std::span<const std::uint8_t> packet)>;

  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // One packet from the client; never waits. The caller keeps its buffer.
  void FromClient(std::span<const std::uint8_t> packet);
  // Sets or (with none) clears the receiver of the engine's packets.
  void SetClient(ClientFunc fn);
  // Once: from then on both directions drop, the engine's reads end with
  // "file already closed", and the queued packets' buffers go back.
  void Close();

  int mtu() const { return mtu_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The engine's side.
  void deliver(std::span<const std::uint8_t> packet) const;
  packetQueue& in() { return in_; }

 private:
  const int mtu_ = kPipeMTU;
  packetQueue in_{kPipeQueue};
  std::atomic<std::shared_ptr<const ClientFunc>> client_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
};

// A new open pipe: MTU 1280, room for 256 packets.
std::shared_ptr<Pipe> NewPipe();

}  // namespace kestramar::dataplane
