/*
 * Serves many WireGuard devices through one UDP socket and decides which device each datagram
 * belongs to. The receive task reads batches and routes them: a handshake initiation is matched by
 * its MAC1 against the published device list and may start a stopped runtime, while the other
 * message types are looked up by receiver index and reach only a running one. Set, Remove and
 * Close change the registries under mu_ and publish a fresh list, which the receive task and the
 * sweep read without that lock. Learnt indexes are guarded by idxMu_, and runtimes passed to
 * closeLater are released on a separate thread.
 */
#include "internal/dataplane/wglisten.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "internal/dataplane/wgdev.h"
#include "platform/base/asio_context.h"
#include "platform/base/task_group.h"
#include "platform/netip/sockaddr.h"
#include "platform/wireguard/mac.h"

namespace kestramar::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Sixteen slots of 2,048 bytes make a receive buffer of 32,768 bytes. The batch also bounds how
// many runtimes handOver has to wake after one read.
constexpr std::size_t kReadBatch = 16;
constexpr std::size_t kReadSlot = kWGBufSize;
// Datagrams to one address a system call.
constexpr std::size_t kSendBatch = 32;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr int kDrawAttempts = 64;

std::int64_t Ns(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 01 02 00 00 gives 513.
std::uint32_t LE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Takes fn by value so that the coroutine frame owns the callable until the task has run it.
base::Task<void> RunActive(std::function<void()> fn) {
  fn();
  co_return;
}

// "host:port" with an empty host meaning every address, a bracketed IPv6
// literal, or a name.
base::Result<std::vector<netip::AddrPort>> ResolveUDP(std::string_view address) {
  // The last colon splits off the port, because an IPv6 literal has colons of its own; its
  // brackets are stripped below, as the resolver expects the bare literal.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<netip::AddrPort> out;
  boost::system::error_code ec;
  asio::io_context io;
  udp::resolver resolver(io);
  if (host.empty()) host = "::";
  // The lookup is synchronous, so a name can block the caller on DNS. numeric_service refuses a
  // service name in place of a port number.
  auto results = resolver.resolve(host, port, udp::resolver::numeric_service, ec);
  if (ec) return base::Fail(fmt::format("lookup {}: {}", address, ec.message()));
  for (const auto& r : results) {
    const auto a = r.endpoint().address();
    netip::Addr addr = a.is_v4() ? netip::Addr::V4(a.to_v4().to_bytes()) : netip::Addr::V6(a.to_v6().to_bytes());
    out.emplace_back(addr, r.endpoint().port());
  }
  if (out.empty()) return base::Fail(fmt::format("lookup {}: no address", address));
  return out;
}

}  // namespace

// Keeps the devices of a published list alive: a chain that the lists made
// by appending share, so that an append copies no owning pointers.
struct wgDevOwners {
  std::shared_ptr<wgDev> d;
  std::shared_ptr<wgDevOwners> next;
  wgDevOwners(std::shared_ptr<wgDev> d, std::shared_ptr<wgDevOwners> next) : d(std::move(d)), next(std::move(next)) {}
  // The walk ends at the first link that another list still shares: releasing it only lowers its
  // count, and the rest of the chain stays with that list.
  ~wgDevOwners() {
    // Link by link, so that a long chain cannot exhaust the stack.
    auto n = std::move(next);
    while (n && n.use_count() == 1) n = std::move(n->next);
  }
};

// The published list of devices the MAC1 scan tries, with their scanner;
// device i has the scanner's slot i.
struct wgMacList {
  // Filled in the same order as the scanner, so a slot number indexes it directly. The pointers
  // are bare: whoever uses one must hold the list, whose owners keep the device alive.
  std::vector<wgDev*> devs;
  wireguard::Mac1Scanner scanner;
  std::shared_ptr<wgDevOwners> owners;
};

