#pragma once
// The shared WireGuard listener: one UDP socket for every hosted plain
// WireGuard client of a gateway. Each hosted device has a listener-side key
// pair of its own, so each client sees a WireGuard server of its own.
//
// For every datagram the listener decides which device it belongs to: a
// handshake initiation by its MAC1 (which depends on the listener key the
// client uses; every device is tried), anything else by the receiver index
// that the device chose and sent earlier (learnt from what devices send).
// Initiations pass a per-source and a global rate limit before the scan.
// A device's runtime (wgdev.h) starts with the first initiation that
// matches it and stops after 900 s without a datagram. Dropped datagrams
// are silent: the listener itself never answers.
//
// Shape: listenWG binds and starts the receive task and the janitor on a
// task group; Close stops every device, closes the socket and waits for
// the group. Time is the given clock's Now().

#include <boost/asio/any_io_executor.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/netip/netip.h"
#include "platform/wireguard/core.h"
#include "platform/wireguard/keys.h"

namespace kestramar::dataplane {

class wgDev;
struct wgDevCfg;
struct wgMacList;
struct wgRun;

using WGLogFunc = std::function<void(std::string_view line)>;
using WGPacketFunc = std::function<void(std::span<std::uint8_t> packet)>;
// What the node calls with a packet for the client; the packet is copied.
using WGSendFunc = std::function<void(std::span<const std::uint8_t> packet)>;

// What a device's key text fails with when it is not standard base64 of 32
// bytes.
inline const base::FailureKind kNotWireGuardKey{"not a WireGuard key"};

struct wgLimits {
  double sourceRate = 10;    // initiations per second one source earns
  double sourceBurst = 20;   // capacity of one source's bucket
  double globalRate = 2000;  // initiations per second for the whole listener
  double globalBurst = 500;  // capacity of the global bucket
  std::size_t maxSources = 16384;
  std::chrono::nanoseconds indexTTL = std::chrono::seconds(300);
  std::chrono::nanoseconds idleStop = std::chrono::seconds(900);
  std::chrono::nanoseconds sweep = std::chrono::seconds(30);
  // Where the runtimes' sender indexes come from before the listener
  // redraws those already routed (tests force repeats); random when none.
  wireguard::IndexSource* indexSource = nullptr;
};

// One hosted device as the host describes it.
struct WGDevice {
  std::string ID;
  std::string ListenerKey;  // the listener-side private key, standard base64
  std::string ClientKey;    // the client's public key, standard base64
  std::vector<netip::Addr> Addrs;
  std::vector<netip::Prefix> LAN;             // IPv4 networks behind a router
  std::vector<netip::Addr> AllowedSources;    // only these LAN hosts, when given
  WGPacketFunc ToEngine;                      // every packet accepted from the client
  std::function<void()> OnActive;             // client activity, at most once a second
};

struct WGStats {
  base::TimePoint LastHandshake{};  // the epoch: none
  netip::AddrPort Endpoint;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  base::TimePoint LastPacket{};  // the epoch: none
};

// A per-bucket token count.
struct tokenBucket {
  double tokens = 0;
  std::int64_t last = 0;  // ns since the Unix epoch of the last use; 0: never used
  bool take(std::int64_t now, double rate, double burst);
};

// The key a source's bucket is kept under: the IPv4 address, or the /64 of
// an IPv6 address.
netip::Addr sourceKey(const netip::Addr& a);

class wgRateLimiter {
 public:
  bool allow(const netip::Addr& source, std::int64_t now, const wgLimits& lim);
  void sweep(std::int64_t now, const wgLimits& lim);
  std::size_t sources() const;

 private:
  mutable std::mutex mu_;
  tokenBucket global_;
  std::unordered_map<netip::Addr, tokenBucket> sources_;
};

// Why the listener dropped datagrams, counted (the drops are silent).
enum class wgDrop { kMalformed, kRateLimited, kNoMatch, kUnknownIndex, kNotRunning, kStartFailed, kCount };

struct wgIndex {
  std::shared_ptr<wgDev> d;
  std::int64_t at = 0;
};

class WGListener final : public wireguard::IndexSource {
 public:
  ~WGListener() override;
  WGListener(const WGListener&) = delete;
  WGListener& operator=(const WGListener&) = delete;

  netip::AddrPort Addr() const { return addr_; }
  // Adds the device or replaces the description of the device with the
  // same ID; returns what the node calls with packets for the client.
  base::Result<WGSendFunc> Set(WGDevice d);
  void Remove(const std::string& id);
  WGStats Stats(const std::string& id);
  // Stops every device, closes the socket, waits for the tasks and for the
  // runtimes being closed. Again: Ok. Like a task group's Close, it blocks:
  // call it (and destroy the listener) from outside the executor's threads,
  // while the executor still runs.
  base::Status Close();

