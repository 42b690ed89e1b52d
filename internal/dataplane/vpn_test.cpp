// The VPN host path: the exchangeable device and its reading tasks, the
// router's configurations for the host, the host's interfaces, and the
// JSON forms. Virtual time for the reading tasks' pauses.

#include <gtest/gtest.h>

#include <future>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/testing/device_reads.h"
#include "internal/dataplane/testing/recording_mesh.h"
#include "internal/dataplane/vpn.h"
#include "internal/dataplane/vpn_json.h"
#include "platform/base/event_count.h"
#include "platform/base/testing/io_loop.h"
#include "platform/mesh/linux_netmon.h"
#include "platform/netip/literals_test.h"
#include "platform/packet/pipe.h"

namespace kestramar::dataplane {
namespace {

using netip::Addr;
using netip::Prefix;

// Real time, unlike the manual clock the devices run on: it bounds the waits on other threads so
// that a lost completion fails the test instead of hanging it.
constexpr auto kVpnLimit = std::chrono::seconds(10);

using netip::testutil::P;
using netip::testutil::A;
std::vector<Prefix> Ps(std::initializer_list<const char*> l) {
  std::vector<Prefix> out;
  for (auto s : l) out.push_back(P(s));
  return out;
}

using testing::ReadNow;
using testing::StartRead;
// Sends `p` as a batch of one at offset 0, so the packet starts at the first byte. Taking the
// vector by value gives Write mutable bytes that live until it returns.
base::Status WriteOnePacket(packet::PacketDevice& dev, std::vector<std::uint8_t> p) {
  std::span<std::uint8_t> whole(p);
  auto n = dev.Write(std::span(&whole, 1), 0);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

TEST(VPNRoutes, KeepLocalCutsOnlyDefaultRoutes) {
  auto cut = keepLocal(Ps({"0.0.0.0/0", "::/0", "10.0.0.0/8"}), Ps({"192.168.1.0/24", "10.1.0.0/16"}));
  // 0.0.0.0/0 without 192.168.1.0/24 and 10.1.0.0/16; ::/0 and the /8 as
  // they were.
  std::vector<Prefix> want4;
  {
    // The expected pieces come from plain set arithmetic: the whole IPv4 space less the two local
    // routes. They stand where the default route stood, ahead of the routes that followed it.
    netip::IPSetBuilder b;
    b.AddPrefix(P("0.0.0.0/0"));
    b.RemovePrefix(P("192.168.1.0/24"));
    b.RemovePrefix(P("10.1.0.0/16"));
    want4 = b.Build().value().Prefixes();
  }
  std::vector<Prefix> want = want4;
  want.push_back(P("::/0"));
  want.push_back(P("10.0.0.0/8"));
  EXPECT_EQ(cut, want);

  auto one = keepLocal(Ps({"0.0.0.0/0"}), Ps({"192.168.1.0/24"}));
  ASSERT_EQ(one.size(), 24u);
  EXPECT_EQ(one.front(), P("0.0.0.0/1"));
  EXPECT_EQ(one.back(), P("224.0.0.0/3"));
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  for (const auto& p : one) EXPECT_FALSE(p.Contains(A("192.168.1.7"))) << p.ToString();

  // With nothing local to cut around, the default route stays a single prefix.
  EXPECT_EQ(keepLocal(Ps({"0.0.0.0/0"}), {}), Ps({"0.0.0.0/0"}));
}

TEST(VPNInterfaces, HostListWithoutTheVPNInterface) {
  std::vector<HostInterface> host{
      {"wlan0", 3, 1500, true, false, true, Ps({"192.168.1.5/24", "fe80::1/64"})},
      {"tun0", 9, 1280, true, false, false, Ps({"100.64.0.1/32"})},
      {"lo", 1, 65536, true, true, false, Ps({"127.0.0.1/8"})},
      {"rmnet0", 5, 1400, false, false, false, {}},
  };
  // Only tun0 goes; the other three keep the host's order, so lo moves up to index 1 and rmnet0 to
  // 2.
  auto list = hostInterfaces(host, "tun0");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "wlan0");
  EXPECT_EQ(list[0].index, 3);
  EXPECT_EQ(list[0].mtu, 1500);
  // The host's single `Up` becomes both IFF_UP and IFF_RUNNING.
  EXPECT_EQ(list[0].flags, unsigned(IFF_UP | IFF_RUNNING | IFF_MULTICAST));
  EXPECT_EQ(list[0].prefixes, Ps({"192.168.1.5/24", "fe80::1/64"}));
  EXPECT_EQ(list[1].name, "lo");
  EXPECT_TRUE(list[1].IsLoopback());
  EXPECT_EQ(list[2].name, "rmnet0");
  EXPECT_FALSE(list[2].IsUp());
  // An empty name, as the device has before a host gave one, matches none of the four, so nothing
  // is left out.
  EXPECT_EQ(hostInterfaces(host, "").size(), 4u);
}

TEST(VPNJSON, GoldenTextsWithEmptyListsAsArrays) {
  // The texts are compared byte for byte, so key order and the absence of spaces are part of the
  // format. An untouched VPNConfig carries an MTU of 1280.
  EXPECT_EQ(VPNConfigJSON(VPNConfig{}), R"({"addresses":[],"routes":[],"dns":[],"searchDomains":[],"mtu":1280})");
  VPNConfig c{Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}), Ps({"100.64.0.0/10"}),
              {A("100.100.100.100"), A("fd7a:115c:a1e0::53")}, {"corp.example."}, 1280};
  const std::string text = VPNConfigJSON(c);
  EXPECT_EQ(text,
            R"({"addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"routes":["100.64.0.0/10"],)"
            R"("dns":["100.100.100.100","fd7a:115c:a1e0::53"],"searchDomains":["corp.example."],"mtu":1280})");
  auto back = ParseVPNConfig(text);
  ASSERT_TRUE(back) << back.error().message();
  // Reading the written text must give an equal struct, which catches a key that one direction
  // spells differently from the other.
  EXPECT_EQ(*back, c);

  std::vector<HostInterface> host{{"wlan0", 3, 1500, true, false, true, Ps({"192.168.1.5/24"})},
                                  {"rmnet0", 5, 1400, false, false, false, {}}};
  const std::string hostText = HostInterfacesJSON(host);
  EXPECT_EQ(hostText,
            R"([{"name":"wlan0","index":3,"mtu":1500,"up":true,"loopback":false,"multicast":true,)"
            R"("addrs":["192.168.1.5/24"]},{"name":"rmnet0","index":5,"mtu":1400,"up":false,"loopback":false,)"
            R"("multicast":false,"addrs":[]}])");
  auto hostBack = ParseHostInterfaces(hostText);
  ASSERT_TRUE(hostBack) << hostBack.error().message();
  EXPECT_EQ(*hostBack, host);
  EXPECT_EQ(HostInterfacesJSON({}), "[]");

  // Only the start of each message is compared: what follows "dns: " or "invalid JSON" comes from
  // the address or JSON parser and may be worded differently.
  const struct {
    const char* text;
    const char* want;
  } bad[] = {
      {R"({"routes":"10.0.0.0/8"})", "routes: not a list"},
      {R"({"dns":["not an address"]})", "dns: "},
      {R"({"mtu":"big"})", "mtu: not a whole number"},
      {"[", "invalid JSON"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = ParseVPNConfig(b.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(b.want)) << r.error().message();
  }
}