struct WGListener::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(ex) {}
  // Destroying a std::thread that is still joinable ends the process, so the closer is joined
  // before the members go.
  ~Impl() { waitClosed(); }

  udp::socket socket;
  bool v6 = false;
  std::optional<base::TaskGroup> group;

  // Runtimes being closed: a WireGuard device's Close waits for its loops,
  // which run on the executor, so it never runs on one of its threads.
  std::mutex closeMu;
  std::condition_variable closeCv;
  std::deque<std::shared_ptr<wgRun>> toClose;
  bool closing = false;  // the thread is running
  std::thread closer;

  // Queues the runtime and returns without waiting for it to close. A running closer thread finds
  // the new entry itself, since it tests the queue under closeMu before it leaves; otherwise a new
  // thread is started.
  void closeLater(std::shared_ptr<wgRun> r) {
    std::lock_guard lock(closeMu);
    toClose.push_back(std::move(r));
    if (closing) return;
    if (closer.joinable()) closer.join();  // it has left its loop already
    closing = true;
    closer = std::thread([this] {
      std::unique_lock lock(closeMu);
      while (!toClose.empty()) {
        auto r = std::move(toClose.front());
        toClose.pop_front();
        lock.unlock();
        // Released without the lock, because closing a device can take long and closeLater must
        // not wait for it. Only the last reference destroys the runtime.
        r.reset();
        lock.lock();
      }
      closing = false;
      closeCv.notify_all();
    });
  }
  // Can be called repeatedly. Joining with closeMu held cannot deadlock: closing turns false under
  // that lock as the thread's last work, so once it reads false here the thread needs the lock no
  // more.
  void waitClosed() {
    std::unique_lock lock(closeMu);
    closeCv.wait(lock, [&] { return !closing; });
    if (closer.joinable()) closer.join();
  }
};

// ---- opening ----

base::Result<std::unique_ptr<WGListener>> ListenWG(asio::any_io_executor ex, std::string_view address, WGLogFunc logf,
                                                   const base::Clock& clock) {
  return listenWG(std::move(ex), address, std::move(logf), clock, wgLimits{});
}

// An empty log function is replaced by one that does nothing, so logf_ can be called unchecked.
WGListener::WGListener(asio::any_io_executor ex, WGLogFunc logf, const base::Clock& clock, wgLimits lim)
    : ex_(std::move(ex)),
      logf_(logf ? std::move(logf) : WGLogFunc([](std::string_view) {})),
      clock_(clock),
      lim_(lim),
      impl_(std::make_unique<Impl>(ex_)) {
  // There is a list from the start, because matchMAC1, appendMACLocked and sweep dereference the
  // pointer without a check.
  macs_.store(std::make_shared<const wgMacList>());
}

base::Result<std::unique_ptr<WGListener>> listenWG(asio::any_io_executor ex, std::string_view address, WGLogFunc logf,
                                                   const base::Clock& clock, wgLimits lim) {
  auto addrs = ResolveUDP(address);
  if (!addrs) return base::Fail(addrs.error());
  std::unique_ptr<WGListener> l(new WGListener(ex, std::move(logf), clock, lim));
  WGListener::Impl& im = *l->impl_;
  // Only the first resolved address is bound, even when a name has several.
  netip::AddrPort want = addrs->front();
  bool v6 = want.addr().Is6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Only the wildcard falls back to IPv4; a specific IPv6 address on such a host fails, as IPv4
  // could not stand in for it.
  if (fd < 0 && errno == EAFNOSUPPORT && v6 && want.addr().IsUnspecified()) {
    // Every address of a host without IPv6: the IPv4 ones.
    want = netip::AddrPort(netip::Addr::V4(0, 0, 0, 0), want.port());
    v6 = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return base::Fail(fmt::format("listen udp {}: {}", address, std::strerror(errno)));
  if (v6) {
    const int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // both families when the host allows
  }
  sockaddr_storage ss{};
  const socklen_t len = netip::ToSockaddr(want, ss, v6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("listen udp {}: bind: {}", address, std::strerror(err)));
  }
  // Larger buffers where the host allows; the defaults otherwise.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  boost::system::error_code ec;
  // From a successful assign on the socket owns fd; until then each failure path has to close it
  // itself.
  im.socket.assign(v6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Fail(fmt::format("listen udp {}: {}", address, ec.message()));
  }
  im.v6 = v6;
  // Read back from the socket, so that addr_ holds the port the kernel chose when port 0 was asked
  // for.
  const netip::AddrPort bound = netip::FromSockaddr(local);
  l->addr_ = netip::AddrPort(bound.addr().Unmap(), bound.port());

  // The tasks start last, since they use the socket, the group's context and im.v6 at once. If a
  // Spawn fails, the listener's destructor closes what was opened.
  im.group.emplace(ex, base::Logger());
  if (auto st = im.group->Spawn("wireguard receive", l->serve()); !st) return base::Fail(st.error());
  if (auto st = im.group->Spawn("wireguard janitor", l->janitor()); !st) return base::Fail(st.error());
  return l;
}

