// road_gateway: a data-plane gateway with one plain WireGuard peer (no
// discovery key) and a jump route, for bench/road.sh. With --netstack the
// peer's connections into the route are proxied by the engine (host dials
// from this process); without, the engine runs on a kernel TUN and the
// route goes to the host kernel, which forwards. Not a Google Benchmark
// program: it runs in the foreground until SIGINT or SIGTERM.
//
//   road_gateway [--netstack 1] --port N --key FILE --addr A.B.C.D
//                --peer PUBLIC_BASE64 --peer-addr A.B.C.D --peer-net PREFIX
//                --endpoint IP:PORT
//                --route PREFIX [--tun NAME]
//
// --key names a file holding a private key as `wg genkey` writes it;
// --peer-net holds every address the peer sends from. The filter admits the
// peer's TCP, UDP and ICMP to every port of the route. Prints "ready" once
// the map is applied.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/stop_signals.h"
#include "internal/dataplane/engine.h"
#include "platform/base/encoding.h"
#include "platform/base/read_file.h"

namespace kestramar::dataplane {
namespace {

[[noreturn]] void DieRoad(const std::string& what) {
  std::fprintf(stderr, "road_gateway: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) DieRoad(what + ": " + r.error().message());
  return std::move(*r);
}

controlproto::KeyBytes KeyOf(std::string text, const std::string& what) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::string raw = Must(base::Base64Decode(text), what);
  if (raw.size() != 32) DieRoad(what + ": not 32 bytes");
  controlproto::KeyBytes k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(raw[i]);
  return k;
}

int RunRoad(int argc, char** argv) {
  std::map<std::string, std::string> flag;
  for (int i = 1; i + 1 < argc; i += 2) flag[argv[i]] = argv[i + 1];
  for (const char* need : {"--port", "--key", "--addr", "--peer", "--peer-addr", "--peer-net", "--endpoint", "--route"})
    if (!flag.count(need)) DieRoad(std::string("missing ") + need);

  const auto priv = KeyOf(Must(base::ReadWholeFile(flag["--key"]), "key file"), "private key");
  const auto peer = KeyOf(flag["--peer"], "peer key");
  const netip::Addr self = Must(netip::Addr::Parse(flag["--addr"]), "--addr");
  const netip::Addr peerAddr = Must(netip::Addr::Parse(flag["--peer-addr"]), "--peer-addr");
  const netip::Prefix peerNet = Must(netip::Prefix::Parse(flag["--peer-net"]), "--peer-net");
  const netip::Prefix route = Must(netip::Prefix::Parse(flag["--route"]), "--route");
  const netip::AddrPort endpoint = Must(netip::AddrPort::Parse(flag["--endpoint"]), "--endpoint");

  const bench::StopSignals stop;
  Options o;
  o.Netstack = flag["--netstack"] == "1";
  o.TUNName = flag.count("--tun") ? flag["--tun"] : "";
  o.ListenPort = static_cast<std::uint16_t>(std::atoi(flag["--port"].c_str()));
  o.Hosted = true;
  o.Logf = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data()); };
  const std::string privText =
      "privkey:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(priv.data()), priv.size()));
  auto e = Must(Start(privText, std::move(o)), "start");

  controlproto::Netmap nm;
  nm.self.name = "gateway";
  nm.self.addresses = {self};
  nm.status.state = "active";
  controlproto::Node p;
  p.id = "client";
  p.name = "client";
  p.nodeKey = controlproto::NodeKey::FromBytes(peer);
  p.addresses = {peerAddr};
  p.routes = {peerNet};
  p.endpoints = {endpoint};
  p.online = true;
  nm.peers.push_back(p);
  nm.services.jump = controlproto::JumpService{.routes = {{.cidr = route}}};
  nm.filter.rules.push_back({.srcs = {peerNet}, .dsts = {{.net = route, .first = 0, .last = 65535}}});
  if (auto st = e->Apply(nm); !st) DieRoad("apply: " + st.error().message());
  stop.ReadyAndWait();
  e->Close();
  return 0;
}

}  // namespace
}  // namespace kestramar::dataplane

int main(int argc, char** argv) { return kestramar::dataplane::RunRoad(argc, argv); }
