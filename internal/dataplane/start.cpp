// Starting and closing the engine: the packet path, the mesh engine and its
// stack, the hooks, the network-change callback and the name resolver.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "internal/dataplane/pipe_tun.h"
#include "internal/dataplane/vpn.h"
#include "platform/http/runtime.h"
#include "platform/mesh/linux_netmon.h"
#include "platform/mesh/linux_router.h"
#include "platform/mesh/resolv_conf.h"
#include "platform/packet/tun.h"

namespace kestramar::dataplane {

namespace {

constexpr std::string_view kDefaultTUN = "kestramar0";
// Given to the kernel device and its router alike, and to the VPN device. 1280 bytes is the
// smallest MTU IPv6 allows on a link.
constexpr int kTUNMTU = 1280;

// The process-wide interface lister: installed once, at program start; it
// calls the replaceable function when one is set, else lists the system's
// interfaces. Start sets the function; nothing restores it.
struct ListerHook {
  // Guards `replaceable`, which a starting engine sets while other threads may be listing
  // interfaces.
  std::mutex mu;
  mesh::InterfaceLister replaceable;
};
ListerHook& Hook() {
  static ListerHook* h = new ListerHook();  // never destroyed: other statics may list at exit
  return *h;
}
// There is one slot for the process, so the engine that set it last decides what everyone lists.
void SetReplaceableLister(mesh::InterfaceLister fn) {
  std::lock_guard lock(Hook().mu);
  Hook().replaceable = std::move(fn);
}
// The value is of no interest; initialising it is what installs the lister.
const bool kListerInstalled = [] {
  mesh::SetInterfaceLister([]() -> base::Result<mesh::InterfaceList> {
    mesh::InterfaceLister fn;
    {
      // The function is copied out and called without the lock, so a slow lister blocks nobody who
      // wants to replace it.
      std::lock_guard lock(Hook().mu);
      fn = Hook().replaceable;
    }
    return fn ? fn() : mesh::ListSystemInterfaces();
  });
  return true;
}();

// Writes the single character 1. O_CREAT lets the path lie in an ordinary directory tree as well
// as under /proc.
base::Status WriteOne(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  const bool ok = ::write(fd, "1", 1) == 1;
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return base::Fail(fmt::format("write {}: {}", path, std::strerror(err)));
  return base::Ok();
}

}  // namespace

// With `procSys` as "/proc/sys", the IPv4 switch is "/proc/sys/net/ipv4/ip_forward". If the IPv4
// write fails, IPv6 is not tried; if the IPv6 write fails, IPv4 stays on.
base::Status enableForwarding(bool v4, bool v6, const std::string& procSys) {
  if (v4) KM_TRY(WriteOne(procSys + "/net/ipv4/ip_forward"));
  if (v6) KM_TRY(WriteOne(procSys + "/net/ipv6/conf/all/forwarding"));
  return base::Ok();
}

base::Result<std::shared_ptr<Engine>> Start(std::string_view nodeKey, Options options) {
  return StartWith(nodeKey, std::move(options), StartHooks{});
}

base::Result<std::shared_ptr<Engine>> StartWith(std::string_view nodeKey, Options options, StartHooks hooks) {
  (void)kListerInstalled;
  // The key is parsed first, so a bad one fails before any engine, thread or device exists.
  auto priv = parseNodePrivate(nodeKey);
  if (!priv) return base::Wrap(priv, "node key");
  // Pipe mode wins over the other two. Clearing them here lets later code test Netstack or VPN
  // alone.
  if (options.Pipe) {
    options.Netstack = false;
    options.VPN = nullptr;
  }
  if (!hooks.newMesh) hooks.newMesh = NewMesh;
  // Construction and start are separate steps because start() calls weak_from_this(), which yields
  // a usable pointer only once a shared_ptr owns the engine.
  auto e = std::make_shared<engine>(std::move(options), std::move(hooks));
  if (auto st = e->start(priv->bytes()); !st) {
    // start() may have stopped halfway. Close() tests for the parts that were not yet made, so it
    // can undo any prefix of it.
    e->Close();
    return base::Fail(st.error());
  }
  return std::shared_ptr<Engine>(e);
}

// Empty snapshots are stored at once, so handOff can follow the loaded pointers without a null
// check.
engine::engine(Options o, StartHooks h) : opts(std::move(o)), hooks(std::move(h)) {
  st_.store(std::make_shared<const state>());
  icpt_.store(std::make_shared<const intercepts>());
}

// Close() does nothing the second time, so an engine its owner already closed is fine here.
// OPENSSL_cleanse wipes the key because a plain memset on a dying object may be optimised away.
engine::~engine() {
  Close();
  OPENSSL_cleanse(nodePriv.data(), nodePriv.size());
  if (ownRuntime && ownRuntime->io().get_executor().running_in_this_thread()) {
    // The last owner let go on one of the runtime's own threads (a posted
    // callback held the engine), which cannot join itself: another thread
    // stops the runtime and joins it once this handler has returned.
    std::thread([rt = std::move(ownRuntime)]() mutable { rt.reset(); }).detach();
  }
}

// `down` is set at the very end of Close(), so lines logged while closing still come out. A line
// such as "[v1] text" passes only with Verbose.
void engine::logLine(std::string_view line) const {
  if (!opts.Logf || down.load()) return;
  if (line.starts_with("[v") && !opts.Verbose) return;
  opts.Logf(line);
}

base::Status engine::start(const controlproto::KeyBytes& priv) {
  nodePriv = priv;
  nodePub = publicOf(priv);

  if (opts.Runtime) {
    runtime = opts.Runtime;
  } else {
    // Made only when the caller brings no runtime; a caller's runtime is used through a plain
    // pointer and must outlive the engine.
    ownRuntime = std::make_unique<http::Runtime>(2, 1);
    runtime = ownRuntime.get();
  }
  // Static because `clock` is a bare pointer that may refer to it for the whole life of any
  // engine.
  static const base::SystemClock systemClock;
  clock = opts.Clock ? opts.Clock : &systemClock;
  auto ex = runtime->io().get_executor();
  group = std::make_unique<base::TaskGroup>(ex, base::Logger());
  resolve = std::make_unique<base::Wakeup>(ex);
  // The monitor, dialer and mesh keep copies of this function and belong to the engine. A strong
  // pointer in it would form a cycle, and the engine would never be freed.
  const mesh::LogFunc log = [self = weak_from_this()](std::string_view line) {
    if (auto e = self.lock()) e->logLine(line);
  };

  // The network monitor and the dialler. In netstack mode the monitor is
  // the static one: it lists interfaces when asked and holds no socket.
  if (opts.VPN) {
    // The host knows the machine's interfaces; the monitor asks it.
    SetReplaceableLister([weak = weak_from_this()]() -> base::Result<mesh::InterfaceList> {
      auto e = weak.lock();
      if (!e) return mesh::ListSystemInterfaces();  // the engine is gone
      return e->vpnInterfaces();
    });
  }
  if (opts.Netstack || opts.Pipe) {
    // A pipe-mode node stands for a hosted client: the host's network is
    // none of its business either.
    netMon = std::make_unique<mesh::StaticNetMon>();
  } else {
    auto mon = std::make_unique<mesh::LinuxNetMon>(ex, *clock, mesh::LinuxNetMonOptions{.log = log});
    // The monitor runs under the group's context, which is why the group is made before it.
    KM_TRY(mon->Start(group->context()));
    netMon = std::move(mon);
  }
  dialer = std::make_unique<mesh::HostDialer>(netMon.get(), mesh::HostDialerOptions{.log = log});

  MeshSetup setup;
  setup.listenPort = opts.ListenPort;
  const NodePrivate disco = discoFor(NodePrivate(priv));
  setup.discoPrivate = disco.bytes();
  // Derived from the same `disco` as the private half handed to the mesh, so the two always match.
  discoPub = publicOf(disco.bytes());
  // The mesh gets bare pointers to the monitor, dialer, runtime and clock. They have to stay alive
  // until it is closed.
  setup.netMon = netMon.get();
  setup.dialer = dialer.get();
  setup.runtime = runtime;
  setup.clock = clock;
  setup.log = log;
  setup.debug = opts.Verbose;

  // Exactly one branch applies: pipe, VPN host, kernel device, or netstack. Netstack sets neither
  // a device nor a router.
  if (opts.Pipe) {
    tunName = "pipe";
    pipe = newPipeTUN(opts.Pipe, ex, *clock);
    setup.device = std::make_unique<sharedDevice>(pipe);
  } else if (!opts.Netstack && opts.VPN) {
    tunName = "vpn";
    vpn = newVPNTUN(ex, *clock, kTUNMTU);
    setup.device = std::make_unique<sharedDevice>(vpn);
    // These callbacks hold a plain `this`, unlike the weak pointers elsewhere, so the router must
    // not outlive the engine.
    setup.router = std::make_unique<vpnRouter>(vpnRouterDeps{
        .host = opts.VPN,
        .tun = vpn,
        .dnsLocked = [this] { return dnsSettingsLocked(); },
        .setTUNName = [this](const std::string& name) { setTUNName(name); },
        .tunFromFD = hooks.tunFromFD,
        .ex = ex,
    });
  } else if (!opts.Netstack) {
    // Has to come first: it sets `tunName` from the created device, and the monitor and the lister
    // below both need that name.
    KM_TRY(kernelTUN(setup));
    netMon->SetTunnelInterface(tunName);
    // The lister stays installed after this engine is gone, so it carries its own copy of the
    // name.
    const std::string own = tunName;
    SetReplaceableLister([own]() -> base::Result<mesh::InterfaceList> {
      auto l = mesh::ListSystemInterfaces();
      if (!l) return l;
      return mesh::WithoutInterface(std::move(*l), own);
    });
  } else if (!opts.Hosted) {
    // Nothing on the host changes, so the mesh's own sockets need no
    // bypass of a tunnel; process-wide, and never switched back.
    mesh::SetOwnTrafficBypass(false);
  }

  auto made = hooks.newMesh(std::move(setup));
  if (!made) return base::Fail(made.error());
  eng = std::move(*made);
  installFlowHandlers();
  if (!opts.Netstack) {
    eng->SetServiceAddrs({{kIdPServiceV4, std::string(kIdPService)}, {kIdPServiceV6, std::string(kIdPService)}});
    eng->SetActiveServices({std::string(kIdPService), std::string(kLocalService)});
  }

  std::weak_ptr<engine> weak = weak_from_this();
  // Set before StartPackets so that the first packet already finds it. Once the engine is gone,
  // packets are dropped.
  eng->SetHandOff([weak](std::span<const std::uint8_t> p, const mesh::PacketInfo& info) {
    auto e = weak.lock();
    return e ? e->handOff(p, info) : mesh::HookVerdict::kDrop;
  });
  eng->StartPackets();

  KM_TRY(eng->SetPrivateKey(nodePriv));
  eng->SetRelayMap(mesh::RelayMap{});
  eng->SetNetworkUp(true);

  // If the engine is gone, each lookup answers with no value instead of touching freed state.
  mesh::PeerLookups lookups;
  lookups.peer_config = [weak](const mesh::Key& k) -> std::optional<std::vector<netip::Prefix>> {
    auto e = weak.lock();
    return e ? e->peerConfig(k) : std::nullopt;
  };
  lookups.peer_by_ip = [weak](const netip::Addr& a) -> std::optional<mesh::Key> {
    auto e = weak.lock();
    return e ? e->peerByIP(a) : std::nullopt;
  };
  lookups.peer_for_ip = [weak](const netip::Addr& a) -> std::optional<mesh::PeerFor> {
    auto e = weak.lock();
    return e ? e->peerForIP(a) : std::nullopt;
  };
  eng->SetLookups(std::move(lookups));
  eng->SetNetInfoCallback([weak](const mesh::NetInfo& ni) {
    if (auto e = weak.lock()) e->onNetInfo(ni);
  });
  eng->SetEndpointsCallback([weak](const std::vector<netip::AddrPort>& eps) {
    if (auto e = weak.lock()) e->onStatus(eps);
  });

  // Nothing passes until the first map.
  eng->InstallFilter(mesh::FilterSpec{});

  // Netstack and pipe modes use the static monitor, so there is no change to register for. `unmon`
  // holds the registration until Close() resets it.
  if (!opts.Netstack && !opts.Pipe) {
    unmon = netMon->RegisterChange([weak](const mesh::InterfaceList&) {
      if (auto e = weak.lock()) e->onNetChange();
    });
  }
  KM_TRY(group->Spawn("name resolver", resolveLoop()));
  return base::Ok();
}

base::Status engine::kernelTUN(MeshSetup& setup) {
  const std::string name = opts.TUNName.empty() ? std::string(kDefaultTUN) : opts.TUNName;
  auto tun = packet::TunDevice::Create(runtime->io().get_executor(), name, kTUNMTU);
  if (!tun) return base::Wrap(tun, fmt::format("create TUN {}", name));
  // The device is asked for its name instead of reusing the requested one, since the kernel can
  // assign another: on Linux a pattern like "tun%d" becomes "tun0".
  tunName = (*tun)->Name();
  if (tunName.empty()) {
    (*tun)->Close();
    return base::Fail("create TUN " + name + ": the device has no name");
  }
  auto router = mesh::LinuxRouter::Create(tunName, kTUNMTU, netMon.get(), mesh::LinuxRouterOptions{.log = setup.log});
  if (!router) {
    (*tun)->Close();
    return base::Fail(router.error());
  }
  const mesh::ResolvConfOptions rc{.path = hooks.resolvConf, .log = setup.log};
  // Leftovers of an earlier run go before a new configurator is made. A failure here, or having no
  // configurator at all, is only logged: the tunnel works without managing the host's DNS.
  if (auto st = mesh::CleanUpOsDns(tunName, rc); !st) logf("DNS: clean-up of an earlier run: {}", st.error().message());
  auto os = mesh::NewOsDns(tunName, rc);
  if (!os) {
    logf("DNS: no OS configurator: {}", os.error().message());
  } else {
    osDNS_ = osDNS::newOSDNS(std::shared_ptr<mesh::OsDns>(std::move(*os)), hooks.resolvConf);
    setup.osDNS = osDNS_;
  }
  // Handed over last. Until here the function owns the device, which is why the failures above
  // close it themselves.
  setup.device = std::move(*tun);
  setup.router = std::move(*router);
  return base::Ok();
}

void engine::onNetChange() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // Applies the current state again, unchanged, to the new network. A failure is logged and the
    // engine keeps running.
    if (auto st = reconfigLocked(current()); !st) logf("reconfig after network change: {}", st.error().message());
  }
  if (opts.OnNetChange) {
    auto fn = opts.OnNetChange;
    // The callback runs as a task, after `mu` is released, so it may call back into the engine. It
    // is passed as a parameter because parameters live in the coroutine frame, while a capture
    // would die with the temporary lambda.
    IgnoreFailure(group->Spawn("network change", [](std::function<void()> f) -> base::Task<void> {
                    f();
                    co_return;
                  }(std::move(fn))),
                  "the engine is closing");
  }
}

