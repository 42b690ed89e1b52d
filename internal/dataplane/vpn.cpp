// The VPN host's packet path: the exchangeable device, its reading tasks,
// and the router that asks the host for an interface.

#include "internal/dataplane/vpn.h"

#include <net/if.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "internal/ipam/ipam.h"
#include "platform/netip/ip_set.h"

namespace kestramar::dataplane {

// One device's reading task: reads into one buffer, copies each packet out
// into the device's queue (waiting while it is full), and after a failed
// read pauses 1 ms, 2 ms, ... up to 1 s before reading again. It ends when
// its device is no longer the current one or reports itself closed, or
// when the vpnTUN closes.
class vpnPump : public std::enable_shared_from_this<vpnPump> {
 public:
  // Holds the vpnTUN weakly, so a task never keeps it alive, but shares the device, which must
  // last as long as a read on it. At least one slot is made even if the batch size is 0.
  vpnPump(std::weak_ptr<vpnTUN> t, std::shared_ptr<packet::PacketDevice> dev)
      : t_(std::move(t)), dev_(std::move(dev)), buf_(kVPNReadBuffer), slots_(std::max(1, dev_->BatchSize())) {}

  void Read() {
    auto t = t_.lock();
    if (!t || t->closed()) return;
    for (auto& s : slots_) s = packet::PacketSlot{};
    // The handler owns a reference to the task, which keeps `buf_` and `slots_` alive while the
    // device may write to them.
    dev_->AsyncRead(buf_, slots_, [self = shared_from_this()](base::Result<std::size_t> r) {
      self->OnRead(std::move(r));
    });
  }

  // Hands on what is held, then reads again or pauses.
  void Deliver() {
    auto t = t_.lock();
    if (!t || t->closed()) return;
    // `next_` outlasts a wait: if 5 packets are held and the queue takes 3, the task is parked
    // with `next_` at 3 and the next Deliver resumes there. No new read starts until all are
    // handed on.
    for (; next_ < held_.size(); ++next_) {
      if (!t->pkts_.TryPush(held_[next_])) return t->waitForRoom(shared_from_this());
    }
    held_.clear();
    next_ = 0;
    if (!error_) {
      pause_ = std::chrono::nanoseconds::zero();
      return Read();
    }
    // Returning without a read or a timer is what ends the task, as nothing then holds a reference
    // to it.
    if (!t->isCurrent(dev_.get()) || error_->Is(packet::kFileAlreadyClosed)) return;
    // The first failure doubles 0, which the clamp lifts to the minimum; later, 512 ms would
    // double to 1024 ms and is cut to 1 s. A good read sets it back to 0.
    pause_ = std::clamp<std::chrono::nanoseconds>(pause_ * 2, kVPNMinPause, kVPNMaxPause);
    std::lock_guard lock(timerMu_);
    // The timer holds the task until it fires or Stop cancels it.
    timer_ = t->clock_.After(pause_, [self = shared_from_this()] { self->Read(); });
  }

  void Stop() {
    base::Timer t;
    {
      std::lock_guard lock(timerMu_);
      t = std::move(timer_);
    }
    // Cancelled outside the lock, because a timer callback under way may want `timerMu_` itself
    // through Read and Deliver.
    t.Cancel();
  }

 private:
  void OnRead(base::Result<std::size_t> r) {
    if (r) {
      for (std::size_t i = 0; i < *r && i < slots_.size(); ++i) {
        const auto& s = slots_[i];
        // A slot that reaches past the buffer is skipped; the rest of the batch still counts.
        if (s.offset + s.size > buf_.size()) continue;
        held_.push_back(ustack::PacketBuf::Copy(std::span(buf_).subspan(s.offset, s.size)));
      }
      error_.reset();
    } else {
      error_ = r.error();
    }
    Deliver();
  }

