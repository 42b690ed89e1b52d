/*
 * Ends a client's WireGuard tunnel in user space and joins it to a packet engine through a
 * checked, shared configuration. Datagrams enter at wgBind::deliver, are decrypted by the
 * wireguard::Device and reach the engine through wgTUN::Write and wgDev::fromClient; replies go
 * through wgDev::toClient and the wgTUN queue back to the device, which sends them with
 * wgBind::Send. The device, its bind and its packet queue form a wgRun, which start publishes and
 * stop withdraws, both under mu, while the packet paths read it atomically. Both queues have their
 * own locks and post handlers to the executor instead of calling them inline.
 */
#include "internal/dataplane/wgdev.h"

#include "platform/wireguard/addr_endpoint.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kestramar::dataplane {

namespace {

// Times are passed around as integer nanoseconds so that they fit the atomics of wgDev. In
// lastPacket, 0 means that no packet has been seen.
std::int64_t NsOf(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
base::TimePoint FromNs(std::int64_t ns) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

constexpr std::int64_t kSecond = 1'000'000'000;

packet::BufferPool& WGPool() {
  static packet::BufferPool pool(packet::BufferPoolOptions{kWGBufSize, kWGBufSize, 4096});
  return pool;
}

void Log(const WGListener& l, const std::string& id, std::string_view what) {
  l.logf()(fmt::format("wireguard device {}: {}", id, what));
}

}  // namespace

// ---- buffers and packet addresses ----

packet::Buffer getWGBuf(std::size_t n) { return WGPool().Get(std::max<std::size_t>(n, 1)); }

// Taking the buffer by value ends the caller's ownership, so it must not be used after this call.
void putWGBuf(packet::Buffer b) { b.Reset(); }

// Reads an address at its fixed header offset: bytes 12 and 16 for IPv4 source and destination, 8
// and 24 for IPv6. The length checks against the 20 and 40 byte headers keep these reads in
// bounds; a shorter packet or another version gives nullopt.
std::optional<netip::Addr> pktAddr(std::span<const std::uint8_t> pkt, bool source) {
  if (pkt.empty()) return std::nullopt;
  const int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) {
    const std::size_t at = source ? 12 : 16;
    return netip::Addr::V4(pkt[at], pkt[at + 1], pkt[at + 2], pkt[at + 3]);
  }
  if (version == 6 && pkt.size() >= 40) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), pkt.data() + (source ? 8 : 24), 16);
    return netip::Addr::V6(b);
  }
  return std::nullopt;
}

// ---- configuration ----

std::string wgDevCfg::peerIPC(bool update) const {
  std::string out;
  // A first configuration replaces all peers and names the endpoint "client", which
  // wgBind::ParseEndpoint resolves. An update leaves the endpoint alone, and update_only keeps it
  // from creating a peer that is not there.
  if (!update) out += "replace_peers=true\n";
  out += "public_key=" + clientPub.Hex() + "\n";
  if (update) {
    out += "update_only=true\n";
  } else {
    out += "endpoint=client\n";
  }
  // Without this the prefixes below would be added to the old ones, and a network taken out of the
  // configuration would stay allowed.
  out += "replace_allowed_ips=true\n";
  for (const auto& p : allowed) out += "allowed_ip=" + p.ToString() + "\n";
  return out;
}

bool wgDevCfg::isAddr(const netip::Addr& a) const {
  return std::find(dev.Addrs.begin(), dev.Addrs.end(), a) != dev.Addrs.end();
}

bool wgDevCfg::inLAN(const netip::Addr& a) const {
  return std::any_of(dev.LAN.begin(), dev.LAN.end(), [&](const netip::Prefix& p) { return p.Contains(a); });
}

