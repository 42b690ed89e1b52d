#pragma once
// A WireGuard device: the protocol core between a packet device (what the
// tunnel's packets are read from and written to) and a bind (what carries
// the datagrams).
//
// It is configured through the standard text interface (IpcSet, IpcGet),
// applied line by line. Packets read from the packet device go to the peer
// whose allowed prefixes hold their destination; packets that arrive from a
// peer are written to the packet device only when their source lies in that
// peer's prefixes. Peers may also come from a PeerSource on demand: for a
// packet that no peer takes, or that a peer takes only by a prefix shorter
// than the address while the source names another peer for it, and for an
// initiation from an unknown key.
//
// The device makes no thread: every loop runs on the executor it is given.
// Packets read from the packet device wait in the outbound queue, transport
// messages from the bind in the inbound queue and handshake messages in a
// queue of their own, each bounded (what comes while one is full is dropped,
// counted and logged). One drain at a time takes each queue in order, so
// each peer's order is kept while reading, sealing and opening run on
// different threads. While the handshake queue is at least an eighth full
// (and for 1 s after), the device is under load: handshakes then need a
// cookie.
//
// Close (once, from a thread that is not one of the executor's) closes the
// bind and the packet device and then its task group, which holds every
// loop: it returns when every loop has ended.

#include <boost/asio/any_io_executor.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/handler_slot.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"
#include "platform/netip/prefix_table.h"
#include "platform/packet/coalesce.h"
#include "platform/packet/device.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/bounded_ring.h"
#include "platform/wireguard/core.h"
#include "platform/wireguard/keys.h"

namespace kestramar::wireguard {

inline constexpr std::size_t kMaxPeers = 65536;
inline constexpr std::size_t kMaxAllowedPrefixes = 1 << 20;
inline constexpr std::size_t kMaxIpcLine = 1024;
inline constexpr auto kForceHandshakeInterval = std::chrono::seconds(5);

// Two sinks of formatted lines; a device's lines are "verbose" (what
// happens) and "error" (what failed). Either may be empty.
struct DeviceLogger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(std::uint64_t n) = 0;
};

struct DeviceOptions {
  // The most packets each queue holds (at least 1).
  std::size_t inbound_queue = 1024;
  std::size_t outbound_queue = 1024;
  std::size_t handshake_queue = 1024;
  Counter* handshake_completed_initiator = nullptr;
  Counter* handshake_completed_responder = nullptr;
  const base::Clock* clock = nullptr;     // the system clock when none
  IndexSource* index_source = nullptr;    // random when none
  bool force_under_load = false;          // tests: always demand cookies
};

// What a failed IpcSet carries: the errno the text interface answers with.
struct IpcErrno {
  int value;
};
int IpcErrnoOf(const base::Failure& f);

// What IpcGet prints of one peer, typed.
struct PeerStats {
  Key public_key;
  Key preshared;
  std::string endpoint;  // empty: none
  base::TimePoint last_handshake{};  // the epoch: none
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::chrono::seconds persistent_keepalive{0};
  std::vector<netip::Prefix> allowed;
};

// Where peers made on demand come from.
struct SourcedPeer {
  std::vector<netip::Prefix> allowed;
  std::optional<std::string> endpoint;
  Key preshared;
  std::chrono::seconds persistent_keepalive{0};
};
class PeerSource {
 public:
  virtual ~PeerSource() = default;
  virtual std::optional<SourcedPeer> Config(const Key& peer) = 0;
  virtual std::optional<Key> KeyFor(const netip::Addr& address) = 0;
};

// Drops and overflows the device counts (the core counts its own).
struct DeviceCounters {
  std::uint64_t rx_too_long = 0;         // a datagram longer than the receive buffer
  std::uint64_t handshake_queue_full = 0;
  std::uint64_t inbound_queue_full = 0;   // a transport message dropped: the inbound queue was full
  std::uint64_t outbound_queue_full = 0;  // a packet read dropped: the outbound queue was full
  std::uint64_t no_route = 0;            // an outbound packet no peer takes
  std::uint64_t bad_source = 0;          // an inbound packet outside its peer's prefixes
  std::uint64_t read_too_large = 0;      // the packet device's kTooManySegments
  std::uint64_t send_failed = 0;
  std::uint64_t write_failed = 0;
  std::uint64_t handshake_messages = 0;  // taken from the handshake queue and handled
};