  std::weak_ptr<vpnTUN> t_;
  std::shared_ptr<packet::PacketDevice> dev_;
  std::vector<std::uint8_t> buf_;
  std::vector<packet::PacketSlot> slots_;
  std::vector<ustack::PacketBuf> held_;
  std::size_t next_ = 0;
  std::optional<base::Failure> error_;
  std::chrono::nanoseconds pause_{0};
  std::mutex timerMu_;
  base::Timer timer_;
};

std::shared_ptr<vpnTUN> newVPNTUN(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu) {
  std::shared_ptr<vpnTUN> t(new vpnTUN(std::move(ex), clock, mtu));
  // Set after construction because it needs a weak pointer to the finished object. A strong one
  // would make the queue keep its own owner alive.
  t->pkts_.SetWake(std::make_shared<const std::function<void()>>([weak = std::weak_ptr<vpnTUN>(t)] {
    if (auto d = weak.lock()) d->tryComplete();
  }));
  return t;
}

vpnTUN::vpnTUN(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu)
    : ex_(ex), clock_(clock), mtu_(mtu), events_(ex), completion_(ex) {}

vpnTUN::~vpnTUN() { Close(); }

std::string vpnTUN::Name() const {
  std::lock_guard lock(nameMu_);
  return name_;
}

bool vpnTUN::isCurrent(const packet::PacketDevice* dev) const {
  std::shared_lock lock(mu_);
  return dev_.get() == dev;
}

void vpnTUN::AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) {
  {
    std::lock_guard lock(readMu_);
    if (closed()) return packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kFileAlreadyClosed));
    if (readDone_) return packet::internal::PostRead(ex_, std::move(done), base::Fail("vpn: a read is already pending"));
    readBuf_ = buffer;
    readSlots_ = slots;
    readDone_ = std::move(done);
  }
  // A packet may have been queued while no read was pending, so its wake found nothing to do; try
  // now. tryComplete takes `readMu_` itself, hence the block above.
  tryComplete();
}

// Pairs one pending read with one queued packet; it runs when either arrives, and leaves the read
// pending if the queue is empty.
void vpnTUN::tryComplete() {
  {
    std::lock_guard lock(readMu_);
    if (!readDone_) return;
    ReadHandler done;
    if (closed()) {
      done = std::move(readDone_);
      readDone_ = nullptr;
      completion_.post(std::move(done), base::Fail(packet::kFileAlreadyClosed));
    } else if (auto p = pkts_.TryPop()) {
      done = std::move(readDone_);
      // A moved-from handler need not test as empty, and the pending check relies on that test.
      readDone_ = nullptr;
      const auto bytes = p->bytes();
      // The packet has left the queue by now, so a buffer too small for it plus headroom and
      // tailroom loses the packet as well as failing the read.
      if (readSlots_.empty() || readBuf_.size() < bytes.size() + packet::kHeadroom + packet::kTailroom) {
        completion_.post(std::move(done), base::Fail(packet::kTooManySegments));
      } else {
        std::memcpy(readBuf_.data() + packet::kHeadroom, bytes.data(), bytes.size());
        readSlots_[0].offset = packet::kHeadroom;
        readSlots_[0].size = bytes.size();
        completion_.post(std::move(done), std::size_t{1});
      }
    } else {
      return;
    }
  }
  // A packet left the queue: a reading task waiting for room goes on.
  std::shared_ptr<vpnPump> stalled;
  {
    std::lock_guard lock(pumpsMu_);
    stalled = std::move(stalled_);
  }
  // Posted rather than called: Deliver pushes to the queue, whose wake leads back into
  // tryComplete.
  if (stalled) boost::asio::post(ex_, [stalled] { stalled->Deliver(); });
}

void vpnTUN::waitForRoom(std::shared_ptr<vpnPump> p) {
  {
    std::lock_guard lock(pumpsMu_);
    stalled_ = std::move(p);
  }
  // A read may have taken a packet before the task was recorded.
  if (pkts_.size() < kVPNQueue) {
    std::shared_ptr<vpnPump> again;
    {
      std::lock_guard lock(pumpsMu_);
      // Moving it out under the lock lets either this call or tryComplete resume the task, not
      // both.
      again = std::move(stalled_);
    }
    if (again) boost::asio::post(ex_, [again] { again->Deliver(); });
  }
}

base::Result<std::size_t> vpnTUN::Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) {
  std::shared_lock lock(mu_);
  // With no device the packets are dropped but reported as written: 3 packets give 3.
  if (!dev_) return packets.size();
  return dev_->Write(packets, offset);
}

void vpnTUN::replace(std::unique_ptr<packet::PacketDevice> dev, std::string name) {
  std::shared_ptr<packet::PacketDevice> next(std::move(dev));
  // A device that arrives after Close is closed here instead of being installed.
  if (next && closed()) {
    next->Close();
    next.reset();
    name.clear();
  }
  std::shared_ptr<packet::PacketDevice> old;
  {
    std::unique_lock lock(mu_);
    // The exclusive lock waits for writes under way, so the old device is closed below with no
    // Write still using it.
    old = std::exchange(dev_, next);
  }
  {
    std::lock_guard lock(nameMu_);
    name_ = std::move(name);
  }
  if (old) old->Close();
  if (!next) return;
  auto pump = std::make_shared<vpnPump>(weak_from_this(), next);
  {
    std::lock_guard lock(pumpsMu_);
    std::erase_if(pumps_, [](const std::weak_ptr<vpnPump>& w) { return w.expired(); });
    pumps_.push_back(pump);
  }
  // The list holds tasks weakly; from here the task lives through its read handler, its timer,
  // `stalled_` or a posted Deliver.
  pump->Read();
}

