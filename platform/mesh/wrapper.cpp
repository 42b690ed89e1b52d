/*
 * Carries packets between a device and the peers' side. Each packet read from the device goes to
 * the DNS handler, to the stack hook or, after filter tracking and masquerade, to the reader;
 * packets from peers are unmasqueraded, filtered and shown to a hook before the device gets them.
 * Start begins the device side, which fills one slot, while injected packets wait in a ring;
 * DeliverLocked joins both with the one waiting AsyncRead. Settings live in a Config that setters
 * replace whole, so a path works on one snapshot. Close fails the waiting read, and the destructor
 * also waits for a running drain.
 */
#include "platform/mesh/wrapper.h"

#include <cstring>
#include <random>
#include <string>

#include "platform/base/slot_post.h"

namespace kestramar::mesh {

// Not changed once published through config_, so a holder of the pointer reads it without a lock.
// A null pointer turns its feature off, except for filter, which is never null in a published
// Config.
struct Wrapper::Config {
  std::shared_ptr<Filter> filter;
  std::shared_ptr<const Masquerade> masq;
  netip::Addr own4, own6;
  std::vector<DivertRule> divert;
  std::shared_ptr<const StackHook> stack_hook;
  std::shared_ptr<const PostFilterHook> post_filter;
  std::shared_ptr<const DnsHandler> dns;
  std::shared_ptr<const DnsBurstEnd> dns_burst_end;
};

namespace {

// A rule matches on protocol, port and exact destination together, where 0 means any protocol or
// any port; a rule with no addresses matches nothing. A rule with port 80 and protocol 0 passes
// over a packet without ports, and over a later fragment, which carries no port to compare.
bool Diverted(const std::vector<DivertRule>& rules, const PacketInfo& info) {
  for (const auto& r : rules) {
    if (r.proto != 0 && r.proto != info.proto) continue;
    if (r.port != 0 && (!HasPorts(info.proto) || info.later_fragment || info.dst_port != r.port)) continue;
    for (const auto& a : r.addrs) {
      if (a == info.dst) return true;
    }
  }
  return false;
}

}  // namespace

// metrics_ is initialised from own_metrics_, so own_metrics_ must stay declared before it in the
// class. The ping counter starts at a random 64-bit value put together from two 32-bit draws.
Wrapper::Wrapper(boost::asio::any_io_executor ex, std::unique_ptr<packet::PacketDevice> device,
                 const base::Clock& clock, LogFunc log, Metrics* metrics)
    : ex_(ex),
      alive_(std::make_shared<Alive>(this)),
      device_(std::move(device)),
      none_events_(ex),
      clock_(clock),
      log_(std::move(log)),
      own_metrics_(metrics == nullptr ? std::make_unique<Metrics>() : nullptr),
      metrics_(metrics == nullptr ? own_metrics_.get() : metrics),
      inject_(kInjectQueue),
      next_ping_id_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {
  auto c = std::make_shared<Config>();
  // Until SetFilter is called the wrapper runs with a filter, not with a null pointer: the packet
  // paths call it unchecked.
  c->filter = Filter::DropAll(clock_);
  config_ = std::move(c);
  // With no device to report its state, the wrapper queues the up event itself for AsyncNextEvent.
  if (!device_) none_events_.Push(packet::DeviceEvent::kUp);
}

// Must not run inside a callback made by OnDeviceRead: it waits for running to turn false, which
// happens only after that callback has returned.
Wrapper::~Wrapper() {
  Close();
  {
    std::unique_lock lock(alive_->mu);
    // A device completion that comes later finds null here and does nothing.
    alive_->wrapper = nullptr;
    alive_->idle.wait(lock, [this] { return !alive_->running; });
  }
  std::unordered_map<std::uint64_t, std::shared_ptr<Outstanding>> pings;
  {
    std::lock_guard lock(ping_mu_);
    pings.swap(pings_);
  }
  // Timers are cancelled after ping_mu_ is released, since their callbacks take it. Pings still in
  // the map at this point are dropped without a call to done.
  for (auto& [id, o] : pings) o->timer.Cancel();
}

std::string Wrapper::Name() const { return device_ ? device_->Name() : "none"; }
std::optional<int> Wrapper::File() const { return device_ ? device_->File() : std::nullopt; }
int Wrapper::Mtu() const { return device_ ? device_->Mtu() : 1280; }

void Wrapper::AsyncNextEvent(EventHandler done) {
  if (device_) {
    device_->AsyncNextEvent(std::move(done));
  } else {
    none_events_.Next(std::move(done));
  }
}

void Wrapper::Close() {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mu_);
    // Makes a second Close harmless; the destructor relies on this when the owner has closed
    // already.
    if (closed_) return;
    closed_ = true;
    pending.swap(pending_);
  }
  // The lock is released by now, and closed_ is set, so a read that the device completes with an
  // error on closing can take the lock and returns without reading again.
  if (device_) device_->Close();
  none_events_.Close();
  if (pending) packet::internal::PostRead(ex_, std::move(pending->done), base::Fail(packet::kFileAlreadyClosed));
}