// Checks everything before a configuration exists and fails at the first problem, so later code
// can rely on valid keys and at least one valid address. With a LAN, NAT is set up and only IPv4
// is carried; without one, the client may use just the device addresses.
base::Result<std::shared_ptr<wgDevCfg>> buildWGDevCfg(WGDevice d) {
  if (d.ID.empty()) return base::Fail("wireguard device: empty id");
  if (!d.ToEngine) return base::Fail("wireguard device: no ToEngine");
  const std::string& id = d.ID;
  auto c = std::make_shared<wgDevCfg>();
  auto priv = wireguard::Key::FromBase64(d.ListenerKey);
  if (!priv) {
    return base::Fail(base::Failure::Of(kNotWireGuardKey).Wrap(fmt::format("wireguard device {}: listener key", id)));
  }
  auto client = wireguard::Key::FromBase64(d.ClientKey);
  if (!client) {
    return base::Fail(base::Failure::Of(kNotWireGuardKey).Wrap(fmt::format("wireguard device {}: client key", id)));
  }
  auto pub = priv->Public();
  if (!pub) return base::Fail(pub.error().Wrap(fmt::format("wireguard device {}: listener key", id)));
  c->listenerPriv = *priv;
  c->listenerPub = *pub;
  c->clientPub = *client;
  // MAC1 of a handshake message is keyed by the receiver's public key, so this key stays the same
  // for as long as the listener key does.
  c->mac1Key = wireguard::Mac1Key::ForPublicKey(pub->bytes());

  for (const auto& a : d.Addrs) {
    // The address type carries no zone: every valid address is zone-free.
    if (!a.IsValid()) return base::Fail(fmt::format("wireguard device {}: bad address {}", id, a.ToString()));
    // The first IPv4 address wins; it is the one handed to the NAT below.
    if (a.Is4() && !c->v4.IsValid()) c->v4 = a;
  }
  if (d.Addrs.empty()) return base::Fail(fmt::format("wireguard device {}: no address", id));
  if (!d.LAN.empty()) {
    if (!c->v4.IsValid()) return base::Fail(fmt::format("wireguard device {}: a LAN needs an IPv4 address", id));
    for (const auto& p : d.LAN) {
      if (!p.IsValid() || !p.Is4() || p.Masked() != p) {
        return base::Fail(fmt::format("wireguard device {}: bad LAN {} (IPv4 networks only)", id, p.ToString()));
      }
    }
    c->allowed = d.LAN;
    std::unordered_set<netip::Addr> sources;
    for (const auto& s : d.AllowedSources) {
      const bool inside =
          std::any_of(d.LAN.begin(), d.LAN.end(), [&](const netip::Prefix& p) { return p.Contains(s); });
      if (!inside) {
        return base::Fail(fmt::format("wireguard device {}: allowed source {} is outside the LAN", id, s.ToString()));
      }
      sources.insert(s);
    }
    // Left unset for an empty list, since fromClient then admits every LAN source. An empty set
    // would refuse them all.
    if (!d.AllowedSources.empty()) c->sources = std::move(sources);
    c->nat = std::shared_ptr<lanNAT>(newLANNAT(c->v4.As4()));
  } else {
    if (!d.AllowedSources.empty()) {
      return base::Fail(fmt::format("wireguard device {}: allowed sources need a LAN", id));
    }
    // Each address becomes a single-host prefix, /32 for IPv4 and /128 for IPv6.
    for (const auto& a : d.Addrs) c->allowed.push_back(*netip::Prefix::Make(a, a.BitLen()));
  }
  // Moved last, because id refers to d.ID and the error messages above still need it.
  c->dev = std::move(d);
  return c;
}

// ---- counter and activity ----

void wgCounter::Add(std::uint64_t) { d_.active(NsOf(d_.l.clock().Now())); }

// Reports activity at most once a second. If the last report was at 5.0 s, a call at 5.4 s returns
// and one at 6.0 s goes on. Callers are fromClient, after a pause, and the handshake counters
// given to the device in start.
void wgDev::active(std::int64_t now) {
  auto c = cfg.load();
  if (!c || !c->dev.OnActive || removed.load()) return;
  std::int64_t seen = lastActive.load();
  if (now - seen < kSecond) return;
  // Of several threads that read the same old time, one succeeds here and the others leave, so
  // OnActive is started once.
  if (!lastActive.compare_exchange_strong(seen, now)) return;
  activeStarts.fetch_add(1, std::memory_order_relaxed);
  l.spawnActive(c->dev.OnActive);
}

