/*
 * Keeps the kernel's addresses, routes and policy rules for one TUN in step with a wanted
 * configuration. State remembers what the kernel has accepted, so Apply and SyncHostRulesLocked
 * send only the differences. Up must come first: it finds the interface, clears leftovers,
 * installs the rules and then follows the monitor. Set is refused before Up and after Close, and
 * Close takes down what Up and Set put in place. One mutex covers the netlink socket and the
 * remembered state.
 */
#include "platform/mesh/linux_router.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "fmt/format.h"
#include "platform/netlink/dump.h"
#include "platform/netlink/socket.h"
#include "platform/netlink/types.h"

namespace kestramar::mesh {

namespace {

// The errors that mean the object or its device is already gone. A removal that meets one counts
// as done, for instance when the TUN has vanished and taken its addresses with it.
bool IsNotFound(const base::Failure& f) {
  int e = netlink::KernelErrorOf(f);
  return e == ESRCH || e == ENOENT || e == EADDRNOTAVAIL || e == ENODEV;
}

netip::Prefix Host(const netip::Addr& a) { return *netip::Prefix::Make(a, a.BitLen()); }

}  // namespace

// Apart from Log, the methods here expect the caller to hold mu and do not take it themselves.
struct LinuxRouter::State {
  std::mutex mu;
  netlink::Socket sock;
  std::string tun_name;
  int tun_index = 0;
  int mtu = 0;
  NetMon* monitor = nullptr;
  LinuxRouterOptions opt;
  ChangeRegistration registration;

  bool up = false;
  bool closed = false;
  // These three change only after the kernel has accepted a request, so work that failed still
  // shows as a difference and is tried again by the next call.
  std::map<netip::Prefix, std::uint8_t> routes;  // installed: destination → type
  std::set<netip::Prefix> addrs;                 // ours on the TUN
  std::set<netip::Prefix> host_rules;            // sources with a rule to the main table
  bool warned_host_rules = false;

  explicit State(netlink::Socket s) : sock(std::move(s)) {}

  void Log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }

  netlink::Route RouteOf(const netip::Prefix& dst, std::uint8_t type) const {
    netlink::Route r;
    r.dst = dst;
    r.table = opt.table;
    r.type = type;
    r.protocol = RTPROT_STATIC;
    // A unicast entry points straight into the TUN with no gateway, hence link scope. A throw
    // entry names no device.
    if (type == netlink::kRouteUnicast) {
      r.oif = tun_index;
      r.scope = RT_SCOPE_LINK;
    } else {
      r.scope = RT_SCOPE_UNIVERSE;
    }
    return r;
  }

  netlink::Address AddressOf(const netip::Prefix& p) const {
    netlink::Address a;
    a.index = tun_index;
    a.prefix = p;
    // Skips duplicate address detection, during which a new IPv6 address would stay tentative and
    // not yet be usable.
    a.flags = p.Is6() ? IFA_F_NODAD : 0;
    return a;
  }

  netlink::Rule RuleAt(std::uint32_t priority, bool v6) const {
    netlink::Rule r;
    r.v6 = v6;
    r.priority = priority;
    r.table = RT_TABLE_MAIN;
    return r;
  }