class Device {
 public:
  Device(boost::asio::any_io_executor ex, packet::PacketDevice& packets, Bind& bind, DeviceLogger log,
         DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the text line by line; the first failing line ends it (earlier
  // lines stay applied) with a failure carrying an IpcErrno.
  base::Status IpcSet(std::string_view text);
  std::string IpcGet() const;

  // Opens the bind and starts reading; again does nothing.
  base::Status Up();
  // Closes the bind.
  base::Status Down();
  void Close();
  bool IsUp() const;

  void SetPeerSource(PeerSource* source);
  // Asks the source again about a peer: gone, the peer and its keys go;
  // else its settings are replaced.
  base::Status Resync(const Key& peer);
  // Starts a handshake with the peer now, at most once per 5 s.
  base::Status ForceHandshake(const Key& peer);
  std::optional<PeerStats> Stats(const Key& peer) const;
  std::vector<PeerStats> Peers() const;

  DeviceCounters Counters() const;
  std::uint64_t CoreDrops(Drop why) const;
  std::uint16_t ListenPort() const;

 private:
  struct PeerInfo;
  struct PeerCounts;
  struct Loops;
  class CoreOutput;
  struct ReceiveLoop;
  struct IpcState;
  struct SendBatch;
  class BatchScope;
  struct OutboundItem {
    packet::Buffer buffer;
    std::size_t offset = 0, size = 0;
  };
  struct InboundItem {
    packet::Buffer buffer;
    std::size_t size = 0;
    EndpointPtr from;
  };

  // Text interface.
  base::Status ApplyLine(IpcState& st, std::string_view key, std::string_view value);
  base::Status ApplyDeviceKey(std::string_view key, std::string_view value);
  base::Status ApplyPeerKey(IpcState& st, std::string_view key, std::string_view value);
  base::Status BeginPeer(IpcState& st);
  base::Status SetPrivateKey(const Key& key);
  base::Status SetListenPort(std::uint16_t port);

  // Peers, with mu_ held for writing.
  PeerInfo* FindLocked(const Key& key) const;
  base::Result<PeerInfo*> AddPeerLocked(const Key& key);
  void RemovePeerLocked(const Key& key);
  base::Status AddAllowedLocked(PeerInfo& p, const netip::Prefix& prefix);
  void ClearAllowedLocked(const Key& key);
  base::Status SetEndpointLocked(PeerInfo& p, std::string_view text);
  base::Status ConfigureCoreLocked(PeerInfo& p);
  base::Result<PeerInfo*> MakeSourcedLocked(const Key& key, const SourcedPeer& config);
  PeerStats StatsLocked(const PeerInfo& p, bool with_allowed) const;
  std::unordered_map<Key, std::vector<netip::Prefix>, KeyHash> AllowedByPeerLocked() const;

  // Endpoints as the core names them.
  netip::AddrPort TokenFor(const Endpoint& ep);
  void RememberEndpoint(const Key& peer, const netip::AddrPort& token, EndpointPtr ep);

  // The core's output.
  void CoreSend(const netip::AddrPort& to, Bytes datagram);
  void CoreDeliver(const Key& peer, Bytes packet);
  void CoreEvent(const Event& e);
  std::optional<PeerConfig> CoreLookup(const Key& key);

  // Loops.
  using LoopEnd = std::move_only_function<void()>;
  // A drain: bursts posted while its queue holds packets, parked while it
  // is empty; with the queue's lock held.
  struct DrainState {
    bool running = false;  // a burst is posted or running
    bool closing = false;
    LoopEnd end;           // ends the drain's task
    // The posted burst's memory: one is posted at a time, often from a
    // thread other than the one that runs it.
    std::shared_ptr<base::HandlerSlot> slot = std::make_shared<base::HandlerSlot>();
  };
  // Whether a push must start a burst.
  static bool StartLocked(DrainState& st);
  // After a burst: whether another is due; else the drain parks, or ends
  // its task once closing (the lock is then let go first).
  static bool ContinueLocked(DrainState& st, bool more, std::unique_lock<std::mutex>& lock);
  static void HoldDrain(DrainState& st, std::mutex& mu, LoopEnd end);
  // Between a loop started at once and the task that holds it: the task
  // ends when the loop has, whichever of the two comes first.
  struct LoopHold {
    std::mutex mu;
    bool ended = false;
    LoopEnd end;
    void Held(LoopEnd e);
    void Ended();
  };
  base::Status SpawnHold(std::string name, const std::shared_ptr<LoopHold>& hold);
  static void EndDrain(DrainState& st, std::mutex& mu);
  // Posts the drain's next burst.
  void PostBurst(DrainState& st, void (Device::*burst)());
  void Start();
  void StartReceivers(std::vector<ReceiveFunc> receivers);
  void ReceiveNext(std::shared_ptr<ReceiveLoop> loop);
  void ReadPackets();
  void OnPacketRead(base::Result<std::size_t> r);
  // A read from a device with offloads: the packet, its checksum completed,
  // or the packets a GSO segment stands for, copied into pooled buffers and
  // queued; true when any was queued.
  bool QueueOffloaded(std::span<std::uint8_t> packet, const packet::Offload& offload);
  // Writes the run of packets the inbound drain merged, if any.
  void WriteCoalesced();
  void FollowEvents();
  void OnDeviceEvent(base::Result<packet::DeviceEvent> e);
  void Route(std::span<std::uint8_t> packet);
  void HandleDatagrams(std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots, std::size_t n);
  void QueueHandshake(std::span<const std::uint8_t> datagram, const EndpointPtr& from);
  void DrainHandshakes();
  void QueueInbound(std::span<const std::uint8_t> datagram, const EndpointPtr& from);
  void DrainInbound();
  void DrainOutbound();
  void FlushBatch(SendBatch& b);
  static SendBatch*& CurrentBatch();
  static constexpr int kDrainBurst = 256;
  void CountOverflow(std::atomic<std::uint64_t>& counter, std::string_view queue);
  void UpdateLoad();
  void Fatal(const base::Failure& f);
  void Verbose(std::string_view line) const;
  void Error(std::string_view line) const;
  std::shared_ptr<Core> CurrentCore() const;

  boost::asio::any_io_executor ex_;
  packet::PacketDevice& packets_;
  Bind& bind_;
  DeviceLogger log_;
  DeviceOptions options_;
  std::unique_ptr<base::Clock> own_clock_;
  const base::Clock& clock_;
  std::unique_ptr<CoreOutput> output_;
  std::unique_ptr<Loops> loops_;

  // Configuration and peers: written by the text interface and lazy peers,
  // read on the packet paths.
  mutable std::shared_mutex mu_;
  std::optional<Key> private_key_;
  std::uint16_t listen_port_ = 0;  // configured
  std::uint16_t bound_port_ = 0;   // actual, while up
  std::uint32_t fwmark_ = 0;
  bool up_ = false;
  bool closed_ = false;
  std::atomic<bool> packets_closed_{false};  // the packet device is closed once, whoever closes it
  std::uint64_t bind_generation_ = 0;
  std::unordered_map<Key, std::unique_ptr<PeerInfo>, KeyHash> peers_;
  netip::PrefixTable<Key> allowed_;
  PeerSource* source_ = nullptr;

  std::atomic<std::shared_ptr<Core>> core_;

  mutable std::mutex endpoints_mu_;
  struct Remembered {
    EndpointPtr ep;
    std::size_t refs = 0;
    std::shared_ptr<PeerCounts> counts;
  };
  std::unordered_map<netip::AddrPort, Remembered> by_token_;
  std::unordered_map<EndpointBytes, netip::AddrPort, EndpointBytesHash> synthetic_;
  std::uint64_t next_synthetic_ = 1;

  // Handshake messages waiting.
  std::mutex hs_mu_;
  struct HandshakeItem {
    std::vector<std::uint8_t> bytes;
    EndpointPtr from;
  };
  // Grows as messages come (an idle device holds none), up to the
  // handshake queue's size.
  std::deque<HandshakeItem> hs_queue_;
  DrainState hs_drain_;
  std::atomic<std::int64_t> under_load_until_{0};

  // Packets read, waiting for the outbound drain; transport messages
  // received, waiting for the inbound drain.
  std::mutex out_mu_;
  BoundedRing<OutboundItem> outbound_;
  DrainState out_drain_;
  std::mutex in_mu_;
  BoundedRing<InboundItem> inbound_;
  DrainState in_drain_;
  std::shared_ptr<LoopHold> read_hold_ = std::make_shared<LoopHold>();
  std::shared_ptr<LoopHold> events_hold_ = std::make_shared<LoopHold>();

  // The outbound read.
  packet::Buffer read_buffer_;
  packet::PacketSlot read_slot_;
  std::size_t read_window_ = 0;
  // The packets of one GSO segment on their way to the outbound queue (the
  // kernel makes segments of at most 64 KiB, 1,280 bytes or more each);
  // made on the first segment, so an idle device holds none.
  struct SplitRoom {
    std::array<OutboundItem, 64> items;
    std::array<packet::Piece, 64> pieces;
  };
  std::unique_ptr<SplitRoom> split_;
  // The inbound drain's runs of TCP packets, made on its first use over a
  // device with offloads.
  std::optional<packet::TcpCoalescer> coalescer_;

  struct AtomicCounters {
    std::atomic<std::uint64_t> rx_too_long{0}, handshake_queue_full{0}, no_route{0}, bad_source{0},
        read_too_large{0}, send_failed{0}, write_failed{0}, handshake_messages{0}, inbound_queue_full{0},
        outbound_queue_full{0};
  };
  mutable AtomicCounters counters_;
};

}  // namespace kestramar::wireguard
