#pragma once
// The runtime of one hosted WireGuard device: while its client is active,
// a userspace WireGuard device of its own with exactly one peer, the
// client. The device speaks through a bind on the listener's shared socket
// (wgBind) and hands decrypted packets to the node through a packet device
// of its own (wgTUN); every packet is checked against the client's
// addresses (or translated for a router's LAN) in both directions.
//
// The packet paths (fromClient, toClient, deliver) take no device lock:
// they read the configuration and the running runtime through atomic
// pointers. `mu` serialises start, stop, stats and in-place updates.

#include <boost/asio/any_io_executor.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/dataplane/wglisten.h"
#include "internal/dataplane/wgnat.h"
#include "platform/packet/buffer.h"
#include "platform/packet/device.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/mac.h"

namespace kestramar::dataplane {

inline constexpr std::size_t kWGQueue = 256;        // datagrams towards the device, packets towards the client
inline constexpr std::size_t kWGHandshakeQueue = 64;
inline constexpr int kWGMtu = 1280;
inline constexpr std::size_t kWGBufSize = 2048;
// Datagrams a runtime's device takes from its bind at once.
inline constexpr int kWGBatch = 8;
// Datagrams of one Send to one address handed to the listener at once.
inline constexpr std::size_t kWGSendRun = 32;
inline constexpr std::size_t kWGMaxIndexes = 8;     // learnt indexes kept per device
inline const char kNoClientEndpoint[] = "no known endpoint for the client";

// The runtime's own pool: it takes back buffers of exactly 2,048 bytes.
packet::Buffer getWGBuf(std::size_t n);
void putWGBuf(packet::Buffer b);

// The source (or destination) address of an IPv4 or IPv6 packet.
std::optional<netip::Addr> pktAddr(std::span<const std::uint8_t> pkt, bool source);

// One configuration of a device, immutable once published.
struct wgDevCfg {
  WGDevice dev;
  wireguard::Key listenerPriv, listenerPub, clientPub;
  wireguard::Hash mac1{};
  wireguard::Mac1Key mac1Key{wireguard::Hash{}};
  std::vector<netip::Prefix> allowed;
  netip::Addr v4;
  std::optional<std::unordered_set<netip::Addr>> sources;
  std::shared_ptr<lanNAT> nat;  // exactly when the device has a LAN

  // The text configuration: the peer part alone (update) or after the
  // private key (full).
  std::string peerIPC(bool update) const;
  bool isAddr(const netip::Addr& a) const;
  bool inLAN(const netip::Addr& a) const;
};

// Checks a description and builds its configuration (algorithm of Set, the
// checks before any lock).
base::Result<std::shared_ptr<wgDevCfg>> buildWGDevCfg(WGDevice d);

class wgBind;
class wgTUN;

// The counter the WireGuard device bumps on each completed handshake.
class wgCounter final : public wireguard::Counter {
 public:
  explicit wgCounter(wgDev& d) : d_(d) {}
  void Add(std::uint64_t n) override;

 private:
  wgDev& d_;
};

// One running runtime.
struct wgRun {
  std::unique_ptr<wgTUN> tun;
  std::shared_ptr<wgBind> bind;
  std::unique_ptr<wireguard::Device> dev;
  ~wgRun();
  WGStats stats() const;
};

class wgDev : public std::enable_shared_from_this<wgDev> {
 public:
  wgDev(WGListener& l, std::string id) : l(l), id(std::move(id)), counter(*this) {}

  // Starts the runtime (on the receive task); the running one if any, none
  // when starting fails or the device is removed.
  std::shared_ptr<wgRun> start(std::int64_t now);
  void stop();
  WGStats stats();
  void active(std::int64_t now);
  void fromClient(std::span<std::uint8_t> pkt);
  void toClient(std::span<const std::uint8_t> pkt);

  WGListener& l;
  const std::string id;
  std::atomic<std::shared_ptr<const wgDevCfg>> cfg;
  std::atomic<std::shared_ptr<wgRun>> run;
  std::mutex mu;
  std::atomic<bool> removed{false};
  std::atomic<std::int64_t> lastRx{0};
  std::atomic<std::int64_t> lastPacket{0};
  std::atomic<std::int64_t> lastActive{0};
  std::mutex statMu;
  WGStats base;
  wgCounter counter;
  std::atomic<std::uint64_t> activeStarts{0};  // OnActive calls started
  std::atomic<std::uint64_t> rxDatagrams{0};   // routed here by the listener
  // Tests only: lines appended to the configuration text at start (set
  // before the device can start), so that a start can be made to fail.
  std::string extraIPCForTest;

