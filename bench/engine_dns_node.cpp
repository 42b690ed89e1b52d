// engine_dns_node: a kernel-TUN data-plane engine whose DNS settings send
// every name to one resolver, for bench/engine_dns.sh: the host's queries
// to 100.100.100.100 go through the TUN to the engine's DNS answerer and
// on to that resolver. Not a Google Benchmark program: it runs in the
// foreground until SIGINT or SIGTERM.
//
//   engine_dns_node --tun NAME --resolver IP:PORT
//
// Prints "ready" once the settings are applied. Run it only in a namespace
// with an "/etc/resolv.conf" of its own: the engine points that file at
// 100.100.100.100 until it ends.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/stop_signals.h"
#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"

namespace kestramar::dataplane {
namespace {

[[noreturn]] void DieDns(const std::string& what) {
  std::fprintf(stderr, "engine_dns_node: %s\n", what.c_str());
  std::exit(1);
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> flag;
  for (int i = 1; i + 1 < argc; i += 2) flag[argv[i]] = argv[i + 1];
  if (!flag.count("--tun") || !flag.count("--resolver")) DieDns("usage: --tun NAME --resolver IP:PORT");
  auto resolver = netip::AddrPort::Parse(flag["--resolver"]);
  if (!resolver) DieDns("--resolver: " + resolver.error().message());

  const bench::StopSignals stop;

  auto started = Start(NewNodeKey().privateText, Options{.TUNName = flag["--tun"]});
  if (!started) DieDns(started.error().message());
  Engine& e = **started;
  controlproto::Netmap nm;
  nm.self.name = "self";
  nm.self.addresses = {netip::Addr::Parse("100.64.0.1").value()};
  nm.status.state = "active";
  if (auto st = e.Apply(nm); !st) DieDns("apply: " + st.error().message());
  if (auto st = e.SetDNS(DNSSettings{.Resolver = *resolver, .All = true}); !st) DieDns("dns: " + st.error().message());
  stop.ReadyAndWait();
  e.Close();
  return 0;
}

}  // namespace
}  // namespace kestramar::dataplane

int main(int argc, char** argv) { return kestramar::dataplane::Run(argc, argv); }