// A device that tells when it was closed.
class ProbeDevice final : public packet::PacketDevice {
 public:
  ProbeDevice(std::unique_ptr<packet::PacketDevice> d, std::shared_ptr<std::atomic<int>> closes)
      : d_(std::move(d)), closes_(std::move(closes)) {}
  std::string Name() const override { return d_->Name(); }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return d_->Mtu(); }
  void AsyncRead(std::span<std::uint8_t> b, std::span<packet::PacketSlot> s, ReadHandler done) override {
    d_->AsyncRead(b, s, std::move(done));
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> p, std::size_t o) override {
    return d_->Write(p, o);
  }
  void AsyncNextEvent(EventHandler done) override { d_->AsyncNextEvent(std::move(done)); }
  void Close() override {
    ++*closes_;
    d_->Close();
  }

 private:
  std::unique_ptr<packet::PacketDevice> d_;
  // Shared with the test, because the device itself belongs to the vpnTUN and may be destroyed
  // before the test reads the count.
  std::shared_ptr<std::atomic<int>> closes_;
};

// The loop and the clock are declared ahead of `tun`, which is built from both and keeps a
// reference to the clock; members are destroyed in reverse, so the fixture lets go of the device
// first.
struct VPNDeviceFixture : ::testing::Test {
  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<vpnTUN> tun = newVPNTUN(loop.io.get_executor(), clock, 1280);
};