// ---- start, stop, statistics ----

wgRun::~wgRun() {
  // The device works on references to tun and bind, so it is closed and destroyed before those
  // members go.
  if (dev) dev->Close();
  dev.reset();
}

// Reads the device's own key=value report line by line. A repeated key overwrites the earlier
// value, which fits the single peer that peerIPC configures.
WGStats wgRun::stats() const {
  WGStats s;
  if (!dev) return s;
  std::string text = dev->IpcGet();  // holds the private key: wiped below
  std::int64_t sec = 0, nsec = 0;
  // The whole value must be a decimal number in range: "12" gives 12, while "12x", an empty value
  // or an overflow gives 0.
  auto num = [](std::string_view v) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
    return ec == std::errc() && p == v.data() + v.size() ? n : 0;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "endpoint") {
      // Text that does not parse gives an invalid address, which stop and wgDev::stats take as a
      // sign to keep the remembered one.
      auto ap = netip::AddrPort::Parse(value);
      s.Endpoint = ap ? *ap : netip::AddrPort();
    } else if (key == "rx_bytes") {
      s.RxBytes = num(value);
    } else if (key == "tx_bytes") {
      s.TxBytes = num(value);
    } else if (key == "last_handshake_time_sec") {
      sec = num(value);
    } else if (key == "last_handshake_time_nsec") {
      nsec = num(value);
    }
  }
  // Both parts at zero mean no handshake yet, so the default time is kept. Otherwise 2 s and 5 ns
  // become 2,000,000,005 ns.
  if (sec != 0 || nsec != 0) s.LastHandshake = FromNs(sec * kSecond + nsec);
  sodium_memzero(text.data(), text.size());
  return s;
}

// Returns the current run if there is one, so repeated or concurrent calls share one device. The
// result is null when the device was removed or could not be brought up. A configuration must be
// stored before the first call.
std::shared_ptr<wgRun> wgDev::start(std::int64_t now) {
  std::lock_guard lock(mu);
  if (auto r = run.load()) return r;
  if (removed.load()) return nullptr;
  auto c = cfg.load();
  auto r = std::make_shared<wgRun>();
  r->tun = std::make_unique<wgTUN>(l.executor(), *this);
  r->bind = std::make_shared<wgBind>(l.executor(), l, *this);
  wireguard::DeviceLogger logger;
  logger.error = [&l = this->l, id = this->id](std::string_view line) { Log(l, id, line); };
  wireguard::DeviceOptions o;
  o.inbound_queue = kWGQueue;
  o.outbound_queue = kWGQueue;
  o.handshake_queue = kWGHandshakeQueue;
  // The counters serve as hooks: wgCounter::Add ignores the amount and calls active, so a finished
  // handshake counts as activity whichever side began it.
  o.handshake_completed_initiator = &counter;
  o.handshake_completed_responder = &counter;
  o.clock = &l.clock();
  o.index_source = &l;
  r->dev = std::make_unique<wireguard::Device>(l.executor(), *r->tun, *r->bind, std::move(logger), o);
  std::string text = "private_key=" + c->listenerPriv.Hex() + "\n" + c->peerIPC(false) + extraIPCForTest;
  // Keys and peer are set before Up, so the device does not come up unconfigured.
  base::Status st = r->dev->IpcSet(text);
  sodium_memzero(text.data(), text.size());
  if (st) st = r->dev->Up();
  if (!st) {
    Log(l, id, st.error().message());
    // Handed to the listener because dropping the last reference here would run ~wgRun, and with
    // it the device's Close, while mu is held.
    l.closeLater(std::move(r));
    return nullptr;
  }
  // Stored before run is published, so whoever sees the new run does not find the receive time of
  // an earlier one.
  lastRx.store(now);
  run.store(r);
  return r;
}

