#pragma once
// QueueLink: a link whose outbound packets wait in a bounded queue for
// whoever carries them on, and whose inbound packets are injected.
//
// A full queue drops the newest packet and counts it. The notification
// given to SetNotify runs once for each queued packet, on the stack's
// strand; it must not block (take the packet with ReadOutbound, or let a
// reader wait in AsyncReadOutbound). Every call may come from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/ustack/link.h"
#include "platform/ustack/ring.h"
#include "platform/ustack/wakeup.h"

namespace kestramar::ustack {

inline const base::FailureKind kLinkClosed{"link closed"};

class QueueLink final : public Link {
 public:
  struct Stats {
    std::uint64_t queued = 0;
    std::uint64_t outbound_drops = 0;  // the queue was full
    std::uint64_t inject_drops = 0;    // closed, no NIC on it, or not IPv4 or IPv6
  };

  QueueLink(std::size_t capacity, int mtu);
  ~QueueLink() override;

  int Mtu() const override { return mtu_; }
  bool Attach(std::shared_ptr<LinkSink> sink) override;
  void Detach() override;
  void Send(PacketBuf packet) override;

  // An inbound packet of `network_protocol` (kIpv4 or kIpv6): a copy of
  // the bytes, or the buffer itself.
  void Inject(std::uint16_t network_protocol, std::span<const std::uint8_t> packet);
  void Inject(std::uint16_t network_protocol, PacketBuf packet);

  // The oldest outbound packet, without waiting.
  std::optional<PacketBuf> ReadOutbound();
  // Waits for one; fails with kLinkClosed once the link is closed (the
  // queued packets are dropped then), or with the context's failure.
  base::Task<base::Result<PacketBuf>> AsyncReadOutbound(base::Context ctx);

  void SetNotify(std::function<void()> fn);
  // Ends waiting reads, drops the queue and refuses further packets; once.
  void Close();

  Stats stats() const;

 private:
  // Notifications owed, run by one task on the stack's strand at a time: a
  // burst of packets costs one hand-over to the strand, not one each.
  struct Notifier {
    std::mutex mu;
    std::shared_ptr<const std::function<void()>> fn;
    std::size_t owed = 0;
    bool scheduled = false;
  };
  void Notify(const std::shared_ptr<LinkSink>& sink);

  const int mtu_;
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
  std::shared_ptr<const std::function<void()>> run_notifier_;
  mutable std::mutex mu_;
  Ring<PacketBuf> queue_;
  std::shared_ptr<LinkSink> sink_;
  bool closed_ = false;
  Stats stats_;
  Wakeup reader_;
};

}  // namespace kestramar::ustack