TEST_F(VPNDeviceFixture, CarriesTheCurrentDevicesPackets) {
  EXPECT_EQ(tun->Name(), "");
  ASSERT_TRUE(WriteOnePacket(*tun, std::vector<std::uint8_t>(40, 0x45))) << "no device: written, dropped";
  // This read starts while there is no device and must stay pending, to be served by the first
  // packet of the device swapped in below.
  auto waiting = StartRead(*tun, 2048);

  auto [mine, host] = packet::MakePacketPipe(loop.io.get_executor(), {.mtu = 1500});
  packet::PipeDevice* hostSide = host.get();
  auto closes = std::make_shared<std::atomic<int>>(0);
  tun->replace(std::make_unique<ProbeDevice>(std::move(mine), closes), "tun7");
  EXPECT_EQ(tun->Name(), "tun7");
  ASSERT_TRUE(WriteOnePacket(*hostSide, std::vector<std::uint8_t>(100, 0x45)));
  ASSERT_EQ(waiting.wait_for(kVpnLimit), std::future_status::ready);
  auto first = waiting.get();
  ASSERT_TRUE(first.r) << first.r.error().message();
  EXPECT_EQ(first.slot.offset, 64u);
  EXPECT_EQ(first.slot.size, 100u);

  ASSERT_TRUE(WriteOnePacket(*hostSide, std::vector<std::uint8_t>(1500, 0x45)));
  // A read needs the packet's size plus 128 bytes. For 1500 that is 1628, so a buffer of 1600
  // fails and uses the packet up.
  auto small = ReadNow(*tun, 1600);
  ASSERT_FALSE(small.r);
  EXPECT_TRUE(small.r.error().Is(packet::kTooManySegments));
  // A different first byte tells this packet from the lost one, and 1628 is the exact fit: 64
  // bytes in front, 1500 of packet, 64 behind.
  ASSERT_TRUE(WriteOnePacket(*hostSide, std::vector<std::uint8_t>(1500, 0x46)));
  auto fits = ReadNow(*tun, 1628);
  ASSERT_TRUE(fits.r);
  EXPECT_EQ(fits.slot.offset, 64u);
  EXPECT_EQ(fits.slot.size, 1500u);
  EXPECT_EQ(fits.buf[64], 0x46) << "the lost packet is gone, the next one whole";

  // Toward the host, and the replacement with none closing the device.
  ASSERT_TRUE(WriteOnePacket(*tun, std::vector<std::uint8_t>(60, 0x45)));
  auto atHost = ReadNow(*hostSide, 2048);
  ASSERT_TRUE(atHost.r);
  EXPECT_EQ(atHost.slot.size, 60u);
  tun->replace(nullptr, "");
  EXPECT_EQ(tun->Name(), "");
  // The count can be read at once because replace closes the old device before it returns. Exactly
  // 1 also shows that nothing closed it twice.
  EXPECT_EQ(closes->load(), 1) << "the old device is closed";
  ASSERT_TRUE(WriteOnePacket(*tun, std::vector<std::uint8_t>(60, 0x45)));

  auto pending = StartRead(*tun, 2048);
  tun->Close();
  // A second Close must be harmless; the count of events below would show a queue that was
  // disturbed.
  tun->Close();
  ASSERT_EQ(pending.wait_for(kVpnLimit), std::future_status::ready);
  EXPECT_TRUE(pending.get().r.error().Is(packet::kFileAlreadyClosed));
  EXPECT_TRUE(ReadNow(*tun, 2048).r.error().Is(packet::kFileAlreadyClosed));
  std::promise<int> events;
  auto seen = std::make_shared<int>(0);
  // The result packs both answers into one number: tens for the first, ones for the second. The up
  // event queued at creation gives 1, the closed queue gives 0, so 10 is expected; 11 would mean a
  // second event. The handlers refer to `events` on the stack, so the test must wait for the
  // future before it ends.
  tun->AsyncNextEvent([&, seen](base::Result<packet::DeviceEvent> e) {
    *seen += e.has_value();
    tun->AsyncNextEvent([&, seen](base::Result<packet::DeviceEvent> e2) {
      events.set_value(*seen * 10 + (e2.has_value() ? 1 : 0));
    });
  });
  auto ev = events.get_future();
  ASSERT_EQ(ev.wait_for(kVpnLimit), std::future_status::ready);
  EXPECT_EQ(ev.get(), 10) << "the up event, then the closed queue";
}