  // The indexes this device sent, oldest first; guarded by the listener's
  // index lock.
  std::array<std::uint32_t, kWGMaxIndexes> indexes{};
  std::size_t indexCount = 0;
};

// An endpoint of the bind: the client's outer address as seen on the socket.
class wgEndpoint final : public wireguard::Endpoint, public std::enable_shared_from_this<wgEndpoint> {
 public:
  wgEndpoint(wgBind& b, netip::AddrPort ap) : b(b), ap(ap) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return ap.ToString(); }
  wireguard::EndpointBytes DstToBytes() const override;
  netip::Addr DstIP() const override { return ap.addr(); }
  netip::Addr SrcIP() const override { return {}; }
  void InitiationMessagePublicKey(const wireguard::Key& peer) override;
  void FromPeer(const wireguard::Key& peer) override;

  wgBind& b;
  const netip::AddrPort ap;
};

// The peer's configured endpoint: wherever the client is now.
class wgPeerEP final : public wireguard::Endpoint {
 public:
  explicit wgPeerEP(wgBind& b) : b(b) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override;
  wireguard::EndpointBytes DstToBytes() const override;
  netip::Addr DstIP() const override;
  netip::Addr SrcIP() const override { return {}; }

  wgBind& b;
};

class wgBind final : public wireguard::Bind {
 public:
  wgBind(boost::asio::any_io_executor ex, WGListener& l, wgDev& d);
  ~wgBind() override;

  // A datagram from the listener's receive task. With `hold` a waiting
  // device is not woken: handOver does that, once for a read's datagrams;
  // true when the datagram was taken and awaits a handOver.
  bool deliver(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, bool hold);
  void handOver();

  base::Result<wireguard::BindOpened> Open(std::uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(std::uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const std::span<const std::uint8_t>> buffers, wireguard::Endpoint& to,
                    std::size_t offset) override;
  base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  int BatchSize() const override { return kWGBatch; }

  // The client's address: the last authenticated endpoint, else the last
  // initiator, else none.
  netip::AddrPort clientAddr() const;
  // Datagrams waiting for the device.
  std::size_t queued() const;

  WGListener& l;
  wgDev& d;
  std::shared_ptr<wgEndpoint> last;  // the receive task's only
  std::atomic<std::shared_ptr<wgEndpoint>> client;
  std::atomic<std::shared_ptr<wgEndpoint>> initiator;
  std::shared_ptr<wgPeerEP> peer;

 private:
  struct wgDatagram {
    packet::Buffer bp;
    std::size_t n = 0;
    std::shared_ptr<wgEndpoint> ep;
  };
  struct Waiting {
    std::uint64_t gen;
    std::span<std::uint8_t> buffer;
    std::span<wireguard::DatagramSlot> slots;
    wireguard::ReceiveHandler done;
    std::size_t filled = 0, offset = 0;  // the slots and bytes laid out so far
  };
  void receive(std::uint64_t gen, std::span<std::uint8_t> buffer, std::span<wireguard::DatagramSlot> slots,
               wireguard::ReceiveHandler done);
  // With mu_ held: whether a receive waits on the bind as it is open now.
  bool waitingLocked() const { return waiting_ && open_ && waiting_->gen == gen_; }
  // With mu_ held: lays out what is queued after what `w` holds already.
  void fillLocked(Waiting& w);
  // With mu_ held: copies one datagram into `w`; false when it has no room.
  static bool placeLocked(Waiting& w, std::span<const std::uint8_t> datagram, const wireguard::EndpointPtr& ep);
  // With mu_ held: the waiting receive, when it has datagrams to take.
  std::optional<Waiting> takeFilledLocked();
  void complete(wireguard::ReceiveHandler done, base::Result<std::size_t> r);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  bool open_ = false;
  std::uint64_t gen_ = 0;
  std::vector<wgDatagram> rx_;  // a ring of kWGQueue
  std::size_t head_ = 0, count_ = 0;
  std::optional<Waiting> waiting_;
};

class wgTUN final : public packet::PacketDevice {
 public:
  wgTUN(boost::asio::any_io_executor ex, wgDev& d);
  ~wgTUN() override;

  std::string Name() const override { return "wg-" + d.id; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return kWGMtu; }
  int BatchSize() const override { return 1; }
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override;
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override;
  void AsyncNextEvent(EventHandler done) override;
  void Close() override;

  // Queues a packet for the client without waiting; false when full.
  bool push(packet::Buffer b, std::size_t n);
  std::size_t queued() const;

  wgDev& d;

 private:
  struct Queued {
    packet::Buffer bp;
    std::size_t n = 0;
  };
  // With mu_ held: lays out queued packets; the count, or a failure.
  base::Result<std::size_t> fillLocked(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Queued> out_;  // a ring of kWGQueue
  std::size_t head_ = 0, count_ = 0;
  struct Waiting {
    std::span<std::uint8_t> buffer;
    std::span<packet::PacketSlot> slots;
    ReadHandler done;
  };
  std::optional<Waiting> waiting_;
  std::optional<EventHandler> events_;
};

}  // namespace kestramar::dataplane