std::shared_ptr<const Wrapper::Config> Wrapper::Snapshot() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

// Spares the drain a mutex and a reference count while nothing has changed. The returned reference
// stays valid until the next call, because only this method replaces read_config_; OnDeviceRead
// calls it once per drain, so a setting changed during a drain takes effect in the next one.
const Wrapper::Config& Wrapper::ReadSnapshot() {
  if (config_version_.load(std::memory_order_acquire) != read_version_) {
    std::lock_guard lock(config_mu_);
    read_config_ = config_;
    // Relaxed is enough: Update raises the version under config_mu_, so here it belongs to the
    // config_ just copied.
    read_version_ = config_version_.load(std::memory_order_relaxed);
  }
  return *read_config_;
}

// Copy, change, publish. The lock is held throughout, so two setters at once cannot lose each
// other's change; for the same reason change must not call a setter or Snapshot. Readers of the
// old Config keep it alive until they let go.
void Wrapper::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(config_mu_);
  auto next = std::make_shared<Config>(*config_);
  change(*next);
  config_ = std::move(next);
  config_version_.fetch_add(1, std::memory_order_release);
}

void Wrapper::SetFilter(std::shared_ptr<Filter> filter) {
  if (!filter) filter = Filter::DropAll(clock_);
  Update([&](Config& c) { c.filter = std::move(filter); });
}

std::shared_ptr<Filter> Wrapper::CurrentFilter() const { return Snapshot()->filter; }

void Wrapper::SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<MasqRecord> table) {
  // An empty table gives no Masquerade at all, but the own addresses are stored below in either
  // case, since pings need them.
  auto m = table.Empty() ? nullptr : std::make_shared<const Masquerade>(own4, own6, std::move(table));
  Update([&](Config& c) {
    c.own4 = own4;
    c.own6 = own6;
    c.masq = std::move(m);
  });
}

void Wrapper::SetDivert(std::vector<DivertRule> rules) {
  Update([&](Config& c) { c.divert = std::move(rules); });
}

void Wrapper::SetStackHook(StackHook hook) {
  auto h = hook ? std::make_shared<const StackHook>(std::move(hook)) : nullptr;
  Update([&](Config& c) { c.stack_hook = std::move(h); });
}

void Wrapper::SetPostFilterHook(PostFilterHook hook) {
  auto h = hook ? std::make_shared<const PostFilterHook>(std::move(hook)) : nullptr;
  Update([&](Config& c) { c.post_filter = std::move(h); });
}

void Wrapper::SetDnsHandler(DnsHandler handler, DnsBurstEnd burst_end) {
  auto h = handler ? std::make_shared<const DnsHandler>(std::move(handler)) : nullptr;
  // A burst end is kept only along with a handler. Both are set in one Update, so no drain pairs a
  // new handler with an old burst end.
  auto e = h && burst_end ? std::make_shared<const DnsBurstEnd>(std::move(burst_end)) : nullptr;
  Update([&](Config& c) {
    c.dns = std::move(h);
    c.dns_burst_end = std::move(e);
  });
}

std::int64_t Wrapper::NowNs() const {
  return std::chrono::nanoseconds(clock_.Now().time_since_epoch()).count();
}

// ---- Device to peers ----

void Wrapper::Start() {
  std::lock_guard lock(mu_);
  // A repeated call is harmless: a read under way, a packet waiting in the slot or a running drain
  // will each lead to the next read by itself.
  if (!device_ || closed_ || device_reading_ || device_ready_ || draining_) return;
  ReadDevice();
}

