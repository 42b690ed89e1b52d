#include "platform/wireguard/device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "platform/base/testing/io_loop.h"
#include "platform/packet/pipe.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/testing_pair.h"

namespace kestramar::wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }
netip::AddrPort AP(std::string_view s) { return *netip::AddrPort::Parse(s); }

std::vector<std::uint8_t> IpPacket(const netip::Addr& src, const netip::Addr& dst, std::size_t n,
                                   std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(n, fill);
  if (src.Is4()) {
    p = testing::Packet(n, fill);
    const auto s4 = src.As4(), d4 = dst.As4();
    std::copy(s4.begin(), s4.end(), p.begin() + 12);
    std::copy(d4.begin(), d4.end(), p.begin() + 16);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>((n - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(n - 40);
    p[6] = 59;
    std::copy(src.As16().begin(), src.As16().end(), p.begin() + 8);
    std::copy(dst.As16().begin(), dst.As16().end(), p.begin() + 24);
  }
  return p;
}

struct CountingCounter final : Counter {
  std::atomic<std::uint64_t> n{0};
  void Add(std::uint64_t v) override { n += v; }
};

// Reads packets the device wrote, waiting on the read's own completion.
std::optional<std::vector<std::uint8_t>> ReadFrom(packet::PacketDevice& d, std::chrono::milliseconds wait) {
  struct State {
    packet::Buffer buf = packet::SharedPool().Get(4096);
    packet::PacketSlot slot;
    std::promise<std::optional<std::vector<std::uint8_t>>> done;
  };
  auto st = std::make_shared<State>();
  auto fut = st->done.get_future();
  d.AsyncRead(st->buf.bytes(), std::span(&st->slot, 1), [st](base::Result<std::size_t> r) {
    if (!r) {
      st->done.set_value(std::nullopt);
      return;
    }
    auto b = st->buf.bytes().subspan(st->slot.offset, st->slot.size);
    st->done.set_value(std::vector<std::uint8_t>(b.begin(), b.end()));
  });
  if (fut.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

void WriteTo(packet::PacketDevice& d, std::vector<std::uint8_t> p) {
  std::span<std::uint8_t> s(p);
  const std::span<std::uint8_t> one[] = {s};
  ASSERT_TRUE(d.Write(one, 0));
}

// Waits until `cond` holds, looking again each time the loop's thread has
// run everything queued to it so far (the device's work is queued there),
// for at most 10 s of real time.
template <class F>
bool Eventually(base::testutil::IoLoop& loop, F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::promise<void> ran;
    boost::asio::post(loop.io, [&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::yield();
  }
  return true;
}

// Counts how often the device closes its packet device.
class CountingDevice final : public packet::PacketDevice {
 public:
  explicit CountingDevice(std::unique_ptr<packet::PipeDevice> d) : d_(std::move(d)) {}
  std::string Name() const override { return d_->Name(); }
  std::optional<int> File() const override { return std::nullopt; }
  int Mtu() const override { return d_->Mtu(); }
  void AsyncRead(std::span<std::uint8_t> b, std::span<packet::PacketSlot> s, ReadHandler h) override {
    d_->AsyncRead(b, s, [this, h = std::move(h)](base::Result<std::size_t> r) mutable {
      // A test can turn the next completed read into a failure of the device.
      if (r && fail_reads.load()) r = base::Fail("device fell over");
      h(std::move(r));
    });
  }
  base::Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> p, std::size_t off) override {
    if (on_write) on_write();
    writes += p.size();
    return d_->Write(p, off);
  }
  void AsyncNextEvent(EventHandler h) override { d_->AsyncNextEvent(std::move(h)); }
  void Close() override {
    ++closes;
    d_->Close();
  }
  std::atomic<int> closes{0};
  std::atomic<bool> fail_reads{false};
  std::atomic<std::size_t> writes{0};
  std::function<void()> on_write;  // set before traffic flows

 private:
  std::unique_ptr<packet::PipeDevice> d_;
};

struct Node {
  Node(boost::asio::any_io_executor ex, const base::ManualClock& clock, netip::AddrPort addr, std::string name,
       DeviceOptions opts = {})
      : bind(ex, addr) {
    packet::PacketPipeOptions po;
    po.mtu = 1920;
    po.name_a = name;
    auto [dev, host_end] = packet::MakePacketPipe(ex, po);
    tun = std::make_unique<CountingDevice>(std::move(dev));
    host = std::move(host_end);
    opts.clock = &clock;
    opts.handshake_completed_initiator = &initiator;
    opts.handshake_completed_responder = &responder;
    priv = Key::GeneratePrivate();
    pub = *priv.Public();
    wg = std::make_unique<Device>(ex, *tun, bind,
                                  DeviceLogger{[this](std::string_view l) { Log(l); },
                                               [this](std::string_view l) { Log(l); }},
                                  opts);
  }
  void Log(std::string_view l) {
    std::lock_guard lock(log_mu);
    log.emplace_back(l);
    if (watch && !watch_seen && l.find(*watch) != std::string_view::npos) {
      watch_seen = true;
      watched.set_value();
    }
  }
  // A future that is ready once a line holding `text` was logged.
  std::future<void> WatchFor(std::string text) {
    std::lock_guard lock(log_mu);
    watch = std::move(text);
    watched = {};
    watch_seen = false;
    return watched.get_future();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(log_mu);
    return log;
  }
  MemoryBind bind;
  std::unique_ptr<CountingDevice> tun;
  std::unique_ptr<packet::PipeDevice> host;
  CountingCounter initiator, responder;
  Key priv, pub;
  std::mutex log_mu;
  std::vector<std::string> log;
  std::optional<std::string> watch;
  std::promise<void> watched;
  bool watch_seen = false;
  std::unique_ptr<Device> wg;
};

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest()
      : clock(base::FromUnixMillis(1'700'000'000'000)),
        a(loop.io.get_executor(), clock, AP("10.0.0.1:51820"), "wga"),
        b(loop.io.get_executor(), clock, AP("10.0.0.2:51821"), "wgb") {
    MemoryBind::Connect(a.bind, b.bind);
  }
  ~DeviceTest() override {
    a.wg->Close();
    b.wg->Close();
  }

  // Each side knows the other with one IPv4 and one IPv6 address.
  void Configure() {
    ASSERT_TRUE(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nlisten_port=51820\npublic_key=" + b.pub.Hex() +
                             "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\nallowed_ip=fd00::2/128\n"));
    ASSERT_TRUE(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\npublic_key=" + a.pub.Hex() +
                             "\nendpoint=10.0.0.1:51820\nallowed_ip=10.1.0.1/32\nallowed_ip=fd00::1/128\n"));
    ASSERT_TRUE(a.wg->Up());
    ASSERT_TRUE(b.wg->Up());
  }

  // A packet from a's host to b's, and its arrival.
  bool Carry(Node& from, Node& to, const netip::Addr& src, const netip::Addr& dst, std::size_t n) {
    auto p = IpPacket(src, dst, n, static_cast<std::uint8_t>(n));
    WriteTo(*from.host, p);
    auto got = ReadFrom(*to.host, milliseconds(5000));
    return got && *got == p;
  }

  base::testutil::IoLoop loop;
  base::ManualClock clock;
  Node a, b;
};

std::map<std::string, std::string> GetMap(const std::string& text) {
  std::map<std::string, std::string> m;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const auto line = text.substr(at, nl - at);
    at = nl + 1;
    const auto eq = line.find('=');
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

TEST_F(DeviceTest, CarriesPacketsBothWaysInBothFamilies) {
  Configure();
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  EXPECT_TRUE(Carry(b, a, A("10.1.0.2"), A("10.1.0.1"), 1400));
  EXPECT_TRUE(Carry(a, b, A("fd00::1"), A("fd00::2"), 80));
  EXPECT_TRUE(Carry(b, a, A("fd00::2"), A("fd00::1"), 1280));
  EXPECT_EQ(a.initiator.n, 1u);
  EXPECT_EQ(b.responder.n, 1u);
  EXPECT_EQ(a.responder.n + b.initiator.n, 0u);
  // A packet to an address no peer takes goes nowhere.
  WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("10.1.0.9"), 60));
  EXPECT_TRUE(Eventually(loop, [&] { return a.wg->Counters().no_route == 1; }));
}

