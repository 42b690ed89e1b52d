#include "platform/wireguard/memory_bind.h"

#include <boost/asio/post.hpp>
#include <cstring>

namespace kestramar::wireguard {

namespace {
constexpr std::size_t kMemoryQueue = 1024;

// A source endpoint that tells its bind about the device's notifications.
class NotingEndpoint final : public AddrEndpoint {
 public:
  NotingEndpoint(netip::AddrPort from, MemoryBind* bind) : AddrEndpoint(from), bind_(bind) {}
  void InitiationMessagePublicKey(const Key& peer) override {
    bind_->Note(EndpointNote::Kind::kInitiation, dst(), peer);
  }
  void FromPeer(const Key& peer) override { bind_->Note(EndpointNote::Kind::kFromPeer, dst(), peer); }

 private:
  MemoryBind* bind_;
};
}  // namespace

MemoryBind::MemoryBind(boost::asio::any_io_executor ex, netip::AddrPort address)
    : ex_(std::move(ex)), address_(address) {}

MemoryBind::~MemoryBind() {
  IgnoreFailure(Close(), "a closed memory bind has nothing to report");
  std::lock_guard lock(mu_);
  for (MemoryBind* p : peers_) {
    std::lock_guard other(p->mu_);
    std::erase(p->peers_, this);
  }
}

void MemoryBind::Connect(MemoryBind& a, MemoryBind& b) {
  std::scoped_lock lock(a.mu_, b.mu_);
  a.peers_.push_back(&b);
  b.peers_.push_back(&a);
}

base::Result<BindOpened> MemoryBind::Open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (open_) return base::Fail("bind is already open");
  open_ = true;
  ++opens_;
  const std::uint64_t generation = ++generation_;
  if (port != 0) address_ = netip::AddrPort(address_.addr(), port);
  BindOpened opened;
  opened.port = address_.port();
  opened.receivers.push_back([this, generation](std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots,
                                                ReceiveHandler done) {
    Receive(generation, buffer, slots, std::move(done));
  });
  return opened;
}

base::Status MemoryBind::Close() {
  std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> c;
  {
    std::lock_guard lock(mu_);
    if (!open_) return base::Ok();
    open_ = false;
    ++closes_;
    if (waiting_) {
      c.emplace(std::move(waiting_->done), base::Fail(kBindClosed));
      waiting_.reset();
    }
  }
  Complete(std::move(c));
  return base::Ok();
}

base::Status MemoryBind::SetMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  return base::Ok();
}

base::Status MemoryBind::Send(std::span<const std::span<const std::uint8_t>> buffers, Endpoint& to,
                              std::size_t offset) {
  auto* ep = dynamic_cast<AddrEndpoint*>(&to);
  if (!ep) return base::Fail("endpoint type does not correspond with bind type");
  std::vector<MemoryBind*> peers;
  netip::AddrPort from;
  Filter filter;
  {
    std::lock_guard lock(mu_);
    if (!open_) return base::Fail(kBindClosed);
    peers = peers_;
    from = address_;
    filter = filter_;
    for (auto b : buffers) sent_.push_back({ep->dst(), {b.begin() + static_cast<std::ptrdiff_t>(offset), b.end()}});
    sent_changed_.notify_all();
  }
  for (auto b : buffers) {
    auto msg = b.subspan(offset);
    if (filter && !filter(ep->dst(), msg)) continue;
    // A connected bind is reached only at its own address; a datagram to
    // anywhere else is lost.
    for (MemoryBind* peer : peers) {
      if (peer->address() == ep->dst()) peer->Inject(from, msg);
    }
  }
  return base::Ok();
}

void MemoryBind::AddAlias(std::string name, netip::AddrPort to) {
  std::lock_guard lock(mu_);
  aliases_.emplace_back(std::move(name), to);
}

base::Result<EndpointPtr> MemoryBind::ParseEndpoint(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, to] : aliases_) {
      if (name == text) return EndpointPtr(std::make_shared<AddrEndpoint>(to));
    }
  }
  auto ap = ParseEndpointText(text);
  if (!ap) return base::Fail(ap.error());
  return EndpointPtr(std::make_shared<AddrEndpoint>(*ap));
}

void MemoryBind::Inject(const netip::AddrPort& from, std::span<const std::uint8_t> datagram) {
  std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> c;
  {
    std::lock_guard lock(mu_);
    if (!open_ || queue_.size() >= kMemoryQueue) return;
    queue_.push_back({{datagram.begin(), datagram.end()}, std::make_shared<NotingEndpoint>(from, this)});
    c = FillLocked();
  }
  Complete(std::move(c));
}

void MemoryBind::Receive(std::uint64_t generation, std::span<std::uint8_t> buffer, std::span<DatagramSlot> slots,
                         ReceiveHandler done) {
  std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> c;
  {
    std::lock_guard lock(mu_);
    if (!open_ || generation != generation_) {
      c.emplace(std::move(done), base::Fail(kBindClosed));
    } else {
      waiting_ = Read{buffer, slots, std::move(done)};
      c = FillLocked();
    }
  }
  Complete(std::move(c));
}

std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> MemoryBind::FillLocked() {
  if (!waiting_ || queue_.empty()) return std::nullopt;
  Read& r = *waiting_;
  std::size_t n = 0, at = 0;
  while (n < r.slots.size() && !queue_.empty()) {
    auto& q = queue_.front();
    DatagramSlot& slot = r.slots[n];
    slot.offset = at;
    slot.size = q.bytes.size();
    slot.endpoint = q.from;
    // A datagram past the buffer's end is reported with its whole size and
    // not copied: the reader sees it did not fit.
    if (at + q.bytes.size() <= r.buffer.size()) {
      std::memcpy(r.buffer.data() + at, q.bytes.data(), q.bytes.size());
      at += q.bytes.size();
    }
    queue_.pop_front();
    ++n;
  }
  auto done = std::move(r.done);
  waiting_.reset();
  return std::make_pair(std::move(done), base::Result<std::size_t>(n));
}

void MemoryBind::Complete(std::optional<std::pair<ReceiveHandler, base::Result<std::size_t>>> c) {
  if (!c) return;
  boost::asio::post(ex_, [h = std::move(c->first), r = std::move(c->second)]() mutable { h(std::move(r)); });
}

void MemoryBind::SetAddress(netip::AddrPort address) {
  std::lock_guard lock(mu_);
  address_ = address;
}
netip::AddrPort MemoryBind::address() const {
  std::lock_guard lock(mu_);
  return address_;
}
void MemoryBind::SetFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}
bool MemoryBind::WaitSent(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return sent_changed_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
}

std::vector<MemoryBind::SentDatagram> MemoryBind::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}
std::size_t MemoryBind::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}
std::size_t MemoryBind::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}
bool MemoryBind::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}
void MemoryBind::Note(EndpointNote::Kind kind, const netip::AddrPort& from, const Key& peer) {
  std::lock_guard lock(mu_);
  notes_.push_back({kind, from, peer, sent_.size()});
}
std::vector<EndpointNote> MemoryBind::Notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}
std::uint32_t MemoryBind::Mark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

}  // namespace kestramar::wireguard
