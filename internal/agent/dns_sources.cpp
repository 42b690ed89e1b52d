// The agent's side of its DNS stub: what the stub's sources read of the
// agent, and how each applied map's DNS settings reach the stub and the
// engine.

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/bootstrap.h"
#include "internal/agent/dns.h"
#include "internal/agent/dns_doh.h"
#include "internal/controlclient/client.h"
#include "platform/base/worker_pool.h"
#include <boost/url/parse.hpp>

namespace kestramar::agent {

namespace {

// Only a leading "*." is cut, so "*.c.example" becomes "c.example"; a pattern without one comes
// back unchanged.
std::string StripWildcard(const std::string& pattern) {
  return pattern.starts_with("*.") ? pattern.substr(2) : pattern;
}

// Gives names one spelling, so that "Corp.Example." and "corp.example" are equal once sorted and
// made unique. At most one dot goes, and the empty check guards back().
std::string LowerNoDot(std::string s) {
  dns::LowerInPlace(s);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::vector<std::string> Suffixes(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(LowerNoDot(n));
  return out;
}

}  // namespace

// The source functions capture the agent by reference, so they must not run after it is gone.
// Those that read the map take a.mu briefly and return copies. If the HTTP client cannot be built,
// the stub still comes up, with doh and dohReset left empty.
std::unique_ptr<dnsStub> newDNSStub(Agent& a, const std::string& extraRootsPEM) {
  base::WorkerPool* pool = a.pool_;
  // The upstreams over HTTP/2, reached by bypass dialling, all asked at once.
  std::shared_ptr<doh::Client> upstreams;
  auto http = dohHTTP::New(
      a.cfg.Executor, *a.clock_,
      [&a](base::Context ctx, std::string network, std::string address) {
        return a.dialBypass(std::move(ctx), std::move(network), std::move(address));
      },
      extraRootsPEM);
  if (http) {
    upstreams = std::make_shared<doh::Client>(std::move(*http), *pool, *a.clock_);
    upstreams->Stagger = std::chrono::nanoseconds::zero();
  } else {
    a.logLine(fmt::format("dns: {}", http.error().message()));
  }
  auto stub = std::make_unique<dnsStub>(dnsStub::Deps{
      .executor = a.cfg.Executor,
      .clock = a.clock_,
      .logf = a.logf,
      .resolve = {},
      .offload = [pool](std::move_only_function<void()> job) { pool->Submit(std::move(job)); },
  });
  const base::Clock* clock = a.clock_;
  stub->useSources(dnsSources{
      // connectedClient: the control client while the agent runs.
      .client =
          [&a]() -> dnsSources::Exchanger {
            // The pointer is copied under the lock and used without it, so a waiting exchange does
            // not hold up the agent and keeps its client alive if a.client is replaced. An empty
            // Exchanger means not connected.
            std::shared_ptr<controlclient::Client> c;
            {
              std::lock_guard lock(a.mu);
              if (a.state == "running") c = a.client;
            }
            if (!c) return {};
            // The coroutine reads c from the closure, so the caller must keep the Exchanger alive
            // until the task ends.
            return [c](base::Context ctx, std::string message) -> base::Task<base::Result<std::string>> {
              co_return co_await c->DNS(std::move(ctx), std::move(message));
            };
          },
      // hostResolvers: the engine's base nameservers on port 53 and its
      // system dialler.
      .base =
          [&a]() -> std::pair<std::vector<netip::AddrPort>, packet::ConnDialFunc> {
            std::shared_ptr<dataplane::Engine> eng = a.engPtr.load();
            if (!eng) return {};
            std::vector<netip::AddrPort> out;
            for (const netip::Addr& ns : eng->BaseNameservers()) out.emplace_back(ns, 53);
            // Holding eng keeps the engine alive for as long as the dialler exists.
            packet::ConnDialFunc dial = [eng](base::Context ctx, std::string network,
                                              std::string address) -> base::Task<base::Result<packet::Conn>> {
              co_return co_await eng->SystemDial(std::move(ctx), std::move(network), std::move(address));
            };
            return {std::move(out), std::move(dial)};
          },
      .hostExchange =
          [clock](base::Context ctx, packet::ConnDialFunc dial, netip::AddrPort ns,
                  dns::Message q) -> base::Task<base::Result<dns::Message>> {
            co_return co_await exchangeVia(std::move(ctx), *clock, std::move(dial), ns, q);
          },
      .doh = upstreams ? [upstreams](base::Context ctx, std::vector<std::string> urls,
                                     dns::Message q) -> base::Task<base::Result<dns::Message>> {
        co_return co_await upstreams->Exchange(std::move(ctx), q, std::move(urls));
      }
                       : decltype(dnsSources::doh){},
      .dohReset = upstreams ? [upstreams] { upstreams->Reset(); } : decltype(dnsSources::dohReset){},
      .upstreams =
          [&a] {
            std::lock_guard lock(a.mu);
            return a.nm ? a.nm->dns.upstreams : std::vector<std::string>{};
          },
      .zones =
          [&a] {
            std::lock_guard lock(a.mu);
            return a.nm ? Suffixes(a.nm->dns.zones) : std::vector<std::string>{};
          },
      .inView =
          [&a](const std::string& name) {
            std::lock_guard lock(a.mu);
            if (!a.nm) return false;
            const auto& d = a.nm->dns;
            if (d.all || under(name, Suffixes(d.zones)) || under(name, Suffixes(d.domains))) return true;
            // Exit routes count as in view too, compared without their wildcard.
            std::vector<std::string> routes;
            for (const auto& r : a.nm->exits.domains) routes.push_back(LowerNoDot(StripWildcard(r.pattern)));
            return under(name, routes);
          },
      .routedDirect = [&a](const dns::Message& reply) { return a.routedDirect(reply); },
      .allTraffic = [&a] { return a.allTraffic(); },
      .pipe = a.cfg.Pipe != nullptr,
  });
  return stub;
}

// Names are normalised before sorting, and sorted because std::unique drops only equal neighbours:
// zones {a.example}, domains {b.example, a.example} and the pattern "*.c.example" give a.example,
// b.example, c.example.
std::vector<std::string> Agent::dnsRoutesLocked() {
  std::vector<std::string> out;
  if (!effective) return out;
  const auto& d = effective->dns;
  for (const auto& z : d.zones) out.push_back(LowerNoDot(z));
  for (const auto& n : d.domains) out.push_back(LowerNoDot(n));
  for (const auto& r : effective->exits.domains) out.push_back(LowerNoDot(StripWildcard(r.pattern)));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Agent::applyDNSLocked() {
  record("dns apply");
  if (!effective) return;
  const controlproto::Netmap& m = *effective;
  // Comes before the check of off, so the stub's generation moves on with a new version even while
  // mesh DNS is off.
  dns->setVersion(m.dns.version);
  dataplane::DNSSettings settings;
  const bool off = cfg.Netstack || st.Prefs.NoDNS || m.status.state != "active";
  if (off) {
    dns->close();
    dns->setSplit(false, {});
  } else {
    auto addr = dns->listen();
    // A failed listen is logged and the rest goes on, with a default Resolver in the settings.
    if (!addr) logLine(fmt::format("dns: {}", addr.error().message()));
    const bool all = m.dns.all || plan.allTraffic;
    std::vector<std::string> routes = dnsRoutesLocked();
    // Splitting needs a host VPN, no pipe and a map that does not send every name to the server.
    // setSplit gets a copy of routes, so it has to run before they are moved into the settings.
    const bool split = cfg.VPN != nullptr && cfg.Pipe == nullptr && !all;
    dns->setSplit(split, routes);
    settings.Resolver = addr ? *addr : netip::AddrPort();
    settings.SearchDomains = m.dns.zones;
    settings.All = all;
    settings.Routes = std::move(routes);
    if (!cfg.bypass) warmUpstreamsLocked(m.dns.upstreams);
  }
  if (eng) {
    // Reached with mesh DNS off too; the engine is then handed a default DNSSettings.
    if (auto st2 = eng->SetDNS(settings); !st2) logLine(fmt::format("dns: {}", st2.error().message()));
  }
}

void Agent::warmUpstreamsLocked(const std::vector<std::string>& upstreams) {
  if (upstreams == warmed) return;
  // Noted before the task runs, so another map with the same list does not start a second warm-up
  // meanwhile.
  warmed = upstreams;
  std::shared_ptr<dataplane::Engine> e = eng;
  // list and e are parameters because those live in the coroutine's frame; captures would be gone
  // with this temporary closure after the first suspension.
  spawn("dns upstream warm-up", [](Agent& a, std::vector<std::string> list,
                                   std::shared_ptr<dataplane::Engine> e) -> base::Task<void> {
    bool allOk = true;
    for (const std::string& u : list) {
      auto url = boost::urls::parse_uri(u);
      // An entry without a usable host is passed over and does not count as a failure, so it
      // causes no retry.
      if (!url || url->host_address().empty()) continue;
      Agent::bootstrapResult r =
          co_await a.bootstrapAddrs(base::Context::Background(), e, std::string(url->host_address()));
      if (r.addrs.empty()) allOk = false;
    }
    {
      std::lock_guard lock(a.mu);
      // A newer map may have replaced warmed during the lookups, so only the list this task worked
      // on is forgotten. The next map that carries it then tries again.
      if (!allOk && a.warmed == list) a.warmed.clear();
      if (a.eng) a.saveSoonLocked();
    }
    a.noteChange();
  }(*this, upstreams, std::move(e)));
}

}  // namespace kestramar::agent