// A device whose reads all fail, counted with their times.
class FailingDevice final : public packet::PacketDevice {
 public:
  FailingDevice(boost::asio::any_io_executor ex, const base::Clock& clock) : ex_(ex), clock_(clock) {}
  std::string Name() const override { return "bad0"; }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return 1280; }
  void AsyncRead(std::span<std::uint8_t>, std::span<packet::PacketSlot>, ReadHandler done) override {
    {
      std::lock_guard lock(mu);
      times.push_back(clock_.Now());
    }
    reads.Add();
    // Every read ends in an error, before and after Close; only the message differs.
    packet::internal::PostRead(ex_, std::move(done), base::Fail(closed.load() ? "closed" : "device went away"));
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> p, std::size_t) override {
    return p.size();
  }
  void AsyncNextEvent(EventHandler) override {}
  void Close() override { closed = true; }

  std::mutex mu;
  std::vector<base::TimePoint> times;
  base::EventCount reads;
  std::atomic<bool> closed{false};

 private:
  boost::asio::any_io_executor ex_;
  const base::Clock& clock_;
};

TEST_F(VPNDeviceFixture, AFailingDeviceIsReadAgainAfterGrowingPauses) {
  auto dev = std::make_unique<FailingDevice>(loop.io.get_executor(), clock);
  // The vpnTUN takes ownership in the next step, so this pointer is good only while the device
  // stays swapped in, which is until Close at the end.
  FailingDevice* d = dev.get();
  tun->replace(std::move(dev), "bad0");
  ASSERT_TRUE(d->reads.WaitFor(1, std::chrono::milliseconds(10000)));
  using std::chrono::milliseconds;
  // The pause doubles from kVPNMinPause; after 512 ms it would be 1024 but is held at
  // kVPNMaxPause, and the repeated 1000 shows that it stays there.
  const milliseconds pauses[] = {milliseconds(1),   milliseconds(2),   milliseconds(4),    milliseconds(8),
                                 milliseconds(16),  milliseconds(32),  milliseconds(64),   milliseconds(128),
                                 milliseconds(256), milliseconds(512), milliseconds(1000), milliseconds(1000)};
  std::uint64_t n = 1;
  for (auto p : pauses) {
    SCOPED_TRACE(p.count());
    // The reading task arms its timer on another thread. Moving the clock before that would make
    // the pause count from the later time, and the read would not come when expected.
    ASSERT_TRUE(clock.WaitArmedTimers(1, kVpnLimit));
    // Stopping one nanosecond short and then taking that last step pins the pause exactly: a
    // shorter one shows as an early read, a longer one as a read that never comes.
    clock.Advance(p - std::chrono::nanoseconds(1));
    EXPECT_EQ(d->reads.Load(), n) << "not before its time";
    clock.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(d->reads.WaitFor(++n, std::chrono::milliseconds(10000)));
  }
  tun->Close();
}

// A host that hands out descriptors by script and records the calls.
struct ScriptedHost final : VPNHost {
  std::mutex mu;
  std::vector<VPNConfig> calls;
  std::vector<base::Result<int>> replies;
  std::vector<HostInterface> interfaces;
  std::vector<Addr> nameservers;
  base::Result<int> Establish(const VPNConfig& c) override {
    std::lock_guard lock(mu);
    // The call is recorded before a reply is chosen, so refused calls count in `calls` as well.
    calls.push_back(c);
    // Replies are used up from the front; once the script is empty, each call gets descriptor 100.
    if (replies.empty()) return 100;
    auto r = replies.front();
    replies.erase(replies.begin());
    return r;
  }
  base::Result<std::vector<HostInterface>> Interfaces() override { return interfaces; }
  std::vector<Addr> Nameservers() override { return nameservers; }
  base::Status Protect(int) override { return base::Ok(); }
};

