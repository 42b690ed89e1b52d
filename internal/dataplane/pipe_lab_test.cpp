// A pipe-mode engine standing for a hosted client, on the real mesh engine
// in lab namespaces. The client is a TUN interface in namespace H whose
// packets this test copies into the pipe, and to which it writes what the
// engine hands the client. The pipe engine P and a netstack gateway G run
// in namespace N (this test's child) and meet over its loopback; nginx in
// namespace S sits behind G on a veth. Also: the heap allocations of steady
// round trips through P to a netstack peer, counted for the whole process.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bench/alloc_counter.h"
#include "internal/dataplane/pipe.h"
#include "internal/dataplane/testing/loopback_mesh.h"
#include "platform/base/testing/shell.h"
#include "platform/http/byte_stream.h"
#include "platform/netip/literals_test.h"
#include "platform/packet/flow.h"
#include "platform/packet/packets_test.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netip::Addr;
using netip::AddrPort;
using netip::Prefix;
using testing::LoopbackMap;
using testing::LoopbackNode;

constexpr const char* kServerNet = "10.201.0.0/24";
constexpr const char* kServer = "10.201.0.2";
constexpr const char* kMarker = "served behind the gateway";

using netip::testutil::P;
using netip::testutil::A;

base::testutil::CmdResult Sh(const std::string& cmd) { return base::testutil::Sh(cmd); }