void wgDev::stop() {
  std::shared_ptr<wgRun> r;
  {
    std::lock_guard lock(mu);
    // Withdrawn first, so toClient stops finding the run. A second stop gets null and returns,
    // which keeps the counters from being added twice.
    r = run.exchange(nullptr);
    if (!r) return;
    // Closed before the counters are read, since Send and receive refuse new work from here on.
    IgnoreFailure(r->bind->Close(), "closing our own bind cannot fail");
    const WGStats s = r->stats();
    {
      std::lock_guard slock(statMu);
      // A new device counts from zero, so totals are carried over here: 100 bytes kept plus 50
      // from this run gives 150. mu is taken before statMu, and stats uses the same order.
      base.RxBytes += s.RxBytes;
      base.TxBytes += s.TxBytes;
      base.LastHandshake = std::max(base.LastHandshake, s.LastHandshake);
      if (s.Endpoint.IsValid()) base.Endpoint = s.Endpoint;
    }
    l.forget(this);
  }
  l.closeLater(std::move(r));
}

WGStats wgDev::stats() {
  WGStats out;
  {
    // Holding mu across both reads keeps stop from moving the run's counters into base in between,
    // which would lose them or count them twice.
    std::lock_guard lock(mu);
    if (auto r = run.load()) out = r->stats();
    std::lock_guard slock(statMu);
    out.RxBytes += base.RxBytes;
    out.TxBytes += base.TxBytes;
    out.LastHandshake = std::max(out.LastHandshake, base.LastHandshake);
    if (!out.Endpoint.IsValid()) out.Endpoint = base.Endpoint;
  }
  const std::int64_t lp = lastPacket.load();
  out.LastPacket = lp != 0 ? FromNs(lp) : base::TimePoint{};
  return out;
}

// ---- packets ----

void wgDev::fromClient(std::span<std::uint8_t> pkt) {
  if (pkt.empty() || removed.load(std::memory_order_relaxed)) return;
  const std::int64_t now = NsOf(l.clock().Now());
  auto c = cfg.load();
  if (c->nat) {
    // The NAT path is IPv4 only, and the 20 bytes must be there before the source is read.
    if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return;
    const netip::Addr src = netip::Addr::V4(pkt[12], pkt[13], pkt[14], pkt[15]);
    if (!c->inLAN(src)) return;
    if (c->sources && !c->sources->contains(src)) return;
    // The source checks come first, so a refused packet never reaches the NAT and cannot create
    // state there.
    if (!c->nat->outbound(pkt, FromNs(now))) return;
  } else {
    auto src = pktAddr(pkt, true);
    if (!src || !c->isAddr(*src)) return;
  }
  clampMSS(pkt);
  const std::int64_t before = lastPacket.exchange(now);
  // The first packet, or one after more than 60 s of silence, counts as activity: with the last at
  // 100 s, 130 s does not and 161 s does. toClient writes the same time, so replies also shorten
  // the silence.
  if (before == 0 || now - before > 60 * kSecond) active(now);
  c->dev.ToEngine(pkt);
}

void wgDev::toClient(std::span<const std::uint8_t> pkt) {
  if (removed.load(std::memory_order_relaxed) || pkt.empty()) return;
  // This reference keeps the run and its tun alive until the push below, even if stop withdraws it
  // meanwhile.
  auto r = run.load();
  if (!r) return;
  packet::Buffer b = getWGBuf(pkt.size());
  // Copied because the caller's packet is read-only, while NAT and MSS clamping rewrite in place
  // and the queue needs a buffer of its own.
  std::memcpy(b.data(), pkt.data(), pkt.size());
  std::span<std::uint8_t> p(b.data(), pkt.size());
  const std::int64_t now = NsOf(l.clock().Now());
  auto c = cfg.load();
  if (!c->nat) {
    auto dst = pktAddr(p, false);
    if (!dst || !c->isAddr(*dst)) return putWGBuf(std::move(b));
  } else if (!c->nat->inbound(p, FromNs(now))) {
    return putWGBuf(std::move(b));
  }
  clampMSS(p);
  lastPacket.store(now);
  if (!r->tun->push(std::move(b), pkt.size())) return;  // full: the buffer went back
}

