#include "platform/wireguard/core.h"

#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/wireguard/aead.h"

namespace kestramar::wireguard {

namespace {

using std::chrono::nanoseconds;

class RandomIndexSource final : public IndexSource {
 public:
  std::uint32_t Draw() override {
    std::uint32_t v;
    RandomBytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
  }
};

// The IP packet's own length, so the padding goes; the whole text when
// its header does not say.
std::size_t PacketLength(const std::uint8_t* p, std::size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    const std::size_t total = std::size_t(p[2]) << 8 | p[3];
    if (total >= 20 && total <= n) return total;
  } else if (n >= 40 && (p[0] >> 4) == 6) {
    const std::size_t total = 40 + (std::size_t(p[4]) << 8 | p[5]);
    if (total <= n) return total;
  }
  return n;
}

// A scratch buffer per thread for sealing, grown once.
std::vector<std::uint8_t>& SealScratch(std::size_t n) {
  thread_local std::vector<std::uint8_t> buf;
  if (buf.size() < n) buf.resize(std::max<std::size_t>(n, 2048));
  return buf;
}

}  // namespace

// One per-peer timer. Packets move its deadline all the time, so the
// clock's timer is armed lazily: `armed` and `deadline` say what is wanted,
// `timer` is the clock's timer pending at `timer_due` (never later than the
// deadline). A timer that fires early is armed again for the rest; one that
// fires while nothing is wanted does nothing.
struct Core::Slot {
  base::Timer timer;
  std::uint64_t generation = 0;  // of the clock's timer pending now
  bool timer_pending = false;
  base::TimePoint timer_due{};
  bool armed = false;
  base::TimePoint deadline{};
};

struct Core::Peer {
  explicit Peer(PeerKeys k) : keys(std::move(k)), cookies(keys) {}

  std::mutex mu;
  PeerKeys keys;
  CookieSender cookies;
  std::optional<netip::AddrPort> endpoint;
  std::chrono::seconds persistent_keepalive{0};
  bool removed = false;

  // Our initiation in flight.
  bool in_flight = false;
  HandshakeState hs;
  base::TimePoint last_initiation_sent{};
  bool sent_initiation = false;
  base::TimePoint attempt_started{};
  Tai64n last_sent_timestamp{};

  // The peer's initiations.
  Tai64n last_received_timestamp{};
  base::TimePoint last_initiation_received{};
  bool received_initiation = false;

  std::shared_ptr<Keypair> previous, current, next;
  std::deque<std::vector<std::uint8_t>> queue;
  std::array<Slot, static_cast<std::size_t>(TimerKind::kCount)> slots;
};

// What a locked section leaves to do once its lock is gone: datagrams and
// events in order, and timers replaced or stopped (dropping a timer waits
// for a callback that is running, which may be waiting for the lock).
//
// Its storage is taken from a list kept per thread and given back with its
// capacity, so the packet paths allocate nothing once warm. Output may call
// back into the core while an outbox is being flushed: each nested section
// takes storage of its own.
struct Core::Outbox {
  struct Item {
    bool is_event = false;
    netip::AddrPort to;
    std::vector<std::uint8_t> bytes;
    Event event{};
  };
  struct Storage {
    std::vector<Item> items;  // the first `used` are live; the rest keep their capacity
    std::size_t used = 0;
    std::vector<base::Timer> dropped_timers;
  };