// The hosted client: a TUN interface in a namespace, bridged to a pipe.
// Its packets go to FromClient from a thread of its own; the pipe's packets
// for the client are written to it, and those from `watchPort` (TCP, any
// address) are counted.
class ClientTun {
 public:
  static base::Result<std::unique_ptr<ClientTun>> Open(const std::string& ns, const std::string& name,
                                                       std::shared_ptr<Pipe> pipe) {
    std::unique_ptr<ClientTun> t(new ClientTun(std::move(pipe)));
    std::string why;
    // The interface is made in the namespace of the thread that asks.
    std::thread([&] {
      netlab::InNamespace in(ns);
      if (!in.ok()) {
        why = "cannot enter " + ns;
        return;
      }
      t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (t->fd_ < 0) {
        why = std::string("open tun: ") + std::strerror(errno);
        return;
      }
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) why = std::string("TUNSETIFF: ") + std::strerror(errno);
    }).join();
    if (!why.empty()) return base::Fail(why);
    t->stop_ = ::eventfd(0, EFD_CLOEXEC);
    t->pipe_->SetClient([raw = t.get()](std::span<const std::uint8_t> p) { raw->ToClient(p); });
    t->pump_ = std::thread([raw = t.get()] { raw->Pump(); });
    return t;
  }
  ~ClientTun() {
    pipe_->SetClient(nullptr);
    if (pump_.joinable()) {
      const std::uint64_t one = 1;
      IgnoreResult(::write(stop_, &one, sizeof one));
      pump_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (fd_ >= 0) ::close(fd_);
  }

  void Watch(std::uint16_t port) { watchPort_.store(port); }
  std::uint64_t watched() const { return watched_.load(); }
  std::uint64_t written() const { return written_.load(); }

 private:
  explicit ClientTun(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  static void IgnoreResult(ssize_t) {}

  void ToClient(std::span<const std::uint8_t> p) {
    const std::uint16_t watch = watchPort_.load();
    if (watch != 0) {
      const auto f = packet::ParseFlow(p);
      if (f && f->protocol == 6 && f->src_port == watch) watched_++;
    }
    if (::write(fd_, p.data(), p.size()) == static_cast<ssize_t>(p.size())) written_++;
  }
  void Pump() {
    std::vector<std::uint8_t> buf(65535);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) pipe_->FromClient(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
  }

  std::shared_ptr<Pipe> pipe_;
  int fd_ = -1;
  int stop_ = -1;
  std::thread pump_;
  std::atomic<std::uint16_t> watchPort_{0};
  std::atomic<std::uint64_t> watched_{0};
  std::atomic<std::uint64_t> written_{0};
};

// Echoes every connection on 127.0.0.1 (a port of its own) until closed.
class EchoListener {
 public:
  EchoListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoListener() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      Echo(sock, buf);
      Accept();
    });
  }
  void Echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 4096>> buf) {
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(*s, asio::buffer(buf->data(), n), [this, s, buf](boost::system::error_code ec2, std::size_t) {
        if (!ec2) Echo(s, buf);
      });
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Dials `to` from the engine's own side, sends `text` and gives back what
// came back (as long as `text`).
base::Task<base::Result<std::string>> EchoThrough(Engine* e, AddrPort to, std::string text) {
  base::Context ctx = base::Context::Background().WithTimeout(20s, *static_cast<engine*>(e)->clock);
  const std::string network = "tcp";
  auto c = co_await e->Dial(ctx, network, to);
  if (!c) co_return base::Fail(c.error());
  http::ByteStreamPtr s = c->TakeStream();
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto [werr, wn] = co_await asio::async_write(*s, asio::buffer(text), kTuple);
  std::string got(text.size(), '\0');
  auto [rerr, rn] = co_await asio::async_read(*s, asio::buffer(got), kTuple);
  s->Close();
  if (werr) co_return base::Fail("write: " + werr.message());
  if (rerr) co_return base::Fail("read: " + rerr.message());
  co_return got;
}

std::string NginxConfig(const std::string& root, const std::string& at) {
  return "user root;\nworker_processes 1;\nerror_log " + root + "/error.log;\npid " + root + "/nginx.pid;\n" +
         "events { worker_connections 64; }\nhttp {\n  access_log off;\n  client_body_temp_path " + root +
         ";\n  proxy_temp_path " + root + ";\n  fastcgi_temp_path " + root + ";\n  uwsgi_temp_path " + root +
         ";\n  scgi_temp_path " + root + ";\n  server {\n    listen " + at + ";\n    root " + root + "/www;\n  }\n}\n";
}

// nginx in `ns` serving kMarker on `at`, once it answers.
base::Status StartNginx(netlab::Lab& lab, const std::string& ns, const std::string& at) {
  const std::string root = lab.scratch() + "/nginx";
  std::filesystem::create_directories(root + "/www");
  std::ofstream(root + "/www/index.html") << kMarker << "\n";
  std::ofstream(root + "/nginx.conf") << NginxConfig(root, at);
  auto pid = lab.Start(ns, {"nginx", "-c", root + "/nginx.conf", "-g", "daemon off;"}, "nginx");
  if (!pid) return base::Fail(pid.error());
  if (!netlab::WaitFor([&] { return lab.Exec(ns, "curl -sf http://" + at + "/ >/dev/null").status == 0; }, 10000ms))
    return base::Fail("nginx did not come up: " + lab.Log("nginx"));
  return base::Ok();
}

// A counter of an interface in `ns`.
std::uint64_t LinkCounter(const std::string& ns, const std::string& dev, const std::string& counter) {
  const auto r = Sh("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/statistics/" + counter);
  return r.status == 0 ? std::stoull(r.out) : ~0ull;
}

TEST(PipeLab, HostedClientReachesAServerBehindAGatewayBesideTheNodesOwnFlow) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable({"nginx", "curl", "ping"}); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    auto h = (*lab)->AddNamespace("h");
    auto n = (*lab)->AddNamespace("n");
    auto s = (*lab)->AddNamespace("s");
    ASSERT_TRUE(h && n && s);
    ASSERT_TRUE((*lab)->AddVeth({*n, "vn", {"10.201.0.1/24"}}, {*s, "vs", {std::string(kServer) + "/24"}}));
    ASSERT_TRUE(StartNginx(**lab, *s, std::string(kServer) + ":80"));
    auto out = netlab::RunTestInNamespace(
        **lab, *n, "PipeLab.HostedClientReachesAServerBehindAGatewayBesideTheNodesOwnFlow");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  // In N. The lab's names share the prefix before the last '-'.
  const std::string self = netlab::ChildNamespace();
  const std::string prefix = self.substr(0, self.rfind('-'));
  const std::string hostNs = prefix + "-h";
  const std::string tunName = prefix + "ht";

  // A clock of the test's own, whose timer thread ends with the test (the
  // process-wide one would end only after the crypto library's exit
  // cleanup, leaving that thread's error state behind).
  base::SystemClock clock;
  LoopbackNode gateway("100.64.0.1"), client("100.64.0.2");
  auto pipe = NewPipe();
  ASSERT_TRUE(gateway.Start(Options{.Netstack = true, .Hosted = true, .Clock = &clock}));
  ASSERT_TRUE(client.Start(Options{.Hosted = true, .Pipe = pipe, .Clock = &clock}));
  EXPECT_EQ(client.e->TUNName(), "pipe");

  auto gm = LoopbackMap(gateway, {client.Record()}, {P("100.64.0.2/32")});
  gm.services.jump = controlproto::JumpService{.routes = {{.cidr = P(kServerNet)}}};
  gm.filter.rules.push_back({.srcs = {P("100.64.0.2/32")}, .dsts = {{.net = P(kServerNet), .first = 80, .last = 80}}});
  ASSERT_TRUE(client.e->Apply(LoopbackMap(client, {gateway.Record({P(kServerNet)})})));
  ASSERT_TRUE(gateway.e->Apply(gm));

  auto tun = ClientTun::Open(hostNs, tunName, pipe);
  ASSERT_TRUE(tun) << tun.error().message();
  const std::string ipH = "ip -n " + hostNs + " ";
  ASSERT_EQ(Sh(ipH + "link set " + tunName + " mtu 1280 up && " + ipH + "addr add 100.64.0.2/32 dev " + tunName +
               " && " + ipH + "route add 100.64.0.1/32 dev " + tunName + " && " + ipH + "route add " + kServerNet +
               " dev " + tunName)
                .status,
            0);
  const std::string inH = "ip netns exec " + hostNs + " ";

  // The client's ping of the gateway and its page from the server. The
  // first packets wait only for the peers' path and handshake: 3 replies
  // come back well before WireGuard's 5 s handshake retry.
  auto ping = Sh(inH + "ping -c 3 -i 0.2 -w 4 100.64.0.1");
  EXPECT_EQ(ping.status, 0) << ping.out;
  auto page = Sh(inH + "curl -sf --max-time 20 http://" + kServer + "/");
  EXPECT_EQ(page.status, 0) << page.out;
  EXPECT_NE(page.out.find(kMarker), std::string::npos) << page.out;

  // The node's own connection to the gateway's address (proxied there to
  // an echo listener on N's loopback) while the client pings: the answer
  // reaches the node, and no packet of its flow goes to the client.
  EchoListener echo;
  tun.value()->Watch(echo.port());
  const AddrPort to(A("100.64.0.1"), echo.port());
  // The page's connection has had all of the server's packets once the
  // client's socket is in TIME-WAIT or gone: no straggler of it counts below.
  ASSERT_TRUE(netlab::WaitFor(
      [&] {
        return Sh(inH + "ss -Htn state established state fin-wait-1 state fin-wait-2 state closing state last-ack dst " +
                  std::string(kServer))
            .out.empty();
      },
      10000ms));
  const std::uint64_t quietBefore = LinkCounter(hostNs, tunName, "rx_packets");
  auto quiet = client.Run(EchoThrough(client.e.get(), to, "the node's own bytes"));
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet, "the node's own bytes");
  EXPECT_EQ(LinkCounter(hostNs, tunName, "rx_packets"), quietBefore) << "nothing reached the client's interface";

  auto pinging = std::async(std::launch::async, [&] { return Sh(inH + "ping -c 10 -i 0.05 -W 10 100.64.0.1"); });
  auto busy = client.Run(EchoThrough(client.e.get(), to, std::string(20000, 'x')));
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(*busy, std::string(20000, 'x'));
  const auto pinged = pinging.get();
  EXPECT_EQ(pinged.status, 0) << pinged.out;
  EXPECT_NE(pinged.out.find(" 0% packet loss"), std::string::npos) << pinged.out;
  EXPECT_EQ(tun.value()->watched(), 0u) << "packets of the node's own flow reached the client";
  EXPECT_GT(tun.value()->written(), 0u);

  // The engines first: once closed, nothing writes to the client's
  // interface any more.
  client.e->Close();
  gateway.e->Close();
  tun = base::Fail("closed");
}