// ---- endpoints ----

wireguard::EndpointBytes wgEndpoint::DstToBytes() const { return wireguard::AddrPortBytes(ap); }

void wgEndpoint::InitiationMessagePublicKey(const wireguard::Key& peer) {
  auto c = b.d.cfg.load();
  // Kept apart from client, which FromPeer sets. Once client is known, an initiation alone does
  // not move data traffic to a new address; Send uses this one for handshake responses.
  if (c && peer == c->clientPub) b.initiator.store(shared_from_this());
}

void wgEndpoint::FromPeer(const wireguard::Key&) {
  // Writes only when the address object changed, so a steady flow from one address costs a load
  // per call and no store.
  if (b.client.load().get() != this) b.client.store(shared_from_this());
}

std::string wgPeerEP::DstToString() const {
  // Looked up at each call, so the one peer endpoint follows the client when it changes address.
  const auto ap = b.clientAddr();
  return ap.IsValid() ? ap.ToString() : std::string();
}
wireguard::EndpointBytes wgPeerEP::DstToBytes() const { return wireguard::AddrPortBytes(b.clientAddr()); }
netip::Addr wgPeerEP::DstIP() const { return b.clientAddr().addr(); }

// ---- bind ----

wgBind::wgBind(boost::asio::any_io_executor ex, WGListener& l, wgDev& d)
    : l(l), d(d), peer(std::make_shared<wgPeerEP>(*this)), ex_(std::move(ex)), rx_(kWGQueue) {}

wgBind::~wgBind() { IgnoreFailure(Close(), "closing our own bind cannot fail"); }

netip::AddrPort wgBind::clientAddr() const {
  // The address confirmed by FromPeer goes before that of a mere initiation. With neither, the
  // result is invalid and Send fails with kNoClientEndpoint.
  if (auto c = client.load()) return c->ap;
  if (auto i = initiator.load()) return i->ap;
  return {};
}

std::size_t wgBind::queued() const {
  std::lock_guard lock(mu_);
  return count_;
}

// With hold, an accepted datagram returns true without completing the receive, and the caller must
// finish the batch with handOver. False means that nothing is left to hand over for this datagram:
// it was passed on, dropped, or queued for a later receive.
bool wgBind::deliver(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, bool hold) {
  // Datagrams in a row from one source share an endpoint object. last is used outside mu_, so
  // calls to deliver must not overlap.
  if (!last || last->ap != src) last = std::make_shared<wgEndpoint>(*this, src);
  std::optional<Waiting> w;
  {
    // Straight into a waiting receive's buffer when nothing is queued
    // before it: no pooled buffer and one copy fewer.
    std::lock_guard lock(mu_);
    // The queue must be empty, or this datagram would overtake older ones. If the waiting buffer
    // has no room left, it goes to the queue below.
    if (count_ == 0 && waitingLocked() && placeLocked(*waiting_, datagram, last)) {
      if (hold) return true;
      w = takeFilledLocked();
    }
  }
  if (w) {
    complete(std::move(w->done), w->filled);
    return false;
  }
  packet::Buffer b = getWGBuf(datagram.size());
  std::memcpy(b.data(), datagram.data(), datagram.size());
  {
    std::lock_guard lock(mu_);
    if (count_ == rx_.size()) return false;  // full: the newest is dropped, its buffer goes back
    // The ring wraps: with 8 slots, head 6 and 3 queued, the next slot is (6 + 3) % 8 = 1.
    wgDatagram& slot = rx_[(head_ + count_) % rx_.size()];
    slot.bp = std::move(b);
    slot.n = datagram.size();
    slot.ep = last;
    ++count_;
    if (hold) return true;
    if (waitingLocked()) {
      fillLocked(*waiting_);
      w = takeFilledLocked();
    }
  }
  if (w) complete(std::move(w->done), w->filled);
  return false;
}