// With mu_ held: reads the next device packet into the device slot.
void Wrapper::ReadDevice() {
  // The device slot keeps one buffer for its whole life, so at most one device packet is held at a
  // time.
  if (!device_slot_.buf) device_slot_.buf = packet::SharedPool().Get();
  device_reading_ = true;
  read_slot_ = packet::PacketSlot{};
  // The completion holds alive_ and not the wrapper, as it may arrive after the wrapper is gone.
  device_->AsyncRead(device_slot_.buf.bytes(), std::span(&read_slot_, 1),
                     [alive = alive_](base::Result<std::size_t> r) {
                       std::unique_lock lock(alive->mu);
                       if (alive->wrapper != nullptr) alive->wrapper->OnDeviceRead(lock, std::move(r));
                     });
}

void Wrapper::OnDeviceRead(std::unique_lock<std::mutex>& lock, base::Result<std::size_t> r) {
  device_reading_ = false;
  if (closed_) return;
  if (!r.has_value()) {
    if (r.error().Is(packet::kFileAlreadyClosed)) return;
    ReadDevice();  // a packet too large for the window is lost; reading goes on
    return;
  }
  if (*r == 0) {
    ReadDevice();
    return;
  }
  // The lock is dropped around callbacks below. Meanwhile draining_ keeps Start and DeliverLocked
  // from beginning a device read into the buffer this loop is using, and running holds back the
  // destructor.
  draining_ = true;
  alive_->running = true;

  // While the device has more waiting, packets are taken here one after
  // the other rather than each through a read of its own and a round of
  // the loop: those that stay inside the wrapper (so that a burst of DNS
  // queries goes upstream together), and those for the reader as long as
  // it asks again from inside its completion, as the WireGuard device does.
  //
  // The lock is held through a packet's way to the reader (tracking and
  // masquerade take no lock of the wrapper's) and through the check for
  // the next one; it is let go only to call out: the DNS handler, the
  // stack hook, the reader's completion.
  const Config& c = ReadSnapshot();
  bool dns = false;
  for (std::size_t n = 1;; ++n) {
    const std::span<std::uint8_t> p = device_slot_.buf.bytes().subspan(read_slot_.offset, read_slot_.size);
    const auto info = Inspect(p);
    const Route route = RouteOf(c, info);
    if (route == Route::kPeers) {
      TrackAndMasquerade(c, p, *info);
      device_slot_.size = read_slot_.size;
      device_ready_ = true;
      // This is a completion of the device, not a call of the reader's:
      // the reader's completion may run right here, saving a hop through
      // the loop.
      auto ready = DeliverLocked();
      if (!ready) break;  // no reader: the packet waits in the slot
      lock.unlock();
      // The result may be an injected packet whose turn it was; the device packet then stays in
      // the slot with device_ready_ set.
      ready->done(std::move(ready->result));
      lock.lock();
      // Go on only if the reader has asked again, the slot is free and nothing was closed while
      // the lock was off. Reading on without a waiting reader would gain nothing, as the slot
      // holds a single packet.
      if (!pending_.has_value() || device_ready_ || closed_) break;
    } else if (route == Route::kMalformed) {
      Bump(metrics_->outbound_malformed);
    } else {
      lock.unlock();
      Consume(c, route, p, info);
      dns = dns || route == Route::kDns;
      lock.lock();
      if (closed_) break;
    }
    // Bounds the work of one completion: after kDeviceBurst packets the rest wait for a new read,
    // so other work on the executor gets its turn.
    if (n == kDeviceBurst) break;
    read_slot_ = packet::PacketSlot{};
    const auto more = device_->ReadNow(device_slot_.buf.bytes(), read_slot_);
    if (!more.has_value() || !*more) break;  // a packet lost to a failure is lost as in a read
  }
  // Told once per drain, not per query: three queries taken in a row give three handler calls and
  // then one burst end.
  if (dns && c.dns_burst_end) {
    lock.unlock();
    (*c.dns_burst_end)();
    lock.lock();
  }
  draining_ = false;
  alive_->running = false;
  if (alive_->wrapper == nullptr) alive_->idle.notify_all();  // the destructor waits
  if (closed_) return;
  // The slot is free unless a packet waits in it for the reader.
  if (!device_ready_ && !device_reading_) ReadDevice();
}