  Outbox() : s(Take()) {}
  ~Outbox() {
    s->dropped_timers.clear();
    s->used = 0;
    // A burst (the packets that waited for a handshake) leaves no more
    // than a few buffers behind.
    if (s->items.size() > kKeptItems) s->items.resize(kKeptItems);
    auto& free = FreeList();
    if (free.size() < kKeptStorage) free.push_back(std::move(s));
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  Item& Next() {
    if (s->used == s->items.size()) s->items.emplace_back();
    return s->items[s->used++];
  }
  void Datagram(const netip::AddrPort& to, Bytes b) {
    Item& item = Next();
    item.is_event = false;
    item.to = to;
    item.bytes.assign(b.begin(), b.end());
  }
  void Post(const Event& e) {
    Item& item = Next();
    item.is_event = true;
    item.event = e;
  }
  std::span<Item> items() { return std::span(s->items).first(s->used); }
  void ClearItems() { s->used = 0; }
  void DropTimer(base::Timer t) { s->dropped_timers.push_back(std::move(t)); }
  void DropTimers() { s->dropped_timers.clear(); }

 private:
  static constexpr std::size_t kKeptItems = 8;
  static constexpr std::size_t kKeptStorage = 8;
  static std::vector<std::unique_ptr<Storage>>& FreeList() {
    thread_local std::vector<std::unique_ptr<Storage>> free;
    return free;
  }
  static std::unique_ptr<Storage> Take() {
    auto& free = FreeList();
    if (free.empty()) return std::make_unique<Storage>();
    auto s = std::move(free.back());
    free.pop_back();
    return s;
  }
  std::unique_ptr<Storage> s;
};

base::Result<std::unique_ptr<Core>> Core::Make(CoreOptions options) {
  if (!options.clock || !options.output) return base::Fail("wireguard core: a clock and an output are required");
  auto id = Identity::Make(options.private_key);
  if (!id) return base::Fail(id.error().Wrap("wireguard core"));
  return std::unique_ptr<Core>(new Core(std::move(options), std::move(*id)));
}

Core::Core(CoreOptions options, Identity identity)
    : options_(std::move(options)),
      identity_(std::move(identity)),
      clock_(*options_.clock),
      output_(*options_.output),
      checker_(identity_) {
  if (options_.index_source) {
    index_source_ = options_.index_source;
  } else {
    own_index_source_ = std::make_unique<RandomIndexSource>();
    index_source_ = own_index_source_.get();
  }
}

Core::~Core() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
    peers_.clear();
  }
  for (auto& p : peers) {
    Outbox out;
    {
      std::lock_guard lock(p->mu);
      p->removed = true;
      for (std::size_t i = 0; i < p->slots.size(); ++i) Halt(*p, static_cast<TimerKind>(i), out);
    }
  }
  // No timer can start now; wait for the callbacks that are running.
  std::unique_lock lock(timer_runs_mu_);
  timer_runs_done_.wait(lock, [this] { return timer_runs_ == 0; });
}

void Core::Flush(Outbox& out) {
  out.DropTimers();
  for (auto& item : out.items()) {
    if (item.is_event) {
      output_.OnEvent(item.event);
    } else {
      output_.Send(item.to, item.bytes);
    }
  }
  out.ClearItems();
}

std::shared_ptr<Core::Peer> Core::FindPeer(const Key& key) const {
  std::lock_guard lock(peers_mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<Core::Peer> Core::MakePeer(const PeerConfig& config, base::Status& st) {
  auto keys = PeerKeys::Make(identity_, config.public_key, config.preshared);
  if (!keys) {
    st = base::Fail(keys.error());
    return nullptr;
  }
  auto p = std::make_shared<Peer>(std::move(*keys));
  p->endpoint = config.endpoint;
  p->persistent_keepalive = config.persistent_keepalive;
  std::lock_guard lock(peers_mu_);
  auto [it, inserted] = peers_.emplace(config.public_key, p);
  if (!inserted) {
    st = base::Fail("wireguard core: peer already present");
    return it->second;
  }
  st = base::Ok();
  return p;
}

base::Status Core::AddPeer(const PeerConfig& config) {
  if (config.public_key == identity_.public_key) return base::Fail("wireguard core: a peer cannot have our own key");
  base::Status st;
  auto p = MakePeer(config, st);
  return st;
}

void Core::RemovePeer(const Key& key) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lock(peers_mu_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    p = it->second;
    peers_.erase(it);
  }
  Outbox out;
  {
    std::lock_guard lock(p->mu);
    p->removed = true;
    WipeKeys(*p, out);
    p->queue.clear();
  }
  Flush(out);
}

void Core::SetEndpoint(const Key& key, const netip::AddrPort& endpoint) {
  if (auto p = FindPeer(key)) {
    std::lock_guard lock(p->mu);
    p->endpoint = endpoint;
  }
}

base::Status Core::Configure(const Key& key, const Key& preshared, std::chrono::seconds persistent_keepalive) {
  auto p = FindPeer(key);
  if (!p) return base::Fail("wireguard core: no such peer");
  Outbox out;
  {
    std::lock_guard lock(p->mu);
    if (!(p->keys.preshared == preshared)) {
      auto keys = PeerKeys::Make(identity_, key, preshared);
      if (!keys) return base::Fail(keys.error());
      p->keys = std::move(*keys);
      p->cookies = CookieSender(p->keys);
    }
    const bool turned_on = persistent_keepalive.count() > 0 && p->persistent_keepalive != persistent_keepalive;
    p->persistent_keepalive = persistent_keepalive;
    if (persistent_keepalive.count() == 0) Halt(*p, TimerKind::kPersistent, out);
    if (turned_on && p->endpoint) SendLocked(*p, {}, out);
  }
  Flush(out);
  return base::Ok();
}

std::optional<Core::PeerState> Core::State(const Key& key) const {
  auto p = FindPeer(key);
  if (!p) return std::nullopt;
  std::lock_guard lock(p->mu);
  return PeerState{p->previous, p->current, p->next, p->queue.size(), p->in_flight, p->endpoint};
}

// ---- indexes ----

std::uint32_t Core::NewIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lock(index_mu_);
  for (;;) {
    const std::uint32_t index = index_source_->Draw();
    if (indexes_.emplace(index, IndexEntry{peer, keypair}).second) return index;
  }
}