TEST_F(DeviceTest, InboundPacketOutsideThePeersPrefixesIsDropped) {
  Configure();
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  // a's host sends with a source b does not give to a.
  WriteTo(*a.host, IpPacket(A("10.1.0.7"), A("10.1.0.2"), 100));
  EXPECT_TRUE(Eventually(loop, [&] { return b.wg->Counters().bad_source == 1; }));
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 120));
}

TEST_F(DeviceTest, EachSettingAloneShowsInTheGetText) {
  auto& d = *a.wg;
  const Key peer = Key::GeneratePrivate();
  const Key psk = Key::GeneratePrivate();
  const std::string pk = "public_key=" + peer.Hex() + "\n";
  struct Case {
    std::string text;
    std::string key, want;
  };
  const std::vector<Case> cases = {
      {"private_key=" + a.priv.Hex() + "\n", "private_key", a.priv.Hex()},
      {"listen_port=4242\n", "listen_port", "4242"},
      {"fwmark=77\n", "fwmark", "77"},
      {pk, "public_key", peer.Hex()},
      {pk + "preshared_key=" + psk.Hex() + "\n", "preshared_key", psk.Hex()},
      {pk + "endpoint=[2001:db8::1]:53\n", "endpoint", "[2001:db8::1]:53"},
      {pk + "persistent_keepalive_interval=25\n", "persistent_keepalive_interval", "25"},
      {pk + "allowed_ip=10.3.4.5/24\n", "allowed_ip", "10.3.4.0/24"},
      {pk + "protocol_version=1\n", "protocol_version", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(d.IpcSet(c.text));
    EXPECT_EQ(GetMap(d.IpcGet())[c.key], c.want);
  }
  // The pipe's up event brought the device up: the mark and the port are
  // the bind's.
  ASSERT_TRUE(d.Up());
  EXPECT_EQ(a.bind.Mark(), 77u);
  EXPECT_EQ(d.ListenPort(), 4242);
  // Get of a fresh peer: no handshake.
  auto m = GetMap(d.IpcGet());
  EXPECT_EQ(m["last_handshake_time_sec"], "0");
  EXPECT_EQ(m["last_handshake_time_nsec"], "0");
  ASSERT_TRUE(d.IpcSet("fwmark=0\n"));
  EXPECT_FALSE(GetMap(d.IpcGet()).contains("fwmark"));
  const auto opens = a.bind.Opens();
  ASSERT_TRUE(d.IpcSet("listen_port=0\n"));  // reopens on a port of the bind's choice
  EXPECT_EQ(a.bind.Opens(), opens + 1);
  EXPECT_TRUE(a.bind.IsOpen());
}

TEST_F(DeviceTest, RefusedLinesNameTheKeyNeverTheValue) {
  auto& d = *a.wg;
  const Key peer = Key::GeneratePrivate();
  const std::string pk = "public_key=" + peer.Hex() + "\n";
  const std::string upper = [&] {
    std::string h = peer.Hex();
    for (auto& c : h) c = static_cast<char>(std::toupper(c));
    return h;
  }();
  struct Case {
    std::string name, text, secret;
  };
  const std::vector<Case> cases = {
      {"bad hex", "private_key=zz" + peer.Hex().substr(2) + "\n", "zz" + peer.Hex().substr(2)},
      {"63 digits", "private_key=" + peer.Hex().substr(1) + "\n", peer.Hex().substr(1)},
      {"upper case", "private_key=" + upper + "\n", upper},
      {"unknown key", "colour=blue\n", "blue"},
      {"unknown peer key", pk + "listen_port=1\n", "listen_port=1"},
      {"protocol 2", pk + "protocol_version=2\n", "protocol_version=2"},
      {"bad prefix", pk + "allowed_ip=10.0.0.0/33\n", "10.0.0.0/33"},
      {"bad endpoint", pk + "endpoint=host.example:1\n", "host.example"},
      {"port too big", "listen_port=65536\n", "65536"},
      {"no equals", "private_key\n", ""},
      {"1,025-byte line", "allowed_ip=" + std::string(1025 - 11, '1') + "\n", std::string(1014, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = d.IpcSet(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(IpcErrnoOf(st.error()), EINVAL);
    if (!c.secret.empty()) {
      EXPECT_EQ(st.error().message().find(c.secret), std::string::npos) << st.error().message();
      for (const auto& l : a.Lines()) EXPECT_EQ(l.find(c.secret), std::string::npos) << l;
    }
  }
  // Lines before the failing one stay applied.
  auto st = d.IpcSet("listen_port=999\nfwmark=nope\n");
  EXPECT_FALSE(st);
  EXPECT_EQ(GetMap(d.IpcGet())["listen_port"], "999");
}

TEST_F(DeviceTest, PeerSections) {
  auto& d = *a.wg;
  ASSERT_TRUE(d.IpcSet("private_key=" + a.priv.Hex() + "\n"));
  const Key p1 = *Key::GeneratePrivate().Public(), p2 = *Key::GeneratePrivate().Public();
  // update_only for an unknown peer makes nothing, and its other lines are
  // ignored.
  ASSERT_TRUE(d.IpcSet("public_key=" + p1.Hex() + "\nupdate_only=true\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_TRUE(d.Peers().empty());
  // Two sections; the second takes a prefix from the first.
  ASSERT_TRUE(d.IpcSet("public_key=" + p1.Hex() + "\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npublic_key=" +
                       p2.Hex() + "\nallowed_ip=10.2.0.0/16\n"));
  ASSERT_EQ(d.Peers().size(), 2u);
  EXPECT_EQ(d.Stats(p1)->allowed, std::vector{*netip::Prefix::Parse("10.1.0.0/16")});
  EXPECT_EQ(d.Stats(p2)->allowed, std::vector{*netip::Prefix::Parse("10.2.0.0/16")});
  // update_only on a known peer updates; replace then add.
  ASSERT_TRUE(d.IpcSet("public_key=" + p1.Hex() +
                       "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=192.168.7.1/24\n"));
  EXPECT_EQ(d.Stats(p1)->allowed, std::vector{*netip::Prefix::Parse("192.168.7.0/24")});
  // remove takes the peer and its prefixes.
  ASSERT_TRUE(d.IpcSet("public_key=" + p2.Hex() + "\nremove=true\n"));
  EXPECT_FALSE(d.Stats(p2));
  // A peer with our own key is never made.
  ASSERT_TRUE(d.IpcSet("public_key=" + a.pub.Hex() + "\nallowed_ip=10.9.0.0/16\n"));
  EXPECT_EQ(d.Peers().size(), 1u);
  ASSERT_TRUE(d.IpcSet("replace_peers=true\n"));
  EXPECT_TRUE(d.Peers().empty());
}

TEST_F(DeviceTest, TextsOfTheCallers) {
  // The hosted runtime's full form and its update form, with an endpoint the
  // bind resolves by name.
  a.bind.AddAlias("client", AP("10.0.0.2:51821"));
  const Key client = b.pub;
  ASSERT_TRUE(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nreplace_peers=true\npublic_key=" + client.Hex() +
                           "\nendpoint=client\nreplace_allowed_ips=true\nallowed_ip=100.64.0.7/32\n"));
  ASSERT_TRUE(a.wg->IpcSet("public_key=" + client.Hex() +
                           "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=100.64.0.7/32\nallowed_ip="
                           "100.64.0.8/32\n"));
  EXPECT_EQ(a.wg->Stats(client)->allowed.size(), 2u);
  EXPECT_EQ(a.wg->Stats(client)->endpoint, "10.0.0.2:51821");
  // The exit tunnel's form.
  const Key psk = Key::GeneratePrivate();
  ASSERT_TRUE(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\npublic_key=" + a.pub.Hex() +
                           "\npreshared_key=" + psk.Hex() +
                           "\nendpoint=10.0.0.1:51820\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"
                           "allowed_ip=::/0\n"));
  auto s = b.wg->Stats(a.pub);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->persistent_keepalive, seconds(25));
  EXPECT_EQ(s->preshared, psk);
  EXPECT_EQ(s->allowed.size(), 2u);
}

TEST_F(DeviceTest, GetTextAfterTrafficReadsBack) {
  Configure();
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 200));
  ASSERT_TRUE(Carry(b, a, A("10.1.0.2"), A("10.1.0.1"), 300));
  // Read as the hosted runtime reads it: split at newlines and at the first
  // "=", the later line winning.
  const auto m = GetMap(a.wg->IpcGet());
  EXPECT_EQ(m.at("endpoint"), "10.0.0.2:51821");
  const auto sec = std::stoll(m.at("last_handshake_time_sec"));
  EXPECT_EQ(sec, 1'700'000'000);
  EXPECT_EQ(m.at("last_handshake_time_nsec"), "0");
  // a sent its initiation (148) and a 200-byte packet (sealed: 16 + 208 +
  // 16); it received the response (92) and 300 bytes (16 + 304 + 16).
  EXPECT_EQ(std::stoll(m.at("tx_bytes")), 148 + 16 + 208 + 16);
  EXPECT_EQ(std::stoll(m.at("rx_bytes")), 92 + 16 + 304 + 16);
  EXPECT_EQ(m.at("protocol_version"), "1");
}

std::size_t CountType(const std::vector<MemoryBind::SentDatagram>& sent, MessageType t) {
  std::size_t n = 0;
  for (const auto& d : sent) n += !d.bytes.empty() && d.bytes[0] == static_cast<std::uint8_t>(t);
  return n;
}

TEST_F(DeviceTest, InitiationNotificationComesBeforeTheResponseAndNeverForAReplay) {
  Configure();
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  auto notes = b.bind.Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].kind, EndpointNote::Kind::kInitiation);
  EXPECT_EQ(notes[0].peer, a.pub);
  EXPECT_EQ(notes[0].from, AP("10.0.0.1:51820"));
  // b had sent nothing when it was told: the response came after.
  EXPECT_EQ(notes[0].sent_before, 0u);
  EXPECT_EQ(CountType(b.bind.Sent(), MessageType::kResponse), 1u);
  std::size_t initiations = 0;
  for (const auto& n : notes) initiations += n.kind == EndpointNote::Kind::kInitiation;
  EXPECT_EQ(initiations, 1u);

  // The same initiation again, from a new source: dropped, no note, no
  // answer.
  std::vector<std::uint8_t> init;
  for (const auto& d : a.bind.Sent()) {
    if (d.bytes[0] == 1) init = d.bytes;
  }
  ASSERT_EQ(init.size(), kInitiationSize);
  const auto before = b.bind.Notes().size();
  b.bind.Inject(AP("10.0.0.99:4000"), init);
  EXPECT_TRUE(Eventually(loop, [&] { return b.wg->CoreDrops(Drop::kOldTimestamp) == 1; }));
  EXPECT_EQ(b.bind.Notes().size(), before);
  EXPECT_EQ(CountType(b.bind.Sent(), MessageType::kResponse), 1u);
}

