/*
 * Keeps one entry per flow in a vector of slots and decides from it whether a packet belongs to a
 * flow already let through. Three structures must agree: the hash index maps a key to its slot, a
 * doubly linked list threaded through the slots by number orders them by last use, and a free list
 * holds released slots. A packet call takes the lock, reads the clock, looks the key up with Find
 * and, if the packet counts, ends in Touch. The helpers that change entries take no lock
 * themselves and expect mu_ to be held.
 */
#include "platform/mesh/conntrack.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <string>

namespace kestramar::mesh {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr std::int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }
constexpr std::int64_t kTcpIdle = Ns(std::chrono::minutes(15));
constexpr std::int64_t kTcpClosing = Ns(std::chrono::seconds(10));
constexpr std::int64_t kUdpIdle = Ns(std::chrono::seconds(120));
constexpr std::int64_t kIcmpIdle = Ns(std::chrono::seconds(30));
constexpr auto kSweepEvery = std::chrono::seconds(30);

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

}  // namespace

namespace {

struct Words {
  std::uint64_t hi, lo;
};

Words WordsOf(const netip::Addr& a) {
  Words w;
  std::memcpy(&w, a.As16().data(), sizeof w);
  return w;
}

// Hashed and compared beside the raw words, so that an IPv4 address and an IPv6 address with the
// same 16 bytes stay different flows.
std::uint64_t FamilyOf(const netip::Addr& a) { return a.Is4() ? 1 : a.Is6() ? 2 : 0; }

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  const Words l = WordsOf(k.local), r = WordsOf(k.remote);
  // The remote half turned by 32 bits, so that an IPv4 pair's two
  // addresses land on different bits of the word they share.
  std::uint64_t h = (l.lo ^ std::rotl(r.lo, 32)) * 0x9E3779B97F4A7C15ull;
  h ^= (l.hi ^ std::rotl(r.hi, 32)) * 0xC2B2AE3D27D4EB4Full;
  // The fields do not overlap: ports in bits 0 to 31, the remote family from bit 32, the local one
  // from 36, the protocol from 40.
  h ^= (std::uint64_t{k.proto} << 40 | FamilyOf(k.local) << 36 | FamilyOf(k.remote) << 32 |
        std::uint64_t{k.local_port} << 16 | k.remote_port) *
       0x165667B19E3779F9ull;
  // Multiplication carries only upwards, so the high bits are folded back into the low ones.
  return h ^ (h >> 31);
}

bool FlowKeyEq::operator()(const FlowKey& a, const FlowKey& b) const noexcept {
  const Words al = WordsOf(a.local), bl = WordsOf(b.local), ar = WordsOf(a.remote), br = WordsOf(b.remote);
  return ((al.hi ^ bl.hi) | (al.lo ^ bl.lo) | (ar.hi ^ br.hi) | (ar.lo ^ br.lo)) == 0 && a.proto == b.proto &&
         a.local_port == b.local_port && a.remote_port == b.remote_port && FamilyOf(a.local) == FamilyOf(b.local) &&
         FamilyOf(a.remote) == FamilyOf(b.remote);
}

// A capacity of 0 becomes 1, so that a full table has a tail entry for Open to evict.
ConnTrack::ConnTrack(const base::Clock& clock, std::size_t capacity, Metrics* metrics, LogFunc log)
    : clock_(clock), capacity_(capacity == 0 ? 1 : capacity), metrics_(metrics), log_(std::move(log)) {
  ArmSweep();
}

ConnTrack::~ConnTrack() {
  base::Timer t;
  {
    std::lock_guard lock(timer_mu_);
    closing_ = true;
    t = std::move(sweep_);
  }
  // Cancelled after timer_mu_ is released, since a callback on its way through ArmSweep takes that
  // mutex too; closing_ keeps it from arming again.
  t.Cancel();
}

void ConnTrack::ArmSweep() {
  std::lock_guard lock(timer_mu_);
  if (closing_) return;
  sweep_ = clock_.After(kSweepEvery, [this] {
    Sweep();
    ArmSweep();
  });
}

std::int64_t ConnTrack::Now() const {
  return duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
}

std::int64_t ConnTrack::Limit(const Entry& e) const {
  switch (e.key.proto) {
    case 6:
      // A FIN from one side alone leaves the 15 minutes in force, as the other side may still be
      // sending.
      return e.rst || (e.fin_local && e.fin_remote) ? kTcpClosing : kTcpIdle;
    case 17:
      return kUdpIdle;
    default:
      return kIcmpIdle;
  }
}

void ConnTrack::Unlink(std::uint32_t i) {
  Entry& e = entries_[i];
  if (e.prev != kNil) entries_[e.prev].next = e.next; else head_ = e.next;
  if (e.next != kNil) entries_[e.next].prev = e.prev; else tail_ = e.prev;
  e.prev = e.next = kNil;
}

void ConnTrack::PushFront(std::uint32_t i) {
  Entry& e = entries_[i];
  e.prev = kNil;
  e.next = head_;
  if (head_ != kNil) entries_[head_].prev = i;
  head_ = i;
  if (tail_ == kNil) tail_ = i;
}

// The slot stays in entries_, so the numbers held by the index and the list remain valid. The key
// must still be intact here, because the index is erased by it.
void ConnTrack::Erase(std::uint32_t i) {
  Unlink(i);
  index_.erase(entries_[i].key);
  free_.push_back(i);
}

void ConnTrack::Reset(Entry& e, const FlowKey& key, Opener opener) {
  e.key = key;
  e.opener = opener;
  e.cut = false;
  e.fin_local = e.fin_remote = e.rst = false;
}

