// The in-process pipe, its device and the self stack, with a userspace
// stack standing for the peer on the far side of the engine. Virtual time
// for the flows' release timers.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "bench/alloc_counter.h"
#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/pipe_tun.h"
#include "internal/dataplane/testing/device_reads.h"
#include "internal/dataplane/testing/one_peer_map.h"
#include "internal/dataplane/testing/recording_mesh.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/signals.h"
#include "platform/netip/literals_test.h"
#include "platform/packet/packets_test.h"
#include "platform/ustack/queue_link.h"
#include "platform/ustack/stack.h"
#include "platform/ustack/tcp_conn.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
namespace pt = packet::testutil;
using netip::Addr;
using netip::AddrPort;

// Bounds each wait on a future in real time, so a completion that never comes fails the test
// instead of hanging it. The manual clock has no say here.
constexpr auto kLimit = std::chrono::seconds(10);

using netip::testutil::AP;

const Addr kOwn = Addr::V4(100, 64, 0, 1);
const Addr kPeer = Addr::V4(100, 64, 0, 2);

using testing::ReadNow;
using testing::StartRead;

// Takes the packet by value because the device wants a writable span. The offset is 0, so the
// packet starts at the buffer's first byte with no headroom before it.
base::Result<std::size_t> WriteOne(packet::PacketDevice& dev, std::vector<std::uint8_t> p) {
  std::span<std::uint8_t> whole(p);
  return dev.Write(std::span(&whole, 1), 0);
}