TEST_F(DeviceTest, DataFromANewSourceIsFromThePeerAndMovesItsEndpoint) {
  Configure();
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  a.bind.SetAddress(AP("10.0.0.1:6000"));
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  const auto notes = b.bind.Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().kind, EndpointNote::Kind::kFromPeer);
  EXPECT_EQ(notes.back().from, AP("10.0.0.1:6000"));
  EXPECT_EQ(notes.back().peer, a.pub);
  EXPECT_EQ(b.wg->Stats(a.pub)->endpoint, "10.0.0.1:6000");
  // b's answer goes to the new address, without a new handshake.
  ASSERT_TRUE(Carry(b, a, A("10.1.0.2"), A("10.1.0.1"), 100));
  EXPECT_EQ(a.initiator.n + b.initiator.n, 1u);
  // The response a consumed was from the peer too.
  const auto an = a.bind.Notes();
  ASSERT_FALSE(an.empty());
  EXPECT_EQ(an.front().kind, EndpointNote::Kind::kFromPeer);
  EXPECT_EQ(an.front().peer, b.pub);
}

TEST_F(DeviceTest, HandshakesCountInTheirRoles) {
  Configure();
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));  // a initiates: 1
  // Two forced within 5 s send one initiation.
  const auto inits = CountType(a.bind.Sent(), MessageType::kInitiation);
  const auto sent = a.bind.Sent().size();
  clock.Advance(seconds(6));
  ASSERT_TRUE(a.wg->ForceHandshake(b.pub));
  ASSERT_TRUE(a.wg->ForceHandshake(b.pub));
  EXPECT_TRUE(Eventually(loop, [&] { return a.initiator.n == 2; }));  // 2
  ASSERT_TRUE(a.bind.WaitSent(sent + 1, milliseconds(5000)));  // it leaves with the end of the burst
  EXPECT_EQ(CountType(a.bind.Sent(), MessageType::kInitiation), inits + 1);
  clock.Advance(seconds(6));
  ASSERT_TRUE(b.wg->ForceHandshake(a.pub));
  EXPECT_TRUE(Eventually(loop, [&] { return b.initiator.n == 1; }));  // 3
  clock.Advance(seconds(6));
  ASSERT_TRUE(b.wg->ForceHandshake(a.pub));
  EXPECT_TRUE(Eventually(loop, [&] { return b.initiator.n == 2; }));  // 4
  clock.Advance(seconds(6));
  ASSERT_TRUE(a.wg->ForceHandshake(b.pub));
  EXPECT_TRUE(Eventually(loop, [&] { return a.initiator.n == 3; }));  // 5
  EXPECT_TRUE(Eventually(loop, [&] { return b.responder.n == 3 && a.responder.n == 2; }));
  EXPECT_EQ(a.initiator.n + a.responder.n + b.initiator.n + b.responder.n, 10u);
  EXPECT_TRUE(Carry(b, a, A("10.1.0.2"), A("10.1.0.1"), 64));
}

