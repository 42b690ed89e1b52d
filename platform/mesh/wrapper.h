#pragma once
// The packet wrapper: a packet device over the node's real one (a kernel
// TUN, an in-memory pipe, a VPN host's device, or none), read and written
// by the WireGuard device.
//
// Read (device -> peers), in order: malformed packets are dropped and
// counted; UDP to port 53 of a DNS service address goes to the DNS handler;
// a destination in the divert set goes to the stack hook; the rest is
// tracked by the filter's connection table, masqueraded, and handed to the
// reader. Write (peers -> device), in order: reverse masquerade; the
// in-tunnel ping (answered or completed here); the filter; the post-filter
// hook (accept: to the device; to the stack: the stack hook; drop), or the
// device when there is no hook.
//
// Until SetFilter, every arriving packet is dropped. The filter,
// masquerade, divert set and hooks may be replaced at any time: each packet
// sees one consistent set. Each packet is copied once (device buffer to
// the reader's); buffers come from the shared pool.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/handler_slot.h"
#include "platform/mesh/filter.h"
#include "platform/mesh/hook_verdict.h"
#include "platform/mesh/log.h"
#include "platform/mesh/masquerade.h"
#include "platform/mesh/metrics.h"
#include "platform/mesh/ping.h"
#include "platform/mesh/service_addresses.h"
#include "platform/packet/device.h"
#include "platform/packet/device_events.h"

namespace kestramar::mesh {

// Destinations whose packets the userspace stack takes instead of peers:
// these addresses, optionally only one protocol (0: any) and port (0: any).
struct DivertRule {
  std::vector<netip::Addr> addrs;
  std::uint8_t proto = 0;
  std::uint16_t port = 0;
};

class Wrapper : public packet::PacketDevice {
 public:
  using StackHook = std::function<void(std::span<const std::uint8_t> packet)>;
  using PostFilterHook = std::function<HookVerdict(std::span<const std::uint8_t> packet, const PacketInfo& info)>;
  // A UDP query to a DNS service address, as the whole IP packet.
  using DnsHandler = std::function<void(std::span<const std::uint8_t> packet, const PacketInfo& info)>;
  // Told once the queries of a burst read from the device have all gone to
  // the DNS handler (which may hold them back until then).
  using DnsBurstEnd = std::function<void()>;
  using PingDone = std::move_only_function<void(base::Result<std::chrono::nanoseconds> rtt)>;

  static constexpr std::size_t kInjectQueue = 256;
  // Packets the wrapper takes from the device in one go when they are
  // already waiting: those that stay inside it (DNS queries, diverted
  // packets), and those for a reader that asks again from inside its
  // completion.
  static constexpr std::size_t kDeviceBurst = 32;
  static constexpr std::size_t kMaxPings = 256;
  static constexpr std::chrono::seconds kPingTimeout{10};

  // `device` may be null (no device: nothing is read, writes are dropped).
  // `metrics`, when given, are this wrapper's alone: its count of packets
  // to peers is added to under the wrapper's lock, not by a locked add.
  Wrapper(boost::asio::any_io_executor ex, std::unique_ptr<packet::PacketDevice> device, const base::Clock& clock,
          LogFunc log = {}, Metrics* metrics = nullptr);
  ~Wrapper() override;

  // Starts reading the device.
  void Start();

  std::string Name() const override;
  std::optional<int> File() const override;
  int Mtu() const override;
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override;
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override;
  void AsyncNextEvent(EventHandler done) override;
  void Close() override;

  void SetFilter(std::shared_ptr<Filter> filter);
  std::shared_ptr<Filter> CurrentFilter() const;
  // The node's own addresses (invalid: none of that family) and the
  // masquerade table.
  void SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<MasqRecord> table);
  void SetDivert(std::vector<DivertRule> rules);
  void SetStackHook(StackHook hook);
  void SetPostFilterHook(PostFilterHook hook);
  void SetDnsHandler(DnsHandler handler, DnsBurstEnd burst_end = {});

  // Sends a packet towards peers as if the device had (tracked and
  // masqueraded); queued, dropped when 256 wait.
  base::Status InjectToPeers(std::span<const std::uint8_t> packet);
  // Writes a packet to the device at once.
  base::Status InjectToDevice(std::span<const std::uint8_t> packet);
  // Writes several packets to the device at once, in one call of it.
  base::Status InjectToDevice(std::span<const std::span<std::uint8_t>> packets);
  // Whether there is a device: a host (kernel, VPN host, pipe client)
  // behind the wrapper that takes packets for the node's own addresses.
  bool HasDevice() const { return device_ != nullptr; }