void Core::SetIndexKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lock(index_mu_);
  auto it = indexes_.find(index);
  if (it != indexes_.end()) it->second.keypair = keypair;
}

void Core::FreeIndex(std::uint32_t index) {
  std::lock_guard lock(index_mu_);
  indexes_.erase(index);
}

// ---- timers ----

void Core::Arm(Peer& p, TimerKind which, nanoseconds after, Outbox& out) {
  Slot& s = p.slots[static_cast<std::size_t>(which)];
  const auto due = clock_.Now() + std::chrono::duration_cast<base::TimePoint::duration>(after);
  s.armed = true;
  s.deadline = due;
  // A pending timer that fires no later than the new deadline will do:
  // it arms itself again for the rest.
  if (s.timer_pending && s.timer_due <= due) return;
  ArmClockTimer(p, which, after, due, out);
}

void Core::ArmClockTimer(Peer& p, TimerKind which, nanoseconds after, base::TimePoint due, Outbox& out) {
  Slot& s = p.slots[static_cast<std::size_t>(which)];
  const std::uint64_t generation = ++s.generation;
  if (s.timer_pending) out.DropTimer(std::move(s.timer));
  s.timer_pending = true;
  s.timer_due = due;
  Peer* raw = &p;
  s.timer = clock_.After(after, [this, raw, which, generation] {
    // Counted from its first step: a callback that arms its own slot again
    // lets go of its own handle, after which only this count keeps the
    // destructor from finishing while the callback still flushes.
    {
      std::lock_guard lock(timer_runs_mu_);
      ++timer_runs_;
    }
    OnTimer(*raw, which, generation);
    std::lock_guard lock(timer_runs_mu_);
    if (--timer_runs_ == 0) timer_runs_done_.notify_all();
  });
}

void Core::Stop(Peer& p, TimerKind which, Outbox&) { p.slots[static_cast<std::size_t>(which)].armed = false; }

void Core::Halt(Peer& p, TimerKind which, Outbox& out) {
  Slot& s = p.slots[static_cast<std::size_t>(which)];
  s.armed = false;
  if (!s.timer_pending) return;
  ++s.generation;
  s.timer_pending = false;
  out.DropTimer(std::move(s.timer));
}