TEST_F(DeviceTest, UnderLoadAHandshakeNeedsACookie) {
  Node c(loop.io.get_executor(), clock, AP("10.0.0.3:51822"), "wgc", DeviceOptions{.force_under_load = true});
  MemoryBind::Connect(a.bind, c.bind);
  ASSERT_TRUE(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\npublic_key=" + c.pub.Hex() +
                           "\nendpoint=10.0.0.3:51822\nallowed_ip=10.1.0.3/32\n"));
  ASSERT_TRUE(c.wg->IpcSet("private_key=" + c.priv.Hex() + "\nlisten_port=51822\npublic_key=" + a.pub.Hex() +
                           "\nallowed_ip=10.1.0.1/32\n"));
  WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("10.1.0.3"), 100));
  EXPECT_TRUE(Eventually(loop, [&] { return c.wg->CoreDrops(Drop::kCookieNeeded) == 1; }));
  // The reply leaves with the end of the drain's burst, after the count.
  ASSERT_TRUE(c.bind.WaitSent(1, milliseconds(5000)));
  EXPECT_EQ(CountType(c.bind.Sent(), MessageType::kCookieReply), 1u);
  ASSERT_TRUE(Eventually(loop, [&] { return a.wg->Counters().handshake_messages == 1; }));  // the reply, taken
  // The retry carries MAC2 and completes.
  clock.Advance(seconds(6));
  auto got = ReadFrom(*c.host, milliseconds(5000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
  EXPECT_EQ(c.responder.n, 1u);
  c.wg->Close();
}

class TestSource final : public PeerSource {
 public:
  std::optional<SourcedPeer> Config(const Key& k) override {
    std::lock_guard lock(mu);
    ++configs;
    auto it = peers.find(k.Hex());
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Key> KeyFor(const netip::Addr& a) override {
    std::lock_guard lock(mu);
    ++key_fors;
    for (const auto& [hex, p] : peers) {
      for (const auto& pre : p.allowed) {
        if (pre.Contains(a)) return *Key::FromHex(hex);
      }
    }
    return std::nullopt;
  }
  void Set(const Key& k, SourcedPeer p) {
    std::lock_guard lock(mu);
    peers[k.Hex()] = std::move(p);
  }
  void Erase(const Key& k) {
    std::lock_guard lock(mu);
    peers.erase(k.Hex());
  }
  std::mutex mu;
  std::map<std::string, SourcedPeer> peers;
  int configs = 0, key_fors = 0;
};

TEST_F(DeviceTest, LazyPeers) {
  TestSource sa, sb;
  a.wg->SetPeerSource(&sa);
  b.wg->SetPeerSource(&sb);
  ASSERT_TRUE(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nlisten_port=51820\n"));
  ASSERT_TRUE(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\n"));
  // a knows b by key only; its bind routes the key in hex to b.
  a.bind.AddAlias(b.pub.Hex(), AP("10.0.0.2:51821"));
  sa.Set(b.pub, SourcedPeer{{*netip::Prefix::Parse("10.1.0.2/32")}, std::nullopt, {}, seconds(0)});
  sb.Set(a.pub, SourcedPeer{{*netip::Prefix::Parse("10.1.0.1/32")}, std::nullopt, {}, seconds(0)});
  // A packet to an address no peer takes: KeyFor, Config, the peer, the
  // packet queued and carried. b makes its peer for the unknown initiation
  // and learns the endpoint from it.
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  EXPECT_EQ(sa.key_fors, 1);
  EXPECT_EQ(sb.key_fors, 0);
  EXPECT_EQ(b.wg->Stats(a.pub)->endpoint, "10.0.0.1:51820");
  EXPECT_TRUE(Carry(b, a, A("10.1.0.2"), A("10.1.0.1"), 100));

  // An initiation from a key the source does not know is dropped silently.
  Node c(loop.io.get_executor(), clock, AP("10.0.0.3:51822"), "wgc");
  MemoryBind::Connect(c.bind, b.bind);
  ASSERT_TRUE(c.wg->IpcSet("private_key=" + c.priv.Hex() + "\nlisten_port=51822\npublic_key=" + b.pub.Hex() +
                           "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\n"));
  WriteTo(*c.host, IpPacket(A("10.1.0.3"), A("10.1.0.2"), 100));
  EXPECT_TRUE(Eventually(loop, [&] { return b.wg->CoreDrops(Drop::kUnknownKey) == 1; }));
  EXPECT_FALSE(b.wg->Stats(c.pub));
  EXPECT_EQ(CountType(b.bind.Sent(), MessageType::kResponse), 1u);
  c.wg->Close();

  // Resync after the source dropped the peer: the peer and its keys go, so
  // a's next packet opens nothing at b.
  sb.Erase(a.pub);
  ASSERT_TRUE(b.wg->Resync(a.pub));
  EXPECT_FALSE(b.wg->Stats(a.pub));
  WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("10.1.0.2"), 100));
  EXPECT_TRUE(Eventually(loop, [&] { return b.wg->CoreDrops(Drop::kUnknownIndex) >= 1; }));
  // Resync of a peer still in the source replaces its prefixes.
  sa.Set(b.pub, SourcedPeer{{*netip::Prefix::Parse("10.7.0.0/16")}, std::nullopt, {}, seconds(0)});
  ASSERT_TRUE(a.wg->Resync(b.pub));
  EXPECT_EQ(a.wg->Stats(b.pub)->allowed, std::vector{*netip::Prefix::Parse("10.7.0.0/16")});
}

TEST_F(DeviceTest, APeerNotMadeYetTakesItsAddressFromAShorterPrefixOfAnother) {
  TestSource sa, sb;
  a.wg->SetPeerSource(&sa);
  b.wg->SetPeerSource(&sb);
  // a already holds an exit peer taking every address; b is in a's source
  // only, with its own address.
  const Key exitPub = Key::FromHex(std::string(64, '7')).value();
  ASSERT_TRUE(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nlisten_port=51820\npublic_key=" + exitPub.Hex() +
                           "\nendpoint=10.0.0.9:51829\nallowed_ip=0.0.0.0/0\n"));
  ASSERT_TRUE(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\n"));
  a.bind.AddAlias(b.pub.Hex(), AP("10.0.0.2:51821"));
  sa.Set(b.pub, SourcedPeer{{*netip::Prefix::Parse("10.1.0.2/32")}, std::nullopt, {}, seconds(0)});
  sb.Set(a.pub, SourcedPeer{{*netip::Prefix::Parse("10.1.0.1/32")}, std::nullopt, {}, seconds(0)});

  // The first packet to b's address goes to b, not to the exit.
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  EXPECT_EQ(sa.configs, 1);
  // Once b is made its exact prefix answers without the source.
  const int asked = sa.key_fors;
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 200));
  EXPECT_EQ(sa.key_fors, asked);
  // An address only the exit takes makes no peer.
  WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("192.0.2.1"), 100));
  EXPECT_TRUE(Eventually(loop, [&] { return sa.key_fors == asked + 1; }));
  EXPECT_EQ(sa.configs, 1);
  EXPECT_EQ(a.wg->Peers().size(), 2u);
}

