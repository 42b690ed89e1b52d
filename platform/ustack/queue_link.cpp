#include "platform/ustack/queue_link.h"

#include <cstring>

#include <boost/asio/use_awaitable.hpp>

#include "platform/base/asio_context.h"

namespace kestramar::ustack {

PacketBuf PacketBuf::Copy(std::span<const std::uint8_t> bytes, packet::BufferPool& pool) {
  PacketBuf p;
  p.buffer = pool.Get(bytes.size() + packet::kHeadroom + packet::kTailroom);
  p.offset = packet::kHeadroom;
  p.size = static_cast<std::uint32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(p.buffer.data() + p.offset, bytes.data(), bytes.size());
  return p;
}

QueueLink::QueueLink(std::size_t capacity, int mtu) : mtu_(mtu), queue_(capacity) {
  run_notifier_ = std::make_shared<const std::function<void()>>([n = notifier_] {
    for (;;) {
      std::shared_ptr<const std::function<void()>> fn;
      {
        std::lock_guard lock(n->mu);
        if (n->owed == 0 || !n->fn) {
          n->owed = 0;
          n->scheduled = false;
          return;
        }
        --n->owed;
        fn = n->fn;
      }
      (*fn)();
    }
  });
}

void QueueLink::Notify(const std::shared_ptr<LinkSink>& sink) {
  {
    std::lock_guard lock(notifier_->mu);
    if (!notifier_->fn) return;
    ++notifier_->owed;
    if (notifier_->scheduled) return;
    notifier_->scheduled = true;
  }
  if (sink) {
    sink->OnStrand(run_notifier_);
  } else {
    (*run_notifier_)();
  }
}

QueueLink::~QueueLink() { Close(); }

bool QueueLink::Attach(std::shared_ptr<LinkSink> sink) {
  std::lock_guard lock(mu_);
  if (sink_ || closed_) return false;
  sink_ = std::move(sink);
  return true;
}

void QueueLink::Detach() {
  std::shared_ptr<LinkSink> gone;
  std::lock_guard lock(mu_);
  gone.swap(sink_);
}

void QueueLink::Send(PacketBuf packet) {
  std::shared_ptr<LinkSink> sink;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !queue_.Push(packet)) {
      ++stats_.outbound_drops;
      return;
    }
    ++stats_.queued;
    sink = sink_;
  }
  reader_.Wake();
  Notify(sink);
}

void QueueLink::Inject(std::uint16_t network_protocol, std::span<const std::uint8_t> packet) {
  if (network_protocol != kIpv4 && network_protocol != kIpv6) {
    std::lock_guard lock(mu_);
    ++stats_.inject_drops;
    return;
  }
  Inject(network_protocol, PacketBuf::Copy(packet));
}

void QueueLink::Inject(std::uint16_t network_protocol, PacketBuf packet) {
  std::shared_ptr<LinkSink> sink;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !sink_ || (network_protocol != kIpv4 && network_protocol != kIpv6)) {
      ++stats_.inject_drops;
      return;
    }
    sink = sink_;
  }
  sink->Deliver(network_protocol, std::move(packet));
}

std::optional<PacketBuf> QueueLink::ReadOutbound() {
  std::lock_guard lock(mu_);
  return queue_.Pop();
}

base::Task<base::Result<PacketBuf>> QueueLink::AsyncReadOutbound(base::Context ctx) {
  auto wait = [this]() -> base::Task<base::Result<PacketBuf>> {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return base::Fail(kLinkClosed);
        if (auto p = queue_.Pop()) co_return std::move(*p);
      }
      if (!co_await reader_.Wait()) co_return base::Fail(base::kCanceled);
    }
  };
  co_return co_await base::WithContext(ctx, wait());
}

void QueueLink::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(notifier_->mu);
  notifier_->fn = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}

void QueueLink::Close() {
  Ring<PacketBuf> dropped(0);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    std::swap(dropped, queue_);
  }
  {
    std::lock_guard lock(notifier_->mu);
    notifier_->fn = nullptr;
  }
  reader_.Wake();
}

QueueLink::Stats QueueLink::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace kestramar::ustack