// Ends a batch of held deliveries by topping up the waiting receive from the queue and completing
// it. With no receive waiting, held datagrams stay queued for the next one.
void wgBind::handOver() {
  std::optional<Waiting> w;
  {
    std::lock_guard lock(mu_);
    if (!waitingLocked()) return;
    fillLocked(*waiting_);
    w = takeFilledLocked();
  }
  if (w) complete(std::move(w->done), w->filled);
}

std::optional<wgBind::Waiting> wgBind::takeFilledLocked() {
  std::optional<Waiting> w;
  // A receive that got nothing, for instance because the queued datagram was too large and
  // dropped, stays waiting: a completion with zero datagrams is never sent from here.
  if (waiting_ && waiting_->filled > 0) {
    w = std::move(waiting_);
    // A moved-from optional still holds a value, so without the reset the finished receive would
    // look as if it were still waiting.
    waiting_.reset();
  }
  return w;
}

base::Result<wireguard::BindOpened> wgBind::Open(std::uint16_t) {
  std::lock_guard lock(mu_);
  if (open_) return base::Fail("bind is already open");
  open_ = true;
  // Each opening gets its own number, captured by its receiver. A receiver left from an earlier
  // opening then fails in receive instead of taking datagrams meant for the new one.
  const std::uint64_t gen = ++gen_;
  wireguard::BindOpened o;
  // The requested port is ignored, because the listener owns the socket and its port is the one
  // reported.
  o.port = l.Addr().port();
  o.receivers.push_back([this, gen](std::span<std::uint8_t> buffer, std::span<wireguard::DatagramSlot> slots,
                                    wireguard::ReceiveHandler done) { receive(gen, buffer, slots, std::move(done)); });
  return o;
}

base::Status wgBind::Close() {
  std::optional<Waiting> w;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    w = std::move(waiting_);
    waiting_.reset();
  }
  if (w) complete(std::move(w->done), base::Fail(wireguard::kBindClosed));
  return base::Ok();
}

// Takes queued datagrams at once or parks the request until deliver or handOver fills it. There is
// room for one parked request, so the device must wait for its completion before it asks again;
// buffer and slots must stay valid until then.
void wgBind::receive(std::uint64_t gen, std::span<std::uint8_t> buffer, std::span<wireguard::DatagramSlot> slots,
                     wireguard::ReceiveHandler done) {
  Waiting w{gen, buffer, slots, std::move(done)};
  {
    std::lock_guard lock(mu_);
    if (!open_ || gen != gen_) {
      complete(std::move(w.done), base::Fail(wireguard::kBindClosed));
      return;
    }
    fillLocked(w);
    if (w.filled == 0) {
      waiting_ = std::move(w);
      return;
    }
  }
  complete(std::move(w.done), w.filled);
}

// Packs datagrams back to back: 100 and 60 bytes land at offsets 0 and 100, and the next starts at
// 160. Returns false and changes nothing when slots or space run out. The caller holds mu_.
bool wgBind::placeLocked(Waiting& w, std::span<const std::uint8_t> datagram, const wireguard::EndpointPtr& ep) {
  if (w.filled == w.slots.size() || w.offset + datagram.size() > w.buffer.size()) return false;
  std::memcpy(w.buffer.data() + w.offset, datagram.data(), datagram.size());
  wireguard::DatagramSlot& s = w.slots[w.filled];
  s.offset = w.offset;
  s.size = datagram.size();
  s.endpoint = ep;
  w.offset += datagram.size();
  ++w.filled;
  return true;
}

