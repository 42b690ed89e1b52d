// The DNS answerer end to end: a namespace's kernel TUN served by a packet
// wrapper (no WireGuard behind it), unbound as the resolvers, dig and kdig
// as the clients. Skips unless run as root with the tools installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "platform/dns/resolver_fixture.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"
#include "platform/mesh/dns_manager.h"
#include "platform/mesh/wrapper.h"
#include "platform/packet/tun.h"

namespace kestramar::mesh {
namespace {

using namespace std::chrono_literals;
using base::testutil::Sh;

netip::AddrPort AddrPortOf(std::string_view s) { return *netip::AddrPort::Parse(s); }

// unbound answering only its local data on 127.0.0.1@`port`.
bool StartUnboundOn(dns::testing::PeerProcess& p, const dns::testing::LoopbackNetns& ns, const std::string& dir,
                    int port, const std::vector<std::string>& local_data) {
  Sh("mkdir -p " + dir);
  {
    std::ofstream conf(dir + "/unbound.conf");
    conf << "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir
         << "\"\n  pidfile: \"\"\n  use-syslog: no\n  so-reuseport: no\n  interface: 127.0.0.1@" << port
         << "\n  module-config: \"iterator\"\n  local-zone: \".\" static\n";
    for (const auto& rr : local_data) conf << "  local-data: '" << rr << "'\n";
    conf << "remote-control:\n  control-enable: no\n";
    if (!conf) return false;
  }
  return p.Start(ns, {"unbound", "-d", "-c", dir + "/unbound.conf"}) && p.WaitFor("start of service");
}

TEST(DnsTunTest, ServiceAddressesAnswerThroughTheWrapper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!dns::testing::HaveTools({"unbound", "dig", "kdig", "ip"})) GTEST_SKIP() << "needs unbound, dig and kdig";
  dns::testing::LoopbackNetns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  const std::string dir = "/tmp/kmmesh-dns-" + std::to_string(::getpid());
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { Sh("rm -rf " + dir); }
  } remove_dir{dir};
  std::vector<std::string> big;
  for (int i = 0; i < 40; ++i) big.push_back("big.corp.test. 60 IN A 10.250.2." + std::to_string(i));
  std::vector<std::string> main_data = big;
  main_data.push_back("app.corp.test. 60 IN A 10.250.1.10");
  dns::testing::PeerProcess main_resolver, other_resolver;
  // The main resolver is also the host's own nameserver (port 53).
  ASSERT_TRUE(StartUnboundOn(main_resolver, ns, dir + "/a", 53, main_data)) << main_resolver.Output();
  ASSERT_TRUE(StartUnboundOn(other_resolver, ns, dir + "/b", 5354, {"db.other.test. 60 IN A 10.250.3.3"}))
      << other_resolver.Output();

