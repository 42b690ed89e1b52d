// km-meshnode: a test program (never installed) that runs one mesh node in
// the foreground: a WireGuard device on a new TUN interface over the
// traversal socket, its peers made on demand from the command line.
//
//   km-meshnode --tun NAME --port N --key HEX --disco HEX [--home REGION]
//               [--relay ID,IPV4,RELAY_PORT,STUN_PORT,PIN]...  (an ID again: its next node)
//               [--peer NODE_PUB,DISCO_PUB|-,EP;EP|-,PREFIX,HOME]...
//
// Keys are 64 hex digits (private for --key and --disco, public in
// --peer). It prints "path PEER DIRECT|relay", "netinfo REGION UDP" and,
// when they change, "status PEER direct=ADDR relay=REGION home=REGION"
// lines on stdout. SIGUSR1 tells it the network changed; SIGINT or SIGTERM
// ends it.

#include <sodium.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/encoding.h"
#include "platform/mesh/netmon.h"
#include "platform/mesh/traversal_socket.h"
#include "platform/packet/tun.h"
#include "platform/wireguard/device.h"

namespace kestramar::mesh {
namespace {

// One whole line per write on stdout, so that lines of several threads
// never mix.
void Say(const std::string& line) {
  const std::string l = line + "\n";
  // A failed write drops the line and the node carries on.
  if (::write(1, l.data(), l.size()) < 0) return;
}

// Empty fields are kept, so the result has one more element than there are separators: "a,,b"
// gives "a", "" and "b", and an empty text gives one empty field. The field counts checked in Run
// rely on this.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Gives nothing unless the text decodes to exactly 32 bytes.
std::optional<Key> KeyFromHex(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  if (!raw || raw->size() != 32) return std::nullopt;
  Key k;
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}
std::string Hex(const Key& k) { return base::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

// Lists the system's interfaces; a change is what SIGUSR1 says.
class SignalNetMon final : public NetMon {
 public:
  base::Result<InterfaceList> Interfaces() override {
    auto l = ListInterfaces();
    if (!l) return l;
    return WithoutInterface(std::move(*l), TunnelInterface());
  }
  void RequestCheck() override {}
  bool IsStatic() const override { return false; }
  void Changed() {
    if (auto l = Interfaces()) NotifyChange(*l);
  }
};

// Answers the device's questions about peers from a list that is fixed at construction, so lookups
// need no lock. An unknown key or an address outside all prefixes gives nothing.
class Peers final : public wireguard::PeerSource {
 public:
  explicit Peers(std::vector<NodeRecord> peers) : peers_(std::move(peers)) {}
  std::optional<wireguard::SourcedPeer> Config(const wireguard::Key& key) override {
    for (const auto& p : peers_) {
      if (p.node_key != key.bytes()) continue;
      wireguard::SourcedPeer s;
      s.allowed = p.allowed;
      return s;
    }
    return std::nullopt;
  }
  std::optional<wireguard::Key> KeyFor(const netip::Addr& a) override {
    for (const auto& p : peers_)
      for (const auto& pre : p.allowed)
        if (pre.Contains(a)) return wireguard::Key(p.node_key);
    return std::nullopt;
  }

 private:
  std::vector<NodeRecord> peers_;
};

// Also reports startup failures, not just bad arguments; the 2 it returns becomes the exit status.
int Usage(const char* why) {
  std::fprintf(stderr, "km-meshnode: %s\n", why);
  return 2;
}

// Reads the arguments into records, starts the traversal socket, then puts the WireGuard device on
// top of it. After that this thread only waits for the stop signal while two others run the
// io_context, and it takes everything down from the device to the threads.
int Run(int argc, char** argv) {
  if (sodium_init() < 0) return Usage("libsodium did not start");
  std::string tun_name;
  std::uint16_t port = 0;
  std::optional<Key> node_priv, disco_priv;
  int home = 0;
  RelayMap relays;
  std::vector<NodeRecord> peers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--tun") {
      tun_name = v;
    } else if (a == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(v));
    } else if (a == "--key") {
      // Malformed hex leaves the key unset, so it is reported after the loop as a missing
      // argument.
      node_priv = KeyFromHex(v);
    } else if (a == "--disco") {
      disco_priv = KeyFromHex(v);
    } else if (a == "--home") {
      home = std::stoi(v);
    } else if (a == "--relay") {
      auto f = Split(v, ',');
      if (f.size() != 5) return Usage("bad --relay");
      // A region given again gets one more node.
      const int id = std::stoi(f[0]);
      RelayRegion* r = nullptr;
      for (auto& have : relays.regions)
        if (have.id == id) r = &have;
      if (!r) {
        relays.regions.push_back(RelayRegion{.id = id, .code = "r" + f[0]});
        // Taken after push_back, which may move the regions to new storage, and used up before
        // another one is added.
        r = &relays.regions.back();
      }
      // The letter comes from the node count before this one is added: region 1 gets "1a", then
      // "1b".
      r->nodes.push_back(RelayMapNode{.name = f[0] + static_cast<char>('a' + r->nodes.size()), .region_id = id,
                                      .ipv4 = f[1], .relay_port = static_cast<std::uint16_t>(std::stoi(f[2])),
                                      .stun_port = static_cast<std::uint16_t>(std::stoi(f[3])), .cert_name = f[4]});
    } else if (a == "--peer") {
      auto f = Split(v, ',');
      if (f.size() != 5) return Usage("bad --peer");
      NodeRecord p;
      auto nk = KeyFromHex(f[0]);
      if (!nk) return Usage("bad peer key");
      p.node_key = *nk;
      // A "-" here leaves the disco key at its initial value; in the next field it leaves the
      // endpoint list empty.
      if (f[1] != "-") {
        auto dk = KeyFromHex(f[1]);
        if (!dk) return Usage("bad peer disco key");
        p.disco_key = *dk;
      }
      if (f[2] != "-") {
        for (const auto& text : Split(f[2], ';')) {
          auto ep = netip::AddrPort::Parse(text);
          if (!ep) return Usage("bad peer endpoint");
          p.endpoints.push_back(*ep);
        }
      }
      auto pre = netip::Prefix::Parse(f[3]);
      if (!pre) return Usage("bad peer prefix");
      // The one prefix serves both as what the peer may send from and as its own address.
      p.allowed = {*pre};
      p.addresses = {*pre};
      p.home_relay = std::stoi(f[4]);
      p.name = f[0].substr(0, 8) + ".";
      // Peer ids start at 2 and follow the order on the command line.
      p.id = static_cast<std::int64_t>(peers.size() + 2);
      peers.push_back(p);
    } else {
      return Usage("unknown argument");
    }
  }
  if (tun_name.empty() || !node_priv || !disco_priv) return Usage("--tun, --key and --disco are required");

