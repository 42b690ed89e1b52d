#pragma once
// Tests and benchmarks only: netstack engines in namespaces A, B and C
// that reach each other only through namespace R, which routes between
// them, can drop forwarded UDP, and runs the node relay (standalone, or
// embedded in a TLS server of the lab's own, or in a process of its own).
// Every engine's map names relay region 7 on R with the relay's pin and
// admits TCP from the other lab nodes to its own address, which a
// netstack engine hands to its namespace's loopback. A node's forwarder
// is a loopback listener in its namespace whose connections go through
// its engine, so that plain tools (curl, iperf3) there reach the mesh.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dataplane/engine.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/relay.h"
#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"
#include "platform/http/splice.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"
#include "platform/http/testing/self_signed.h"
#include "tests/netlab/lab.h"

namespace kestramar::dataplane::testing {

inline constexpr int kLabRegion = 7;
inline constexpr std::uint16_t kLabListenPort = 41641;

struct LabNode {
  std::string ns;
  std::string underlay;  // the address R routes to it
  netip::Addr mesh;
  NewNodeKeyResult key = NewNodeKey();
  std::unique_ptr<http::Runtime> rt;
  std::shared_ptr<Engine> engine;
  std::mutex mu;
  int home = 0;
  std::unique_ptr<http::Listener> forwarder;
  std::unique_ptr<http::Server> site;  // ServeSite's

  controlproto::Node Record(int n) const {
    controlproto::Node p;
    p.id = "n" + std::to_string(n);
    p.name = ns;
    p.addresses = {mesh};
    p.nodeKey = key.publicKey;
    p.discoKey = DiscoKeyOf(key.privateText).value();
    p.endpoints = {netip::AddrPort(netip::Addr::Parse(underlay).value(), kLabListenPort)};
    p.homeRelay = kLabRegion;
    p.online = true;
    return p;
  }
  int Home() {
    std::lock_guard lock(mu);
    return home;
  }
  std::string Direct() const { return underlay + ":" + std::to_string(kLabListenPort); }
  base::Result<PingResult> Ping(netip::Addr to, std::chrono::milliseconds limit) {
    base::SystemClock clock;
    base::Context ctx = base::Context::Background().WithTimeout(limit, clock);
    return boost::asio::co_spawn(rt->io(), engine->Ping(ctx, to), boost::asio::use_future).get();
  }

  // A loopback listener in the node's namespace on `port` (0: any) whose
  // connections the engine dials on to `to`; gives the port.
  base::Result<std::uint16_t> Forward(netip::AddrPort to, std::uint16_t port = 0) {
    {
      netlab::InNamespace in(ns);
      if (!in.ok()) return base::Fail("cannot enter " + ns);
      KM_ASSIGN_OR_RETURN(forwarder, http::ListenTcp(rt->io(), "127.0.0.1:" + std::to_string(port)));
    }
    const std::string addr = forwarder->Addr();
    AcceptForwarded(to);
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // An HTTP server on 127.0.0.1:`port` in the node's namespace that
  // answers every request with `body`.
  base::Status ServeSite(std::uint16_t port, std::string body) {
    netlab::InNamespace in(ns);
    if (!in.ok()) return base::Fail("cannot enter " + ns);
    KM_ASSIGN_OR_RETURN(auto ln, http::ListenTcp(rt->io(), "127.0.0.1:" + std::to_string(port)));
    http::ServerOptions so;
    so.handler = http::Plain([body](http::ResponseWriter& w, http::Request&) { w.Write(body); });
    site = std::make_unique<http::Server>(rt->io(), std::move(so));
    site->Serve(std::move(ln), nullptr);
    return base::Ok();
  }

  // The forwarder and the site, before the engine.
  void CloseServing() {
    if (forwarder) forwarder->Close();
    if (site) site->Close();
  }

 private:
  void AcceptForwarded(netip::AddrPort to) {
    forwarder->Accept([this, to](base::Result<http::Conn> c) {
      if (!c) return;  // closed
      boost::asio::co_spawn(rt->io(), Forwarded(engine, std::move(c->stream), to), boost::asio::detached);
      AcceptForwarded(to);
    });
  }
  static base::Task<void> Forwarded(std::shared_ptr<Engine> e, http::ByteStreamPtr in, netip::AddrPort to) {
    base::SystemClock clock;
    base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20), clock);
    auto dialed = co_await e->Dial(ctx, "tcp", to);
    if (!dialed) {
      auto ex = in->get_executor();
      boost::asio::post(ex, [s = std::move(in)]() mutable { s->Close(); });
      co_return;
    }
    http::ByteStreamPtr out = dialed->TakeStream();
    co_await http::Splice(std::move(in), std::move(out));
  }
};