// Packets the client function saw.
struct PipeClient {
  // Guards got: the device may be written to from the loop's thread while the test's own thread
  // counts or searches.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> got;
  Pipe::ClientFunc fn() {
    // The function keeps a pointer to this object, so the object has to outlive its time as the
    // pipe's client. The bytes are copied so that a test can compare them after the call has
    // ended.
    return [this](std::span<const std::uint8_t> p) {
      std::lock_guard lock(mu);
      got.emplace_back(p.begin(), p.end());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  // Compares whole packets byte for byte, so packets that a test wants to tell apart must differ
  // somewhere, for example in their payload.
  bool saw(const std::vector<std::uint8_t>& p) {
    std::lock_guard lock(mu);
    return std::find(got.begin(), got.end(), p) != got.end();
  }
};

// Fills the shared pool, so that counting its free buffers shows where
// every packet's buffer went.
void WarmPool(std::size_t n) {
  // All n buffers are held at once and go back together when the vector ends. Taking and returning
  // them one by one could hand out the same buffer n times and leave the pool nearly empty.
  std::vector<packet::Buffer> bufs;
  for (std::size_t i = 0; i < n; ++i) bufs.push_back(packet::SharedPool().Get());
}

struct PipeFixture : ::testing::Test {
  base::testutil::IoLoop loop;
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  std::shared_ptr<Pipe> pipe = NewPipe();
  // Built from the pipe, the loop's executor and the clock, so it has to be declared after all
  // three.
  std::shared_ptr<pipeTUN> tun = newPipeTUN(pipe, loop.io.get_executor(), clock);
  PipeClient client;
};

// A client packet is queued when it has 1 to 65,535 bytes; an empty or longer one is dropped
// without a word to the caller.
TEST_F(PipeFixture, ClientPacketsReachTheEngineWithinTheirBounds) {
  const struct {
    std::size_t size;
    bool queued;
  } cases[] = {{65535, true}, {65536, false}, {0, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Taken anew for each case because queued packets stay: the size goes 0 to 1, remains 1 for
    // the two refused sizes, then becomes 2.
    const std::size_t before = pipe->in().size();
    pipe->FromClient(std::vector<std::uint8_t>(c.size, 0x45));
    EXPECT_EQ(pipe->in().size(), before + (c.queued ? 1 : 0));
  }
  // A read needs 128 bytes beyond the packet, 64 of them in front, which is why the slot's offset
  // is 64. The packets come out in the order they went in, so the 65,535-byte one is first.
  auto big = ReadNow(*tun, 65535 + 128);
  ASSERT_TRUE(big.r) << big.r.error().message();
  EXPECT_EQ(*big.r, 1u);
  EXPECT_EQ(big.slot.offset, 64u);
  EXPECT_EQ(big.slot.size, 65535u);
  auto small = ReadNow(*tun, 1 + 128);
  ASSERT_TRUE(small.r);
  EXPECT_EQ(small.slot.size, 1u);
}

TEST_F(PipeFixture, BuffersGoBackToThePoolOnEveryWay) {
  // More than the 257 buffers the test has out at once, so none has to be made on the way and the
  // free count moves only by what is taken and returned.
  WarmPool(400);
  const std::size_t free0 = packet::SharedPool().FreeCount();
  // The queue holds 256 packets; the one beyond that is dropped and the earlier ones stay.
  for (int i = 0; i < 257; ++i) pipe->FromClient(std::vector<std::uint8_t>(100, 0x45));
  EXPECT_EQ(pipe->in().size(), 256u);
  EXPECT_EQ(packet::SharedPool().FreeCount(), free0 - 256) << "the 257th packet's buffer is back";

  // One byte short of the 228 that a 100-byte packet needs. The failed read still consumes the
  // packet, so the queue falls from 256 to 255 and the next read gets the packet after it.
  auto tooSmall = ReadNow(*tun, 100 + 127);
  ASSERT_FALSE(tooSmall.r);
  EXPECT_TRUE(tooSmall.r.error().Is(packet::kTooManySegments));
  EXPECT_EQ(pipe->in().size(), 255u) << "that packet is gone";
  auto fits = ReadNow(*tun, 100 + 128);
  ASSERT_TRUE(fits.r);
  EXPECT_EQ(fits.slot.offset, 64u);
  // Two packets have left the queue, one refused and one read, and both buffers are back: 256 - 2
  // = 254 are still out.
  EXPECT_EQ(packet::SharedPool().FreeCount(), free0 - 254);

  pipe->Close();  // returns the 254 queued buffers at once
  EXPECT_EQ(packet::SharedPool().FreeCount(), free0);
  // A closed pipe takes no more packets, and a read reports the closure instead of waiting for
  // one.
  pipe->FromClient(std::vector<std::uint8_t>(100, 0x45));
  EXPECT_EQ(pipe->in().size(), 0u);
  auto closed = ReadNow(*tun, 2048);
  ASSERT_FALSE(closed.r);
  EXPECT_TRUE(closed.r.error().Is(packet::kFileAlreadyClosed));

  // Only buffers within the return rule are pooled.
  packet::SharedPool().Get(200000).Reset();
  EXPECT_EQ(packet::SharedPool().FreeCount(), free0);
}

// The result of a write counts every buffer given, including the empty one and those that no
// client receives, so the engine never sees a short write.
TEST_F(PipeFixture, EngineWritesGoToTheClientWhileOneIsSet) {
  std::vector<std::uint8_t> a(40, 1), b(60, 2), empty;
  std::vector<std::span<std::uint8_t>> bufs{a, empty, b};
  auto n = tun->Write(bufs, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u) << "without a client, dropped but written";
  pipe->SetClient(client.fn());
  n = tun->Write(bufs, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(client.count(), 2u) << "the empty one is skipped";
  pipe->SetClient(nullptr);
  ASSERT_TRUE(tun->Write(bufs, 0));
  EXPECT_EQ(client.count(), 2u);
  // The function is set again before the close, so that it is the closed pipe, not a missing
  // client, that stops the delivery.
  pipe->SetClient(client.fn());
  pipe->Close();
  ASSERT_TRUE(tun->Write(bufs, 0));
  EXPECT_EQ(client.count(), 2u) << "a closed pipe delivers nothing";
}

TEST_F(PipeFixture, ANewDeviceOnThePipeOutlivesTheOldOne) {
  auto next = newPipeTUN(pipe, loop.io.get_executor(), clock);
  // Destroying the old device must neither close the shared pipe nor take away the new device's
  // wake-up: the read below is asked for on an empty queue and has to be completed by the packet
  // that follows.
  tun.reset();  // the old engine's device goes after the new one came
  auto waiting = StartRead(*next, 2048);
  pipe->FromClient(std::vector<std::uint8_t>(20, 0x45));
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got.r) << got.r.error().message();
  EXPECT_EQ(got.slot.size, 20u);
}

TEST_F(PipeFixture, ASteadyRoundTripAllocatesNothing) {
  // Each round as a hosted client drives it: the engine's read waits, the
  // client's packet (from this thread, outside the executor) completes it,
  // and the engine's answer goes to the client function.
  std::atomic<int> delivered{0};
  pipe->SetClient([&delivered](std::span<const std::uint8_t>) { delivered.fetch_add(1); });
  std::vector<std::uint8_t> buf(2048), request(1280, 0x45);
  packet::PacketSlot slot{};
  base::testutil::Signals reads;
  auto round = [&](int i) {
    // The buffer, the slot and the signal counter are used by reference until the read completes,
    // so the round waits for it before touching them again.
    tun->AsyncRead(buf, std::span(&slot, 1), [&reads](base::Result<std::size_t> r) {
      if (r) reads.Add();
    });
    pipe->FromClient(request);
    // The counter is never reset, so round i waits for i + 1 completions in total: round 0 for the
    // first, round 9 for the tenth.
    if (!reads.WaitFor(i + 1)) return false;
    // The span starts at the buffer's beginning, headroom included, and the offset tells the
    // device where the packet starts: 64 + 1280 = 1344 bytes, of which the client gets 1280.
    std::span<std::uint8_t> answer(buf.data(), slot.offset + slot.size);
    return tun->Write(std::span(&answer, 1), slot.offset).has_value();
  };
  // One index runs through both loops because the wait in each round depends on it: rounds 0 to 9
  // warm up, rounds 10 to 1009 are counted.
  int i = 0;
  for (; i < 10; ++i) ASSERT_TRUE(round(i));  // the pool and Asio's memory warm
  const auto before = benchutil::allocations.load();
  // Failures are only noted here and asserted after the second reading, so that no assertion runs
  // between the two readings of the allocation counter.
  bool ok = true;
  for (; i < 1010 && ok; ++i) ok = round(i);
  const auto allocations = benchutil::allocations.load() - before;
  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations, 0u);
  // Needs no wait, since the client function runs within the device's write: 10 warm rounds and
  // 1000 counted ones.
  EXPECT_EQ(delivered.load(), 1010);
}

TEST_F(PipeFixture, ClosingEndsWaitingReadsAndEvents) {
  auto waiting = StartRead(*tun, 2048);
  pipe->Close();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(waiting.get().r.error().Is(packet::kFileAlreadyClosed));

  auto other = NewPipe();
  auto dev = newPipeTUN(other, loop.io.get_executor(), clock);
  auto pending = StartRead(*dev, 2048);
  dev->Close();
  // Closing a second time must change nothing: the waiting read still ends once, with the closed
  // error.
  dev->Close();
  ASSERT_EQ(pending.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(pending.get().r.error().Is(packet::kFileAlreadyClosed));
  EXPECT_FALSE(other->closed()) << "the device leaves its pipe open";
  EXPECT_EQ(dev->self(), nullptr) << "no own connection made, no self stack";
  std::promise<std::vector<base::Result<packet::DeviceEvent>>> events;
  auto got = std::make_shared<std::vector<base::Result<packet::DeviceEvent>>>();
  // The device is already closed, yet the first wait still yields kUp and only the next one fails.
  // The second wait is started inside the first one's handler, which fixes their order; the
  // handler holds the device so that it lives that long.
  dev->AsyncNextEvent([&, got, dev](base::Result<packet::DeviceEvent> e) {
    got->push_back(e);
    dev->AsyncNextEvent([&, got](base::Result<packet::DeviceEvent> e2) {
      got->push_back(e2);
      events.set_value(*got);
    });
  });
  auto ev = events.get_future();
  ASSERT_EQ(ev.wait_for(kLimit), std::future_status::ready);
  auto list = ev.get();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0]);
  EXPECT_EQ(*list[0], packet::DeviceEvent::kUp);
  EXPECT_FALSE(list[1]);
}

// The engine's place taken by a loop that carries packets between the
// device and a userspace stack holding the peer's address.
struct SelfStackFixture : PipeFixture {
  ustack::Stack peer{loop.io.get_executor(), clock, base::Logger(), ustack::Options{.tcp = true}};
  std::shared_ptr<ustack::QueueLink> link = std::make_shared<ustack::QueueLink>(256, 1280);
  std::unique_ptr<ustack::TcpListener> listener;
  // The buffer and the slot serve one read at a time; Pump starts the next read only after it has
  // handed on the packet of the last.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);
  packet::PacketSlot slot;
  std::promise<void> pumpEnded;