// A static monitor watches nothing, so the call has no effect in netstack and pipe modes.
void engine::NetworkChanged() {
  if (netMon && !netMon->IsStatic()) netMon->RequestCheck();
}

void engine::setTUNName(const std::string& name) {
  {
    // The name has a mutex of its own, so listing interfaces does not need `mu`.
    std::lock_guard lock(vpnNameMu);
    vpnName = name;
  }
  if (netMon) netMon->SetTunnelInterface(name);
}

std::string engine::vpnTUNName() const {
  std::lock_guard lock(vpnNameMu);
  return vpnName;
}

base::Result<mesh::InterfaceList> engine::vpnInterfaces() const {
  // Reached only through the lister that start() installs when a VPN host is set, so the pointer
  // is not null.
  auto host = opts.VPN->Interfaces();
  if (!host) return base::Fail(host.error());
  return hostInterfaces(*host, vpnTUNName());
}

// The first match decides. An intercepted TCP address and port goes to the stack even when the
// address is the node's own; then own addresses and the `kernel` prefixes are accepted, and the
// rest goes to the stack.
mesh::HookVerdict engine::handOff(std::span<const std::uint8_t>, const mesh::PacketInfo& info) const {
  // Protocol 6 is TCP. The pair must match in full: an intercept for port 443 leaves port 80 on
  // the same address to the rules below.
  if (info.proto == 6) {
    const netip::AddrPort dst(info.dst, info.dst_port);
    const auto ic = icpt_.load();
    for (const auto& p : ic->pairs)
      if (p == dst) return mesh::HookVerdict::kToStack;
  }
  const auto s = current();
  // In netstack mode no host device holds these addresses, so they fall through to the stack.
  if (!opts.Netstack) {
    for (const auto& a : s->addrs)
      if (a.addr() == info.dst) return mesh::HookVerdict::kAccept;
  }
  if (s->jump) {
    for (const auto& k : s->jump->kernel)
      if (k.Contains(info.dst)) return mesh::HookVerdict::kAccept;
  }
  return mesh::HookVerdict::kToStack;
}

void engine::Close() {
  std::unordered_map<mesh::Key, resync, mesh::KeyHash> timers;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    // Taken out under the lock and cancelled after it is released, so no timer is cancelled with
    // `mu` held.
    timers.swap(resyncs);
  }
  for (auto& [k, r] : timers) r.timer.Cancel();
  unmon.Reset();
  if (resolve) resolve->Notify();
  flowLife_.Cancel();  // pending dials and held connections of flows end
  // The mesh goes before the monitor and the group, because it still uses the monitor until it is
  // closed.
  if (eng) eng->Close();
  if (auto* lm = dynamic_cast<mesh::LinuxNetMon*>(netMon.get())) lm->Close();
  if (group) group->Close();
  down.store(true);
}

}  // namespace kestramar::dataplane