  // Sends an in-tunnel ping to `addr` from the own address of its family;
  // `done` gets the round trip, or "ping timed out" after 10 seconds, on
  // the executor. At most 256 wait for their reply.
  void Ping(const netip::Addr& addr, PingDone done);

  Metrics& metrics() { return *metrics_; }

 private:
  struct Config;
  struct Slot {
    packet::Buffer buf;
    std::size_t size = 0;
  };
  struct Pending {
    std::span<std::uint8_t> buffer;
    std::span<packet::PacketSlot> slots;
    ReadHandler done;
  };
  struct Outstanding {
    PingDone done;
    std::int64_t sent = 0;
    base::Timer timer;
  };

  std::shared_ptr<const Config> Snapshot() const;
  // The snapshot for the device-read side, taken again only after a change.
  const Config& ReadSnapshot();
  void Update(const std::function<void(Config&)>& change);
  void ReadDevice();
  // With the read-side lock held (`lock`), which it lets go only to call out.
  void OnDeviceRead(std::unique_lock<std::mutex>& lock, base::Result<std::size_t> r);
  // Where a packet read from the device goes: dropped as malformed, to the
  // DNS handler, to the stack hook, or on towards peers.
  enum class Route { kMalformed, kDns, kDivert, kPeers };
  static Route RouteOf(const Config& c, const std::optional<PacketInfo>& info);
  // Hands a packet to the DNS handler or the stack hook; without the lock held.
  void Consume(const Config& c, Route route, std::span<std::uint8_t> p, const std::optional<PacketInfo>& info);
  // Outbound steps past the answerer and the divert set.
  void TrackAndMasquerade(const Config& c, std::span<std::uint8_t> p, const PacketInfo& info);
  // A reader's completion, to run once the lock is released.
  struct Completion {
    ReadHandler done;
    base::Result<std::size_t> result;
  };
  // Hands a ready packet to a waiting reader; with the lock held.
  std::optional<Completion> DeliverLocked();
  // Runs it later on the executor: for calls made by the reader itself.
  void Post(std::optional<Completion> c);
  bool HandlePing(std::span<std::uint8_t> p, const PacketInfo& info, const Config& c);
  void WriteDevice(std::span<const std::uint8_t> p);
  std::int64_t NowNs() const;

  // What the device's read completions reach the wrapper through: they may
  // run after the wrapper is gone (the device posts them), and then do
  // nothing. Its lock is the wrapper's read-side lock, so that a completion
  // takes one lock, not two; the destructor waits for a completion that is
  // running, which lets the lock go while it calls out.
  struct Alive {
    explicit Alive(Wrapper* w) : wrapper(w) {}
    std::mutex mu;
    std::condition_variable idle;  // told when `running` clears with no wrapper
    Wrapper* wrapper;
    bool running = false;  // a completion is taking packets
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Alive> alive_;
  std::unique_ptr<packet::PacketDevice> device_;
  packet::internal::DeviceEvents none_events_;  // events of the missing device
  const base::Clock& clock_;
  LogFunc log_;
  std::unique_ptr<Metrics> own_metrics_;
  Metrics* metrics_;

  mutable std::mutex config_mu_;  // serialises changes; readers load the snapshot
  std::shared_ptr<const Config> config_;
  std::atomic<std::uint64_t> config_version_{0};  // bumped by every change
  // The device-read side's copy of the snapshot and its version: that side
  // runs one completion at a time, and takes the snapshot again only after
  // a change.
  std::shared_ptr<const Config> read_config_;
  std::uint64_t read_version_ = UINT64_MAX;

  std::mutex& mu_ = alive_->mu;  // the read side below
  bool closed_ = false;
  bool device_reading_ = false;
  Slot device_slot_;        // the device packet being read or waiting for the reader
  bool device_ready_ = false;
  bool draining_ = false;  // a device completion takes the packets waiting
  std::vector<Slot> inject_;  // ring of kInjectQueue
  std::size_t inject_head_ = 0, inject_count_ = 0;
  bool prefer_inject_ = false;
  std::optional<Pending> pending_;
  packet::PacketSlot read_slot_;
  // The memory of the reader's posted completion: one read is pending at a
  // time, and its completion is often posted from another thread.
  std::shared_ptr<base::HandlerSlot> completion_slot_ = std::make_shared<base::HandlerSlot>();

  LogLimiter inject_log_{1'000'000'000};
  std::mutex ping_mu_;
  PingLimiter limiter_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Outstanding>> pings_;
  std::uint64_t next_ping_id_;
};

}  // namespace kestramar::mesh