  // The notification, the client function and the pump come last, so packets start to move only
  // when the peer has its address, its route back and its listener.
  void SetUp() override {
    ASSERT_TRUE(peer.CreateNic(1, link));
    ASSERT_TRUE(peer.AddAddress(1, netip::Prefix::Make(kPeer, 32).value()));
    ASSERT_TRUE(peer.AddRoute(netip::Prefix::Parse("0.0.0.0/0").value(), 1));
    auto l = peer.ListenTcp(AddrPort(kPeer, 80));
    ASSERT_TRUE(l);
    listener = std::move(*l);
    link->SetNotify([this] {
      // Empties the queue on each notification, so that no packet depends on a notification of its
      // own.
      while (auto p = link->ReadOutbound()) {
        std::span<std::uint8_t> whole(p->buffer.data(), p->offset + p->size);
        IgnoreFailure(tun->Write(std::span(&whole, 1), p->offset), "the device writes all");
      }
    });
    pipe->SetClient(client.fn());
    Pump();
  }
  void TearDown() override {
    // The device goes first because its closure is what ends the pump. The pending read uses this
    // fixture's buffer and slot, so nothing else is taken down until its handler has run.
    tun->Close();
    ASSERT_EQ(pumpEnded.get_future().wait_for(kLimit), std::future_status::ready);
    listener->Close();
    peer.Close();
    // The peer's last packets may still be on their way to the link's
    // notification, which uses this fixture: cleared, none starts, and
    // once the loop has run past a marker none is running either.
    link->SetNotify(nullptr);
    std::promise<void> passed;
    asio::post(loop.io, [&passed] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(kLimit), std::future_status::ready);
  }
  void Pump() {
    // Each completed read starts the next. Only the closed error ends the chain, and it fulfils
    // the promise once; after another error the pump just reads again.
    tun->AsyncRead(buf, std::span(&slot, 1), [this](base::Result<std::size_t> r) {
      if (!r && r.error().Is(packet::kFileAlreadyClosed)) return pumpEnded.set_value();
      // The device puts a packet at offset 64, and the upper four bits of its first byte are the
      // IP version: 0x45 >> 4 is 4, so that packet goes in as IPv4.
      if (r) link->Inject(buf[64] >> 4 == 6 ? ustack::kIpv6 : ustack::kIpv4, std::span(buf).subspan(64, slot.size));
      Pump();
    });
  }
  // Needs the pump running: the handshake leaves through the device's reads, and the peer's
  // answers come back through its writes. The source is always kOwn, so a peer address must be
  // IPv4 too.
  base::Result<packet::Conn> Dial(std::string network, AddrPort to, base::Context ctx = base::Context::Background()) {
    return loop.Run(tun->dial(ctx, std::move(network), kOwn, to));
  }
  // Closes a connection on its executor.
  static void CloseOnItsExecutor(http::ByteStream& s) {
    // The wait keeps the stream and the promise, both held by reference, alive until the posted
    // close has run. It has no time limit, so the loop must still be running.
    std::promise<void> done;
    asio::post(s.get_executor(), [&] {
      s.Close();
      done.set_value();
    });
    done.get_future().wait();
  }
  // A TCP segment from the peer to the node's own port, marked by its
  // payload.
  static std::vector<std::uint8_t> FromPeer(std::uint16_t ownPort, std::uint8_t mark) {
    // The repeated mark makes each packet's bytes unique within a test, which the client's search
    // for a whole packet relies on.
    return pt::Ipv4(packet::kProtoTcp, kPeer, kOwn, pt::Tcp(80, ownPort, 0x10, {}, {mark, mark, mark}));
  }
};

TEST_F(SelfStackFixture, TakesExactlyTheTrackedFlowsPackets) {
  auto c = Dial("tcp", AddrPort(kPeer, 80));
  ASSERT_TRUE(c) << c.error().message();
  // The self stack exists only from the first dial on, so it is fetched after it.
  auto s = tun->self();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->trackedFlows(), 1u);
  auto stream = c->TakeStream();
  // The stack chose the port itself, so it is read back from the connection's local address.
  const std::uint16_t port = AP(stream->LocalAddress().c_str()).port();

