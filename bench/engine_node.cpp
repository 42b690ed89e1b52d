// engine_node: the assembled mesh engine on a kernel TUN with one plain
// WireGuard peer (no discovery key), for the tunnel benchmarks in
// bench/wireguard_tunnel.sh. Not a Google Benchmark program: it runs in the
// foreground until SIGINT or SIGTERM.
//
//   engine_node --tun NAME --mtu N --port N --key FILE --addr A.B.C.D
//               --peer PUBLIC_BASE64 --peer-addr A.B.C.D --endpoint IP:PORT
//
// --key names a file holding a private key as `wg genkey` writes it. The
// filter admits ICMP, TCP and UDP from the peer's address to ours. Prints
// "ready" once the device is up.

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "bench/stop_signals.h"
#include "platform/base/clock.h"
#include "platform/base/read_file.h"
#include "platform/http/runtime.h"
#include "platform/mesh/engine.h"
#include "platform/mesh/filter.h"
#include "platform/mesh/linux_router.h"
#include "platform/mesh/wrapper.h"
#include "platform/netip/ip_set.h"
#include "platform/packet/tun.h"
#include "platform/wireguard/keys.h"

namespace kestramar::mesh {
namespace {

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "engine_node: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> flag;
  for (int i = 1; i + 1 < argc; i += 2) flag[argv[i]] = argv[i + 1];
  for (const char* need : {"--tun", "--mtu", "--port", "--key", "--addr", "--peer", "--peer-addr", "--endpoint"})
    if (!flag.count(need)) Die(std::string("missing ") + need);

  std::string keyText = Must(base::ReadWholeFile(flag["--key"]), "key file");
  while (!keyText.empty() && (keyText.back() == '\n' || keyText.back() == ' ')) keyText.pop_back();
  const wireguard::Key priv = Must(wireguard::Key::FromBase64(keyText), "private key");
  const wireguard::Key peerPub = Must(wireguard::Key::FromBase64(flag["--peer"]), "peer key");
  const netip::Prefix self = Must(netip::Prefix::Parse(flag["--addr"] + "/32"), "--addr");
  const netip::Prefix other = Must(netip::Prefix::Parse(flag["--peer-addr"] + "/32"), "--peer-addr");
  const int mtu = std::atoi(flag["--mtu"].c_str());

  const bench::StopSignals stop;

  http::Runtime rt(2, 1);
  base::SystemClock clock;
  auto tun = Must(packet::TunDevice::Create(rt.io().get_executor(), flag["--tun"], mtu), "create TUN");
  const std::string tunName = tun->Name();
  EngineConfig cfg;
  cfg.listen_port = static_cast<std::uint16_t>(std::atoi(flag["--port"].c_str()));
  cfg.disco_private = wireguard::Key::GeneratePrivate().bytes();
  cfg.device = std::move(tun);
  cfg.router = Must(LinuxRouter::Create(tunName, mtu, nullptr), "router");
  cfg.runtime = &rt;
  cfg.clock = &clock;
  auto eng = Must(Engine::Create(std::move(cfg)), "engine");
  Engine& e = *eng;

  NodeRecord peer;
  peer.id = 2;
  peer.name = "peer.";
  peer.node_key = peerPub.bytes();
  peer.addresses = {other};
  peer.allowed = peer.addresses;
  peer.endpoints = {Must(netip::AddrPort::Parse(flag["--endpoint"]), "--endpoint")};
  PeerLookups lookups;
  lookups.peer_config = [&peer](const Key& k) -> std::optional<std::vector<netip::Prefix>> {
    if (k != peer.node_key) return std::nullopt;
    return peer.allowed;
  };
  lookups.peer_by_ip = [&peer, other](const netip::Addr& a) -> std::optional<Key> {
    if (a != other.addr()) return std::nullopt;
    return peer.node_key;
  };
  lookups.peer_for_ip = [&peer, other](const netip::Addr& a) -> std::optional<PeerFor> {
    if (a != other.addr()) return std::nullopt;
    return PeerFor{peer, false};
  };
  e.SetLookups(lookups);
  NodeRecord me;
  me.id = 1;
  me.addresses = {self};
  me.allowed = me.addresses;
  e.SetSelf(me);
  e.traversal().SetNetworkMap(me, std::vector<NodeRecord>{peer});
  e.traversal().SetNetworkUp(true);

  netip::IPSetBuilder local;
  local.AddPrefix(self);
  FilterSpec admit;
  admit.matches.push_back(FilterMatch{.protos = {1, 6, 17}, .srcs = {other}, .dsts = {{self}}});
  admit.local = Must(local.Build(), "filter addresses");
  e.SetFilter(Filter::Make(admit, nullptr, clock));
  e.wrapper().Start();
  const WireGuardConfig wg{priv.bytes(), me.addresses};
  const RouterConfig rc{.local_addrs = me.addresses, .routes = {other}};
  if (auto st = e.Reconfig(wg, rc, {}); !st) Die("reconfig: " + st.error().message());
  stop.ReadyAndWait();
  e.Close();
  return 0;
}

}  // namespace
}  // namespace kestramar::mesh

int main(int argc, char** argv) { return kestramar::mesh::Run(argc, argv); }