// FIN and RST marks only accumulate here; Reset is what clears them.
void ConnTrack::Touch(std::uint32_t i, std::uint8_t tcp_flags, bool from_local, std::int64_t now) {
  Entry& e = entries_[i];
  e.last = now;
  if (e.key.proto == 6) {
    if (tcp_flags & kRst) e.rst = true;
    if (tcp_flags & kFin) (from_local ? e.fin_local : e.fin_remote) = true;
  }
  if (head_ != i) {
    Unlink(i);
    PushFront(i);
  }
}

// The key must not be in the index, so callers run Find first. The new entry's `last` is not set
// here: callers must Touch it before releasing the lock, or it would carry a stale time.
std::uint32_t ConnTrack::Open(const FlowKey& key, Opener opener, std::int64_t now) {
  std::uint32_t i;
  if (index_.size() >= capacity_) {
    i = tail_;
    // Erase puts the slot on the free list, so the branch below reuses it and the vector does not
    // grow.
    Erase(i);
    ++evictions_;
    if (metrics_ != nullptr) Bump(metrics_->conntrack_evictions);
    if (log_ && evict_log_.Allow(now)) {
      log_("conntrack: table full (" + std::to_string(capacity_) + " flows): least recently used evicted, " +
           std::to_string(evictions_) + " so far");
    }
  }
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    if (entries_.empty()) entries_.reserve(std::min<std::size_t>(capacity_, 1024));
    entries_.emplace_back();
    i = static_cast<std::uint32_t>(entries_.size() - 1);
  }
  Reset(entries_[i], key, opener);
  index_.try_emplace(key, i);
  PushFront(i);
  return i;
}

std::uint32_t ConnTrack::Find(const FlowKey& key, std::int64_t now) {
  auto it = index_.find(key);
  if (it == index_.end()) return kNil;
  const std::uint32_t i = it->second;
  // An entry exactly at its limit has expired: UDP last seen at 0 s is gone at 120 s.
  if (now - entries_[i].last >= Limit(entries_[i])) {
    Erase(i);  // expired since the last sweep
    return kNil;
  }
  return i;
}

void ConnTrack::Outbound(const FlowKey& key, std::uint8_t tcp_flags, bool may_open) {
  std::lock_guard lock(mu_);
  const std::int64_t now = Now();
  // SYN without ACK: flags 0x02 match, a SYN-ACK (0x12) does not, so answering a peer's handshake
  // never counts as opening a connection.
  const bool syn = key.proto == 6 && (tcp_flags & (kSyn | kAck)) == kSyn;
  const std::uint32_t i = Find(key, now);
  if (i == kNil) {
    if (!may_open) return;
    Touch(Open(key, Opener::kLocal, now), tcp_flags, true, now);
    return;
  }
  Entry& e = entries_[i];
  if (e.cut) {
    if (!syn) return;  // an answer to a cut flow: it stays cut, and idles out
    // The flow becomes this node's own, which also takes it out of reach of CutUnless.
    Reset(e, key, Opener::kLocal);
  } else if (syn && (e.rst || (e.fin_local && e.fin_remote))) {
    Reset(e, key, Opener::kLocal);  // a new connection on a closed 5-tuple
  }
  Touch(i, tcp_flags, true, now);
}

bool ConnTrack::Inbound(const FlowKey& key, std::uint8_t tcp_flags) {
  std::lock_guard lock(mu_);
  const std::int64_t now = Now();
  const std::uint32_t i = Find(key, now);
  if (i == kNil || entries_[i].cut) return false;
  Touch(i, tcp_flags, false, now);
  return true;
}

bool ConnTrack::InboundFrom(const FlowKey& key, Opener opener, std::uint8_t tcp_flags) {
  std::lock_guard lock(mu_);
  const std::int64_t now = Now();
  const std::uint32_t i = Find(key, now);
  if (i == kNil) return false;
  const Entry& e = entries_[i];
  // A refusal leaves `last` alone, so refused packets do not keep the entry alive.
  if (e.cut || e.opener != opener) return false;
  Touch(i, tcp_flags, false, now);
  return true;
}

void ConnTrack::Admit(const FlowKey& key, std::uint8_t tcp_flags) {
  std::lock_guard lock(mu_);
  const std::int64_t now = Now();
  std::uint32_t i = Find(key, now);
  if (i == kNil) {
    i = Open(key, Opener::kPeer, now);
  } else {
    if (entries_[i].cut) Reset(entries_[i], key, Opener::kPeer);
  }
  Touch(i, tcp_flags, false, now);
}

bool ConnTrack::Live(const FlowKey& key) {
  std::lock_guard lock(mu_);
  const std::uint32_t i = Find(key, Now());
  return i != kNil && !entries_[i].cut;
}

// Entries are marked, not erased: with the entry gone, the node's next answer could open the flow
// again as its own through Outbound. `admitted` runs under mu_, so it must not call back into this
// table.
void ConnTrack::CutUnless(const std::function<bool(const FlowKey&)>& admitted) {
  std::lock_guard lock(mu_);
  for (std::uint32_t i = head_; i != kNil; i = entries_[i].next) {
    Entry& e = entries_[i];
    if (e.opener == Opener::kPeer && !e.cut && !admitted(e.key)) e.cut = true;
  }
}

void ConnTrack::Sweep() {
  std::lock_guard lock(mu_);
  const std::int64_t now = Now();
  // The list runs from most to least recently used, so the oldest entries
  // sit at the tail; the limits differ by entry, so every entry is looked at.
  for (std::uint32_t i = tail_; i != kNil;) {
    // Read before Erase, which resets the links and would end the walk early.
    const std::uint32_t prev = entries_[i].prev;
    if (now - entries_[i].last >= Limit(entries_[i])) Erase(i);
    i = prev;
  }
}

// Counts cut entries too, and expired ones not yet removed.
std::size_t ConnTrack::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace kestramar::mesh
