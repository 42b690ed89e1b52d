#include "platform/packet/pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "platform/packet/device_events.h"

namespace kestramar::packet {
namespace {

using Packet = std::vector<std::uint8_t>;

// The receiving side of one direction: its queue and its pending read.
class Inbox {
 public:
  Inbox(boost::asio::any_io_executor ex, std::size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}

  void Deliver(Packet p) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (read_done_) {
      CompleteRead(std::move(p));
      return;
    }
    if (queue_.size() >= capacity_) {
      ++stats_.queue_drops;
      return;
    }
    queue_.push_back(std::move(p));
  }

  void Read(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots, PacketDevice::ReadHandler done) {
    std::lock_guard lock(mu_);
    if (closed_) return internal::PostRead(ex_, std::move(done), base::Fail(kFileAlreadyClosed));
    if (read_done_) return internal::PostRead(ex_, std::move(done), base::Fail("pipe: a read is already pending"));
    if (slots.empty()) return internal::PostRead(ex_, std::move(done), base::Fail("pipe: no packet slot"));
    buffer_ = buffer;
    slots_ = slots;
    read_done_ = std::move(done);
    if (!queue_.empty()) {
      Packet p = std::move(queue_.front());
      queue_.pop_front();
      CompleteRead(std::move(p));
    }
  }

  base::Result<bool> ReadNow(std::span<std::uint8_t> buffer, PacketSlot& slot) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kFileAlreadyClosed);
    if (read_done_ || queue_.empty()) return false;
    const Packet p = std::move(queue_.front());
    queue_.pop_front();
    const auto window = internal::ReadWindow(buffer, std::span(&slot, 1));
    if (p.size() > window.size()) {
      ++stats_.too_large;
      return base::Fail(kTooManySegments);
    }
    std::memcpy(window.data(), p.data(), p.size());
    slot.size = p.size();
    return true;
  }

  void Close() {
    PacketDevice::ReadHandler done;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
      done = std::move(read_done_);
      read_done_ = nullptr;
    }
    if (done) internal::PostRead(ex_, std::move(done), base::Fail(kFileAlreadyClosed));
  }

  void CountImpairedDrop() {
    std::lock_guard lock(mu_);
    ++stats_.impaired_drops;
  }
  PipeDevice::Stats Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  // Under mu_, with a read pending.
  void CompleteRead(Packet p) {
    auto window = internal::ReadWindow(buffer_, slots_);
    PacketDevice::ReadHandler done = std::move(read_done_);
    read_done_ = nullptr;
    if (p.size() > window.size()) {
      ++stats_.too_large;
      return internal::PostRead(ex_, std::move(done), base::Fail(kTooManySegments));
    }
    std::memcpy(window.data(), p.data(), p.size());
    slots_[0].size = p.size();
    internal::PostRead(ex_, std::move(done), std::size_t{1});
  }

  boost::asio::any_io_executor ex_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Packet> queue_;
  std::span<std::uint8_t> buffer_;
  std::span<PacketSlot> slots_;
  PacketDevice::ReadHandler read_done_;
  PipeDevice::Stats stats_;
  bool closed_ = false;
};

// The sending side of one direction: its impairment.
class Outlet {
 public:
  Outlet(Impairment imp, std::weak_ptr<Inbox> to) : imp_(std::move(imp)), rng_(imp_.seed), to_(std::move(to)) {}
  ~Outlet() { Stop(); }