class RelayLab {
 public:
  // The namespaces and their links, with forwarded UDP dropped in R.
  static base::Result<std::unique_ptr<RelayLab>> Create() {
    std::unique_ptr<RelayLab> l(new RelayLab);
    KM_ASSIGN_OR_RETURN(l->lab, netlab::Lab::Create());
    KM_ASSIGN_OR_RETURN(l->r, l->lab->AddNamespace("r"));
    int net = 0;
    for (auto* n : {&l->a, &l->b, &l->c}) {
      ++net;
      KM_ASSIGN_OR_RETURN(n->ns, l->lab->AddNamespace(std::string(1, static_cast<char>('a' + net - 1))));
      const std::string side = fmt::format("10.81.{}.", net);
      n->underlay = side + "2";
      n->mesh = netip::Addr::V4(100, 64, 0, static_cast<std::uint8_t>(net));
      KM_TRY(l->lab->AddVeth({l->r, fmt::format("r{}", net), {side + "1/24"}}, {n->ns, "up0", {side + "2/24"}}));
      KM_TRY(l->lab->Run(n->ns, "ip route add 10.81.0.0/16 via " + side + "1"));
    }
    KM_TRY(l->lab->Run(l->r, "sysctl -qw net.ipv4.ip_forward=1"));
    KM_TRY(l->lab->Run(l->r, "nft add table inet lab && "
                             "nft add chain inet lab forwarded '{ type filter hook forward priority 0; }'"));
    KM_TRY(l->DropUDP(true));
    return l;
  }
  ~RelayLab() { Close(); }

  base::Status DropUDP(bool drop) {
    auto ran = lab->Run(r, drop ? "nft add rule inet lab forwarded meta l4proto udp drop"
                                : "nft flush chain inet lab forwarded");
    if (!ran) return base::Fail(ran.error());
    return base::Ok();
  }