base::Task<void> WGListener::serve() {
  // Up to kReadBatch datagrams a system call, each in a slot of its own.
  // A slot holds the largest datagram a runtime's bind takes; anything
  // longer is cut short by the kernel and dropped here.
  std::vector<std::uint8_t> buf(kReadBatch * kReadSlot);
  std::array<mmsghdr, kReadBatch> msgs{};
  std::array<iovec, kReadBatch> iov{};
  std::array<sockaddr_storage, kReadBatch> from{};
  wgHeld held;
  held.reserve(kReadBatch);
  const base::Context ctx = impl_->group->context();
  udp::socket& socket = impl_->socket;
  for (;;) {
    // Waits for readiness only; recvmmsg does the reading and never blocks the thread.
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || ctx.Done() || !socket.is_open()) co_return;
    for (;;) {
      // Every header is rebuilt before each call, because the kernel writes the sender's address
      // length and the flags back into it.
      for (std::size_t i = 0; i < kReadBatch; ++i) {
        iov[i] = iovec{buf.data() + i * kReadSlot, kReadSlot};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(socket.native_handle(), msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EBADF || ctx.Done()) co_return;
        // Anything else (an ICMP error queued on the socket): read again soon.
        if (!co_await base::Sleep(ctx, std::chrono::milliseconds(10))) co_return;
        break;
      }
      // One clock reading serves the whole batch, so its datagrams share one time for rate
      // limiting and for lastRx.
      const std::int64_t now = Ns(clock_.Now());
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
          count(wgDrop::kMalformed);
          continue;
        }
        // A dual-stack socket reports an IPv4 client as a mapped IPv6 address. Unmapping gives the
        // rate limiter and the endpoints the same form on either kind of socket.
        const netip::AddrPort src = netip::FromSockaddr(from[i]);
        demuxHeld(std::span<const std::uint8_t>(buf.data() + i * kReadSlot, msgs[i].msg_len),
                  netip::AddrPort(src.addr().Unmap(), src.port()), now, held);
      }
      // Each runtime that took datagrams from this read is woken once, after all of them are
      // queued. Without this call a waiting device would not learn of them.
      handOver(held);
      // A short read emptied the socket: wait rather than ask again.
      if (static_cast<std::size_t>(n) < kReadBatch) break;
    }
  }
}

// The pause is counted from the end of one sweep, so sweeps from this task never overlap. It ends
// when the sleep reports that it was cut short.
base::Task<void> WGListener::janitor() {
  const base::Context ctx = impl_->group->context();
  for (;;) {
    if (!co_await base::Sleep(ctx, clock_, lim_.sweep)) co_return;
    sweep(Ns(clock_.Now()));
  }
}

WGListener::~WGListener() { IgnoreFailure(Close(), "a listener going away has nobody to tell"); }

asio::any_io_executor WGListener::executor() const { return ex_; }

void WGListener::closeLater(std::shared_ptr<wgRun> r) { impl_->closeLater(std::move(r)); }

void WGListener::spawnActive(std::function<void()> fn) {
  // The group exists only once listenWG has bound the socket.
  if (!impl_->group) return;
  IgnoreFailure(impl_->group->Spawn("wireguard active", RunActive(std::move(fn))),
                "a closing listener tells nobody of activity");
}

