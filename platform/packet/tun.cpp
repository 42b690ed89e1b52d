#include "platform/packet/tun.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/slot_post.h"
#include "platform/packet/device_events.h"

namespace kestramar::packet {
namespace {

namespace asio = boost::asio;

std::string Errno(const std::string& what, int err) { return "tun: " + what + ": " + std::strerror(err); }

// An ioctl on an interface by name through a throwaway datagram socket.
base::Status InterfaceIoctl(unsigned long request, ifreq& ifr, const std::string& what) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(Errno("socket", errno));
  const int rc = ::ioctl(s, request, &ifr);
  const int err = errno;
  ::close(s);
  if (rc < 0) return base::Fail(Errno(what + " " + ifr.ifr_name, err));
  return base::Ok();
}

// The largest packet the kernel can hand over: a read with room for it tells
// an oversized packet from one that fits.
constexpr std::size_t kMaxPacket = 65536;

// UDP segmentation offload (linux/if_tun.h of kernels from 6.2; older
// headers lack the names).
constexpr unsigned kTunUso4 = 0x20, kTunUso6 = 0x40;

class Tun final : public TunDevice, public std::enable_shared_from_this<Tun> {
 public:
  Tun(const asio::any_io_executor& ex, int fd, std::string name, int mtu, bool vnet = false)
      : ex_(ex),
        sd_(ex, fd),
        fd_(fd),
        name_(std::move(name)),
        vnet_(vnet),
        mtu_(mtu),
        events_(ex),
        overflow_(kMaxPacket) {}
  ~Tun() override { Close(); }

  // Starts watching the link's state over rtnetlink; without it the device
  // still works, with only the up event.
  base::Status WatchLink() {
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0) return base::Fail(Errno("netlink socket", errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      const int err = errno;
      ::close(s);
      return base::Fail(Errno("netlink bind", err));
    }
    ifindex_ = static_cast<int>(::if_nametoindex(name_.c_str()));
    link_ = std::make_unique<asio::posix::stream_descriptor>(ex_, s);
    WaitLink();
    return base::Ok();
  }

  std::string Name() const override { return name_; }
  std::optional<int> File() const override {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    return fd_;
  }
  int Mtu() const override { return mtu_.load(); }
  std::uint64_t WriteDrops() const override { return write_drops_.load(); }
  std::uint64_t BadHeaders() const override { return bad_headers_.load(); }
  std::size_t MaxSegment() const override { return vnet_ ? kMaxSegment : 0; }

  void AsyncRead(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots, ReadHandler done) override {
    std::unique_lock lock(mu_);
    if (closed_) return internal::PostRead(ex_, std::move(done), base::Fail(kFileAlreadyClosed));
    if (read_done_) return internal::PostRead(ex_, std::move(done), base::Fail("tun: a read is already pending"));
    if (slots.empty()) return internal::PostRead(ex_, std::move(done), base::Fail("tun: no packet slot"));
    buffer_ = buffer;
    slots_ = slots;
    read_done_ = std::move(done);
    // While packets keep coming one is usually waiting already: read it at
    // once rather than through a round of the reactor.
    ReadOrWait(lock);
  }