Wrapper::Route Wrapper::RouteOf(const Config& c, const std::optional<PacketInfo>& info) {
  if (!info) return Route::kMalformed;
  // Checked before the divert rules, so a query to the DNS service goes to the handler even if a
  // rule matches it too. Without a handler it is routed like other traffic.
  if (c.dns && info->proto == 17 && !info->later_fragment && info->dst_port == 53 && IsDnsService(info->dst)) {
    return Route::kDns;
  }
  if (!c.divert.empty() && Diverted(c.divert, *info)) return Route::kDivert;
  return Route::kPeers;
}

void Wrapper::Consume(const Config& c, Route route, std::span<std::uint8_t> p, const std::optional<PacketInfo>& info) {
  switch (route) {
    case Route::kDns:
      Bump(metrics_->dns_queries);
      (*c.dns)(p.first(info->end), *info);
      break;
    case Route::kDivert:
      Bump(metrics_->diverted);
      // Without a stack hook a diverted packet is counted and dropped; it does not go to the
      // peers.
      if (c.stack_hook) (*c.stack_hook)(p.first(info->end));
      break;
    case Route::kMalformed:
    case Route::kPeers:
      break;
  }
}

void Wrapper::TrackAndMasquerade(const Config& c, std::span<std::uint8_t> p, const PacketInfo& info) {
  c.filter->Outbound(info);
  if (c.masq) c.masq->Outbound(p, info);
}

base::Status Wrapper::InjectToPeers(std::span<const std::uint8_t> packet) {
  // Keeps the subspan and the copy below inside the buffer. The packet is copied, so the caller
  // may reuse its memory on return.
  if (packet.size() + packet::kHeadroom + packet::kTailroom > packet::kBufferSize) {
    return base::Fail("inject: packet larger than a buffer");
  }
  packet::Buffer buf = packet::SharedPool().Get();
  const std::span<std::uint8_t> p = buf.bytes().subspan(packet::kHeadroom, packet.size());
  std::memcpy(p.data(), packet.data(), packet.size());
  const auto info = Inspect(p);
  if (!info) {
    Bump(metrics_->outbound_malformed);
    return base::Fail("inject: not an IP packet");
  }
  // Takes Snapshot and not ReadSnapshot, whose cached state belongs to the device drain. The
  // temporary pointer keeps the Config alive for the call. Injected packets skip RouteOf, so
  // neither the DNS handler nor divert rules see them.
  TrackAndMasquerade(*Snapshot(), p, *info);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(packet::kFileAlreadyClosed);
  // When the ring is full the new packet is lost and those queued stay. Each drop is counted, but
  // the log line is rate limited. log_ runs under mu_ here, so it must not call back into methods
  // that take this lock.
  if (inject_count_ == kInjectQueue) {
    Bump(metrics_->inject_drops);
    if (log_ && inject_log_.Allow(NowNs())) {
      log_("wrapper: queue towards peers full: packet dropped (" + std::to_string(Read(metrics_->inject_drops)) +
           " so far)");
    }
    return base::Fail("inject: queue full");
  }
  // The first free place after the queued ones, wrapping round: in a ring of 8 with head 6 and
  // count 3, it is (6 + 3) % 8 = 1.
  Slot& s = inject_[(inject_head_ + inject_count_) % kInjectQueue];
  s.buf = std::move(buf);
  s.size = packet.size();
  ++inject_count_;
  // Posted and not run here, since the reader's completion may call AsyncRead, which takes mu_.
  Post(DeliverLocked());
  return base::Ok();
}

void Wrapper::AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) {
  std::lock_guard lock(mu_);
  if (closed_) {
    packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kFileAlreadyClosed));
    return;
  }
  // There is room for one read only: a reader must wait for its completion, or ask from inside it,
  // before reading again.
  pending_ = Pending{buffer, slots, std::move(done)};
  Post(DeliverLocked());
}

void Wrapper::Post(std::optional<Completion> c) {
  if (!c) return;
  base::PostInSlot(ex_, completion_slot_,
                   [done = std::move(c->done), r = std::move(c->result)]() mutable { done(std::move(r)); });
}