void Core::OnTimer(Peer& p, TimerKind which, std::uint64_t generation) {
  Outbox out;
  {
    std::unique_lock lock(p.mu);
    Slot& s = p.slots[static_cast<std::size_t>(which)];
    if (p.removed || s.generation != generation || !s.timer_pending) return;
    // The timer that is running is not dropped here: its handle goes when
    // the slot is armed again.
    s.timer_pending = false;
    if (!s.armed) return;
    const auto now = clock_.Now();
    if (now < s.deadline) {
      ArmClockTimer(p, which, s.deadline - now, s.deadline, out);
      lock.unlock();
      Flush(out);
      return;
    }
    s.armed = false;
    switch (which) {
      case TimerKind::kRetransmit:
        if (now - p.attempt_started >= kRekeyAttemptTime) {
          // Given up: the waiting packets go, and nothing stays armed but
          // the wiping of keys still held.
          Count(Drop::kHandshakeGaveUp);
          for (std::size_t i = 0; i < p.queue.size(); ++i) Count(Drop::kHandshakeGaveUp);
          p.queue.clear();
          if (p.in_flight) FreeIndex(p.hs.local_index);
          p.in_flight = false;
          Halt(p, TimerKind::kNewHandshake, out);
        } else {
          auto self = FindPeer(p.keys.public_key);
          if (self.get() == &p) InitiateLocked(self, true, out);
        }
        break;
      case TimerKind::kKeepalive:
      case TimerKind::kPersistent:
        if (Usable(p)) SendLocked(p, {}, out);
        break;
      case TimerKind::kNewHandshake: {
        auto self = FindPeer(p.keys.public_key);
        if (self.get() == &p) InitiateLocked(self, false, out);
        break;
      }
      case TimerKind::kZeroKeys:
        WipeKeys(p, out);
        break;
      case TimerKind::kCount:
        break;
    }
  }
  Flush(out);
}

// ---- keys ----

std::shared_ptr<Keypair> Core::Usable(const Peer& p) const {
  const auto& kp = p.current;
  if (!kp) return nullptr;
  if (clock_.Now() - kp->created() >= kRejectAfterTime || kp->SendCounter() >= kRejectAfterMessages) return nullptr;
  return kp;
}

void Core::DropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  FreeIndex(kp->local_index());
  kp.reset();
}

void Core::WipeKeys(Peer& p, Outbox& out) {
  DropKeypair(p.previous);
  DropKeypair(p.current);
  DropKeypair(p.next);
  if (p.in_flight) FreeIndex(p.hs.local_index);
  p.in_flight = false;
  p.hs = HandshakeState{};
  for (std::size_t i = 0; i < p.slots.size(); ++i) Halt(p, static_cast<TimerKind>(i), out);
}

// ---- sending ----

void Core::Send(const Key& key, Bytes packet) {
  auto p = FindPeer(key);
  if (!p) return;
  Outbox out;
  {
    std::lock_guard lock(p->mu);
    SendLocked(*p, packet, out);
  }
  Flush(out);
}

void Core::Initiate(const Key& key) {
  auto p = FindPeer(key);
  if (!p) return;
  Outbox out;
  {
    std::lock_guard lock(p->mu);
    InitiateLocked(p, false, out);
  }
  Flush(out);
}

void Core::SealAndQueue(Peer& p, Keypair& kp, Bytes packet, Outbox& out) {
  auto& buf = SealScratch(Keypair::SealedSize(packet.size()));
  if (!packet.empty()) std::memcpy(buf.data() + transport::kData, packet.data(), packet.size());
  const std::size_t n = kp.Seal(buf.data(), packet.size());
  if (n == 0) return;
  out.Datagram(*p.endpoint, Bytes(buf.data(), n));
}

void Core::SendLocked(Peer& p, Bytes packet, Outbox& out) {
  const bool data = !packet.empty();
  auto kp = Usable(p);
  if (!kp || !p.endpoint) {
    if (!p.endpoint) {
      Count(Drop::kNoEndpoint);
      return;
    }
    if (data) {
      if (p.queue.size() >= kMaxQueuedPackets) {
        p.queue.pop_front();
        Count(Drop::kQueueFull);
      }
      p.queue.emplace_back(packet.begin(), packet.end());
    }
    if (auto self = FindPeer(p.keys.public_key); self.get() == &p) InitiateLocked(self, false, out);
    return;
  }
  SealAndQueue(p, *kp, packet, out);
  AfterSent(p, data, out);
  const auto now = clock_.Now();
  if (kp->initiator() && (now - kp->created() >= kRekeyAfterTime || kp->SendCounter() >= kRekeyAfterMessages)) {
    if (auto self = FindPeer(p.keys.public_key); self.get() == &p) InitiateLocked(self, false, out);
  }
}