  // Locals are destroyed in reverse order, so the io_context, clock and monitor outlive the socket
  // and device that are handed pointers or executors from them. Keep them declared first.
  boost::asio::io_context io;
  base::SystemClock clock;
  SignalNetMon netmon;
  // Set before the socket gets the monitor, so the node's own tunnel is missing from the lists the
  // socket asks for.
  netmon.SetTunnelInterface(tun_name);
  TraversalOptions o;
  o.disco_private = *disco_priv;
  o.executor = io.get_executor();
  o.clock = &clock;
  o.log = [](std::string_view l) { Say("log " + std::string(l)); };
  o.netmon = &netmon;
  o.latency_check = MakeLatencyCheck(io.get_executor(), {});
  auto sock = TraversalSocket::New(std::move(o));
  if (!sock) return Usage(sock.error().message().c_str());
  auto& s = **sock;
  s.SetDebugLogging(true);
  // An empty path text stands for the relay; otherwise it is printed as given.
  s.SetPathCallback([](const Key& k, const std::string& d) { Say("path " + Hex(k) + " " + (d.empty() ? "relay" : d)); });
  s.SetNetInfoCallback([](const NetInfo& n) { Say(fmt::format("netinfo {} {}", n.preferred_region, n.udp_works ? 1 : 0)); });
  IgnoreFailure(s.SetPrivateKey(*node_priv), "it cannot fail");
  s.SetRelayMap(relays);
  NodeRecord self;
  // Derives the node's public key from its private one, since a record carries the public half.
  crypto_scalarmult_base(self.node_key.data(), node_priv->data());
  self.disco_key = s.DiscoPublic();
  self.home_relay = home;
  self.name = "self.";
  s.SetNetworkMap(self, peers);
  s.SetNetworkUp(true);
  if (auto st = s.Start(base::Context::Background()); !st) return Usage(st.error().message().c_str());