// Matches the waiting read with one packet, if both are there, and uses up both. The caller must
// run or post the completion it gets, and may run it only after releasing the lock.
std::optional<Wrapper::Completion> Wrapper::DeliverLocked() {
  if (!pending_ || (!device_ready_ && inject_count_ == 0)) return std::nullopt;
  // Device packets and injected ones take turns when both wait.
  const bool take_inject = inject_count_ > 0 && (!device_ready_ || prefer_inject_);
  // With both kinds waiting and prefer_inject_ false, the device packet goes first and sets the
  // flag, so the next read takes an injected one.
  prefer_inject_ = !take_inject;
  Slot& s = take_inject ? inject_[inject_head_] : device_slot_;
  Pending pending = std::move(*pending_);
  pending_.reset();
  const auto window = packet::internal::ReadWindow(pending.buffer, pending.slots);
  base::Result<std::size_t> result = std::size_t{1};
  // The read fails and the packet is lost with it; its slot is freed below as usual, so one large
  // packet cannot block the queue.
  if (s.size > window.size()) {
    result = base::Fail(packet::kTooManySegments);
  } else {
    // Relies on the packet starting at kHeadroom in either kind of slot, where InjectToPeers puts
    // it.
    std::memcpy(window.data(), s.buf.data() + packet::kHeadroom, s.size);
    pending.slots[0].size = s.size;
    // Counted only here, under the lock: a plain add of the atomic, not a
    // locked one, per packet.
    metrics_->outbound_packets.store(Read(metrics_->outbound_packets) + 1, std::memory_order_relaxed);
  }
  if (take_inject) {
    s.buf.Reset();
    inject_head_ = (inject_head_ + 1) % kInjectQueue;
    --inject_count_;
  } else {
    device_ready_ = false;
    // The buffer is kept for the next packet; a drain under way reads it.
    if (!draining_) ReadDevice();
  }
  return Completion{std::move(pending.done), std::move(result)};
}

// ---- Peers to device ----

base::Result<std::size_t> Wrapper::Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) {
  const auto c = Snapshot();
  for (const auto& whole : packets) {
    // Ends the whole batch, though packets before this one have already been handled.
    if (offset > whole.size()) return base::Fail("wrapper: offset past the packet's buffer");
    std::span<std::uint8_t> p = whole.subspan(offset);
    auto info = Inspect(p);
    if (!info) {
      Bump(metrics_->inbound_malformed);
      continue;
    }
    // Bytes past the end that Inspect found are cut off, so they reach neither hook nor device.
    p = p.first(info->end);
    if (c->masq && c->masq->Inbound(p, *info)) info = Inspect(p);
    // Comes after masquerade, so that the destination can be compared with the own address, and
    // before the filter, so that pings work even under a filter that drops all.
    if (info->proto == kProtoPing && !info->later_fragment && HandlePing(p, *info, *c)) continue;
    if (c->filter->Inbound(*info) == Filter::Verdict::kDrop) {
      Bump(metrics_->filter_drops);
      continue;
    }
    const HookVerdict v = c->post_filter ? (*c->post_filter)(p, *info) : HookVerdict::kAccept;
    switch (v) {
      case HookVerdict::kAccept:
        WriteDevice(p);
        break;
      case HookVerdict::kToStack:
        Bump(metrics_->to_stack);
        if (c->stack_hook) (*c->stack_hook)(p);
        break;
      case HookVerdict::kDrop:
        Bump(metrics_->hook_drops);
        break;
    }
  }
  // Dropped packets count as written too; the caller learns of them only through the metrics.
  return packets.size();
}

base::Status Wrapper::InjectToDevice(std::span<const std::uint8_t> packet) {
  if (!device_) return base::Fail("wrapper: no device");
  std::span<std::uint8_t> p(const_cast<std::uint8_t*>(packet.data()), packet.size());
  const std::span<std::uint8_t> one[] = {p};
  auto r = device_->Write(one, 0);
  if (!r.has_value()) {
    Bump(metrics_->device_write_errors);
    return base::Wrap(r, "write to device");
  }
  Bump(metrics_->inbound_packets);
  return base::Ok();
}

base::Status Wrapper::InjectToDevice(std::span<const std::span<std::uint8_t>> packets) {
  if (!device_) return base::Fail("wrapper: no device");
  auto r = device_->Write(packets, 0);
  // If the device takes 3 of 5 packets, 3 count as inbound and 2 as errors, and the status is
  // still Ok. A failed write counts all 5 as errors.
  const std::size_t written = r.has_value() ? *r : 0;
  Bump(metrics_->inbound_packets, written);
  if (written < packets.size()) Bump(metrics_->device_write_errors, packets.size() - written);
  if (!r.has_value()) return base::Wrap(r, "write to device");
  return base::Ok();
}

void Wrapper::WriteDevice(std::span<const std::uint8_t> p) {
  // A missing device or a failed write does not stop the rest of the batch in Write.
  if (!device_) return;
  auto st = InjectToDevice(p);
  if (!st.has_value() && log_) log_(st.error().message());
}

