// The self stack of a pipe-mode engine: the node's own connections, whose
// packets travel through the engine like those of a TUN device's host.

#include <fmt/format.h>

#include "internal/dataplane/pipe_tun.h"
#include "platform/base/encoding.h"
#include "platform/packet/flow.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_conn.h"
#include "platform/ustack/udp_conn.h"

namespace kestramar::dataplane {

namespace {

// Runs the node's own TCP and UDP connections on a user-space stack whose packets leave through
// the `out` queue and come back through take(). dial() binds a connection, counts its flow with
// track() and only then connects, so take() can claim the replies by looking the flow up. Closing
// or dropping a connection runs its release, which uncounts the flow after kSelfFlowLinger. The
// flow table, address set and release timers are guarded by mu_; n_ mirrors the table's size so it
// can be read without the lock.
constexpr ustack::NicId kSelfNIC = 1;
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// Runs `release` once, on Close or when dropped unclosed.
class releaseOnce {
 public:
  explicit releaseOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~releaseOnce() { Run(); }
  void Run() {
    // fn_ is emptied before the call, so the destructor that follows a Close finds nothing left to
    // run.
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

// A stream of the self stack; only Close is its own.
class selfTCPConn final : public http::ByteStream {
 public:
  selfTCPConn(std::unique_ptr<ustack::TcpConn> c, std::function<void()> release)
      : c_(std::move(c)), release_(std::move(release)) {}
  executor_type get_executor() override { return c_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer b, IoHandler h) override { c_->AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(boost::asio::const_buffer b, IoHandler h) override { c_->AsyncWriteSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { c_->AsyncWaitRead(std::move(h)); }
  void AsyncShutdownWrite(WaitHandler h) override { c_->AsyncShutdownWrite(std::move(h)); }
  void KeepBuffers(bool keep) override { c_->KeepBuffers(keep); }
  void Close() override {
    c_->Close();
    // The linger starts once the stream has been closed, so packets still arriving for the ending
    // connection go on matching its flow in take().
    release_.Run();
  }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }

 private:
  std::unique_ptr<ustack::TcpConn> c_;
  releaseOnce release_;
};

// A datagram connection of the self stack; only Close is its own.
class selfUDPConn final : public packet::DatagramConn {
 public:
  selfUDPConn(std::unique_ptr<ustack::UdpConn> c, std::function<void()> release)
      : c_(std::move(c)), release_(std::move(release)) {}
  base::Task<base::Result<std::size_t>> Read(base::Context ctx, std::span<std::uint8_t> buf) override {
    return c_->Read(std::move(ctx), buf);
  }
  base::Task<base::Status> Write(base::Context ctx, std::span<const std::uint8_t> d) override {
    return c_->Write(std::move(ctx), d);
  }
  std::string RemoteAddress() const override { return c_->RemoteAddress(); }
  std::string LocalAddress() const override { return c_->LocalAddress(); }
  void Close() override {
    c_->Close();
    release_.Run();
  }
  base::Task<base::Status> WaitReadable(base::Context ctx) override { return c_->WaitReadable(std::move(ctx)); }

 private:
  std::unique_ptr<ustack::UdpConn> c_;
  // Declared after c_ and so destroyed before it: a connection dropped without Close starts its
  // linger first, then loses its endpoint.
  releaseOnce release_;
};

std::uint16_t NetworkProtocol(const netip::Addr& a) { return a.Is4() ? ustack::kIpv4 : ustack::kIpv6; }

}  // namespace

base::Result<std::shared_ptr<selfStack>> newSelfStack(boost::asio::any_io_executor ex, const base::Clock& clock,
                                                      int mtu, packetQueue& out) {
  std::shared_ptr<selfStack> s(new selfStack(std::move(ex), clock, mtu, out));
  // Set here and not in the constructor, since a weak_ptr needs the object to be owned already.
  // The link holds the callback and the stack holds the link, so a strong pointer would form a
  // cycle and the destructor would never run.
  s->ep_->SetNotify([weak = std::weak_ptr<selfStack>(s)] {
    if (auto self = weak.lock()) self->WriteNotify();
  });
  if (auto st = s->st_->CreateNic(kSelfNIC, s->ep_); !st) {
    s->close();
    return base::Fail("self stack: " + st.error().message());
  }
  // Default routes for both families send every remote address out through the single NIC.
  KM_TRY(s->st_->AddRoute(*netip::Prefix::Parse("0.0.0.0/0"), kSelfNIC));
  KM_TRY(s->st_->AddRoute(*netip::Prefix::Parse("::/0"), kSelfNIC));
  return s;
}

selfStack::selfStack(boost::asio::any_io_executor ex, const base::Clock& clock, int mtu, packetQueue& out)
    : clock_(clock),
      st_(std::make_unique<ustack::Stack>(std::move(ex), clock, base::Logger(),
                                          ustack::Options{.ipv4 = true, .ipv6 = true, .udp = true, .tcp = true})),
      ep_(std::make_shared<ustack::QueueLink>(kSelfLinkQueue, mtu)),
      out_(out) {}

selfStack::~selfStack() { close(); }

void selfStack::close() {
  std::call_once(closeOnce_, [this] {
    st_->Close();
    ep_->Close();
    // The timers are moved out under the lock and destroyed after it is released, because their
    // callbacks take mu_ through track().
    std::vector<base::Timer> timers;
    {
      std::lock_guard lock(mu_);
      timers.swap(releases_);
    }
  });
}

void selfStack::WriteNotify() {
  while (auto p = ep_->ReadOutbound()) {
    // A full queue toward the engine drops the packet, as a full device
    // queue would; the rest wait in the link for the next notification.
    if (!out_.TryPush(*p)) return;
  }
}

// Returns true when the packet belonged to a counted flow and was injected; false leaves it to the
// caller. With no flows at all it returns before parsing or locking.
bool selfStack::take(std::span<const std::uint8_t> packet) {
  if (n_.load(std::memory_order_acquire) == 0) return false;
  const auto f = packet::ParseFlow(packet);
  if (!f || (f->protocol != kTCP && f->protocol != kUDP)) return false;
  const pipeFlow flow{f->protocol, netip::AddrPort(f->dst, f->dst_port), netip::AddrPort(f->src, f->src_port)};
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(flow);
    if (it == flows_.end() || it->second <= 0) return false;
  }
  ep_->Inject(f->version == 6 ? ustack::kIpv6 : ustack::kIpv4, packet);
  return true;
}

void selfStack::track(int change, const pipeFlow& flow) {
  std::lock_guard lock(mu_);
  // A missing flow starts at 0. Two +1 changes on one flow give count 2 but n_ 1; two -1 changes
  // then erase the entry and bring n_ back to 0.
  int& count = flows_[flow];
  count += change;
  if (count <= 0) flows_.erase(flow);
  n_.store(flows_.size(), std::memory_order_release);
}

std::function<void()> selfStack::releaser(pipeFlow flow) {
  // Holds the stack weakly, as a connection may outlive it; the release then does nothing.
  return [weak = weak_from_this(), flow] {
    auto s = weak.lock();
    if (!s) return;
    base::Timer t = s->clock_.After(kSelfFlowLinger, [weak, flow] {
      if (auto s = weak.lock()) s->track(-1, flow);
    });
    std::lock_guard lock(s->mu_);
    // Timers that have already fired are swept out on each release, so the list does not grow with
    // every connection ever closed.
    std::erase_if(s->releases_, [](const base::Timer& r) { return !r.Pending(); });
    s->releases_.push_back(std::move(t));
  };
}

// Holding mu_ throughout keeps two dials from adding the same address twice. It goes in as a
// single-host prefix, /32 or /128, and is remembered only on success, so a later dial retries
// after a failure.
base::Status selfStack::addAddr(netip::Addr own) {
  std::lock_guard lock(mu_);
  if (addrs_.contains(own)) return base::Ok();
  auto host = netip::Prefix::Make(own, own.Is4() ? 32 : 128);
  base::Status st = host ? st_->AddAddress(kSelfNIC, *host) : base::Status(base::Fail(host.error()));
  if (!st) return base::Fail(fmt::format("self stack address {}: {}", own.ToString(), st.error().message()));
  addrs_.insert(own);
  return base::Ok();
}

base::Task<base::Result<packet::Conn>> selfStack::dial(base::Context ctx, std::string network, netip::Addr own,
                                                       netip::AddrPort remote) {
  if (network != "tcp" && network != "udp") co_return base::Fail("unsupported network " + base::Quote(network));
  if (auto st = addAddr(own); !st) co_return base::Fail(st.error());
  const bool tcp = network == "tcp";
  const std::string op = fmt::format("dial {} {}", network, remote.ToString());
  const auto fail = [&op](const base::Failure& cause) { return base::Fail(cause.Wrap(op)); };

  if (!tcp) {
    auto ep = st_->NewUdpEndpoint(NetworkProtocol(own));
    if (!ep) co_return base::Fail(ep.error());
    std::unique_ptr<ustack::UdpConn> c = std::move(*ep);
    if (auto st = c->Bind(kSelfNIC, own, 0); !st) {
      c->Close();
      co_return base::Fail(fmt::format("bind {}: {}", own.ToString(), st.error().message()));
    }
    // Local() is read after the bind to port 0, since the flow key needs the port actually
    // assigned.
    const pipeFlow flow{kUDP, c->Local(), remote};
    track(+1, flow);
    auto release = releaser(flow);
    if (auto st = c->Connect(remote); !st) {
      c->Close();
      // A failed connect also goes through the linger instead of uncounting at once, as packets
      // may already have been sent.
      release();
      co_return fail(st.error());
    }
    co_return packet::Conn::Datagram(std::make_unique<selfUDPConn>(std::move(c), std::move(release)));
  }

  auto ep = st_->NewTcpEndpoint(NetworkProtocol(own));
  if (!ep) co_return base::Fail(ep.error());
  std::unique_ptr<ustack::TcpConn> c = std::move(*ep);
  if (auto st = c->Bind(kSelfNIC, own, 0); !st) {
    c->Close();
    co_return base::Fail(fmt::format("bind {}: {}", own.ToString(), st.error().message()));
  }
  const pipeFlow flow{kTCP, c->Local(), remote};
  // Must come before the connect: the handshake's replies arrive through take(), which would
  // refuse them for an uncounted flow, and the connect could not complete.
  track(+1, flow);
  auto release = releaser(flow);
  auto connected = co_await c->AsyncConnect(std::move(ctx), remote);
  if (!connected) {
    c->Close();
    release();
    co_return fail(connected.error());
  }
  co_return packet::Conn::Stream(http::ByteStreamPtr(new selfTCPConn(std::move(c), std::move(release))));
}

}  // namespace kestramar::dataplane