TEST_F(DeviceTest, AtMostSoManyPeers) {
  // Without a private key no handshake state is made, so this is cheap.
  std::string text;
  text.reserve(kMaxPeers * 76);
  Key::Bytes32 raw{};
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    raw[0] = static_cast<std::uint8_t>(i);
    raw[1] = static_cast<std::uint8_t>(i >> 8);
    raw[2] = 1;
    text += "public_key=" + Key(raw).Hex() + "\n";
  }
  ASSERT_TRUE(a.wg->IpcSet(text));
  EXPECT_EQ(a.wg->Peers().size(), kMaxPeers);
  raw[2] = 2;
  auto st = a.wg->IpcSet("public_key=" + Key(raw).Hex() + "\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(IpcErrnoOf(st.error()), ENOSPC);
  EXPECT_EQ(a.wg->Peers().size(), kMaxPeers);
}

TEST_F(DeviceTest, ReadsAndReceives) {
  Configure();
  // The largest packet the read window holds goes whole.
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 1920));
  // One past the window is lost at the pipe; reading goes on.
  WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("10.1.0.2"), 1990));
  EXPECT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 500));
  EXPECT_EQ(a.wg->Counters().read_too_large, 1u);
  // A datagram longer than the receive buffer is dropped and counted.
  b.bind.Inject(AP("10.0.0.1:51820"), std::vector<std::uint8_t>(3000, 4));
  EXPECT_TRUE(Eventually(loop, [&] { return b.wg->Counters().rx_too_long == 1; }));
  // Keepalives never reach the packet device.
  clock.Advance(seconds(11));
  EXPECT_TRUE(Eventually(loop, [&] { return CountType(b.bind.Sent(), MessageType::kTransport) >= 1; }));
  EXPECT_FALSE(ReadFrom(*a.host, milliseconds(50)));
}

