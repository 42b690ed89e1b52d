#pragma once
// The protocol core of one device, without I/O: it takes datagrams and
// packets in and hands out, through Output, datagrams to send, packets to
// deliver and events. Handshakes, cookies, sessions and every per-peer
// timer (on the injected clock) live here; the device around it only
// moves bytes. Two cores can talk over memory.
//
// Locks: each peer has its own; the tables (peers by key, sessions by
// index) and the responder's cookie state have small ones of their own
// that nothing else is taken under. Output is always called with no lock
// held, so it may call back into the core.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/netip/netip.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/handshake.h"
#include "platform/wireguard/keypair.h"
#include "platform/wireguard/keys.h"
#include "platform/wireguard/messages.h"

namespace kestramar::wireguard {

inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kRekeyJitterMax = std::chrono::milliseconds(333);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kInitiationMinInterval = std::chrono::milliseconds(20);
inline constexpr std::size_t kMaxQueuedPackets = 128;

struct PeerConfig {
  Key public_key;
  Key preshared;  // all zero: none
  std::optional<netip::AddrPort> endpoint;
  std::chrono::seconds persistent_keepalive{0};  // zero: off
};

struct Event {
  enum class Kind {
    kHandshakeAsInitiator,  // our initiation was answered
    kHandshakeAsResponder,  // we answered an initiation
    kInitiationAccepted,    // an initiation passed every check
    kAuthenticated,         // a transport message from the peer opened
  };
  Kind kind;
  Key peer;
  netip::AddrPort source;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void Send(const netip::AddrPort& to, Bytes datagram) = 0;
  virtual void Deliver(const Key& peer, Bytes packet) = 0;
  virtual void OnEvent(const Event& event) = 0;
};

// Where local indexes come from; the core asks again while it already
// uses the one it got.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  virtual std::uint32_t Draw() = 0;
};

struct CoreOptions {
  Key private_key;
  const base::Clock* clock = nullptr;
  Output* output = nullptr;
  IndexSource* index_source = nullptr;  // random when none
  // Asked for a static key that names no configured peer; a config it
  // returns is added (or the lookup adds the peer itself).
  std::function<std::optional<PeerConfig>(const Key&)> lookup;
};

class Core {
 public:
  static base::Result<std::unique_ptr<Core>> Make(CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Key& PublicKey() const { return identity_.public_key; }

  base::Status AddPeer(const PeerConfig& config);
  void RemovePeer(const Key& peer);
  void SetEndpoint(const Key& peer, const netip::AddrPort& endpoint);
  // A new pre-shared key and keepalive interval for a peer; a keepalive
  // turned on sends one at once (which starts a handshake without a
  // session).
  base::Status Configure(const Key& peer, const Key& preshared, std::chrono::seconds persistent_keepalive);
  // Set by the device while its handshake queue is busy: handshake
  // messages then need a valid MAC2 and pass the per-source limit.
  void SetUnderLoad(bool on) { under_load_.store(on); }

  // An IP packet for the peer: sealed and sent, or kept (up to 128 a peer)
  // while a handshake runs.
  void Send(const Key& peer, Bytes packet);
  // Starts a handshake with the peer unless one was sent in the last 5 s.
  void Initiate(const Key& peer);
  // One datagram from `source`, opened in place.
  void Receive(const netip::AddrPort& source, std::span<std::uint8_t> datagram);

  std::uint64_t Dropped(Drop why) const { return drops_[static_cast<std::size_t>(why)].load(); }

  // For tests and status.
  struct PeerState {
    std::shared_ptr<Keypair> previous, current, next;
    std::size_t queued = 0;
    bool handshake_in_flight = false;
    std::optional<netip::AddrPort> endpoint;
  };
  std::optional<PeerState> State(const Key& peer) const;

 private:
  struct Peer;
  struct Outbox;
  struct Slot;
  enum class TimerKind { kRetransmit, kKeepalive, kNewHandshake, kPersistent, kZeroKeys, kCount };

  explicit Core(CoreOptions options, Identity identity);

  void Count(Drop why) { drops_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
  void Flush(Outbox& out);
  std::shared_ptr<Peer> FindPeer(const Key& key) const;
  std::shared_ptr<Peer> MakePeer(const PeerConfig& config, base::Status& st);

  // Index table.
  std::uint32_t NewIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair);
  void SetIndexKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void FreeIndex(std::uint32_t index);

  // With the peer's lock held.
  void Arm(Peer& p, TimerKind which, std::chrono::nanoseconds after, Outbox& out);
  void ArmClockTimer(Peer& p, TimerKind which, std::chrono::nanoseconds after, base::TimePoint due, Outbox& out);
  // Stop leaves the clock's timer to fire and find nothing to do (packets
  // stop and arm timers all the time); Halt cancels it too.
  void Stop(Peer& p, TimerKind which, Outbox& out);
  void Halt(Peer& p, TimerKind which, Outbox& out);
  void OnTimer(Peer& p, TimerKind which, std::uint64_t generation);
  void InitiateLocked(const std::shared_ptr<Peer>& p, bool retry, Outbox& out);
  void SendLocked(Peer& p, Bytes packet, Outbox& out);
  void SealAndQueue(Peer& p, Keypair& kp, Bytes packet, Outbox& out);
  void DropKeypair(std::shared_ptr<Keypair>& kp);
  void WipeKeys(Peer& p, Outbox& out);
  void SendQueued(Peer& p, Outbox& out);
  void AfterSent(Peer& p, bool data, Outbox& out);
  void AfterReceived(Peer& p, bool data, Outbox& out);
  std::shared_ptr<Keypair> Usable(const Peer& p) const;

  void ReceiveInitiation(const netip::AddrPort& src, std::span<std::uint8_t> msg, Outbox& out);
  void ReceiveResponse(const netip::AddrPort& src, std::span<std::uint8_t> msg, Outbox& out);
  void ReceiveCookieReply(std::span<std::uint8_t> msg);
  void ReceiveTransport(const netip::AddrPort& src, std::span<std::uint8_t> msg);
  // MAC1, then under load MAC2 (else a cookie reply) and the source limit.
  bool PassCookieChecks(const netip::AddrPort& src, std::span<std::uint8_t> msg, Outbox& out);

  CoreOptions options_;
  Identity identity_;
  const base::Clock& clock_;
  Output& output_;
  std::unique_ptr<IndexSource> own_index_source_;
  IndexSource* index_source_;
  std::atomic<bool> under_load_{false};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Drop::kCount)> drops_{};

  mutable std::mutex peers_mu_;
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers_;

  struct IndexEntry {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // none while its handshake runs
  };
  mutable std::mutex index_mu_;
  std::unordered_map<std::uint32_t, IndexEntry> indexes_;

  std::mutex responder_mu_;
  CookieChecker checker_;
  SourceLimiter limiter_;

  // Timer callbacks running now; the destructor waits for none.
  std::mutex timer_runs_mu_;
  std::condition_variable timer_runs_done_;
  std::size_t timer_runs_ = 0;
};

}  // namespace kestramar::wireguard