  // Each other case is a near miss. The ICMP packet carries the tracked port as its identifier and
  // the UDP packet uses the same two ports, so a match that ignored the protocol would keep them
  // from the client.
  const struct {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool toClient;
  } cases[] = {
      {"the tracked flow", FromPeer(port, 1), false},
      {"another port", FromPeer(port + 1, 2), true},
      {"ICMP", pt::Ipv4(packet::kProtoIcmp4, kPeer, kOwn, pt::Icmp(0, 0, port, 1, {3, 3})), true},
      {"UDP of no flow", pt::Ipv4(packet::kProtoUdp, kPeer, kOwn, pt::Udp(80, port, {4})), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteOne(*tun, k.packet));
    EXPECT_EQ(client.saw(k.packet), k.toClient);
  }

  // After the close, late packets still go to the stack for 10 s.
  CloseOnItsExecutor(*stream);
  clock.Advance(std::chrono::seconds(5));
  const auto at5 = FromPeer(port, 5);
  ASSERT_TRUE(WriteOne(*tun, at5));
  EXPECT_FALSE(client.saw(at5));
  // 5 + 6 = 11 s after the close, past the 10 s for which the flow lingers: the same kind of
  // packet now goes to the client.
  clock.Advance(std::chrono::seconds(6));
  const auto at11 = FromPeer(port, 11);
  ASSERT_TRUE(WriteOne(*tun, at11));
  EXPECT_TRUE(client.saw(at11));
  EXPECT_EQ(s->trackedFlows(), 0u);
}