  base::Status AddRoute(const netip::Prefix& dst, std::uint8_t type) {
    // Create and replace together let one call serve both a new route and a change of type, such
    // as from the TUN to a throw.
    auto st = sock.Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, netlink::EncodeRoute(RouteOf(dst, type), false));
    if (!st) return base::Wrap(st, fmt::format("router: add route {}", dst.ToString()));
    routes[dst] = type;
    return base::Ok();
  }

  base::Status RemoveRoute(const netip::Prefix& dst) {
    auto it = routes.find(dst);
    if (it == routes.end()) return base::Ok();
    auto st = sock.Request(RTM_DELROUTE, 0, netlink::EncodeRoute(RouteOf(dst, it->second), true));
    // On any other error the entry stays in `routes`, so a later Apply tries the removal again.
    if (!st && !IsNotFound(st.error())) return base::Wrap(st, fmt::format("router: remove route {}", dst.ToString()));
    routes.erase(it);
    return base::Ok();
  }

  base::Status AddAddress(const netip::Prefix& p) {
    auto st = sock.Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, netlink::EncodeAddress(AddressOf(p)));
    if (!st) return base::Wrap(st, fmt::format("router: add address {}", p.ToString()));
    addrs.insert(p);
    return base::Ok();
  }

  base::Status RemoveAddress(const netip::Prefix& p) {
    auto st = sock.Request(RTM_DELADDR, 0, netlink::EncodeAddress(AddressOf(p)));
    if (!st && !IsNotFound(st.error())) return base::Wrap(st, fmt::format("router: remove address {}", p.ToString()));
    addrs.erase(p);
    return base::Ok();
  }

  base::Status AddRule(const netlink::Rule& r, const std::string& what) {
    // EXCL makes the kernel refuse a duplicate with EEXIST, and a rule that is already there is as
    // good as added.
    auto st = sock.Request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, netlink::EncodeRule(r));
    if (!st && netlink::KernelErrorOf(st.error()) != EEXIST) return base::Wrap(st, "router: add rule " + what);
    return base::Ok();
  }

  base::Status RemoveRule(const netlink::Rule& r, const std::string& what) {
    auto st = sock.Request(RTM_DELRULE, 0, netlink::EncodeRule(r));
    if (!st && !IsNotFound(st.error())) return base::Wrap(st, "router: remove rule " + what);
    return base::Ok();
  }

  netlink::Rule HostRule(const netip::Prefix& src) const {
    netlink::Rule r = RuleAt(opt.host_priority, src.Is6());
    r.src = src;
    return r;
  }

  // Every rule at one of our priorities, whoever made it.
  base::Status RemoveOurRules() {
    for (int family : {AF_INET, AF_INET6}) {
      auto rules = netlink::DumpRules(sock, family);
      if (!rules) return base::Wrap(rules, "router: list rules");
      for (const netlink::Rule& r : *rules) {
        // The priority alone decides, so the three priorities must belong to this router within
        // the network namespace.
        if (r.priority != opt.bypass_priority && r.priority != opt.host_priority && r.priority != opt.table_priority) {
          continue;
        }
        KM_TRY(RemoveRule(r, fmt::format("at priority {}", r.priority)));
      }
    }
    // Emptied so that the next sync adds each host rule anew.
    host_rules.clear();
    return base::Ok();
  }

  // Every route of our table that is a throw or goes into our TUN.
  base::Status RemoveLeftRoutes() {
    for (int family : {AF_INET, AF_INET6}) {
      auto list = netlink::DumpRoutes(sock, family);
      if (!list) return base::Wrap(list, "router: list routes");
      for (const netlink::Route& r : *list) {
        if (r.table != opt.table) continue;
        // Throw routes have no output device and are known by their type; other routes must leave
        // through our TUN. This needs tun_index to be set already.
        if (r.type != netlink::kRouteThrow && r.oif != tun_index) continue;
        auto st = sock.Request(RTM_DELROUTE, 0, netlink::EncodeRoute(r, true));
        if (!st && !IsNotFound(st.error())) return base::Wrap(st, fmt::format("router: remove route {}", r.dst.ToString()));
      }
    }
    routes.clear();
    return base::Ok();
  }

  base::Status SyncHostRulesLocked() {
    // The monitor takes its own lock in Interfaces() while ours is held. It must therefore never
    // call into the router with its lock held, or the two could deadlock.
    base::Result<InterfaceList> list = monitor != nullptr ? monitor->Interfaces() : ListInterfaces();
    if (!list) return base::Wrap(list, "router: list interfaces");
    std::set<netip::Prefix> want;
    std::size_t skipped = 0;
    for (const Interface& i : *list) {
      if (i.name == tun_name || i.index == tun_index || i.IsLoopback()) continue;
      for (const netip::Prefix& p : i.prefixes) {
        if (p.addr().IsLoopback()) continue;
        // The first addresses in list order win. With the limit at 256 and 300 different
        // addresses, the last 44 get no rule.
        if (want.size() >= opt.max_host_rules) {
          ++skipped;
          continue;
        }
        want.insert(Host(p.addr()));
      }
    }
    // Logged once in the router's lifetime, since this runs again on each reported change.
    if (skipped > 0 && !warned_host_rules) {
      warned_host_rules = true;
      Log(fmt::format("router: {} host addresses beyond the first {} get no rule to the main table", skipped,
                      opt.max_host_rules));
    }
    // New rules go in before old ones come out. Each request updates `host_rules` on its own, so a
    // failure halfway leaves the set matching the kernel.
    for (const netip::Prefix& p : want) {
      if (host_rules.contains(p)) continue;
      KM_TRY(AddRule(HostRule(p), "from " + p.ToString()));
      host_rules.insert(p);
    }
    for (auto it = host_rules.begin(); it != host_rules.end();) {
      if (want.contains(*it)) {
        ++it;
        continue;
      }
      KM_TRY(RemoveRule(HostRule(*it), "from " + it->ToString()));
      it = host_rules.erase(it);
    }
    return base::Ok();
  }

  // Without a config both wanted sets stay empty, so everything installed is removed; Close relies
  // on this.
  base::Status Apply(const std::optional<RouterConfig>& config) {
    std::map<netip::Prefix, std::uint8_t> want_routes;
    std::set<netip::Prefix> want_addrs;
    if (config) {
      for (const netip::Prefix& p : config->routes) want_routes[p.Masked()] = netlink::kRouteUnicast;
      // A local route wins over a route to the same prefix: it stays outside.
      for (const netip::Prefix& p : config->local_routes) want_routes[p.Masked()] = netlink::kRouteThrow;
      // The configured length is dropped: as a single host address it does not make the kernel add
      // a subnet route to the main table.
      for (const netip::Prefix& p : config->local_addrs) want_addrs.insert(Host(p.addr()));
    }
    // Additions and changes first, then removals.
    for (const netip::Prefix& p : want_addrs) {
      if (!addrs.contains(p)) KM_TRY(AddAddress(p));
    }
    for (const auto& [dst, type] : want_routes) {
      auto it = routes.find(dst);
      // A known destination with another type is sent again, which replaces the entry in the
      // kernel.
      if (it == routes.end() || it->second != type) KM_TRY(AddRoute(dst, type));
    }
    // Collected first because RemoveRoute erases from `routes`, which must not happen while it is
    // being walked. The addresses below are handled the same way.
    std::vector<netip::Prefix> gone;
    for (const auto& [dst, type] : routes) {
      if (!want_routes.contains(dst)) gone.push_back(dst);
    }
    for (const netip::Prefix& dst : gone) KM_TRY(RemoveRoute(dst));
    std::vector<netip::Prefix> old_addrs;
    for (const netip::Prefix& p : addrs) {
      if (!want_addrs.contains(p)) old_addrs.push_back(p);
    }
    for (const netip::Prefix& p : old_addrs) KM_TRY(RemoveAddress(p));
    return base::Ok();
  }
};