// Descriptors become pipe devices named after them; the test keeps the
// far ends to see which devices are still open.
struct FakeFDs {
  boost::asio::any_io_executor ex;
  std::map<int, std::unique_ptr<packet::PipeDevice>> far;
  TunFromFDFunc fn() {
    // The function keeps a pointer to this object, so the FakeFDs must stay in place for as long
    // as the engine may ask for a device.
    return [this](const boost::asio::any_io_executor&, int fd) -> base::Result<packet::FdTun> {
      // 666 is the agreed number for a descriptor that cannot be opened as a TUN; others succeed
      // and give a device named after them, such as "tun100".
      if (fd == 666) return base::Fail("not a TUN descriptor");
      auto [mine, other] = packet::MakePacketPipe(ex);
      far[fd] = std::move(other);
      return packet::FdTun{std::move(mine), "tun" + std::to_string(fd)};
    };
  }
};

// A VPN-mode engine on the manual clock with a scripted host, fake
// descriptors and a recording mesh.
class VPNEngine : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<Engine>> StartEngine() {
    Options o;
    o.Hosted = true;
    o.Clock = &clock;
    o.VPN = host;
    return StartWith(NewNodeKey().privateText, std::move(o),
                     StartHooks{.newMesh = testing::RecordingFactory(mesh), .tunFromFD = fds.fn()});
  }

  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  FakeFDs fds{loop.io.get_executor(), {}};
  // Not owned: null until StartEngine, then the mesh that the factory made for the engine.
  testing::RecordingMesh* mesh = nullptr;
};