TEST_F(SelfStackFixture, DialFailuresNameTheirCause) {
  // The peer has the address but listens only on port 80, so it refuses the connection at once.
  auto refused = Dial("tcp", AddrPort(kPeer, 81));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 100.64.0.2:81: connection refused");
  auto s = tun->self();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->trackedFlows(), 1u) << "a failed dial lingers too";
  // Exactly 10 s is enough: the flow is gone when the clock reaches the limit, not only after it.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(s->trackedFlows(), 0u);

  auto tcp4 = Dial("tcp4", AddrPort(kPeer, 80));
  ASSERT_FALSE(tcp4);
  EXPECT_EQ(tcp4.error().message(), "unsupported network \"tcp4\"");

  auto cancelled = base::Context::Background().WithCancel();
  // Cancelled before the dial starts, so the outcome does not depend on how fast the peer would
  // have answered.
  cancelled.Cancel();
  auto gaveUp = Dial("tcp", AddrPort(kPeer, 80), cancelled);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().message(), "dial tcp 100.64.0.2:80: context canceled");

  // UDP goes the same road.
  clock.Advance(std::chrono::seconds(10));  // the cancelled dial's flow goes
  ASSERT_EQ(s->trackedFlows(), 0u);
  // Nothing listens on the peer's port 53, but a UDP dial has no handshake and succeeds all the
  // same. Its flow is tracked from the dial on.
  auto u = Dial("udp", AddrPort(kPeer, 53));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(s->trackedFlows(), 1u);
  auto d = u->TakeDatagram();
  d->Close();
  // A repeated close must not upset the flow's release: it still goes 10 s after the close.
  d->Close();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(s->trackedFlows(), 0u);

  // Later dials are turned away before any network is tried. TearDown closes the device again,
  // which relies on a second close being harmless.
  tun->Close();
  auto after = Dial("tcp", AddrPort(kPeer, 80));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the engine is closed");
}