void wgBind::fillLocked(Waiting& w) {
  while (w.filled < w.slots.size() && count_ > 0) {
    wgDatagram& g = rx_[head_];
    // With nothing filled the offset is still 0, so a datagram failing here exceeds the whole
    // buffer and would block the queue for good if kept. Otherwise stopping, not skipping,
    // preserves the order.
    if (w.offset + g.n > w.buffer.size()) {
      if (w.filled > 0) break;  // kept for the next call
      g.bp.Reset();             // too large for any call: dropped
      g.ep.reset();
      head_ = (head_ + 1) % rx_.size();
      --count_;
      continue;
    }
    placeLocked(w, std::span<const std::uint8_t>(g.bp.data(), g.n), std::move(g.ep));
    g.ep.reset();
    g.bp.Reset();
    head_ = (head_ + 1) % rx_.size();
    --count_;
  }
}

void wgBind::complete(wireguard::ReceiveHandler done, base::Result<std::size_t> r) {
  // Posted rather than called, because receive gets here with mu_ held and a handler that asks for
  // more would lock it again.
  boost::asio::post(ex_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

base::Status wgBind::Send(std::span<const std::span<const std::uint8_t>> buffers, wireguard::Endpoint& to,
                          std::size_t offset) {
  netip::AddrPort dst;
  // The peer endpoint stands for wherever the client is now; a wgEndpoint keeps the fixed address
  // its datagram came from.
  const bool to_peer = &to == peer.get();
  if (to_peer) {
    dst = clientAddr();
  } else if (auto* e = dynamic_cast<wgEndpoint*>(&to)) {
    dst = e->ap;
  } else {
    return base::Fail("endpoint type does not correspond with bind type");
  }
  {
    std::lock_guard lock(mu_);
    if (!open_) return base::Fail(wireguard::kBindClosed);
  }
  const std::int64_t now = NsOf(l.clock().Now());
  // Consecutive datagrams to one address leave in one call of the
  // listener (its data, all to the client, are most of them).
  std::array<std::span<const std::uint8_t>, kWGSendRun> run;
  std::size_t n = 0;
  netip::AddrPort run_to;
  auto flush = [&]() -> base::Status {
    if (n == 0) return base::Ok();
    const std::size_t count = n;
    // Cleared before the call, so a run counts as gone even if the listener fails to send it.
    n = 0;
    return l.sendTo(std::span(run).first(count), run_to);
  };
  for (const auto& buf : buffers) {
    if (offset > buf.size()) continue;
    auto msg = buf.subspan(offset);
    netip::AddrPort target = dst;
    if (msg.size() >= 8 && (msg[0] == 1 || msg[0] == 2)) {
      // Types 1 and 2 are handshake initiation and response, with the sender index in bytes 4 to
      // 7, little-endian: 78 56 34 12 gives 0x12345678. The client repeats it in its answers, so
      // the listener learns it before the message leaves.
      const std::uint32_t index = static_cast<std::uint32_t>(msg[4]) | static_cast<std::uint32_t>(msg[5]) << 8 |
                                  static_cast<std::uint32_t>(msg[6]) << 16 | static_cast<std::uint32_t>(msg[7]) << 24;
      l.learn(index, &d, now);
      // A response must reach the address the initiation came from, even while client still names
      // an older one.
      if (msg[0] == 2 && to_peer) {
        if (auto i = initiator.load()) target = i->ap;
      }
    }
    if (!target.IsValid()) {
      // Messages gathered so far have a valid address and are sent before the failure is returned.
      if (auto st = flush(); !st) return st;
      return base::Fail(kNoClientEndpoint);
    }
    // A run ends when the address changes or the array is full: messages to A, A, B leave in two
    // calls, of two and one.
    if (n > 0 && (target != run_to || n == run.size())) {
      if (auto st = flush(); !st) return st;
    }
    run_to = target;
    run[n++] = msg;
  }
  return flush();
}

base::Result<wireguard::EndpointPtr> wgBind::ParseEndpoint(std::string_view text) {
  // The only name accepted, and the one peerIPC writes.
  if (text == "client") return wireguard::EndpointPtr(peer);
  return base::Fail(fmt::format("unknown endpoint {:?}", text));
}

// ---- packet device ----

wgTUN::wgTUN(boost::asio::any_io_executor ex, wgDev& d) : d(d), ex_(std::move(ex)), out_(kWGQueue) {}

wgTUN::~wgTUN() { Close(); }

std::size_t wgTUN::queued() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool wgTUN::push(packet::Buffer b, std::size_t n) {
  std::optional<Waiting> w;
  base::Result<std::size_t> r = std::size_t{0};
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == out_.size()) return false;
    Queued& q = out_[(head_ + count_) % out_.size()];
    q.bp = std::move(b);
    q.n = n;
    ++count_;
    // A read waits only when the queue was empty, so it gets just this packet, or the error from
    // fillLocked if the packet does not fit.
    if (waiting_) {
      r = fillLocked(waiting_->buffer, waiting_->slots);
      w = std::move(waiting_);
      waiting_.reset();
    }
  }
  if (w) {
    boost::asio::post(ex_, [done = std::move(w->done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  return true;
}

// Leaves headroom before each packet and requires tailroom after it, so the device can encrypt in
// place. With a headroom of 16, packets of 100 and 60 bytes start at 16 and 16 + 100 + 16 = 132.
// The caller holds mu_ and has at least one packet queued.
base::Result<std::size_t> wgTUN::fillLocked(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots) {
  std::size_t filled = 0, offset = packet::kHeadroom;
  while (filled < slots.size() && count_ > 0) {
    Queued& q = out_[head_];
    const bool fits = offset + q.n + packet::kTailroom <= buffer.size();
    if (fits) {
      std::memcpy(buffer.data() + offset, q.bp.data(), q.n);
      slots[filled].offset = offset;
      slots[filled].size = q.n;
    }
    q.bp.Reset();
    head_ = (head_ + 1) % out_.size();
    --count_;
    if (!fits) break;
    offset += q.n + packet::kHeadroom;
    ++filled;
  }
  // A first packet that does not fit is the platform's "too many segments":
  // it is lost and reading goes on.
  if (filled == 0) return base::Fail(packet::kTooManySegments);
  return filled;
}

void wgTUN::AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) {
  base::Result<std::size_t> r = std::size_t{0};
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      r = base::Fail(packet::kFileAlreadyClosed);
    } else if (count_ == 0) {
      // One read can be parked at a time; its buffer and slots must stay valid until push or Close
      // completes it.
      waiting_ = Waiting{buffer, slots, std::move(done)};
      return;
    } else {
      r = fillLocked(buffer, slots);
    }
  }
  boost::asio::post(ex_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

base::Result<std::size_t> wgTUN::Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) {
  for (const auto& p : packets) {
    if (offset < p.size()) d.fromClient(p.subspan(offset));
  }
  // Packets that fromClient drops still count as written, so a refused source is no device error.
  return packets.size();
}

void wgTUN::AsyncNextEvent(EventHandler done) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // No events are raised here: the handler is parked until Close fails it, which ends the
      // device's event loop.
      events_ = std::move(done);
      return;
    }
  }
  boost::asio::post(ex_, [done = std::move(done)]() mutable { done(base::Fail(packet::kFileAlreadyClosed)); });
}

void wgTUN::Close() {
  std::optional<Waiting> w;
  std::optional<EventHandler> e;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the lock before the handlers are taken, so a later push is refused and a later
    // read fails at once instead of parking with nobody left to complete it.
    closed_ = true;
    w = std::move(waiting_);
    waiting_.reset();
    e = std::move(events_);
    events_.reset();
    for (auto& q : out_) q.bp.Reset();
    count_ = 0;
  }
  if (w) {
    boost::asio::post(ex_, [done = std::move(w->done)]() mutable { done(base::Fail(packet::kFileAlreadyClosed)); });
  }
  if (e) {
    boost::asio::post(ex_, [done = std::move(*e)]() mutable { done(base::Fail(packet::kFileAlreadyClosed)); });
  }
}

}  // namespace kestramar::dataplane