TEST_F(VPNEngine, RouterHandsTheHostItsConfigurations) {
  host->interfaces = {{"wlan0", 3, 1500, true, false, true, Ps({"192.168.1.5/24"})},
                      {"tun100", 9, 1280, true, false, false, {}}};
  host->nameservers = {A("192.168.1.1"), A("100.100.100.100"), A("fd7a:115c:a1e0::53")};
  auto started = StartEngine();
  ASSERT_TRUE(started) << started.error().message();
  auto e = *started;
  auto* impl = static_cast<engine*>(e.get());
  EXPECT_EQ(e->TUNName(), "vpn");
  ASSERT_NE(mesh->setup.router, nullptr);
  mesh::Router& router = *mesh->setup.router;
  ASSERT_NE(impl->vpn, nullptr);

  // No addresses: no DNS, though a resolver is set.
  ASSERT_TRUE(e->SetDNS(DNSSettings{.Resolver = netip::AddrPort(A("100.100.100.100"), 53), .SearchDomains = {"corp."}}));
  // Without a configuration the host still gets a call, with everything at its initial values. It
  // is the first call, so setting the DNS above asked the host nothing by itself.
  ASSERT_TRUE(router.Set(std::nullopt));
  ASSERT_EQ(host->calls.size(), 1u);
  EXPECT_EQ(host->calls[0], VPNConfig{});
  EXPECT_EQ(impl->vpn->Name(), "tun100");
  EXPECT_EQ(impl->vpnTUNName(), "tun100");

  const mesh::RouterConfig meshOnly{Ps({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                                    Ps({"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}), {}};
  ASSERT_TRUE(router.Set(meshOnly));
  ASSERT_TRUE(router.Set(meshOnly));
  ASSERT_EQ(host->calls.size(), 2u) << "an equal configuration asks the host once";
  // The peers' routes come first, then one host route per resolver address, so that questions to
  // the mesh resolver enter the interface.
  EXPECT_EQ(host->calls[1].Routes,
            Ps({"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "100.100.100.100/32", "fd7a:115c:a1e0::53/128"}));
  EXPECT_EQ(host->calls[1].DNS, (std::vector<Addr>{A("100.100.100.100"), A("fd7a:115c:a1e0::53")}));
  EXPECT_EQ(host->calls[1].SearchDomains, std::vector<std::string>{"corp."});
  EXPECT_EQ(impl->vpn->Name(), "tun100");

  // A failing host, or a descriptor that is no TUN: the old device stays
  // and the next Set asks again.
  const mesh::RouterConfig all{meshOnly.local_addrs, Ps({"0.0.0.0/0"}), {}};
  // One reply for each of the next three Set calls: a refusal, a descriptor that is no TUN, and a
  // negative one meaning no device.
  host->replies = {base::Fail("host said no"), 666, -1};
  auto refused = router.Set(all);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "host said no");
  // The same configuration reaches the host again because a failed Set is not remembered as the
  // last one; otherwise it would count as unchanged.
  auto notTun = router.Set(all);
  ASSERT_FALSE(notTun);
  EXPECT_EQ(impl->vpn->Name(), "tun100");
  // A negative descriptor removes the device and leaves the name.
  ASSERT_TRUE(router.Set(all));
  // Two calls before, then three for `all`, the failed ones included.
  ASSERT_EQ(host->calls.size(), 5u);
  EXPECT_EQ(host->calls[4].Routes, Ps({"0.0.0.0/0", "fd7a:115c:a1e0::53/128"}));
  EXPECT_EQ(impl->vpn->Name(), "");
  // The two names part here: the device has none now, while the engine still remembers the last
  // interface and can go on leaving it out.
  EXPECT_EQ(impl->vpnTUNName(), "tun100");

  host->replies = {101};
  ASSERT_TRUE(router.Set(meshOnly));
  EXPECT_EQ(impl->vpn->Name(), "tun101");
  EXPECT_EQ(impl->vpnTUNName(), "tun101");

  // The host's list still holds wlan0 and tun100. With tun101 as the current name neither is left
  // out; once descriptor 100 is back below, tun100 is dropped and wlan0 remains.
  auto ifs = impl->vpnInterfaces();
  ASSERT_TRUE(ifs);
  ASSERT_EQ(ifs->size(), 2u) << "tun100 is no longer the VPN's interface";
  host->replies = {100};
  ASSERT_TRUE(router.Set(all));
  ifs = impl->vpnInterfaces();
  ASSERT_TRUE(ifs);
  ASSERT_EQ(ifs->size(), 1u);
  EXPECT_EQ((*ifs)[0].name, "wlan0");
  // The mesh resolver's own two addresses are taken out of the host's nameservers, since
  // forwarding to them would lead back into the engine.
  EXPECT_EQ(e->BaseNameservers(), std::vector<Addr>{A("192.168.1.1")});
  e->Close();
}

// While a look at the network is pending, further requests join it: a
// burst of NetworkChanged calls arms one check, and one check runs.
TEST_F(VPNEngine, RepeatedNetworkChangesLeaveOneRequest) {
  host->interfaces = {{"wlan0", 3, 1500, true, false, true, Ps({"192.168.1.5/24"})}};
  auto started = StartEngine();
  ASSERT_TRUE(started) << started.error().message();
  auto e = *started;
  auto* mon = dynamic_cast<mesh::LinuxNetMon*>(static_cast<engine*>(e.get())->netMon.get());
  ASSERT_NE(mon, nullptr);
  // The first look must be over before the burst, so that the counts below belong to the burst
  // alone.
  ASSERT_TRUE(mon->checks.WaitFor(1, std::chrono::seconds(10))) << "the first look at start";

  // The clock stands still, so nothing armed before these calls has run.
  for (int i = 0; i < 1000; ++i) e->NetworkChanged();
  EXPECT_EQ(mon->checks_armed.Load(), 1u);
  // Enough virtual time for the armed check to come due. The second check is then the burst's, and
  // the armed count still at 1 shows that none of the other 999 requests left a timer behind.
  clock.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(mon->checks.WaitFor(2, std::chrono::seconds(10)));
  EXPECT_EQ(mon->checks_armed.Load(), 1u) << "one check for the whole burst";
  e->Close();
}

}  // namespace
}  // namespace kestramar::dataplane