TEST_F(DeviceTest, AReadFailureIsLoggedAndClosesTheDevice) {
  Configure();
  a.tun->fail_reads = true;
  WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("10.1.0.2"), 100));
  EXPECT_TRUE(Eventually(loop, [&] { return a.tun->closes == 1; }));
  EXPECT_FALSE(a.bind.IsOpen());
  EXPECT_FALSE(a.wg->IsUp());
  bool logged = false;
  for (const auto& l : a.Lines()) logged |= l.find("reading packets: device fell over") != std::string::npos;
  EXPECT_TRUE(logged);
  a.wg->Close();
  EXPECT_EQ(a.tun->closes, 1);
}

TEST_F(DeviceTest, CloseDuringAReadEndsEverythingOnce) {
  Configure();
  ASSERT_TRUE(Carry(a, b, A("10.1.0.1"), A("10.1.0.2"), 100));
  const auto closes = a.bind.Closes();
  a.wg->Close();
  a.wg->Close();
  EXPECT_EQ(a.tun->closes, 1);
  EXPECT_EQ(a.bind.Closes(), closes + 1);
  EXPECT_FALSE(a.bind.IsOpen());
  EXPECT_FALSE(a.wg->IsUp());
  EXPECT_FALSE(a.wg->IpcSet("listen_port=1\n"));
  EXPECT_FALSE(a.wg->Up());
}

