// The pipe's two directions and the pipe-mode engine's device over it.

#include "internal/dataplane/pipe.h"

#include <cstring>

#include "internal/dataplane/pipe_tun.h"
#include "platform/ustack/stack.h"

namespace kestramar::dataplane {

packetQueue::packetQueue(std::size_t capacity) : capacity_(capacity) {}

bool packetQueue::TryPush(ustack::PacketBuf& p) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == capacity_) return false;
    if (cells_.empty()) cells_.resize(capacity_);  // once, at the first packet
    cells_[(head_ + count_) % cells_.size()] = std::move(p);
    ++count_;
  }
  if (auto w = wake_.load(std::memory_order_acquire)) (*w)();
  return true;
}

std::optional<ustack::PacketBuf> packetQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return std::nullopt;
  std::optional<ustack::PacketBuf> p(std::move(cells_[head_]));
  head_ = (head_ + 1) % cells_.size();
  --count_;
  return p;
}

void packetQueue::Close() {
  std::vector<ustack::PacketBuf> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % cells_.size()) dropped.push_back(std::move(cells_[head_]));
    std::vector<ustack::PacketBuf>().swap(cells_);
  }
  dropped.clear();  // the buffers go back before the consumer hears of it
  if (auto w = wake_.load(std::memory_order_acquire)) (*w)();
}

std::size_t packetQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

void packetQueue::SetWake(std::shared_ptr<const std::function<void()>> wake) {
  wake_.store(std::move(wake), std::memory_order_release);
}

void packetQueue::ClearWake(const std::shared_ptr<const std::function<void()>>& mine) {
  auto expected = mine;
  wake_.compare_exchange_strong(expected, nullptr);
}

Pipe::Pipe() = default;
Pipe::~Pipe() { Close(); }

std::shared_ptr<Pipe> NewPipe() { return std::make_shared<Pipe>(); }

void Pipe::FromClient(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPipePacket || closed()) return;
  ustack::PacketBuf p = ustack::PacketBuf::Copy(packet);
  // A full queue refuses it and `p` gives its buffer back here.
  (void)in_.TryPush(p);
}

void Pipe::SetClient(ClientFunc fn) {
  client_.store(fn ? std::make_shared<const ClientFunc>(std::move(fn)) : nullptr, std::memory_order_release);
}

void Pipe::deliver(std::span<const std::uint8_t> packet) const {
  if (closed()) return;
  if (auto fn = client_.load(std::memory_order_acquire)) (*fn)(packet);
}

void Pipe::Close() {
  std::call_once(once_, [this] {
    closed_.store(true, std::memory_order_release);
    in_.Close();
  });
}

std::shared_ptr<pipeTUN> newPipeTUN(std::shared_ptr<Pipe> p, boost::asio::any_io_executor ex,
                                    const base::Clock& clock) {
  std::shared_ptr<pipeTUN> t(new pipeTUN(std::move(p), std::move(ex), clock));
  auto wake = std::make_shared<const std::function<void()>>([weak = std::weak_ptr<pipeTUN>(t)] {
    if (auto d = weak.lock()) d->tryComplete();
  });
  t->own_.SetWake(wake);
  t->p_->in().SetWake(wake);
  t->wake_ = std::move(wake);
  return t;
}

pipeTUN::pipeTUN(std::shared_ptr<Pipe> p, boost::asio::any_io_executor ex, const base::Clock& clock)
    : p_(std::move(p)), ex_(ex), clock_(clock), events_(ex), completion_(ex) {}

pipeTUN::~pipeTUN() {
  Close();
  p_->in().ClearWake(wake_);
}

void pipeTUN::AsyncRead(std::span<std::uint8_t> buffer, std::span<packet::PacketSlot> slots, ReadHandler done) {
  {
    std::lock_guard lock(readMu_);
    if (closed_.load() || p_->closed()) {
      return packet::internal::PostRead(ex_, std::move(done), base::Fail(packet::kFileAlreadyClosed));
    }
    if (readDone_) return packet::internal::PostRead(ex_, std::move(done), base::Fail("pipe: a read is already pending"));
    readBuf_ = buffer;
    readSlots_ = slots;
    readDone_ = std::move(done);
  }
  tryComplete();
}

void pipeTUN::tryComplete() {
  std::lock_guard lock(readMu_);
  if (!readDone_) return;
  if (closed_.load() || p_->closed()) {
    ReadHandler done = std::move(readDone_);
    readDone_ = nullptr;
    return completion_.post(std::move(done), base::Fail(packet::kFileAlreadyClosed));
  }
  std::optional<ustack::PacketBuf> p = ownFirst_ ? own_.TryPop() : p_->in().TryPop();
  if (!p) p = ownFirst_ ? p_->in().TryPop() : own_.TryPop();
  if (!p) return;
  ownFirst_ = !ownFirst_;
  ReadHandler done = std::move(readDone_);
  readDone_ = nullptr;
  const std::span<const std::uint8_t> bytes = p->bytes();
  if (readSlots_.empty() || readBuf_.size() < bytes.size() + packet::kHeadroom + packet::kTailroom) {
    return completion_.post(std::move(done), base::Fail(packet::kTooManySegments));
  }
  std::memcpy(readBuf_.data() + packet::kHeadroom, bytes.data(), bytes.size());
  readSlots_[0].offset = packet::kHeadroom;
  readSlots_[0].size = bytes.size();
  completion_.post(std::move(done), std::size_t{1});
}

base::Result<std::size_t> pipeTUN::Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) {
  const auto self = self_.load(std::memory_order_acquire);
  for (const auto& buf : packets) {
    if (offset >= buf.size()) continue;
    const std::span<const std::uint8_t> p = buf.subspan(offset);
    if (self && self->take(p)) continue;
    p_->deliver(p);
  }
  return packets.size();
}

void pipeTUN::Close() {
  if (closed_.exchange(true)) return;
  events_.Close();
  {
    std::lock_guard lock(mu_);
    if (auto s = self_.load()) s->close();
  }
  own_.Close();  // wakes a waiting read, which now ends
}

base::Task<base::Result<packet::Conn>> pipeTUN::dial(base::Context ctx, std::string network, netip::Addr own,
                                                     netip::AddrPort remote) {
  std::shared_ptr<selfStack> s;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) co_return base::Fail("the engine is closed");
    s = self_.load();
    if (!s) {
      auto made = newSelfStack(ex_, clock_, p_->mtu(), own_);
      if (!made) co_return base::Fail(made.error());
      s = *made;
      self_.store(s, std::memory_order_release);
    }
  }
  auto conn = co_await s->dial(std::move(ctx), std::move(network), own, remote);
  co_return conn;
}

}  // namespace kestramar::dataplane
