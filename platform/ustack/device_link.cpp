#include "platform/ustack/device_link.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestramar::ustack {

// The read loop's state, shared with the pending read's handler, which
// may run after the link is gone. A completion that found the link open
// goes on to deliver and to read the device again; `running` counts it
// while it does, so that Close can wait for it to let go of the device.
struct DeviceLink::Reader : std::enable_shared_from_this<Reader> {
  explicit Reader(packet::PacketDevice& d) : device(d) {}

  void ReadNext() {
    // Room for the device's MTU between the headroom and the tailroom, or
    // for a whole segment.
    if (device.MaxSegment() > 0) {
      buf = PacketBuf{packet::SegmentPool().Get(packet::kSegmentBufferSize), 0, 0};
    } else {
      const auto mtu = static_cast<std::size_t>(std::max(device.Mtu(), 1280));
      buf = PacketBuf{packet::SharedPool().Get(packet::kHeadroom + mtu + packet::kTailroom), 0, 0};
    }
    slot = packet::PacketSlot{};
    device.AsyncRead(buf.buffer.bytes(), std::span(&slot, 1), [self = shared_from_this()](base::Result<std::size_t> r) {
      self->Done(std::move(r));
    });
  }

  void Done(base::Result<std::size_t> r) {
    if (!r && r.error().Is(packet::kFileAlreadyClosed)) return;
    std::shared_ptr<LinkSink> to;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      to = sink;
      ++running;
      running_in = std::this_thread::get_id();
    }
    Deliver(r, std::move(to));
    ReadNext();
    bool closing;
    {
      std::lock_guard lock(mu);
      if (--running == 0) running_in = {};
      closing = stopped;
    }
    if (closing) idle.notify_all();
  }

  void Deliver(const base::Result<std::size_t>& r, std::shared_ptr<LinkSink> to) {
    if (r && *r == 1 && slot.size > 0) {
      read.fetch_add(1, std::memory_order_relaxed);
      buf.offset = static_cast<std::uint32_t>(slot.offset);
      buf.size = static_cast<std::uint32_t>(slot.size);
      const std::uint8_t version = buf.bytes()[0] >> 4;
      if (!to || (version != 4 && version != 6)) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      const std::uint16_t protocol = version == 4 ? kIpv4 : kIpv6;
      // The device checked the offload against the packet.
      const packet::Offload& offload = slot.offload;
      if (offload.gso == packet::Gso::kUdp) return DeliverSplit(protocol, *to);
      packet::CompleteChecksum(buf.bytes(), offload);
      if (offload.gso != packet::Gso::kNone) segments_read.fetch_add(1, std::memory_order_relaxed);
      to->Deliver(protocol, std::move(buf));
    } else {
      drops.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A UDP segment goes to the stack as the datagrams it stands for, each
  // in a pooled buffer of its own.
  void DeliverSplit(std::uint16_t protocol, LinkSink& to) {
    constexpr std::size_t kRoom = packet::kBufferSize - packet::kHeadroom - packet::kTailroom;
    auto shape = packet::CheckOffload(buf.bytes(), slot.offload);
    const std::size_t n = shape ? packet::SegmentPieces(buf.size, *shape, slot.offload) : 0;
    if (n == 0 || n > pieces.size() || shape->headers + slot.offload.gso_size > kRoom) {
      drops.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      split[i] = PacketBuf{packet::SharedPool().Get(), static_cast<std::uint32_t>(packet::kHeadroom), 0};
      pieces[i] = packet::Piece{{split[i].buffer.data() + packet::kHeadroom, kRoom}};
    }
    if (!packet::SplitSegment(buf.bytes(), slot.offload, std::span(pieces).first(n))) {
      drops.fetch_add(1, std::memory_order_relaxed);
      for (std::size_t i = 0; i < n; ++i) split[i] = PacketBuf{};
      return;
    }
    segments_read.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      split[i].size = static_cast<std::uint32_t>(pieces[i].size);
      to.Deliver(protocol, std::move(split[i]));
    }
  }

  // Waits until no completion is past its check, unless the caller is one.
  void WaitIdle() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0 || running_in == std::this_thread::get_id(); });
  }

  packet::PacketDevice& device;
  std::mutex mu;
  std::shared_ptr<LinkSink> sink;
  bool started = false;
  bool stopped = false;
  int running = 0;
  std::thread::id running_in;
  std::condition_variable idle;
  PacketBuf buf;
  packet::PacketSlot slot;
  // A UDP segment's datagrams on their way (the kernel makes at most 128).
  std::array<PacketBuf, 128> split;
  std::array<packet::Piece, 128> pieces;
  std::atomic<std::uint64_t> read{0}, drops{0}, segments_read{0};
};

DeviceLink::DeviceLink(packet::PacketDevice& device)
    : device_(device), reader_(std::make_shared<Reader>(device)) {}

DeviceLink::~DeviceLink() { Close(); }

int DeviceLink::Mtu() const { return device_.Mtu(); }

bool DeviceLink::Attach(std::shared_ptr<LinkSink> sink) {
  bool start = false;
  {
    std::lock_guard lock(reader_->mu);
    if (reader_->sink || reader_->stopped) return false;
    reader_->sink = std::move(sink);
    start = !reader_->started;
    reader_->started = true;
  }
  if (start) reader_->ReadNext();
  return true;
}

void DeviceLink::Detach() {
  std::shared_ptr<LinkSink> gone;
  std::lock_guard lock(reader_->mu);
  gone.swap(reader_->sink);
}

std::size_t DeviceLink::MaxSegment() const { return device_.MaxSegment(); }

void DeviceLink::Send(PacketBuf packet) {
  if (packet.gso_size > 0) {
    const bool v6 = packet.size > 0 && packet.bytes()[0] >> 4 == 6;
    const std::size_t ip_header = v6 ? 40 : static_cast<std::size_t>(packet.bytes()[0] & 15) * 4;
    packet::Offload o{.gso = v6 ? packet::Gso::kTcp6 : packet::Gso::kTcp4,
                      .gso_size = packet.gso_size,
                      .partial_checksum = true,
                      .csum_start = static_cast<std::uint16_t>(ip_header),
                      .csum_offset = 16};
    auto shape = packet::CheckOffload(packet.bytes(), o);
    if (shape) o.header_len = static_cast<std::uint16_t>(shape->headers);
    if (shape && device_.WriteSegment(packet.bytes(), o)) {
      written_.fetch_add(1, std::memory_order_relaxed);
      segments_written_.fetch_add(1, std::memory_order_relaxed);
    } else {
      write_drops_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  std::span<std::uint8_t> whole(packet.buffer.data(), packet.offset + packet.size);
  auto r = device_.Write(std::span(&whole, 1), packet.offset);
  if (r && *r == 1) {
    written_.fetch_add(1, std::memory_order_relaxed);
  } else {
    write_drops_.fetch_add(1, std::memory_order_relaxed);
  }
}

void DeviceLink::Close() {
  {
    std::lock_guard lock(reader_->mu);
    if (reader_->stopped) return;
    reader_->stopped = true;
    reader_->sink = nullptr;
  }
  device_.Close();
  // The device may go once this returns.
  reader_->WaitIdle();
}

DeviceLink::Stats DeviceLink::stats() const {
  return Stats{reader_->read.load(),          written_.load(), reader_->drops.load(), write_drops_.load(),
               reader_->segments_read.load(), segments_written_.load()};
}

}  // namespace kestramar::ustack