void Core::SendQueued(Peer& p, Outbox& out) {
  auto kp = Usable(p);
  if (!kp || !p.endpoint) return;
  const bool any = !p.queue.empty();
  while (!p.queue.empty()) {
    SealAndQueue(p, *kp, p.queue.front(), out);
    p.queue.pop_front();
  }
  AfterSent(p, any, out);
}

void Core::AfterSent(Peer& p, bool data, Outbox& out) {
  Stop(p, TimerKind::kKeepalive, out);
  if (data && !p.slots[static_cast<std::size_t>(TimerKind::kNewHandshake)].armed) {
    Arm(p, TimerKind::kNewHandshake, kKeepaliveTimeout + kRekeyTimeout, out);
  }
  if (p.persistent_keepalive.count() > 0) Arm(p, TimerKind::kPersistent, p.persistent_keepalive, out);
}

void Core::AfterReceived(Peer& p, bool data, Outbox& out) {
  Stop(p, TimerKind::kNewHandshake, out);
  if (data && !p.slots[static_cast<std::size_t>(TimerKind::kKeepalive)].armed) {
    Arm(p, TimerKind::kKeepalive, kKeepaliveTimeout, out);
  }
  if (p.persistent_keepalive.count() > 0) Arm(p, TimerKind::kPersistent, p.persistent_keepalive, out);
}

void Core::InitiateLocked(const std::shared_ptr<Peer>& sp, bool retry, Outbox& out) {
  Peer& p = *sp;
  const auto now = clock_.Now();
  if (!retry && p.sent_initiation && now - p.last_initiation_sent < kRekeyTimeout) return;
  if (!p.endpoint) {
    Count(Drop::kNoEndpoint);
    return;
  }
  if (!retry && !p.in_flight) p.attempt_started = now;
  if (p.in_flight) FreeIndex(p.hs.local_index);
  p.in_flight = false;
  Tai64n ts = MakeTai64n(now);
  if (p.sent_initiation && ts <= p.last_sent_timestamp) ts = NextTai64n(p.last_sent_timestamp);
  const std::uint32_t index = NewIndex(sp, nullptr);
  std::uint8_t msg[kInitiationSize];
  if (!CreateInitiation(identity_, p.keys, index, ts, msg, p.hs)) {
    FreeIndex(index);
    return;
  }
  p.cookies.AddMacs(msg, sizeof msg, now);
  p.in_flight = true;
  p.sent_initiation = true;
  p.last_initiation_sent = now;
  p.last_sent_timestamp = ts;
  out.Datagram(*p.endpoint, Bytes(msg, sizeof msg));
  // A handshake message is authenticated traffic for the keepalive timers.
  Stop(p, TimerKind::kKeepalive, out);
  if (p.persistent_keepalive.count() > 0) Arm(p, TimerKind::kPersistent, p.persistent_keepalive, out);
  std::uint32_t jitter_ms;
  RandomBytes(reinterpret_cast<std::uint8_t*>(&jitter_ms), sizeof jitter_ms);
  const auto jitter = nanoseconds(std::uint64_t(jitter_ms) % (kRekeyJitterMax.count() * 1'000'000 + 1));
  Arm(p, TimerKind::kRetransmit, kRekeyTimeout + jitter, out);
}

// ---- receiving ----

void Core::Receive(const netip::AddrPort& src, std::span<std::uint8_t> datagram) {
  Drop why{};
  const auto type = Classify(datagram, why);
  if (!type) {
    Count(why);
    return;
  }
  Outbox out;
  switch (*type) {
    case MessageType::kInitiation:
      ReceiveInitiation(src, datagram, out);
      break;
    case MessageType::kResponse:
      ReceiveResponse(src, datagram, out);
      break;
    case MessageType::kCookieReply:
      ReceiveCookieReply(datagram);
      break;
    case MessageType::kTransport:
      ReceiveTransport(src, datagram);
      break;
  }
  Flush(out);
}