TEST_F(SelfStackFixture, ClosingTheDeviceEndsItsOwnConnections) {
  auto c = Dial("tcp", AddrPort(kPeer, 80));
  ASSERT_TRUE(c) << c.error().message();
  auto stream = c->TakeStream();
  tun->Close();
  std::promise<boost::system::error_code> read;
  std::array<char, 16> b{};
  // The read is started after the device has closed and must still complete, with an error, rather
  // than wait for data that cannot come.
  asio::post(stream->get_executor(), [&] {
    stream->AsyncReadSome(asio::buffer(b), [&](boost::system::error_code ec, std::size_t) { read.set_value(ec); });
  });
  auto f = read.get_future();
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the stack went with the device";
  // The connection outlives its stack, and closing it then must still work on the loop, which is
  // still running.
  CloseOnItsExecutor(*stream);
}

// The engine's dial in pipe mode, against its compiled map.
TEST(PipeEngine, DialsOnlyWhereAPeerOrServiceIs) {
  base::ManualClock clock{base::FromUnixMillis(1'700'000'000'000)};
  testing::RecordingMesh* mesh = nullptr;
  Options o;
  o.Netstack = true;  // ignored beside a pipe
  o.Hosted = true;
  o.Clock = &clock;
  o.Pipe = NewPipe();
  auto started = StartWith(NewNodeKey().privateText, std::move(o), StartHooks{.newMesh = testing::RecordingFactory(mesh)});
  ASSERT_TRUE(started) << started.error().message();
  auto e = *started;
  EXPECT_EQ(e->TUNName(), "pipe");
  const auto nm = testing::OnePeerMap(kOwn, kPeer, {netip::Prefix::Parse("10.1.0.0/16").value()});
  ASSERT_TRUE(e->Apply(nm));
  // Blocks IPv4 alone, so an unserved IPv4 address is reported as blocked while an unserved IPv6
  // address simply has no peer.
  ASSERT_TRUE(e->SetExitRoutes({}, {netip::Prefix::Parse("0.0.0.0/0").value()}, false));

  base::testutil::IoLoop loop;
  // An address that passes the engine's checks goes on to the pipe's dial, which fails at once
  // with the cancellation. That error is the sign that the address was let through, and no peer
  // has to answer.
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  const struct {
    const char* to;
    std::string want;
  } cases[] = {
      {"10.1.2.3:80", "dial tcp 10.1.2.3:80: context canceled"},
      {"100.100.100.100:53", "dial tcp 100.100.100.100:53: context canceled"},
      {"100.100.100.101:443", "dial tcp 100.100.100.101:443: context canceled"},
      {"[fd7a:115c:a1e0::53]:53", "no own address for [fd7a:115c:a1e0::53]:53"},
      {"[fd7a:6b6d:7273::101]:443", "no own address for [fd7a:6b6d:7273::101]:443"},
      {"192.0.2.1:80", "blocked: the exit node is unavailable"},
      {"[2001:db8::1]:80", "no peer serves this address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto r = loop.Run(e->Dial(cancelled, "tcp", AP(c.to)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  e->Close();
}

}  // namespace
}  // namespace kestramar::dataplane