  // Everything below lives in the namespace: this thread and the loop's.
  dns::testing::InNetns in(ns);
  ASSERT_TRUE(in.ok());
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] {
    dns::testing::InNetns there(ns);
    io.run();
  });
  // On every way out (a failed assertion too) the loop stops first.
  struct JoinLoop {
    boost::asio::io_context& io;
    std::thread& t;
    ~JoinLoop() {
      io.stop();
      if (t.joinable()) t.join();
    }
  } join_loop{io, loop};
  base::SystemClock clock;
  auto tun = packet::TunDevice::Create(io.get_executor(), "kmd%d", 1280);
  ASSERT_TRUE(tun.has_value()) << tun.error().message();
  const std::string name = (*tun)->Name();
  ASSERT_EQ(Sh(ns.Exec() + "sh -c 'ip addr add 100.64.0.1/32 dev " + name + " && ip addr add fd7a::1/128 dev " + name +
               " nodad && ip link set " + name + " up && ip route add 100.100.100.100/32 dev " + name +
               " && ip route add fd7a:115c:a1e0::53/128 dev " + name + "'")
                .status,
            0);
  Wrapper w(io.get_executor(), std::move(*tun), clock);
  // A host without split DNS whose own nameserver is the main resolver.
  class HostDns final : public OsDns {
   public:
    base::Status SetDNS(const OsDnsConfig&) override { return base::Ok(); }
    base::Result<OsDnsConfig> BaseConfig() override { return OsDnsConfig{{}, {netip::Addr::V4(127, 0, 0, 1)}, {}, {}, {}}; }
    bool SupportsSplitDNS() const override { return false; }
    void Close() override {}
  };
  DnsManager mgr(io.get_executor(), clock, std::make_shared<HostDns>(), [&](std::span<const std::span<std::uint8_t>> packets) {
    IgnoreFailure(w.InjectToDevice(packets), "a lost answer is asked again");
  });
  ASSERT_TRUE(mgr.Start(base::Context::Background()).has_value());
  w.SetDnsHandler([&](std::span<const std::uint8_t> p, const PacketInfo& info) { mgr.HandlePacket(p, info, true); },
                    [&] { mgr.SendHeld(); });
  w.Start();
  // What else the host sends into the tunnel is read and dropped here.
  packet::Buffer buf = packet::SharedPool().Get();
  packet::PacketSlot slot;
  std::function<void()> drain = [&] {
    w.AsyncRead(buf.bytes(), std::span(&slot, 1), [&](base::Result<std::size_t> r) {
      if (r.has_value() || !r.error().Is(packet::kFileAlreadyClosed)) drain();
    });
  };
  drain();

  DnsConfig config{{AddrPortOf("127.0.0.1:53")}, {{"other.test.", {AddrPortOf("127.0.0.1:5354")}}}, {}};
  ASSERT_TRUE(mgr.Set(config, true, true).has_value());
  auto dig = [&](const std::string& args) { return Sh(ns.Exec() + "dig +time=3 +tries=1 " + args); };

  EXPECT_EQ(dig("@100.100.100.100 app.corp.test +short").out, "10.250.1.10\n");
  EXPECT_EQ(dig("@fd7a:115c:a1e0::53 app.corp.test +short").out, "10.250.1.10\n");
  EXPECT_EQ(dig("@100.100.100.100 db.other.test +short").out, "10.250.3.3\n");  // the routed suffix
  // Routes without a default resolver: other names fall back to the host's.
  config.default_resolvers.clear();
  ASSERT_TRUE(mgr.Set(config, true, true).has_value());
  EXPECT_EQ(dig("@100.100.100.100 app.corp.test +short").out, "10.250.1.10\n");
  EXPECT_EQ(dig("@100.100.100.100 db.other.test +short").out, "10.250.3.3\n");
  const auto truncated = dig("@100.100.100.100 big.corp.test +ignore +noedns");
  EXPECT_NE(truncated.out.find(" tc"), std::string::npos) << truncated.out;
  EXPECT_NE(truncated.out.find("ANSWER: 0"), std::string::npos) << truncated.out;

  // TCP: a loopback listener whose connections go to the answerer.
  auto listener = http::ListenTcp(io, "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::function<void()> accept = [&] {
    (*listener)->Accept([&](base::Result<http::Conn> c) {
      if (!c.has_value()) return;
      mgr.ServeStream(std::move(c->stream));
      accept();
    });
  };
  accept();
  const std::string port = (*listener)->Addr().substr((*listener)->Addr().rfind(':') + 1);
  const auto tcp = Sh(ns.Exec() + "kdig +tcp +time=3 +retry=0 @127.0.0.1 -p " + port + " big.corp.test +short");
  EXPECT_EQ(std::count(tcp.out.begin(), tcp.out.end(), '\n'), 40) << tcp.out;

  // The resolver gone: nothing comes back, and nothing stays in flight.
  main_resolver.Stop();
  const auto t0 = std::chrono::steady_clock::now();
  const auto silent = dig("@100.100.100.100 app.corp.test +time=6");
  EXPECT_NE(silent.status, 0) << silent.out;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(mgr.WaitInFlight(0, 2s)) << mgr.InFlight();
  EXPECT_EQ(Read(mgr.stats().timed_out), 1u);

  (*listener)->Close();
  mgr.Close();
  w.Close();
  work.reset();
}

}  // namespace
}  // namespace kestramar::mesh