  void Send(std::span<const std::uint8_t> bytes) {
    std::vector<Packet> out;
    {
      std::lock_guard lock(mu_);
      PacketFate fate = PacketFate::kDeliver;
      if (imp_.decide) {
        fate = imp_.decide(bytes);
      } else if (imp_.drop > 0 || imp_.duplicate > 0 || imp_.reorder > 0) {
        const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        fate = r < imp_.drop                                   ? PacketFate::kDrop
               : r < imp_.drop + imp_.duplicate                ? PacketFate::kDuplicate
               : r < imp_.drop + imp_.duplicate + imp_.reorder ? PacketFate::kReorder
                                                               : PacketFate::kDeliver;
      }
      Packet p(bytes.begin(), bytes.end());
      switch (fate) {
        case PacketFate::kDrop:
          if (auto to = to_.lock()) to->CountImpairedDrop();
          return;
        case PacketFate::kReorder:
          if (!held_) {
            held_ = std::move(p);
            return;
          }
          out.push_back(std::move(p));  // one is held already: this one goes on
          break;
        case PacketFate::kDuplicate:
          out.push_back(p);
          out.push_back(std::move(p));
          break;
        case PacketFate::kDeliver:
          out.push_back(std::move(p));
      }
      if (held_) {
        out.push_back(std::move(*held_));
        held_.reset();
      }
      if (imp_.delay > std::chrono::nanoseconds::zero() && imp_.clock) {
        std::erase_if(timers_, [](const base::Timer& t) { return !t.Pending(); });
        timers_.push_back(imp_.clock->After(imp_.delay, [to = to_, out = std::move(out)]() mutable {
          if (auto inbox = to.lock()) {
            for (auto& p : out) inbox->Deliver(std::move(p));
          }
        }));
        return;
      }
    }
    if (auto inbox = to_.lock()) {
      for (auto& p : out) inbox->Deliver(std::move(p));
    }
  }

  // Drops the delayed deliveries (outside the lock: a running one finishes).
  void Stop() {
    std::vector<base::Timer> timers;
    {
      std::lock_guard lock(mu_);
      timers.swap(timers_);
    }
  }

 private:
  std::mutex mu_;
  Impairment imp_;
  std::mt19937_64 rng_;
  std::weak_ptr<Inbox> to_;
  std::optional<Packet> held_;
  std::vector<base::Timer> timers_;
};

class PipeEnd final : public PipeDevice {
 public:
  PipeEnd(boost::asio::any_io_executor ex, std::string name, int mtu, std::shared_ptr<Inbox> inbox)
      : name_(std::move(name)), mtu_(mtu), inbox_(std::move(inbox)), events_(std::move(ex)) {}
  ~PipeEnd() override { Close(); }

  void Connect(std::unique_ptr<Outlet> out) { out_ = std::move(out); }

  std::string Name() const override { return name_; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return mtu_; }

  void AsyncRead(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots, ReadHandler done) override {
    inbox_->Read(buffer, slots, std::move(done));
  }
  base::Result<bool> ReadNow(std::span<std::uint8_t> buffer, PacketSlot& slot) override {
    return inbox_->ReadNow(buffer, slot);
  }

  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override {
    if (closed_.load()) return base::Fail(kFileAlreadyClosed);
    std::size_t n = 0;
    for (const auto& p : packets) {
      if (offset > p.size()) return base::Fail("pipe: offset past the packet's buffer");
      out_->Send(p.subspan(offset));
      ++n;
    }
    return n;
  }

  void AsyncNextEvent(EventHandler done) override { events_.Next(std::move(done)); }

  void Close() override {
    if (closed_.exchange(true)) return;
    inbox_->Close();
    out_->Stop();
    events_.Close();
  }

  Stats Inbound() const override { return inbox_->Stats(); }

 private:
  const std::string name_;
  const int mtu_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Outlet> out_;
  internal::DeviceEvents events_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::unique_ptr<PipeDevice>, std::unique_ptr<PipeDevice>> MakePacketPipe(
    const boost::asio::any_io_executor& ex, PacketPipeOptions options) {
  auto inbox_a = std::make_shared<Inbox>(ex, options.queue);
  auto inbox_b = std::make_shared<Inbox>(ex, options.queue);
  auto a = std::make_unique<PipeEnd>(ex, options.name_a, options.mtu, inbox_a);
  auto b = std::make_unique<PipeEnd>(ex, options.name_b, options.mtu, inbox_b);
  a->Connect(std::make_unique<Outlet>(std::move(options.a_to_b), inbox_b));
  b->Connect(std::make_unique<Outlet>(std::move(options.b_to_a), inbox_a));
  return {std::move(a), std::move(b)};
}

}  // namespace kestramar::packet