bool Core::PassCookieChecks(const netip::AddrPort& src, std::span<std::uint8_t> msg, Outbox& out) {
  if (!checker_.CheckMac1(msg)) {
    Count(Drop::kBadMac1);
    return false;
  }
  if (!under_load_.load()) return true;
  const auto now = clock_.Now();
  std::lock_guard lock(responder_mu_);
  if (!checker_.CheckMac2(msg, src, now)) {
    std::uint8_t reply[kCookieReplySize];
    checker_.MakeReply(msg, src, now, reply);
    out.Datagram(src, Bytes(reply, sizeof reply));
    Count(Drop::kCookieNeeded);
    return false;
  }
  if (!limiter_.Allow(src.addr(), now)) {
    Count(Drop::kRateLimited);
    return false;
  }
  return true;
}

void Core::ReceiveInitiation(const netip::AddrPort& src, std::span<std::uint8_t> msg, Outbox& out) {
  if (!PassCookieChecks(src, msg, out)) return;
  HandshakeState st;
  auto remote = OpenInitiationStatic(identity_, msg, st);
  if (!remote) {
    Count(Drop::kBadHandshake);
    return;
  }
  auto sp = FindPeer(*remote);
  if (!sp && options_.lookup && !(*remote == identity_.public_key)) {
    if (auto config = options_.lookup(*remote); config && config->public_key == *remote) {
      base::Status added;
      sp = MakePeer(*config, added);
    }
    // The lookup may also have added the peer itself.
    if (!sp) sp = FindPeer(*remote);
  }
  if (!sp) {
    Count(Drop::kUnknownKey);
    return;
  }
  Peer& p = *sp;
  std::lock_guard lock(p.mu);
  if (p.removed) return;
  auto ts = OpenInitiationTimestamp(p.keys, msg, st);
  if (!ts) {
    Count(Drop::kBadHandshake);
    return;
  }
  const auto now = clock_.Now();
  if (p.received_initiation && *ts <= p.last_received_timestamp) {
    Count(Drop::kOldTimestamp);
    return;
  }
  if (p.received_initiation && now - p.last_initiation_received < kInitiationMinInterval) {
    Count(Drop::kFlood);
    return;
  }
  p.received_initiation = true;
  p.last_received_timestamp = *ts;
  p.last_initiation_received = now;
  p.endpoint = src;
  out.Post(Event{Event::Kind::kInitiationAccepted, p.keys.public_key, src});

  const std::uint32_t index = NewIndex(sp, nullptr);
  std::uint8_t resp[kResponseSize];
  SessionKeys keys;
  if (!CreateResponse(p.keys, index, st, resp, keys)) {
    FreeIndex(index);
    return;
  }
  auto kp = std::make_shared<Keypair>(keys, index, st.remote_index, false, now);
  SetIndexKeypair(index, kp);
  DropKeypair(p.next);
  p.next = kp;
  p.cookies.AddMacs(resp, sizeof resp, now);
  // The handshake is told of before its response leaves, as the initiator's
  // is before its first data: whatever the peer sends on the new session
  // may be handled on another thread at once.
  out.Post(Event{Event::Kind::kHandshakeAsResponder, p.keys.public_key, src});
  out.Datagram(src, Bytes(resp, sizeof resp));
  Stop(p, TimerKind::kKeepalive, out);
  if (p.persistent_keepalive.count() > 0) Arm(p, TimerKind::kPersistent, p.persistent_keepalive, out);
  Arm(p, TimerKind::kZeroKeys, 3 * kRejectAfterTime, out);
}

