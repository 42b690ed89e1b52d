// The kernel TUN device, in a lab namespace: the kernel's ping gets the
// echo replies that the test writes back into the device.

#include "platform/packet/tun.h"
#include "platform/packet/tun_fd.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/testing/io_loop.h"
#include "platform/packet/flow.h"
#include "platform/packet/views.h"
#include "tests/netlab/lab.h"

namespace kestramar::packet {
namespace {

namespace asio = boost::asio;

using Loop = base::testutil::IoLoop;

// One read, awaited for at most 5 s (nothing: it did not complete).
std::optional<base::Result<std::size_t>> ReadOne(PacketDevice& dev, std::span<std::uint8_t> buf, PacketSlot& slot) {
  auto done = std::make_shared<std::promise<base::Result<std::size_t>>>();
  auto got = done->get_future();
  dev.AsyncRead(buf, std::span(&slot, 1), [done](base::Result<std::size_t> r) { done->set_value(std::move(r)); });
  if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return got.get();
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netlab::Unavailable({"ping"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    lab_ = std::move(*lab);
    auto ns = lab_->AddNamespace("tun");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = *ns;
  }
  // A device made by a thread inside the lab's namespace.
  base::Result<std::unique_ptr<TunDevice>> CreateInLab(const std::string& name, int mtu) {
    netlab::InNamespace in(ns_);
    if (!in.ok()) return base::Fail("cannot enter " + ns_);
    return TunDevice::Create(loop_.io.get_executor(), name, mtu);
  }
  // A TUN descriptor opened in the lab's namespace, as a host application
  // would hand it over, and its interface's name.
  void OpenTunFd(const std::string& suffix, int& fd, std::string& name) {
    netlab::InNamespace in(ns_);
    ASSERT_TRUE(in.ok());
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    const std::string want = lab_->prefix() + suffix;
    std::memcpy(ifr.ifr_name, want.data(), want.size());
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    name = ifr.ifr_name;
  }

  Loop loop_;
  std::unique_ptr<netlab::Lab> lab_;
  std::string ns_;
};

// Answers every echo request read from `dev` until it is closed.
void ServeEchoes(PacketDevice& dev, std::atomic<int>& answered) {
  std::vector<std::uint8_t> buf(kBufferSize);
  for (;;) {
    PacketSlot slot;
    auto r = ReadOne(dev, buf, slot);
    if (!r || (!r->has_value() && r->error().Is(kFileAlreadyClosed))) return;
    if (!r->has_value()) continue;
    Bytes pkt(buf.data() + slot.offset, slot.size);
    const auto f = ParseFlow(pkt);
    if (!f) continue;
    Bytes seg = pkt.subspan(f->transport_offset, f->end - f->transport_offset);
    if (f->version == 4 && f->protocol == kProtoIcmp4) {
      auto icmp = Icmp4View::Parse(seg);
      if (!icmp || icmp->Type() != Icmp4View::kEchoRequest) continue;
      icmp->SetType(Icmp4View::kEchoReply);
      auto ip = Ipv4View::Parse(pkt);
      ip->SetSrc(f->dst);
      ip->SetDst(f->src);
    } else if (f->version == 6 && f->protocol == kProtoIcmp6) {
      auto icmp = Icmp6View::Parse(seg);
      if (!icmp || icmp->Type() != Icmp6View::kEchoRequest) continue;
      icmp->SetType(Icmp6View::kEchoReply);
      auto ip = Ipv6View::Parse(pkt);
      ip->SetSrc(f->dst);
      ip->SetDst(f->src);
    } else {
      continue;
    }
    std::span<std::uint8_t> whole(buf.data(), slot.offset + slot.size);
    if (dev.Write(std::span(&whole, 1), slot.offset).value_or(0) == 1) ++answered;
  }
}

TEST_F(TunTest, KernelPingsGetTheRepliesWrittenBack) {
  auto dev = CreateInLab(lab_->prefix() + "t%d", 1400);
  ASSERT_TRUE(dev) << dev.error().message();
  const std::string name = (*dev)->Name();
  EXPECT_EQ(name.rfind(lab_->prefix() + "t", 0), 0u);
  EXPECT_EQ(name.find('%'), std::string::npos);  // the kernel's name
  EXPECT_EQ((*dev)->Mtu(), 1400);
  EXPECT_TRUE((*dev)->File().has_value());
  EXPECT_EQ((*dev)->BatchSize(), 1);
  EXPECT_NE(lab_->Run(ns_, "ip -br link show " + name).value_or("").find("DOWN"), std::string::npos);

  ASSERT_TRUE(lab_->Run(ns_, "ip addr add 10.99.0.1/32 dev " + name + " && ip addr add fd99::1/128 dev " + name +
                               " nodad && ip link set " + name + " up && ip route add 10.99.0.0/24 dev " + name +
                               " && ip -6 route add fd99::/64 dev " + name));
  std::atomic<int> answered{0};
  std::thread server([&] { ServeEchoes(**dev, answered); });
  const auto v4 = lab_->Ping(ns_, "10.99.0.2", 3, 0.05);
  const auto v6 = lab_->Ping(ns_, "fd99::2", 3, 0.05);
  ASSERT_TRUE(lab_->Run(ns_, "ip link set " + name + " mtu 1300"));
  (*dev)->Close();
  server.join();
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(v4->received, 3);
  EXPECT_EQ(v6->received, 3);
  EXPECT_GE(answered.load(), 6);

  // The events: the up event of creation, the link going up, the MTU change,
  // then the end.
  std::vector<std::string> events;
  for (;;) {
    std::promise<base::Result<DeviceEvent>> p;
    auto got = p.get_future();
    (*dev)->AsyncNextEvent([&p](base::Result<DeviceEvent> e) { p.set_value(std::move(e)); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto e = got.get();
    if (!e) {
      EXPECT_TRUE(e.error().Is(kFileAlreadyClosed));
      break;
    }
    events.push_back(*e == DeviceEvent::kUp ? "up" : *e == DeviceEvent::kDown ? "down" : "mtu");
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "up");
  EXPECT_EQ(events[1], "up");
}

TEST_F(TunTest, OversizedPacketIsDroppedAndTheNextArrivesWhole) {
  auto dev = CreateInLab(lab_->prefix() + "big", 1500);
  ASSERT_TRUE(dev) << dev.error().message();
  const std::string name = (*dev)->Name();
  ASSERT_TRUE(lab_->Run(ns_, "sysctl -qw net.ipv6.conf." + name + ".disable_ipv6=1 && ip addr add 10.98.0.1/32 dev " +
                               name + " && ip link set " + name + " up && ip route add 10.98.0.0/24 dev " + name));
  // A window of 100 bytes: 64 of headroom, 100, 64 of tailroom.
  std::vector<std::uint8_t> buf(kHeadroom + 100 + kTailroom);
  static_cast<void>(lab_->Exec(ns_, "ping -c1 -W1 -s 200 10.98.0.2"));  // a 228-byte packet
  PacketSlot slot;
  auto r = ReadOne(**dev, buf, slot);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(kTooManySegments)) << r->error().message();
  static_cast<void>(lab_->Exec(ns_, "ping -c1 -W1 -s 50 10.98.0.2"));  // 78 bytes
  r = ReadOne(**dev, buf, slot);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(slot.size, 78u);
  EXPECT_EQ(slot.offset, kHeadroom);
  EXPECT_EQ(buf[kHeadroom] >> 4, 4);

  // Reading without waiting: a packet only when one is there.
  EXPECT_EQ((*dev)->ReadNow(buf, slot).value_or(true), false);
  static_cast<void>(lab_->Exec(ns_, "ping -c1 -W1 -s 60 10.98.0.2"));
  slot = PacketSlot{};
  EXPECT_EQ((*dev)->ReadNow(buf, slot).value_or(false), true);
  EXPECT_EQ(slot.size, 88u);
  static_cast<void>(lab_->Exec(ns_, "ping -c1 -W1 -s 200 10.98.0.2"));
  const auto big = (*dev)->ReadNow(buf, slot);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(kTooManySegments));

  // Close ends a pending read; the events end after the up events.
  std::promise<base::Result<std::size_t>> pending;
  auto ended = pending.get_future();
  (*dev)->AsyncRead(buf, std::span(&slot, 1), [&](base::Result<std::size_t> res) { pending.set_value(std::move(res)); });
  (*dev)->Close();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto closed = ended.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(kFileAlreadyClosed));
  std::span<std::uint8_t> whole(buf);
  EXPECT_FALSE((*dev)->Write(std::span(&whole, 1), kHeadroom).has_value());
}

TEST_F(TunTest, FromFdOwnsTheDescriptor) {
  int fd;
  std::string name;
  ASSERT_NO_FATAL_FAILURE(OpenTunFd("fd", fd, name));
  ASSERT_TRUE(lab_->Run(ns_, "ip link set " + name + " mtu 1380"));
  {
    netlab::InNamespace in(ns_);
    auto dev = TunDevice::FromFd(loop_.io.get_executor(), fd);
    ASSERT_TRUE(dev) << dev.error().message();
    EXPECT_EQ((*dev)->Name(), name);
    EXPECT_EQ((*dev)->Mtu(), 1380);
    EXPECT_EQ((*dev)->File(), fd);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the device

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto bad = TunDevice::FromFd(loop_.io.get_executor(), p[0]);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed on failure
  ::close(p[1]);
}

// The handed-over form: the kernel's name comes back beside the device,
// and a descriptor that is no TUN is closed.
TEST_F(TunTest, TunFromFDGivesTheKernelsName) {
  int fd;
  std::string name;
  ASSERT_NO_FATAL_FAILURE(OpenTunFd("h%d", fd, name));
  {
    netlab::InNamespace in(ns_);
    auto got = tunFromFD(loop_.io.get_executor(), fd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, name);
    EXPECT_EQ(got->device->Name(), name);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    got->device->Close();
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_FALSE(tunFromFD(loop_.io.get_executor(), p[0]).has_value());
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
  ::close(p[1]);
}

}  // namespace
}  // namespace kestramar::packet
