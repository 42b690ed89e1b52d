#pragma once
// The packet path through a VPN host (internal to the package): the host
// application owns the operating system's VPN interface and hands the
// engine the descriptor of its TUN device.
//
// vpnTUN is the engine's device: it stands for whatever device the host
// gave last, exchanged with replace; a reading task per device copies its
// packets into a queue of 256 (the task waits while it is full). Without a
// device it is up with an empty name, reads nothing and drops what it is
// asked to write. vpnRouter turns each router configuration into a
// VPNConfig for the host and swaps in the device the host returns.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/pipe.h"
#include "internal/dataplane/read_completion.h"
#include "platform/base/clock.h"
#include "platform/base/timer.h"
#include "platform/mesh/netmon.h"
#include "platform/mesh/router.h"
#include "platform/packet/device.h"
#include "platform/packet/device_events.h"
#include "platform/packet/tun_fd.h"

namespace kestramar::dataplane {

// Room in the reading task's buffer: the largest IP packet and the head-
// and tailroom around it.
inline constexpr std::size_t kVPNReadBuffer = 65535 + 128;
inline constexpr std::size_t kVPNQueue = 256;
inline constexpr auto kVPNMinPause = std::chrono::milliseconds(1);
inline constexpr auto kVPNMaxPause = std::chrono::seconds(1);

class vpnPump;

class vpnTUN final : public packet::PacketDevice, public std::enable_shared_from_this<vpnTUN> {
 public:
  ~vpnTUN() override;

  std::string Name() const override;
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return mtu_; }
  int BatchSize() const override { return 1; }
  // The next packet from the host's device at offset 64; "too many
  // segments" (the packet is lost) when the buffer lacks 128 bytes beside
  // it; "file already closed" after Close.
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) override;
  // To the current device unchanged; without one, all count as written.
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override;
  void AsyncNextEvent(EventHandler done) override { events_.Next(std::move(done)); }
  // Once: reads and reading tasks end, the device closes, the events close.
  void Close() override;

  // Swaps in `dev` (none: no device) named `name`, closes the previous one
  // outside the lock and starts a reading task for the new one.
  void replace(std::unique_ptr<packet::PacketDevice> dev, std::string name);

  bool closed() const { return done_.load(std::memory_order_acquire); }

 private:
  friend class vpnPump;
  friend std::shared_ptr<vpnTUN> newVPNTUN(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu);
  vpnTUN(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu);
  bool isCurrent(const packet::PacketDevice* dev) const;
  void tryComplete();
  // A reading task found the queue full: it goes on once a read took one.
  void waitForRoom(std::shared_ptr<vpnPump> p);

  boost::asio::any_io_executor ex_;
  const base::Clock& clock_;
  const int mtu_;
  packet::internal::DeviceEvents events_;
  packetQueue pkts_{kVPNQueue};
  std::atomic<bool> done_{false};
  std::once_flag once_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<packet::PacketDevice> dev_;

  mutable std::mutex nameMu_;
  std::string name_;

  std::mutex pumpsMu_;
  std::vector<std::weak_ptr<vpnPump>> pumps_;
  std::shared_ptr<vpnPump> stalled_;

  std::mutex readMu_;
  readCompletion completion_;  // a read is often completed from a reading task's thread
  std::span<std::uint8_t> readBuf_;
  std::span<packet::PacketSlot> readSlots_;
  ReadHandler readDone_;
};

// Without a device, an empty name and the up event queued.
std::shared_ptr<vpnTUN> newVPNTUN(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu);

// The routes with every default route cut around the local routes of its
// family, as the fewest prefixes in ascending order; other routes as they
// are.
std::vector<netip::Prefix> keepLocal(const std::vector<netip::Prefix>& routes,
                                     const std::vector<netip::Prefix>& localRoutes);

// The host's interfaces as the network monitor reads them, without the one
// named `vpnName`, in the host's order.
mesh::InterfaceList hostInterfaces(const std::vector<HostInterface>& host, const std::string& vpnName);

using TunFromFDFunc = std::function<base::Result<packet::FdTun>(const boost::asio::any_io_executor& ex, int fd)>;

// What vpnRouter needs of its engine; Set runs under the engine's lock.
struct vpnRouterDeps {
  std::shared_ptr<VPNHost> host;
  std::shared_ptr<vpnTUN> tun;
  std::function<DNSSettings()> dnsLocked;
  std::function<void(const std::string&)> setTUNName;
  TunFromFDFunc tunFromFD;
  boost::asio::any_io_executor ex;
};

class vpnRouter final : public mesh::Router {
 public:
  explicit vpnRouter(vpnRouterDeps deps) : d_(std::move(deps)) {}
  base::Status Up() override { return base::Ok(); }
  base::Status Set(const std::optional<mesh::RouterConfig>& config) override;
  void Close() override {}

  // The configuration that Set would hand to the host.
  VPNConfig configFor(const std::optional<mesh::RouterConfig>& config) const;

 private:
  vpnRouterDeps d_;
  std::optional<VPNConfig> last_;
};

}  // namespace kestramar::dataplane