  // ---- Used by the device runtime, and by tests ----

  // Routes one datagram from `src` (unmapped) at `now` (ns since the epoch).
  void demux(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, std::int64_t now);
  // The runtimes whose binds hold datagrams of one read not yet handed to
  // their devices (at most one per datagram of a read).
  using wgHeld = std::vector<std::shared_ptr<wgRun>>;
  // As demux, but a runtime's device gets the datagram only at handOver:
  // one wake-up of each device per read rather than per datagram.
  void demuxHeld(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, std::int64_t now,
                 wgHeld& held);
  static void handOver(wgHeld& held);
  std::shared_ptr<wgDev> matchMAC1(std::span<const std::uint8_t> datagram) const;
  // Records a sender index the device sent; forgets all of a device's.
  void learn(std::uint32_t index, wgDev* d, std::int64_t now);
  void forget(wgDev* d);
  // One janitor pass at `now`.
  void sweep(std::int64_t now);
  // Writes a datagram to the socket.
  base::Status sendTo(std::span<const std::uint8_t> datagram, const netip::AddrPort& to);
  // Writes datagrams to one address, as few system calls as the socket
  // takes them in; stops at the first that fails.
  base::Status sendTo(std::span<const std::span<const std::uint8_t>> datagrams, const netip::AddrPort& to);
  std::uint64_t dropped(wgDrop why) const { return drops_[static_cast<std::size_t>(why)].load(); }
  // The device record of an id, or none.
  std::shared_ptr<wgDev> device(const std::string& id);
  // Whether an index routes to a device now, and to which.
  wgDev* lookupIndex(std::uint32_t index) const;
  std::size_t indexCount() const;
  const wgLimits& limits() const { return lim_; }
  const base::Clock& clock() const { return clock_; }
  const WGLogFunc& logf() const { return logf_; }
  boost::asio::any_io_executor executor() const;
  // Closes a stopped runtime's WireGuard device off the executor's threads
  // (its Close waits for loops that run there); Close waits for it.
  void closeLater(std::shared_ptr<wgRun> r);
  // Starts OnActive on a task of the listener's group.
  void spawnActive(std::function<void()> fn);
  // A sender index for a runtime's device: never one routed already.
  std::uint32_t Draw() override;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<WGListener>> listenWG(boost::asio::any_io_executor ex, std::string_view address,
                                                            WGLogFunc logf, const base::Clock& clock, wgLimits lim);
  WGListener(boost::asio::any_io_executor ex, WGLogFunc logf, const base::Clock& clock, wgLimits lim);

  base::Task<void> serve();
  base::Task<void> janitor();
  void rebuildMACsLocked();
  void appendMACLocked(const std::shared_ptr<wgDev>& d, const wgDevCfg& c);
  void deliverTo(const std::shared_ptr<wgDev>& d, std::span<const std::uint8_t> datagram,
                 const netip::AddrPort& src, std::int64_t now, bool may_start, wgHeld* held);
  void route(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, std::int64_t now, wgHeld* held);
  // Removes an index from idx_ and from its device's list, with idxMu_
  // held for writing.
  void dropIndexLocked(std::uint32_t index);
  void count(wgDrop why) { drops_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }

  boost::asio::any_io_executor ex_;
  WGLogFunc logf_;
  const base::Clock& clock_;
  wgLimits lim_;
  netip::AddrPort addr_;
  std::unique_ptr<Impl> impl_;  // the socket, the task group, the closer

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<wgDev>> devs_;
  std::unordered_map<wireguard::Key, std::shared_ptr<wgDev>, wireguard::KeyHash> byKey_;
  bool done_ = false;
  std::atomic<std::shared_ptr<const wgMacList>> macs_;

  mutable std::shared_mutex idxMu_;
  std::unordered_map<std::uint32_t, wgIndex> idx_;
  wgRateLimiter rl_;
  std::mutex drawMu_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(wgDrop::kCount)> drops_{};
};

// Opens a listener on "host:port" (an empty host: all addresses) with the
// default limits; listenWG with explicit ones.
base::Result<std::unique_ptr<WGListener>> ListenWG(boost::asio::any_io_executor ex, std::string_view address,
                                                   WGLogFunc logf, const base::Clock& clock);
base::Result<std::unique_ptr<WGListener>> listenWG(boost::asio::any_io_executor ex, std::string_view address,
                                                   WGLogFunc logf, const base::Clock& clock, wgLimits lim);

}  // namespace kestramar::dataplane
