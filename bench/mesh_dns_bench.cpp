// DNS through the mesh answerer beside DNS straight to the resolver, in the
// same run: unbound (local data only) in a namespace of its own, a kernel
// TUN served by the packet wrapper and the DNS answerer forwarding to it,
// and dnsperf against 100.100.100.100 and then against unbound directly.
// Prints both rates and their ratio. Needs root, unbound and dnsperf.
//
//   mesh_dns_bench [SECONDS]
//
// The answerer runs on core KM_CORE (default 12), unbound on the next core,
// dnsperf on KM_LOAD_CPUS (default the two cores before KM_CORE).

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/dns/resolver_fixture.h"
#include "platform/mesh/dns_manager.h"
#include "platform/mesh/wrapper.h"
#include "platform/packet/tun.h"

using namespace kestramar;
using base::testutil::Sh;

namespace {

// Gives 0 when the output holds no rate line, as when dnsperf could not run, so a failed run shows
// up as a zero rate instead of an exception. A line "Queries per second:   51234.5" yields
// 51234.5.
double Qps(const std::string& out) {
  std::smatch m;
  static const std::regex re("Queries per second:\\s+([0-9.]+)");
  return std::regex_search(out, m, re) ? std::stod(m[1]) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (::geteuid() != 0 || !dns::testing::HaveTools({"unbound", "dnsperf", "ip"})) {
    std::puts("mesh_dns_bench: needs root, unbound and dnsperf: skipped");
    return 0;
  }
  dns::testing::LoopbackNetns ns;
  if (!ns.ok()) {
    std::fprintf(stderr, "namespace: %s\n", ns.error().c_str());
    return 1;
  }
  const std::string dir = "/tmp/kmmesh-dnsbench-" + std::to_string(::getpid());
  Sh("mkdir -p " + dir);
  {
    // The block closes both files, and so flushes them, before unbound and dnsperf open them.
    std::ofstream conf(dir + "/unbound.conf");
    // The static root zone makes unbound answer from local-data alone and never ask another
    // server, so upstream delay stays out of both rates.
    conf << "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir
         << "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: 127.0.0.1@5353\n  num-threads: 1\n"
            "  module-config: \"iterator\"\n  local-zone: \".\" static\n"
            "  local-data: 'app.corp.test. 60 IN A 10.250.1.10'\n"
            "remote-control:\n  control-enable: no\n";
    std::ofstream queries(dir + "/queries");
    queries << "app.corp.test A\n";
  }
  // With 12, unbound is pinned to core 13 and dnsperf to 10 and 11, so load, answerer and resolver
  // do not compete for a core.
  const int core = std::getenv("KM_CORE") ? std::atoi(std::getenv("KM_CORE")) : 12;
  const std::string load_cpus = std::getenv("KM_LOAD_CPUS") ? std::string(std::getenv("KM_LOAD_CPUS"))
                                                            : std::to_string(core - 2) + "," + std::to_string(core - 1);
  dns::testing::PeerProcess unbound;
  if (!unbound.Start(ns, {"taskset", "-c", std::to_string(core + 1), "unbound", "-d", "-c", dir + "/unbound.conf"}) ||
      !unbound.WaitFor("start of service")) {
    std::fprintf(stderr, "unbound: %s\n", unbound.Output().c_str());
    return 1;
  }
  dns::testing::InNetns in(ns);
  boost::asio::io_context io;
  // The loop starts before anything is queued on it; without the guard run() would return at once
  // and the thread would end.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] {
    dns::testing::InNetns there(ns);
    // Pid 0 means the calling thread, so the main thread and the processes it starts are not
    // pinned by this.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::sched_setaffinity(0, sizeof(set), &set);  // the answerer on one core
    io.run();
  });
  base::SystemClock clock;
  auto tun = packet::TunDevice::Create(io.get_executor(), "kmb%d", 1280);
  if (!tun.has_value()) {
    std::fprintf(stderr, "tun: %s\n", tun.error().message().c_str());
    return 1;
  }
  // The name is read back because the kernel fills in %d, and read now because the device moves
  // into the wrapper below.
  const std::string name = (*tun)->Name();
  // The link must be up before the route is added, since the kernel refuses a route through a
  // device that is down.
  Sh(ns.Exec() + "sh -c 'ip addr add 100.64.0.1/32 dev " + name + " && ip link set " + name +
     " up && ip route add 100.100.100.100/32 dev " + name + "'");
  {
    mesh::Wrapper w(io.get_executor(), std::move(*tun), clock);
    // Answers return through w, which is captured by reference, so w is declared first and
    // outlives mgr.
    mesh::DnsManager mgr(io.get_executor(), clock, nullptr, [&](std::span<const std::span<std::uint8_t>> packets) {
      IgnoreFailure(w.InjectToDevice(packets), "a lost answer is counted by dnsperf");
    });
    IgnoreFailure(mgr.Start(base::Context::Background()), "started once");
    w.SetDnsHandler([&](std::span<const std::uint8_t> p, const mesh::PacketInfo& info) { mgr.HandlePacket(p, info, true); },
                    [&] { mgr.SendHeld(); });
    w.Start();
    packet::Buffer buf = packet::SharedPool().Get();
    packet::PacketSlot slot;
    // Keeps one read pending by starting the next from each completion, which is why one buffer
    // and one slot suffice. What is read is discarded. Errors other than the closed device do not
    // end the chain.
    std::function<void()> drain = [&] {
      w.AsyncRead(buf.bytes(), std::span(&slot, 1), [&](base::Result<std::size_t> r) {
        if (r.has_value() || !r.error().Is(packet::kFileAlreadyClosed)) drain();
      });
    };
    drain();
    // Forwards to the same unbound listener that the direct run queries, so the ratio shows the
    // cost of the path through the wrapper.
    IgnoreFailure(mgr.Set(mesh::DnsConfig{{*netip::AddrPort::Parse("127.0.0.1:5353")}, {}, {}}, true, false),
                  "no OS configurator here");
    // KM_DNSPERF replaces the default options whole and is joined without separators, so it needs
    // a space at both ends: "-c 16" alone would produce "-l 5-c 16-s".
    const std::string perf = ns.Exec() + "taskset -c " + load_cpus + " dnsperf -d " + dir + "/queries -l " +
                             std::to_string(seconds) + (std::getenv("KM_DNSPERF") ? std::string(std::getenv("KM_DNSPERF")) : std::string(" -c 8 -q 200 "));
    // Each run blocks until dnsperf exits, so the two never load unbound together.
    const std::string through_out = Sh(perf + "-s 100.100.100.100").out;
    if (std::getenv("KM_VERBOSE")) std::puts(through_out.c_str());
    const double through = Qps(through_out);
    const double direct = Qps(Sh(perf + "-s 127.0.0.1 -p 5353").out);
    std::printf("through the wrapper: %.0f queries/s\ndirect to unbound:   %.0f queries/s\nratio: %.2f\n", through,
                direct, direct > 0 ? through / direct : 0);
    // Closed before w, because its answers go out through w.
    mgr.Close();
    w.Close();
  }
  work.reset();
  io.stop();
  loop.join();
  Sh("rm -rf " + dir);
  return 0;
}
