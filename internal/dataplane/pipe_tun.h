#pragma once
// The engine's side of a Pipe (internal to the package): pipeTUN is the
// packet device of a pipe-mode engine, and selfStack the small userspace
// stack it makes on the node's first own connection.
//
// Every packet the engine writes goes to the pipe's client, except those
// of flows the self stack opened: selfStack.take claims them and injects
// them into its stack. The self stack's own packets wait in `own` for the
// engine's reads, beside the client's packets in the pipe's queue.
//
// A flow stays tracked from the bind of its endpoint until 10 s (on the
// engine's clock) after its connection closes or its dial fails, so late
// packets of a closed connection still reach the stack and not the client.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/dataplane/pipe.h"
#include "internal/dataplane/read_completion.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/netip/netip.h"
#include "platform/packet/datagram_conn.h"
#include "platform/packet/device.h"
#include "platform/packet/device_events.h"

namespace kestramar::ustack {
class Stack;
class QueueLink;
}

namespace kestramar::dataplane {

inline constexpr auto kSelfFlowLinger = std::chrono::seconds(10);
inline constexpr std::size_t kSelfLinkQueue = 256;

// For a packet from the engine, `local` is its destination and `remote`
// its source.
struct pipeFlow {
  std::uint8_t proto = 0;  // 6 TCP, 17 UDP
  netip::AddrPort local;
  netip::AddrPort remote;
  friend auto operator<=>(const pipeFlow&, const pipeFlow&) = default;
};

class selfStack : public std::enable_shared_from_this<selfStack> {
 public:
  ~selfStack();

  // The link's notification: moves its queued packets to `out` until the
  // link is empty or `out` is full (that packet is dropped).
  void WriteNotify();
  // Claims an engine packet of a tracked flow and injects it into the
  // stack; one atomic read while no flow is tracked.
  bool take(std::span<const std::uint8_t> packet);
  void track(int change, const pipeFlow& flow);
  base::Status addAddr(netip::Addr own);
  base::Task<base::Result<packet::Conn>> dial(base::Context ctx, std::string network, netip::Addr own,
                                              netip::AddrPort remote);
  // The stack, then its link; once.
  void close();

  std::size_t trackedFlows() const { return n_.load(std::memory_order_acquire); }
  ustack::Stack& stack() { return *st_; }

 private:
  friend base::Result<std::shared_ptr<selfStack>> newSelfStack(boost::asio::any_io_executor ex,
                                                               const base::Clock& clock, int mtu, packetQueue& out);
  selfStack(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu, packetQueue& out);
  // Ends the tracking of `flow` 10 s from now; once per call.
  std::function<void()> releaser(pipeFlow flow);

  const base::Clock& clock_;
  std::unique_ptr<ustack::Stack> st_;
  std::shared_ptr<ustack::QueueLink> ep_;
  packetQueue& out_;
  std::mutex mu_;
  std::set<netip::Addr> addrs_;
  std::map<pipeFlow, int> flows_;
  std::vector<base::Timer> releases_;
  std::atomic<std::size_t> n_{0};
  std::once_flag closeOnce_;
};

// The stack (IPv4, IPv6, TCP, UDP) on interface 1 over a queue link of 256
// packets with `mtu`, default routes for both families; "self stack: %s"
// when the interface cannot be made.
base::Result<std::shared_ptr<selfStack>> newSelfStack(boost::asio::any_io_executor ex, const base::Clock& clock,
                                                      int mtu, packetQueue& out);

class pipeTUN final : public packet::PacketDevice, public std::enable_shared_from_this<pipeTUN> {
 public:
  ~pipeTUN() override;

  std::string Name() const override { return "pipe"; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return p_->mtu(); }
  int BatchSize() const override { return 1; }
  // One packet, from the self stack or the client, at offset 64; a buffer
  // with less than 128 bytes beside the packet loses it ("too many
  // segments"). Either way its pool buffer goes back.
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override;
  // Every packet to the self stack or the client; all count as written.
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override;
  void AsyncNextEvent(EventHandler done) override { events_.Next(std::move(done)); }
  // Once: reads end, the events close, the self stack (if any) closes. The
  // pipe stays open.
  void Close() override;

  // Through the self stack, made on first use; "the engine is closed"
  // after Close.
  base::Task<base::Result<packet::Conn>> dial(base::Context ctx, std::string network, netip::Addr own,
                                              netip::AddrPort remote);
  std::shared_ptr<selfStack> self() const { return self_.load(); }

 private:
  friend std::shared_ptr<pipeTUN> newPipeTUN(std::shared_ptr<Pipe> p, boost::asio::any_io_executor ex,
                                             const base::Clock& clock);
  pipeTUN(std::shared_ptr<Pipe> p, boost::asio::any_io_executor ex, const base::Clock& clock);
  // With a read pending: completes it with a queued packet or the closed
  // failure, if either is there.
  void tryComplete();

  std::shared_ptr<Pipe> p_;
  boost::asio::any_io_executor ex_;
  const base::Clock& clock_;
  packet::internal::DeviceEvents events_;
  packetQueue own_{kPipeQueue};
  std::shared_ptr<const std::function<void()>> wake_;  // the read's wake-up, set on both queues
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // creating and closing the self stack
  std::atomic<std::shared_ptr<selfStack>> self_;

  std::mutex readMu_;
  readCompletion completion_;  // a read is often completed from the client's thread
  std::span<std::uint8_t> readBuf_;
  std::span<packet::PacketSlot> readSlots_;
  ReadHandler readDone_;
  bool ownFirst_ = true;  // alternates the two sources when both have packets
};

// The device of a pipe-mode engine; its up event is queued.
std::shared_ptr<pipeTUN> newPipeTUN(std::shared_ptr<Pipe> p, boost::asio::any_io_executor ex,
                                    const base::Clock& clock);

// A device that hands every call to a shared one: the mesh owns this, the
// engine keeps the shared device for its dials.
class sharedDevice final : public packet::PacketDevice {
 public:
  explicit sharedDevice(std::shared_ptr<packet::PacketDevice> d) : d_(std::move(d)) {}
  ~sharedDevice() override { d_->Close(); }
  std::string Name() const override { return d_->Name(); }
  std::optional<int> File() const override { return d_->File(); }
  int Mtu() const override { return d_->Mtu(); }
  int BatchSize() const override { return d_->BatchSize(); }
  void AsyncRead(std::span<std::uint8_t> b, std::span<packet::PacketSlot> s, ReadHandler done) override {
    d_->AsyncRead(b, s, std::move(done));
  }
  base::Result<bool> ReadNow(std::span<std::uint8_t> b, packet::PacketSlot& s) override { return d_->ReadNow(b, s); }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> p, std::size_t offset) override {
    return d_->Write(p, offset);
  }
  void AsyncNextEvent(EventHandler done) override { d_->AsyncNextEvent(std::move(done)); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<packet::PacketDevice> d_;
};

}  // namespace kestramar::dataplane