base::Status WGListener::sendTo(std::span<const std::uint8_t> datagram, const netip::AddrPort& to) {
  sockaddr_storage ss{};
  // An IPv4 socket can reach plain and mapped IPv4 addresses, but no other IPv6 address.
  if (!impl_->v6 && !to.addr().Unmap().Is4()) return base::Fail("sendto: address family not supported by protocol");
  const socklen_t len = netip::ToSockaddr(to, ss, impl_->v6);
  // MSG_DONTWAIT turns a full send buffer into an error instead of a wait, and the datagram is
  // then not sent.
  const ssize_t n = ::sendto(impl_->socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return base::Fail(fmt::format("write udp {}: {}", to.ToString(), std::strerror(errno)));
  return base::Ok();
}

// Sends in runs of at most 32: 40 datagrams go as 32 and 8. An empty list succeeds without a
// system call. On failure, the datagrams of earlier rounds have already gone out.
base::Status WGListener::sendTo(std::span<const std::span<const std::uint8_t>> datagrams, const netip::AddrPort& to) {
  if (datagrams.size() == 1) return sendTo(datagrams[0], to);
  sockaddr_storage ss{};
  if (!impl_->v6 && !to.addr().Unmap().Is4()) return base::Fail("sendto: address family not supported by protocol");
  const socklen_t len = netip::ToSockaddr(to, ss, impl_->v6);
  std::array<mmsghdr, kSendBatch> msgs;
  std::array<iovec, kSendBatch> iov;
  while (!datagrams.empty()) {
    const std::size_t n = std::min(datagrams.size(), kSendBatch);
    for (std::size_t i = 0; i < n; ++i) {
      // iovec has no const form; sendmmsg only reads the bytes.
      iov[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(impl_->socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    // Zero counts as a failure too, otherwise the loop would repeat without progress.
    if (sent <= 0) return base::Fail(fmt::format("write udp {}: {}", to.ToString(), std::strerror(sent < 0 ? errno : EAGAIN)));
    // The kernel may take fewer than offered. If it takes 20 of 32, the next round begins with the
    // 21st.
    datagrams = datagrams.subspan(static_cast<std::size_t>(sent));
  }
  return base::Ok();
}

// ---- devices ----

void WGListener::appendMACLocked(const std::shared_ptr<wgDev>& d, const wgDevCfg& c) {
  // The published list plus one device: a copy, so that readers of the
  // old list are never disturbed, without re-reading every device.
  auto old = macs_.load();
  auto list = std::make_shared<wgMacList>();
  list->devs.reserve(old->devs.size() + 1);
  list->devs = old->devs;
  list->devs.push_back(d.get());
  list->scanner = old->scanner;
  list->scanner.Add(c.mac1Key);
  // The new link points at the old chain, so one allocation keeps all earlier devices alive as
  // well.
  list->owners = std::make_shared<wgDevOwners>(d, old->owners);
  macs_.store(std::move(list));
}

// Builds the list from devs_ and each device's current configuration, so both must be up to date
// before the call. Needed when a key changes or a device goes, which appending cannot express.
void WGListener::rebuildMACsLocked() {
  auto list = std::make_shared<wgMacList>();
  list->devs.reserve(devs_.size());
  for (const auto& [id, d] : devs_) {
    list->devs.push_back(d.get());
    list->scanner.Add(d->cfg.load()->mac1Key);
    list->owners = std::make_shared<wgDevOwners>(d, std::move(list->owners));
  }
  macs_.store(std::move(list));
}

// Adds a device or updates the one with the same ID. A new device gets no runtime here; its first
// matching handshake initiation starts one.
base::Result<WGSendFunc> WGListener::Set(WGDevice desc) {
  auto built = buildWGDevCfg(std::move(desc));
  if (!built) return base::Fail(built.error());
  std::shared_ptr<wgDevCfg> c = std::move(*built);
  const std::string id = c->dev.ID;
  std::unique_lock lock(mu_);
  if (done_) return base::Fail(wireguard::kBindClosed);
  // A listener key identifies one device only, so a key held under another ID is refused, while a
  // device may keep its own.
  if (auto it = byKey_.find(c->listenerPub); it != byKey_.end() && it->second->id != id) {
    return base::Fail(fmt::format("wireguard device {}: listener key already used by another device", id));
  }
  std::shared_ptr<wgDev> d;
  if (auto it = devs_.find(id); it != devs_.end()) {
    d = it->second;
    auto old = d->cfg.load();
    // Address translations survive an update that leaves the client's IPv4 address and the LAN
    // unchanged. The table is carried over before the store below, as a published configuration
    // must not change.
    if (old->nat && c->nat && old->v4 == c->v4 && old->dev.LAN == c->dev.LAN) c->nat = old->nat;
    if (!(old->listenerPub == c->listenerPub)) {
      if (auto k = byKey_.find(old->listenerPub); k != byKey_.end() && k->second == d) byKey_.erase(k);
      byKey_[c->listenerPub] = d;
    }
    bool restart = false;
    {
      std::lock_guard dlock(d->mu);
      // Stored before the rebuild, which reads the MAC1 key from it. The listener lock is then
      // released while the device lock stays held, so that IpcSet cannot overlap a start or stop,
      // nor hold up other devices.
      d->cfg.store(c);
      rebuildMACsLocked();
      lock.unlock();
      // New keys need a new runtime. A change of the allowed prefixes alone is applied to the
      // running one, and leads to a restart only if the device refuses it.
      restart = !(old->listenerPriv == c->listenerPriv) || !(old->clientPub == c->clientPub);
      if (auto r = d->run.load(); r && !restart && old->allowed != c->allowed) {
        if (auto st = r->dev->IpcSet(c->peerIPC(true)); !st) {
          logf_(fmt::format("wireguard device {}: {}", id, st.error().message()));
          restart = true;
        }
      }
    }
    // Called after the device lock is released, because stop is serialised by the same
    // non-recursive mutex. The next initiation starts a runtime with the new configuration.
    if (restart) d->stop();
  } else {
    d = std::make_shared<wgDev>(*this, id);
    d->cfg.store(c);
    devs_[id] = d;
    byKey_[c->listenerPub] = d;
    appendMACLocked(d, *c);
  }
  // The function shares ownership of the device, so the object outlives Remove. It does not keep
  // the listener alive, to which the device holds a plain reference.
  return WGSendFunc([d](std::span<const std::uint8_t> pkt) { d->toClient(pkt); });
}

void WGListener::Remove(const std::string& id) {
  std::shared_ptr<wgDev> d;
  {
    std::lock_guard lock(mu_);
    auto it = devs_.find(id);
    if (it == devs_.end()) return;
    d = it->second;
    devs_.erase(it);
    if (auto k = byKey_.find(d->cfg.load()->listenerPub); k != byKey_.end() && k->second == d) byKey_.erase(k);
    // Set before stop, so that a start racing with the removal is refused instead of leaving a
    // runtime behind.
    d->removed.store(true);
    rebuildMACsLocked();
  }
  d->stop();
}

WGStats WGListener::Stats(const std::string& id) {
  std::shared_ptr<wgDev> d;
  {
    std::lock_guard lock(mu_);
    auto it = devs_.find(id);
    // An unknown ID yields default statistics, not an error.
    if (it == devs_.end()) return {};
    d = it->second;
  }
  return d->stats();
}

// Marks the devices removed, empties the registries, ends the tasks, closes the socket and then
// stops the devices. It waits for the closer thread, which waits for loops on the executor, so the
// executor must still be able to run them. Later calls return Ok at once.
base::Status WGListener::Close() {
  std::vector<std::shared_ptr<wgDev>> all;
  {
    std::lock_guard lock(mu_);
    if (done_) return base::Ok();
    done_ = true;
    for (auto& [id, d] : devs_) {
      d->removed.store(true);
      all.push_back(d);
    }
    devs_.clear();
    byKey_.clear();
    rebuildMACsLocked();
  }
  // The receive task and the janitor end first, so that nothing starts a
  // runtime while the devices stop.
  if (impl_->group) impl_->group->Close();
  boost::system::error_code ec;
  if (impl_->socket.is_open()) impl_->socket.close(ec);
  for (auto& d : all) d->stop();
  impl_->waitClosed();
  {
    std::unique_lock lock(idxMu_);
    // Index entries share ownership of their devices, so the map is emptied to let them go.
    idx_.clear();
  }
  if (ec) return base::Fail(fmt::format("close udp: {}", ec.message()));
  return base::Ok();
}

// ---- routing ----

std::shared_ptr<wgDev> WGListener::matchMAC1(std::span<const std::uint8_t> datagram) const {
  auto list = macs_.load();
  if (list->devs.empty()) return nullptr;
  // Reused between calls on the same thread, which spares an allocation for each initiation.
  thread_local std::vector<std::uint32_t> slots;
  slots.clear();
  list->scanner.Scan(datagram, slots);
  if (slots.empty()) return nullptr;
  // The first match wins. The local list still owns the device, so shared_from_this works even if
  // it has just been removed.
  return list->devs[slots.front()]->shared_from_this();
}

void WGListener::deliverTo(const std::shared_ptr<wgDev>& d, std::span<const std::uint8_t> datagram,
                           const netip::AddrPort& src, std::int64_t now, bool may_start, wgHeld* held) {
  auto r = d->run.load();
  if (!r) {
    if (!may_start) return count(wgDrop::kNotRunning);
    r = d->start(now);
    if (!r) return count(wgDrop::kStartFailed);
  }
  d->lastRx.store(now);
  d->rxDatagrams.fetch_add(1, std::memory_order_relaxed);
  if (!held) {
    r->bind->deliver(datagram, src, false);
    return;
  }
  // A runtime is listed once however many datagrams it took; a linear search is enough for at most
  // one batch. The shared pointer keeps the runtime alive until handOver, even if its device stops
  // meanwhile.
  if (r->bind->deliver(datagram, src, true) && std::find(held->begin(), held->end(), r) == held->end()) {
    held->push_back(std::move(r));
  }
}

void WGListener::demux(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, std::int64_t now) {
  // Without a held list, deliverTo wakes the device for this datagram directly.
  route(datagram, src, now, nullptr);
}

void WGListener::demuxHeld(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, std::int64_t now,
                           wgHeld& held) {
  route(datagram, src, now, &held);
}

void WGListener::handOver(wgHeld& held) {
  for (const auto& r : held) r->bind->handOver();
  held.clear();
}

void WGListener::route(std::span<const std::uint8_t> datagram, const netip::AddrPort& src, std::int64_t now,
                       wgHeld* held) {
  const std::size_t n = datagram.size();
  if (n < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return count(wgDrop::kMalformed);
  std::size_t at = 0;
  switch (datagram[0]) {
    case 1: {
      if (n != 148) return count(wgDrop::kMalformed);
      // Limited by source address before the MAC1 scan, so a flood of initiations is turned away
      // before it costs a scan over the devices.
      if (!rl_.allow(src.addr(), now, lim_)) return count(wgDrop::kRateLimited);
      auto d = matchMAC1(datagram);
      if (!d) return count(wgDrop::kNoMatch);
      deliverTo(d, datagram, src, now, true, held);
      return;
    }
    case 2:
      if (n != 92) return count(wgDrop::kMalformed);
      // A handshake response carries the sender's own index at byte 4 and the receiver's at byte
      // 8; the two types below have the receiver's at byte 4.
      at = 8;
      break;
    case 3:
      if (n != 64) return count(wgDrop::kMalformed);
      at = 4;
      break;
    case 4:
      // 32 is a 16-byte header plus the 16-byte tag, which is a keepalive without payload.
      if (n < 32) return count(wgDrop::kMalformed);
      at = 4;
      break;
    default:
      return count(wgDrop::kMalformed);
  }
  const std::uint32_t index = LE32(datagram.data() + at);
  std::shared_ptr<wgDev> d;
  {
    std::shared_lock lock(idxMu_);
    auto it = idx_.find(index);
    if (it == idx_.end()) return count(wgDrop::kUnknownIndex);
    // Copied under the lock, so the device stays alive after the entry is dropped.
    d = it->second.d;
  }
  deliverTo(d, datagram, src, now, false, held);
}

// ---- receiver indexes ----

void WGListener::dropIndexLocked(std::uint32_t index) {
  auto it = idx_.find(index);
  if (it == idx_.end()) return;
  wgDev& d = *it->second.d;
  auto* end = d.indexes.begin() + d.indexCount;
  if (auto* p = std::find(d.indexes.begin(), end, index); p != end) {
    // Closes the gap and keeps the oldest index first, which learn relies on when it evicts.
    std::copy(p + 1, end, p);
    --d.indexCount;
  }
  // Erased last, because the entry may hold the last reference to d.
  idx_.erase(it);
}

void WGListener::learn(std::uint32_t index, wgDev* d, std::int64_t now) {
  std::unique_lock lock(idxMu_);
  // A runtime that has stopped (its indexes forgotten) teaches nothing.
  if (!d->run.load()) return;
  if (auto it = idx_.find(index); it != idx_.end()) {
    dropIndexLocked(index);  // a newer learning replaces the older, by any device
  }
  // Checked after the duplicate is dropped, so relearning an index on a full device evicts nothing
  // else. For a ninth distinct index the oldest goes, seven move down, and the new one takes
  // position 7.
  if (d->indexCount == kWGMaxIndexes) dropIndexLocked(d->indexes[0]);
  idx_[index] = wgIndex{d->shared_from_this(), now};
  d->indexes[d->indexCount++] = index;
}

void WGListener::forget(wgDev* d) {
  std::unique_lock lock(idxMu_);
  // Either branch lowers indexCount by one, so the loop ends. An index that now belongs to another
  // device leaves only this array, and the other device keeps its map entry.
  while (d->indexCount > 0) {
    const std::uint32_t index = d->indexes[d->indexCount - 1];
    auto it = idx_.find(index);
    if (it != idx_.end() && it->second.d.get() == d) {
      dropIndexLocked(index);
    } else {
      --d->indexCount;
    }
  }
}

std::shared_ptr<wgDev> WGListener::device(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devs_.find(id);
  return it == devs_.end() ? nullptr : it->second;
}

wgDev* WGListener::lookupIndex(std::uint32_t index) const {
  std::shared_lock lock(idxMu_);
  auto it = idx_.find(index);
  return it == idx_.end() ? nullptr : it->second.d.get();
}

std::size_t WGListener::indexCount() const {
  std::shared_lock lock(idxMu_);
  return idx_.size();
}

// Tries up to 64 times for an index not in the map; if all are taken, the last draw is returned
// anyway. Nothing is reserved here: an index enters the map only through learn.
std::uint32_t WGListener::Draw() {
  std::lock_guard draw(drawMu_);
  std::uint32_t index = 0;
  for (int i = 0; i < kDrawAttempts; ++i) {
    index = lim_.indexSource ? lim_.indexSource->Draw() : randombytes_random();
    std::shared_lock lock(idxMu_);
    if (!idx_.contains(index)) break;
  }
  return index;
}

// ---- janitor ----

void WGListener::sweep(std::int64_t now) {
  {
    std::unique_lock lock(idxMu_);
    const std::int64_t ttl = lim_.indexTTL.count();
    // Collected first, since dropping an index erases from the map being iterated. Age counts from
    // the learning, and an entry exactly as old as the limit stays.
    std::vector<std::uint32_t> expired;
    for (const auto& [index, e] : idx_) {
      if (now - e.at > ttl) expired.push_back(index);
    }
    for (auto index : expired) dropIndexLocked(index);
  }
  rl_.sweep(now, lim_);
  std::vector<std::shared_ptr<wgDev>> idle;
  // The snapshot's owners keep each bare pointer valid through the loop without mu_.
  auto list = macs_.load();
  const std::int64_t idle_ns = lim_.idleStop.count();
  const base::TimePoint at(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(now)));
  for (wgDev* d : list->devs) {
    if (auto c = d->cfg.load(); c && c->nat) c->nat->sweep(at);
    // lastRx is renewed by deliverTo for each datagram, so a runtime counts as idle once that time
    // is more than idleStop old. A stopped device stays registered and can start again.
    if (d->run.load() && now - d->lastRx.load() > idle_ns) idle.push_back(d->shared_from_this());
  }
  for (auto& d : idle) d->stop();
}

}  // namespace kestramar::dataplane