  base::Result<bool> ReadNow(std::span<std::uint8_t> buffer, PacketSlot& slot) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kFileAlreadyClosed);
    if (read_done_) return false;
    return ReadOnce(internal::ReadWindow(buffer, std::span(&slot, 1)), slot);
  }

  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kFileAlreadyClosed);
    std::size_t n = 0;
    for (const auto& p : packets) {
      if (offset > p.size()) return base::Fail("tun: offset past the packet's buffer");
      if (auto st = WriteOne(plain_header_, {p.data() + offset, p.size() - offset}); !st) return base::Fail(st.error());
      ++n;
    }
    return n;
  }

  base::Status WriteSegment(std::span<const std::uint8_t> segment, const Offload& offload) override {
    std::array<std::uint8_t, kVnetHeaderSize> header;
    WriteVnetHeader(offload, header);
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kFileAlreadyClosed);
    if (!vnet_) return base::Fail("tun: " + name_ + " takes no GSO segments");
    return WriteOne(header, segment);
  }

  void AsyncNextEvent(EventHandler done) override { events_.Next(std::move(done)); }

  void Close() override {
    ReadHandler done;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      boost::system::error_code ec;
      sd_.close(ec);  // a pending wait ends with operation_aborted
      if (link_) link_->close(ec);
      done = std::move(read_done_);
      read_done_ = nullptr;
    }
    if (done) internal::PostRead(ex_, std::move(done), base::Fail(kFileAlreadyClosed));
    events_.Close();
  }

 private:
  // Under mu_.
  void WaitReadable() {
    sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                   asio::bind_allocator(base::HandlerSlotAllocator<void>(read_slot_),
                                        [self = shared_from_this()](boost::system::error_code ec) {
                                          self->OnReadable(ec);
                                        }));
  }

  void OnReadable(boost::system::error_code ec) {
    std::unique_lock lock(mu_);
    if (!read_done_) return;  // closed meanwhile: Close completed the read
    if (ec) return Finish(lock, base::Fail(Errno("wait " + name_, ec.value())));
    ReadOrWait(lock);
  }

  // Under mu_: one packet behind `header` (nothing in front of it on a
  // device without offloads).
  base::Status WriteOne(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const int fd = sd_.native_handle();
    const ssize_t w = vnet_ ? ::writev(fd, iov, 2) : ::write(fd, packet.data(), packet.size());
    if (w < 0 && errno == EAGAIN) {
      write_drops_.fetch_add(1);
    } else if (w < 0) {
      return base::Fail(Errno("write " + name_, errno));
    }
    return base::Ok();
  }

  // With a read pending and mu_ held: completes it with a packet, or waits
  // for one.
  void ReadOrWait(std::unique_lock<std::mutex>& lock) {
    auto got = ReadOnce(internal::ReadWindow(buffer_, slots_), slots_[0]);
    if (!got.has_value()) return Finish(lock, base::Fail(got.error()));
    if (!*got) return WaitReadable();
    return Finish(lock, std::size_t{1});
  }

  // Under mu_: reads one packet into `window`, setting `slot`'s size and
  // offload; false when none is waiting. A packet whose offload header
  // fails its checks is dropped and the next one read.
  base::Result<bool> ReadOnce(std::span<std::uint8_t> window, PacketSlot& slot) {
    for (;;) {
      iovec iov[3] = {{read_header_.data(), read_header_.size()},
                      {window.data(), window.size()},
                      {overflow_.data(), overflow_.size()}};
      const int first = vnet_ ? 0 : 1;
      const ssize_t got = ::readv(sd_.native_handle(), iov + first, 3 - first);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      if (got < 0) return base::Fail(Errno("read " + name_, errno));
      std::size_t n = static_cast<std::size_t>(got);
      slot.offload = Offload{};
      if (vnet_) {
        if (n < kVnetHeaderSize) {
          bad_headers_.fetch_add(1);
          continue;
        }
        n -= kVnetHeaderSize;
        if (n > window.size()) return base::Fail(kTooManySegments);
        auto offload = ReadVnetHeader(read_header_);
        if (!offload || !CheckOffload(window.first(n), *offload)) {
          bad_headers_.fetch_add(1);
          continue;
        }
        slot.offload = *offload;
      }
      if (n > window.size()) return base::Fail(kTooManySegments);
      slot.size = n;
      return true;
    }
  }

  void Finish(std::unique_lock<std::mutex>& lock, base::Result<std::size_t> r) {
    ReadHandler done = std::move(read_done_);
    read_done_ = nullptr;
    lock.unlock();
    base::PostInSlot(ex_, read_slot_, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  void WaitLink() {
    link_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](boost::system::error_code ec) {
                        if (!ec) self->OnLinkMessages();
                      });
  }

  void OnLinkMessages() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(link_->native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if (info->ifi_index != ifindex_) continue;
        const bool up = (info->ifi_flags & IFF_UP) != 0;
        if (up != up_) {
          up_ = up;
          events_.Push(up ? DeviceEvent::kUp : DeviceEvent::kDown);
        }
        int attr_len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
          if (a->rta_type != IFLA_MTU || RTA_PAYLOAD(a) < sizeof(std::uint32_t)) continue;
          std::uint32_t mtu;
          std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
          if (static_cast<int>(mtu) != mtu_.load()) {
            mtu_.store(static_cast<int>(mtu));
            events_.Push(DeviceEvent::kMtuUpdate);
          }
        }
      }
    }
    WaitLink();
  }

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  asio::posix::stream_descriptor sd_;
  const int fd_;
  std::unique_ptr<asio::posix::stream_descriptor> link_;
  const std::string name_;
  const bool vnet_;
  std::array<std::uint8_t, kVnetHeaderSize> read_header_{};
  const std::array<std::uint8_t, kVnetHeaderSize> plain_header_{};
  std::atomic<int> mtu_;
  internal::DeviceEvents events_;
  std::vector<std::uint8_t> overflow_;
  std::span<std::uint8_t> buffer_;
  std::span<PacketSlot> slots_;
  ReadHandler read_done_;
  // The memory of the read's wait and of its posted completion, one after
  // the other: a wait's memory is free before its handler runs, and a
  // completion's before the reader reads again.
  std::shared_ptr<base::HandlerSlot> read_slot_ = std::make_shared<base::HandlerSlot>();
  std::atomic<std::uint64_t> write_drops_{0};
  std::atomic<std::uint64_t> bad_headers_{0};
  int ifindex_ = 0;
  bool up_ = false;
  bool closed_ = false;
};