// A source that knows no peer and holds the first caller until released.
class HoldingSource final : public PeerSource {
 public:
  explicit HoldingSource(std::function<void()> hold) : hold_(std::move(hold)) {}
  std::optional<SourcedPeer> Config(const Key&) override { return std::nullopt; }
  std::optional<Key> KeyFor(const netip::Addr&) override {
    hold_();
    return std::nullopt;
  }

 private:
  std::function<void()> hold_;
};

// Each queue holds its bound: with its drain held up on a packet, what
// comes beyond the bound is dropped, counted and logged, and what the
// queue held goes on once the drain does. Two threads: one drain waits
// while the other thread reads.
TEST(DeviceQueues, FullQueuesDropCountAndLog) {
  constexpr std::size_t kQueue = 4, kDropped = 32;
  for (const bool outbound : {true, false}) {
    const std::string queue = outbound ? "outbound" : "inbound";
    SCOPED_TRACE(queue);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
    DeviceOptions small;
    small.outbound_queue = kQueue;
    small.inbound_queue = kQueue;
    Node a(io.get_executor(), clock, AP("10.0.0.1:51820"), "wga", outbound ? small : DeviceOptions{});
    Node b(io.get_executor(), clock, AP("10.0.0.2:51821"), "wgb", outbound ? DeviceOptions{} : small);
    MemoryBind::Connect(a.bind, b.bind);
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    struct Joiner {
      std::function<void()> fn;
      ~Joiner() { fn(); }
    } joiner{[&] {
      a.wg->Close();
      b.wg->Close();
      work.reset();
      for (auto& t : threads) t.join();
    }};
    ASSERT_TRUE(a.wg->IpcSet("private_key=" + a.priv.Hex() + "\nlisten_port=51820\npublic_key=" + b.pub.Hex() +
                             "\nendpoint=10.0.0.2:51821\nallowed_ip=10.1.0.2/32\n"));
    ASSERT_TRUE(b.wg->IpcSet("private_key=" + b.priv.Hex() + "\nlisten_port=51821\npublic_key=" + a.pub.Hex() +
                             "\nendpoint=10.0.0.1:51820\nallowed_ip=10.1.0.1/32\n"));
    ASSERT_TRUE(a.wg->Up());
    ASSERT_TRUE(b.wg->Up());
    const auto p = IpPacket(A("10.1.0.1"), A("10.1.0.2"), 200);
    WriteTo(*a.host, p);
    ASSERT_TRUE(ReadFrom(*b.host, milliseconds(5000)));  // the handshake is done

    // The drain stops on one packet: outbound, one that no peer takes (the
    // source is asked); inbound, the write of the next packet opened.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    auto hold = [&] {
      if (held.exchange(true)) return;
      entered.set_value();
      released.wait();
    };
    HoldingSource source(hold);
    std::size_t expect_delivered = kQueue;
    if (outbound) {
      a.wg->SetPeerSource(&source);
      WriteTo(*a.host, IpPacket(A("10.1.0.1"), A("10.9.9.9"), 200));
    } else {
      b.tun->on_write = hold;
      WriteTo(*a.host, p);
      ++expect_delivered;
    }
    ASSERT_EQ(entered.get_future().wait_for(seconds(10)), std::future_status::ready);
    Node& full = outbound ? a : b;
    auto logged = full.WatchFor(fmt::format("{} queue full: {} packets dropped", queue, kDropped));
    for (std::size_t i = 0; i < kQueue + kDropped; ++i) WriteTo(*a.host, p);
    ASSERT_EQ(logged.wait_for(seconds(10)), std::future_status::ready);
    release.set_value();
    for (std::size_t i = 0; i < expect_delivered; ++i) {
      ASSERT_TRUE(ReadFrom(*b.host, milliseconds(5000))) << i;
    }
    const auto counters = full.wg->Counters();
    EXPECT_EQ(outbound ? counters.outbound_queue_full : counters.inbound_queue_full, kDropped);
    bool logged_first = false;
    for (const auto& l : full.Lines()) logged_first |= l.find(queue + " queue full: 1 packets dropped") != std::string::npos;
    EXPECT_TRUE(logged_first);
  }
}

}  // namespace
}  // namespace kestramar::wireguard