  auto tun = packet::TunDevice::Create(io.get_executor(), tun_name, 1280);
  if (!tun) return Usage(tun.error().message().c_str());
  Peers source(peers);
  wireguard::DeviceOptions dopts;
  dopts.clock = &clock;
  // The first sink discards its lines; those of the second reach stdout as "wg error".
  wireguard::DeviceLogger dlog{[](std::string_view) {}, [](std::string_view l) { Say("wg error " + std::string(l)); }};
  wireguard::Device device(io.get_executor(), **tun, s.bind(), dlog, dopts);
  // The IpcSet below names no peers, so the device finds them through this source. It must be set
  // before Up and outlive the device.
  device.SetPeerSource(&source);
  if (auto st = device.IpcSet(fmt::format("private_key={}\nlisten_port={}\n", Hex(*node_priv), port)); !st)
    return Usage(st.error().message().c_str());
  if (auto st = device.Up(); !st) return Usage(st.error().message().c_str());
  Say("ready");

  boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  boost::asio::signal_set change_signal(io, SIGUSR1);
  std::promise<void> stop;
  // One async_wait delivers one signal, so the promise is set once; setting it twice would throw.
  stop_signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  // Arms itself again after each SIGUSR1 and stops when the wait is cancelled. The handler refers
  // to this variable, so it must live until the io threads have ended.
  std::function<void()> wait_change = [&] {
    change_signal.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      Say("network change");
      // Listing interfaces and notifying run on a thread of their own, so they don't hold up an io
      // thread.
      std::thread([&] { netmon.Changed(); }).detach();
      wait_change();
    });
  };
  wait_change();
  // Status lines when they change.
  boost::asio::steady_timer status_timer(io);
  // Needs no lock: the first pass runs before the io threads start, and each pass schedules the
  // next only at its end, so no two overlap. A peer's first line prints because its entry starts
  // out empty.
  std::map<Key, std::string> last;
  std::function<void()> status = [&] {
    const auto st = s.Status();
    for (const auto& [k, p] : st.peers) {
      std::string line = fmt::format("status {} direct={} relay={} home={}", Hex(k), p.direct.empty() ? "-" : p.direct,
                                     p.relay_region, st.home_region);
      if (last[k] != line) Say(line);
      last[k] = line;
    }
    status_timer.expires_after(std::chrono::milliseconds(200));
    status_timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) status();
    });
  };
  status();
  // Keeps run() from returning should the io_context run out of pending work.
  auto work = boost::asio::make_work_guard(io);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  stop.get_future().wait();
  // A cancelled wait completes with an error, on which both loops return without arming themselves
  // again.
  boost::asio::post(io, [&] {
    status_timer.cancel();
    change_signal.cancel();
  });
  // The device goes first because it works over the socket's bind, and both close while the io
  // threads still run handlers.
  device.Close();
  s.Close();
  work.reset();
  // Ends run() even if handlers are still queued. The joins must follow before Run returns, since
  // handlers refer to its locals.
  io.stop();
  t1.join();
  t2.join();
  return 0;
}

}  // namespace
}  // namespace kestramar::mesh

int main(int argc, char** argv) { return kestramar::mesh::Run(argc, argv); }