// The device lives in a shared_ptr (its pending waits hold it); the handle
// the caller owns closes it when dropped.
class TunHandle final : public TunDevice {
 public:
  explicit TunHandle(std::shared_ptr<Tun> t) : t_(std::move(t)) {}
  ~TunHandle() override { t_->Close(); }
  std::string Name() const override { return t_->Name(); }
  std::optional<int> File() const override { return t_->File(); }
  int Mtu() const override { return t_->Mtu(); }
  std::uint64_t WriteDrops() const override { return t_->WriteDrops(); }
  std::uint64_t BadHeaders() const override { return t_->BadHeaders(); }
  std::size_t MaxSegment() const override { return t_->MaxSegment(); }
  base::Status WriteSegment(std::span<const std::uint8_t> segment, const Offload& offload) override {
    return t_->WriteSegment(segment, offload);
  }
  void AsyncRead(std::span<std::uint8_t> buffer, std::span<PacketSlot> slots, ReadHandler done) override {
    t_->AsyncRead(buffer, slots, std::move(done));
  }
  base::Result<bool> ReadNow(std::span<std::uint8_t> buffer, PacketSlot& slot) override {
    return t_->ReadNow(buffer, slot);
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override {
    return t_->Write(packets, offset);
  }
  void AsyncNextEvent(EventHandler done) override { t_->AsyncNextEvent(std::move(done)); }
  void Close() override { t_->Close(); }

 private:
  std::shared_ptr<Tun> t_;
};

}  // namespace

namespace {

// A new TUN interface's descriptor and its name; with `vnet`, with the
// virtio-net header and the kernel's offloads, or a failure that says why
// the kernel would not have them.
struct NewTun {
  int fd = -1;
  std::string name;
};
base::Result<NewTun> OpenTun(const std::string& name, bool vnet) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  const auto fail = [fd](const std::string& what) {
    const int err = errno;
    ::close(fd);
    return base::Fail(Errno(what, err));
  };
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail("create " + name);
  if (vnet) {
    int size = static_cast<int>(kVnetHeaderSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return fail("header size of " + name);
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, tcp | kTunUso4 | kTunUso6) < 0 && ::ioctl(fd, TUNSETOFFLOAD, tcp) < 0) {
      return fail("offloads of " + name);
    }
  }
  return NewTun{fd, std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ))};
}

}  // namespace

base::Result<std::unique_ptr<TunDevice>> TunDevice::Create(const asio::any_io_executor& ex, const std::string& name,
                                                           int mtu, const TunOptions& options) {
  if (name.size() >= IFNAMSIZ) return base::Fail("tun: interface name too long: " + name);
  auto opened = OpenTun(name, options.offload);
  bool vnet = options.offload;
  if (!opened && options.offload) {
    options.log.Warn("tun: the kernel refused offloads, going on without them",
                     {{"name", name}, {"error", opened.error().message()}});
    vnet = false;
    opened = OpenTun(name, false);
  }
  if (!opened) return base::Fail(opened.error());
  const int fd = opened->fd;
  const std::string actual = opened->name;
  ifreq mtu_req{};
  std::memcpy(mtu_req.ifr_name, actual.data(), actual.size());
  mtu_req.ifr_mtu = mtu;
  if (auto st = InterfaceIoctl(SIOCSIFMTU, mtu_req, "set mtu of"); !st) {
    ::close(fd);
    return base::Wrap(st, "create " + actual);
  }
  auto tun = std::make_shared<Tun>(ex, fd, actual, mtu, vnet);
  if (auto st = tun->WatchLink(); !st) return base::Wrap(st, "create " + actual);
  return std::make_unique<TunHandle>(std::move(tun));
}

base::Result<std::unique_ptr<TunDevice>> TunDevice::FromFd(const asio::any_io_executor& ex, int fd) {
  const auto fail = [fd](std::string message) {
    ::close(fd);
    return base::Fail(std::move(message));
  };
  if (fd < 0) return base::Fail("tun: invalid descriptor");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return fail(Errno("descriptor flags", errno));
  }
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) return fail(Errno("not a TUN descriptor", errno));
  const std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  ifreq mtu_req{};
  std::memcpy(mtu_req.ifr_name, name.data(), name.size());
  if (auto st = InterfaceIoctl(SIOCGIFMTU, mtu_req, "read mtu of"); !st) return fail(st.error().message());
  return std::make_unique<TunHandle>(std::make_shared<Tun>(ex, fd, name, mtu_req.ifr_mtu));
}

}  // namespace kestramar::packet