// ---- In-tunnel ping ----

bool Wrapper::HandlePing(std::span<std::uint8_t> p, const PacketInfo& info, const Config& c) {
  const auto m = ReadPing(p.subspan(info.transport_offset));
  if (!m) return false;
  const netip::Addr& own = info.version == 4 ? c.own4 : c.own6;
  // False leaves the packet to the filter like any other; true means it was used up here.
  if (!own.IsValid() || info.dst != own) return false;
  if (m->type == PingType::kReply) {
    std::shared_ptr<Outstanding> o;
    {
      std::lock_guard lock(ping_mu_);
      auto it = pings_.find(m->id);
      if (it != pings_.end()) {
        o = std::move(it->second);
        pings_.erase(it);
      }
    }
    if (o) {
      o->timer.Cancel();
      // Every outcome of a ping is told on the executor, this one too.
      boost::asio::post(ex_, [o, rtt = std::chrono::nanoseconds(NowNs() - o->sent)] { o->done(rtt); });
    }
    // A reply whose id is no longer known, for instance after the timeout, is swallowed as well.
    return true;
  }
  {
    std::lock_guard lock(ping_mu_);
    // The limiter is shared by all writers, hence the lock. It is released before InjectToPeers,
    // so ping_mu_ is not held while mu_ is taken.
    if (!limiter_.Allow(info.src, NowNs())) {
      Bump(metrics_->ping_limited);
      return true;
    }
  }
  std::array<std::uint8_t, 64> reply;
  const std::size_t n = WritePing(reply, info.dst, info.src, PingMessage{PingType::kReply, m->id});
  if (InjectToPeers(std::span(reply).first(n)).has_value()) Bump(metrics_->ping_answered);
  return true;
}

void Wrapper::Ping(const netip::Addr& addr, PingDone done) {
  const auto c = Snapshot();
  const netip::Addr& own = addr.Is4() ? c->own4 : c->own6;
  // Captures done by reference, so done must still hold the callback when fail is called.
  auto fail = [&](std::string why) {
    boost::asio::post(ex_, [done = std::move(done), why = std::move(why)]() mutable { done(base::Fail(why)); });
  };
  if (!own.IsValid()) return fail("ping: no own address of the family");
  auto o = std::make_shared<Outstanding>();
  o->done = std::move(done);
  o->sent = NowNs();
  std::uint64_t id;
  {
    std::lock_guard lock(ping_mu_);
    if (pings_.size() >= kMaxPings) {
      // The callback was moved into o above; it goes back so that fail can post it.
      done = std::move(o->done);
      return fail("ping: too many outstanding");
    }
    id = next_ping_id_++;
    pings_.emplace(id, o);
    // The callback holds a weak pointer because o owns the timer; a strong one would keep both
    // alive in a cycle.
    std::weak_ptr<Outstanding> weak = o;
    // Started under ping_mu_: a callback on another thread waits for the lock, so it cannot take
    // the entry before o->timer is set.
    o->timer = clock_.After(kPingTimeout, [this, id, weak] {
      std::shared_ptr<Outstanding> mine;
      {
        std::lock_guard lock(ping_mu_);
        auto it = pings_.find(id);
        // Whoever removes the entry from pings_ tells the outcome: reply, timeout or failed send.
        // Finding it gone means another has done so, and done is not called twice.
        if (it == pings_.end() || it->second != weak.lock()) return;
        mine = std::move(it->second);
        pings_.erase(it);
      }
      boost::asio::post(ex_, [mine] { mine->done(base::Fail("ping timed out")); });
    });
  }
  std::array<std::uint8_t, 64> req;
  const std::size_t n = WritePing(req, own, addr, PingMessage{PingType::kRequest, id});
  if (auto st = InjectToPeers(std::span(req).first(n)); !st.has_value()) {
    std::shared_ptr<Outstanding> mine;
    {
      std::lock_guard lock(ping_mu_);
      auto it = pings_.find(id);
      // The timeout came first and reports the failure.
      if (it == pings_.end()) return;
      mine = std::move(it->second);
      pings_.erase(it);
    }
    mine->timer.Cancel();
    boost::asio::post(ex_, [mine, why = st.error().message()] { mine->done(base::Fail(why)); });
  }
}

}  // namespace kestramar::mesh
