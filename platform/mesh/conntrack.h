#pragma once
// Connection tracking for the packet filter: TCP and UDP 5-tuples and ICMP
// echo ids, each entry marked by who sent its first packet (this node, or a
// peer that a filter rule admitted).
//
// Keys are written from this node's side (local address and port, remote
// address and port), so a packet and its answer find the same entry. At
// most `capacity` entries; a new flow beyond that pushes out the least
// recently used. Idle limits: TCP 15 minutes (10 seconds once both sides
// sent a FIN, or after a reset), UDP 120 seconds, ICMP 30 seconds. Expired
// entries are swept every 30 seconds on the clock.
//
// When a filter is replaced, the flows peers opened that the new rules no
// longer admit are cut: they pass nothing, the node's answers cannot bring
// them back, and they are forgotten once idle for their limit. An outbound
// TCP SYN, or a peer packet that a later filter admits, opens them anew.
//
// Thread-safe: one lock over the table.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/flat_hash_map.h"
#include "platform/mesh/log.h"
#include "platform/mesh/metrics.h"
#include "platform/netip/netip.h"

namespace kestramar::mesh {

struct FlowKey {
  std::uint8_t proto = 0;
  netip::Addr local, remote;
  std::uint16_t local_port = 0, remote_port = 0;  // ICMP: the echo id, 0
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// The table's hash and equality read the addresses as whole words: every
// packet of both directions looks its flow up.
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};
struct FlowKeyEq {
  bool operator()(const FlowKey& a, const FlowKey& b) const noexcept;
};

enum class Opener : std::uint8_t { kLocal, kPeer };

class ConnTrack {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;

  // `metrics` may be null, `log` empty.
  explicit ConnTrack(const base::Clock& clock, std::size_t capacity = kDefaultCapacity, Metrics* metrics = nullptr,
                     LogFunc log = {});
  ~ConnTrack();
  ConnTrack(const ConnTrack&) = delete;
  ConnTrack& operator=(const ConnTrack&) = delete;

  // A packet this node sends. Refreshes the flow's entry; opens one (as
  // this node's) when there is none and `may_open`. A cut entry is only
  // reopened by a TCP SYN.
  void Outbound(const FlowKey& key, std::uint8_t tcp_flags, bool may_open);
  // Whether an arriving packet belongs to a live entry opened by `opener`
  // (either when unset); refreshes it.
  bool Inbound(const FlowKey& key, std::uint8_t tcp_flags);
  bool InboundFrom(const FlowKey& key, Opener opener, std::uint8_t tcp_flags);
  // A rule admitted an arriving packet: opens its entry as the peer's, or
  // reopens a cut one.
  void Admit(const FlowKey& key, std::uint8_t tcp_flags);
  // Whether a live entry exists (for the flow an ICMP error quotes).
  bool Live(const FlowKey& key);
  // Cuts every live peer-opened entry that `admitted` refuses.
  void CutUnless(const std::function<bool(const FlowKey&)>& admitted);

  // Forgets expired entries (also run by the clock every 30 seconds).
  void Sweep();
  std::size_t Size() const;

 private:
  static constexpr std::uint32_t kNil = UINT32_MAX;
  struct Entry {
    FlowKey key;
    std::int64_t last = 0;  // clock nanoseconds
    std::uint32_t prev = kNil, next = kNil;
    Opener opener = Opener::kLocal;
    bool cut = false;
    bool fin_local = false, fin_remote = false, rst = false;
  };

  std::int64_t Now() const;
  // The live-or-cut entry of `key`, kNil when none or expired.
  std::uint32_t Find(const FlowKey& key, std::int64_t now);
  std::int64_t Limit(const Entry& e) const;
  void Touch(std::uint32_t i, std::uint8_t tcp_flags, bool from_local, std::int64_t now);
  std::uint32_t Open(const FlowKey& key, Opener opener, std::int64_t now);
  void Unlink(std::uint32_t i);
  void PushFront(std::uint32_t i);
  void Erase(std::uint32_t i);
  void Reset(Entry& e, const FlowKey& key, Opener opener);
  void ArmSweep();

  const base::Clock& clock_;
  const std::size_t capacity_;
  Metrics* metrics_;
  LogFunc log_;
  LogLimiter evict_log_{60'000'000'000};
  std::uint64_t evictions_ = 0;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  // Key to entry, in one array: a lookup reads a slot or two instead of
  // following a node per entry.
  base::FlatHashMap<FlowKey, std::uint32_t, FlowKeyHash, FlowKeyEq> index_;
  std::uint32_t head_ = kNil, tail_ = kNil;  // most and least recently used
  std::mutex timer_mu_;  // guards the sweep timer's handle
  bool closing_ = false;
  base::Timer sweep_;
};

}  // namespace kestramar::mesh