// ICMP echo requests from the pipe's client through a pipe engine to a
// netstack peer engine, which answers them, one at a time. The engines run
// on the manual clock, so that no timer of theirs allocates while the round
// trips are counted; during the warm-up, time moves on whenever a reply is
// late (a handshake's retry).
TEST(PipeLab, ASteadyRoundTripThroughAPeerEngineAllocatesNothing) {
  if (netlab::ChildNamespace().empty()) {
    if (auto why = netlab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto lab = netlab::Lab::Create();
    ASSERT_TRUE(lab) << lab.error().message();
    auto n = (*lab)->AddNamespace("n");
    ASSERT_TRUE(n);
    auto out = netlab::RunTestInNamespace(**lab, *n, "PipeLab.ASteadyRoundTripThroughAPeerEngineAllocatesNothing");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return;
  }
  namespace pt = packet::testutil;
  base::ManualClock clock(base::FromUnixMillis(1'700'000'000'000));
  LoopbackNode peer("100.64.0.2"), node("100.64.0.1");
  auto pipe = NewPipe();
  ASSERT_TRUE(peer.Start(Options{.Netstack = true, .Hosted = true, .Clock = &clock}));
  ASSERT_TRUE(node.Start(Options{.Hosted = true, .Pipe = pipe, .Clock = &clock}));
  ASSERT_TRUE(node.e->Apply(LoopbackMap(node, {peer.Record()})));
  ASSERT_TRUE(peer.e->Apply(LoopbackMap(peer, {node.Record()}, {P("100.64.0.1/32")})));

  struct {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  } replies;
  pipe->SetClient([&replies](std::span<const std::uint8_t> p) {
    if (p.size() < 28 || p[9] != packet::kProtoIcmp4 || p[20] != 0) return;
    {
      std::lock_guard lock(replies.mu);
      ++replies.n;
    }
    replies.cv.notify_all();
  });
  // Every request made before anything is counted: 1,280 bytes each.
  constexpr int kWarm = 50, kCounted = 500;
  std::vector<pt::Packet> requests;
  for (int i = 0; i < 1000; ++i) {
    requests.push_back(pt::Ipv4(packet::kProtoIcmp4, A("100.64.0.1"), A("100.64.0.2"),
                                pt::Icmp(8, 0, 0x4b, static_cast<std::uint16_t>(i), pt::Packet(1252, 0x5a))));
  }
  {
    // The shared pool holds enough free buffers for every one a round trip
    // may have out at once, whichever thread is late.
    std::vector<packet::Buffer> bufs;
    for (int i = 0; i < 256; ++i) bufs.push_back(packet::SharedPool().Get());
  }
  std::size_t next = 0;
  // Sends the next request; whether its reply came within `limit`.
  auto round = [&](std::chrono::milliseconds limit) {
    std::unique_lock lock(replies.mu);
    const int want = replies.n + 1;
    lock.unlock();
    pipe->FromClient(requests[next++ % requests.size()]);
    lock.lock();
    return replies.cv.wait_for(lock, limit, [&] { return replies.n >= want; });
  };
  int warm = 0;
  for (int tries = 0; warm < kWarm; ++tries) {
    ASSERT_LT(tries, 200) << "no steady replies through the engines";
    if (round(std::chrono::milliseconds(500))) {
      ++warm;
    } else {
      warm = 0;
      clock.Advance(std::chrono::seconds(1));
    }
  }
  const std::uint64_t before = benchutil::allocations.load();
  int answered = 0;
  for (int i = 0; i < kCounted; ++i) answered += round(std::chrono::seconds(10)) ? 1 : 0;
  const std::uint64_t allocations = benchutil::allocations.load() - before;
  EXPECT_EQ(answered, kCounted);
  EXPECT_EQ(allocations, 0u) << "over " << kCounted << " round trips";
  pipe->SetClient(nullptr);
  node.e->Close();
  peer.e->Close();
}

}  // namespace
}  // namespace kestramar::dataplane