  // The relay in R on its directory; embedded: mounted on a TLS server of
  // the lab's own, with that server's pin.
  base::Status StartRelayInR(bool embedded = false) {
    netlab::InNamespace in(r);
    if (!in.ok()) return base::Fail("cannot enter " + r);
    if (!rtR) rtR = std::make_unique<http::Runtime>(2, 1);
    std::shared_ptr<const http::Certificate> cert;
    std::string pin;
    if (embedded) {
      KM_ASSIGN_OR_RETURN(cert, http::testing::SelfSigned(lab->scratch() + "/front", "10.81.1.1"));
      const std::string der = cert->LeafDer();
      unsigned char md[32];
      unsigned int n = 0;
      if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1) return base::Fail("sha256");
      pin = base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
    }
    KM_ASSIGN_OR_RETURN(relay, StartRelay(RelayOptions{.Dir = lab->scratch() + "/relay",
                                                       .HostName = "10.81.1.1",
                                                       .RelayAddr = "0.0.0.0:8443",
                                                       .STUNAddr = "0.0.0.0:3478",
                                                       .CertSHA256 = pin,
                                                       .Runtime = rtR.get()}));
    relayPin = relay->CertSHA256();
    if (!embedded) return base::Ok();
    http::TlsServerOptions t;
    t.default_certificate = cert;
    t.alpn = {"http/1.1"};
    KM_ASSIGN_OR_RETURN(auto tls, http::TlsContext::NewServer(t));
    http::ServerOptions so;
    so.tls = std::move(tls);
    so.handler = relay->Handler();
    front = std::make_unique<http::Server>(rtR->io(), std::move(so));
    KM_ASSIGN_OR_RETURN(auto ln, http::ListenTcp(*rtR, "0.0.0.0:8443"));
    front->Serve(std::move(ln), nullptr);
    return base::Ok();
  }

  // The relay in R as a process of its own (`program` relay-serve: see
  // bench/dataplane_relay_bench.cpp), pinned to `cpu`, admitting A and B;
  // gives its PID and sets the pin the maps name.
  base::Result<pid_t> StartRelayProcessInR(const std::string& program, int cpu) {
    const std::string keys = lab->scratch() + "/admitted";
    {
      std::ofstream f(keys);
      f << a.key.publicKey.String() << "\n" << b.key.publicKey.String() << "\n";
      if (!f) return base::Fail("cannot write " + keys);
    }
    KM_ASSIGN_OR_RETURN(pid_t pid, lab->Start(r,
                                              {program, "relay-serve", lab->scratch() + "/relay", "10.81.1.1",
                                               "0.0.0.0:8443", "0.0.0.0:3478", keys},
                                              "relay", cpu));
    const auto listening = [&] { return lab->Log("relay").find("\nlistening ") != std::string::npos; };
    if (!netlab::WaitFor(listening, std::chrono::seconds(30))) return base::Fail("relay not listening: " + lab->Log("relay"));
    const std::string log = lab->Log("relay");
    const auto at = log.find("sha256-raw:", log.find("\nlistening "));
    relayPin = log.substr(at + 11, log.find('\n', at) - at - 11);
    return pid;
  }

  // A netstack engine in the node's namespace, on a runtime made there.
  base::Status StartEngine(LabNode& n) {
    netlab::InNamespace in(n.ns);
    if (!in.ok()) return base::Fail("cannot enter " + n.ns);
    n.rt = std::make_unique<http::Runtime>(2, 1);
    Options o;
    o.Netstack = true;
    o.Hosted = true;
    o.ListenPort = kLabListenPort;
    o.Runtime = n.rt.get();
    o.OnLive = [&n](const std::vector<netip::AddrPort>&, int home) {
      std::lock_guard lock(n.mu);
      n.home = home;
    };
    KM_ASSIGN_OR_RETURN(n.engine, Start(n.key.privateText, std::move(o)));
    return base::Ok();
  }

  // The relay, the three engines, A and B admitted, and their maps: A and
  // B peers of each other, C a peer of B and A a peer of C.
  base::Status Begin(bool embedded) {
    KM_TRY(StartRelayInR(embedded));
    relay->SetAllowed({a.key.publicKey, b.key.publicKey});
    return StartEngines();
  }

  // The three engines and their maps, for a relay started already (in
  // this process, or in another with `relayPin` set).
  base::Status StartEngines() {
    for (auto* n : {&a, &b, &c}) KM_TRY(StartEngine(*n));
    KM_TRY(a.engine->Apply(MapFor(a, {&b})));
    KM_TRY(b.engine->Apply(MapFor(b, {&a, &c})));
    KM_TRY(c.engine->Apply(MapFor(c, {&a})));
    return base::Ok();
  }

  controlproto::Netmap MapFor(const LabNode& self, std::vector<const LabNode*> peers) const {
    controlproto::Netmap nm;
    nm.self = self.Record(0);
    nm.status.state = "active";
    int i = 1;
    for (const LabNode* p : peers) nm.peers.push_back(p->Record(++i));
    const netip::Prefix self32 = netip::Prefix::Make(self.mesh, 32).value();
    nm.filter.rules.push_back({.srcs = {netip::Prefix::Parse("100.64.0.0/24").value()},
                               .dsts = {{.net = self32, .first = 0, .last = 65535}},
                               .protos = {6}});
    controlproto::RelayRegion region;
    region.id = kLabRegion;
    region.code = "r7";
    region.name = "r7";
    region.nodes.push_back({.name = "r",
                            .hostName = "10.81.1.1",
                            .ipv4 = "10.81.1.1",
                            .relayPort = 8443,
                            .stunPort = 3478,
                            .certSha256 = relayPin});
    nm.relays.regions = {region};
    return nm;
  }

  // Pings `to` from `from` until `done` holds of an answer; the last
  // answer in `last`.
  bool PingUntil(LabNode& from, const LabNode& to, const std::function<bool(const PingResult&)>& done,
                 base::Result<PingResult>* last, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return netlab::WaitFor(
        [&] {
          *last = from.Ping(to.mesh, std::chrono::seconds(2));
          return *last && done(**last);
        },
        limit);
  }

  void Close() {
    for (auto* n : {&a, &b, &c}) n->CloseServing();
    for (auto* n : {&a, &b, &c})
      if (n->engine) n->engine->Close();
    if (front) front->Close();
    if (relay) relay->Close();
  }

  std::unique_ptr<netlab::Lab> lab;
  std::string r;
  LabNode a, b, c;
  std::unique_ptr<http::Runtime> rtR;
  std::shared_ptr<Relay> relay;
  std::string relayPin;  // what the maps name
  std::unique_ptr<http::Server> front;  // embedded: the server that mounts the relay

 private:
  RelayLab() = default;
};

}  // namespace kestramar::dataplane::testing