base::Result<std::unique_ptr<LinuxRouter>> LinuxRouter::Create(const std::string& tun_name, int mtu, NetMon* monitor,
                                                               LinuxRouterOptions options) {
  // Only the socket is opened here; the interface need not exist until Up.
  auto sock = netlink::Socket::Open();
  if (!sock) return base::Wrap(sock, "router");
  auto state = std::make_unique<State>(std::move(*sock));
  state->tun_name = tun_name;
  state->mtu = mtu;
  state->monitor = monitor;
  state->opt = std::move(options);
  return std::unique_ptr<LinuxRouter>(new LinuxRouter(std::move(state)));
}

LinuxRouter::LinuxRouter(std::unique_ptr<State> state) : s_(std::move(state)) {}

LinuxRouter::~LinuxRouter() { Close(); }

base::Status LinuxRouter::Up() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Fail("router: closed");
    int index = static_cast<int>(if_nametoindex(s_->tun_name.c_str()));
    if (index == 0) return base::Fail(fmt::format("router: no interface {}", s_->tun_name));
    // Must be set before RemoveLeftRoutes, which compares routes with it, and before RouteOf and
    // AddressOf write it into requests.
    s_->tun_index = index;
    auto st = s_->sock.Request(RTM_NEWLINK, 0, netlink::EncodeLinkUp(index, static_cast<std::uint32_t>(s_->mtu)));
    if (!st) return base::Wrap(st, fmt::format("router: set up {}", s_->tun_name));
    // Clears what an earlier run may have left behind without reaching Close.
    KM_TRY(s_->RemoveOurRules());
    KM_TRY(s_->RemoveLeftRoutes());
    for (bool v6 : {false, true}) {
      const char* family = v6 ? "IPv6" : "IPv4";
      netlink::Rule bypass = s_->RuleAt(s_->opt.bypass_priority, v6);
      bypass.fwmark = s_->opt.mark;
      // Only the masked bits count: mark 0x4b0001 & 0xff0000 is 0x4b0000, so that packet matches
      // too.
      bypass.fwmask = s_->opt.mark_mask;
      netlink::Rule table = s_->RuleAt(s_->opt.table_priority, v6);
      table.table = s_->opt.table;
      auto a = s_->AddRule(bypass, fmt::format("{} fwmark {:#x}/{:#x}", family, s_->opt.mark, s_->opt.mark_mask));
      // Tried only once the bypass rule is in, since without that rule the engine's own sockets
      // could be routed into the TUN.
      if (a) a = s_->AddRule(table, fmt::format("{} lookup {}", family, s_->opt.table));
      if (!a) {
        // A host without IPv6 routes IPv4 alone.
        if (v6 && netlink::KernelErrorOf(a.error()) == EAFNOSUPPORT) {
          s_->Log("router: no IPv6 on this host: " + a.error().message());
          continue;
        }
        return a;
      }
    }
    KM_TRY(s_->SyncHostRulesLocked());
    s_->up = true;
  }
  if (s_->monitor != nullptr) {
    // Outside our lock: a change callback takes it.
    s_->registration = s_->monitor->RegisterChange([this](const InterfaceList&) {
      auto st = SyncHostRules();
      if (!st) s_->Log(st.error().message());
    });
  }
  return base::Ok();
}

base::Status LinuxRouter::Set(const std::optional<RouterConfig>& config) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return base::Fail("router: closed");
  if (!s_->up) return base::Fail("router: not up");
  // Takes away addresses and routes when there is no config, but leaves the policy rules in place.
  return s_->Apply(config);
}

base::Status LinuxRouter::SyncHostRules() {
  std::lock_guard lock(s_->mu);
  // Not an error: a change may be reported when there are no rules to keep in step.
  if (!s_->up || s_->closed) return base::Ok();
  return s_->SyncHostRulesLocked();
}

void LinuxRouter::Close() {
  // Ends the change callback first; it takes the lock below.
  s_->registration.Reset();
  std::lock_guard lock(s_->mu);
  // The destructor calls Close again after an explicit one, and that second call ends here.
  if (s_->closed) return;
  s_->closed = true;
  if (!s_->up) return;
  // All three steps run in this order even if one fails, and failures are only logged. With the
  // routes gone first, lookups in the emptied table fall through to the main table until the rules
  // are removed.
  for (base::Status st : {s_->Apply(std::nullopt), s_->RemoveLeftRoutes(), s_->RemoveOurRules()}) {
    if (!st) s_->Log(st.error().message());
  }
}

}  // namespace kestramar::mesh