void Core::ReceiveResponse(const netip::AddrPort& src, std::span<std::uint8_t> msg, Outbox& out) {
  if (!PassCookieChecks(src, msg, out)) return;
  const std::uint32_t receiver = LoadLe32(msg.data() + response::kReceiver);
  std::shared_ptr<Peer> sp;
  {
    std::lock_guard lock(index_mu_);
    auto it = indexes_.find(receiver);
    if (it != indexes_.end() && !it->second.keypair) sp = it->second.peer.lock();
  }
  if (!sp) {
    Count(Drop::kUnknownIndex);
    return;
  }
  Peer& p = *sp;
  std::lock_guard lock(p.mu);
  if (p.removed || !p.in_flight || p.hs.local_index != receiver) {
    Count(Drop::kUnexpected);
    return;
  }
  SessionKeys keys;
  if (!ConsumeResponse(identity_, p.keys, msg, p.hs, keys)) {
    Count(Drop::kBadHandshake);
    return;
  }
  const auto now = clock_.Now();
  auto kp = std::make_shared<Keypair>(keys, receiver, p.hs.remote_index, true, now);
  SetIndexKeypair(receiver, kp);
  p.in_flight = false;
  p.hs = HandshakeState{};
  if (p.next) {
    DropKeypair(p.previous);
    p.previous = std::move(p.next);
    p.next = nullptr;
    DropKeypair(p.current);
  } else {
    DropKeypair(p.previous);
    p.previous = std::move(p.current);
  }
  p.current = kp;
  p.endpoint = src;
  Halt(p, TimerKind::kRetransmit, out);
  out.Post(Event{Event::Kind::kHandshakeAsInitiator, p.keys.public_key, src});
  AfterReceived(p, false, out);
  Arm(p, TimerKind::kZeroKeys, 3 * kRejectAfterTime, out);
  // The responder may send on this session only once it has heard on it:
  // with nothing waiting, a keepalive says so at once.
  if (p.queue.empty()) {
    SendLocked(p, {}, out);
  } else {
    SendQueued(p, out);
  }
}

void Core::ReceiveCookieReply(std::span<std::uint8_t> msg) {
  const std::uint32_t receiver = LoadLe32(msg.data() + cookie_reply::kReceiver);
  std::shared_ptr<Peer> sp;
  {
    std::lock_guard lock(index_mu_);
    auto it = indexes_.find(receiver);
    if (it != indexes_.end()) sp = it->second.peer.lock();
  }
  if (!sp) {
    Count(Drop::kUnknownIndex);
    return;
  }
  std::lock_guard lock(sp->mu);
  if (!sp->cookies.AwaitingReply()) {
    Count(Drop::kUnexpected);
    return;
  }
  if (!sp->cookies.ConsumeReply(msg, clock_.Now())) Count(Drop::kBadCookie);
}

void Core::ReceiveTransport(const netip::AddrPort& src, std::span<std::uint8_t> msg) {
  const std::uint32_t receiver = LoadLe32(msg.data() + transport::kReceiver);
  std::shared_ptr<Peer> sp;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lock(index_mu_);
    auto it = indexes_.find(receiver);
    if (it != indexes_.end() && it->second.keypair) {
      sp = it->second.peer.lock();
      kp = it->second.keypair;
    }
  }
  if (!sp || !kp) {
    Count(Drop::kUnknownIndex);
    return;
  }
  const auto now = clock_.Now();
  if (now - kp->created() >= kRejectAfterTime) {
    Count(Drop::kExpiredKeypair);
    return;
  }
  bool replayed = false;
  if (!kp->Open(msg.data(), msg.size(), &replayed)) {
    Count(replayed ? Drop::kReplay : Drop::kOpenFailed);
    return;
  }
  const std::size_t text = msg.size() - transport::kData - kTagLen;
  const std::uint8_t* packet = msg.data() + transport::kData;
  const std::size_t len = text == 0 ? 0 : PacketLength(packet, text);
  Outbox out;
  {
    std::lock_guard lock(sp->mu);
    Peer& p = *sp;
    if (p.removed) return;
    if (p.next == kp) {
      DropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      p.next = nullptr;
      SendQueued(p, out);
    }
    p.endpoint = src;
    out.Post(Event{Event::Kind::kAuthenticated, p.keys.public_key, src});
    AfterReceived(p, len > 0, out);
    const auto& cur = p.current;
    if (cur && cur == kp && cur->initiator() &&
        now - cur->created() >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout && !p.in_flight) {
      InitiateLocked(sp, false, out);
    }
  }
  Flush(out);
  if (len > 0) output_.Deliver(sp->keys.public_key, Bytes(packet, len));
}

}  // namespace kestramar::wireguard