void vpnTUN::Close() {
  std::call_once(once_, [this] {
    // Set first, so that tasks, reads and replace calls running meanwhile see the closed state.
    done_.store(true, std::memory_order_release);
    std::vector<std::weak_ptr<vpnPump>> pumps;
    {
      std::lock_guard lock(pumpsMu_);
      pumps.swap(pumps_);
      stalled_.reset();
    }
    for (auto& w : pumps)
      if (auto p = w.lock()) p->Stop();
    replace(nullptr, "");
    events_.Close();
    pkts_.Close();  // drops what waits and ends a pending read
  });
}

std::vector<netip::Prefix> keepLocal(const std::vector<netip::Prefix>& routes,
                                     const std::vector<netip::Prefix>& localRoutes) {
  if (localRoutes.empty()) return routes;
  std::vector<netip::Prefix> out;
  for (const auto& r : routes) {
    if (r.bits() != 0) {
      out.push_back(r);
      continue;
    }
    netip::IPSetBuilder b;
    b.AddPrefix(r);
    for (const auto& l : localRoutes)
      if (l.addr().Is4() == r.addr().Is4()) b.RemovePrefix(l);
    auto set = b.Build();
    // If the set cannot be built the default route stays whole, local ranges included.
    if (!set) {
      out.push_back(r);
      continue;
    }
    for (const auto& p : set->Prefixes()) out.push_back(p);
  }
  return out;
}

mesh::InterfaceList hostInterfaces(const std::vector<HostInterface>& host, const std::string& vpnName) {
  mesh::InterfaceList out;
  for (const auto& h : host) {
    if (h.Name == vpnName) continue;
    mesh::Interface i;
    i.name = h.Name;
    i.index = h.Index;
    i.mtu = h.MTU;
    if (h.Up) i.flags |= IFF_UP | IFF_RUNNING;
    if (h.Loopback) i.flags |= IFF_LOOPBACK;
    if (h.Multicast) i.flags |= IFF_MULTICAST;
    for (const auto& p : h.Addrs)
      if (p.IsValid()) i.prefixes.push_back(p);
    out.push_back(std::move(i));
  }
  return out;
}

VPNConfig vpnRouter::configFor(const std::optional<mesh::RouterConfig>& config) const {
  VPNConfig c;
  c.MTU = d_.tun->Mtu();
  if (config) {
    c.Addresses = config->local_addrs;
    c.Routes = keepLocal(config->routes, config->local_routes);
  }
  const DNSSettings dns = d_.dnsLocked ? d_.dnsLocked() : DNSSettings{};
  if (!c.Addresses.empty() && dns.Resolver.addr().IsValid()) {
    c.DNS = {ipam::kDnsServiceV4, ipam::kDnsServiceV6};
    c.SearchDomains = dns.SearchDomains;
    for (const auto& a : c.DNS) {
      const bool covered = std::any_of(c.Routes.begin(), c.Routes.end(), [&](const netip::Prefix& p) { return p.Contains(a); });
      if (!covered) c.Routes.push_back(netip::Prefix::Make(a, a.Is4() ? 32 : 128).value());
    }
  }
  return c;
}

base::Status vpnRouter::Set(const std::optional<mesh::RouterConfig>& config) {
  VPNConfig c = configFor(config);
  // An unchanged configuration keeps the current device and its reading task.
  if (last_ && *last_ == c) return base::Ok();
  auto fd = d_.host->Establish(c);
  if (!fd) return base::Fail(fd.error());
  // A negative descriptor without an error means no interface: the current device is taken away
  // and later writes are dropped.
  if (*fd < 0) {
    d_.tun->replace(nullptr, "");
  } else {
    auto made = d_.tunFromFD(d_.ex, *fd);
    if (!made) return base::Fail(made.error());
    const std::string name = made->name;
    d_.tun->replace(std::move(made->device), name);
    if (d_.setTUNName) d_.setTUNName(name);
  }
  // Recorded only on success, so after a failure the same configuration is tried again.
  last_ = std::move(c);
  return base::Ok();
}

}  // namespace kestramar::dataplane
