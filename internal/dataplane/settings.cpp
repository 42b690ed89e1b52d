// Exit routes and DNS settings of the engine, the dials, the host's
// nameservers and the status the agent reads.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "internal/dataplane/apply.h"
#include "internal/dataplane/engine_impl.h"
#include "platform/base/read_file.h"
#include "platform/dns/message.h"
#include "platform/http/dial.h"
#include "platform/http/runtime.h"
#include "platform/mesh/host_dialer.h"

namespace kestramar::dataplane {

namespace asio = boost::asio;

namespace {

// A name that can be made fully qualified: labels of 1 to 63 letters,
// digits, hyphens or underscores, 253 characters at most.
bool ValidName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::string FqdnOf(std::string_view name) { return dns::Lower(dns::Fqdn(name)); }

}  // namespace

base::Status engine::SetExitRoutes(std::map<std::string, std::vector<netip::Prefix>> routes,
                                   std::vector<netip::Prefix> blackholes, bool direct) {
  std::lock_guard lock(mu);
  if (closed) return base::Ok();
  if (routes == exitRoutes && blackholes == blackhole && direct == hostDirect) return base::Ok();
  exitRoutes = std::move(routes);
  blackhole = std::move(blackholes);
  hostDirect = direct;
  ++exitGen;
  return reapplyLocked();
}

base::Status engine::SetDNS(const DNSSettings& settings) {
  std::lock_guard lock(mu);
  if (closed || settings == dnsSet) return base::Ok();
  dnsSet = settings;
  return reconfigLocked(current());
}

DNSSettings engine::dnsSettings() const {
  std::lock_guard lock(mu);
  return dnsSet;
}

mesh::DnsConfig dnsConfig(const DNSSettings& set, bool netstack, bool allToStub) {
  mesh::DnsConfig c;
  if (netstack || !set.Resolver.addr().IsValid()) return c;
  const netip::AddrPort resolver = set.Resolver;
  if (set.All || allToStub) {
    c.default_resolvers.push_back(resolver);
  } else {
    for (const auto& r : set.Routes)
      if (ValidName(r)) c.routes.push_back(mesh::DnsRoute{FqdnOf(r), {resolver}});
  }
  for (const auto& d : set.SearchDomains)
    if (ValidName(d)) c.search_domains.push_back(FqdnOf(d));
  return c;
}

mesh::DnsConfig engine::dnsConfigLocked() const {
  return dnsConfig(dnsSet, opts.Netstack, opts.VPN != nullptr || opts.Pipe != nullptr);
}

base::Task<base::Result<packet::Conn>> engine::SystemDial(base::Context ctx, std::string network,
                                                          std::string address) {
  if (!opts.Netstack && !opts.Pipe) co_return co_await dialer->Dial(std::move(ctx), std::move(network), std::move(address));
  // The engine changes nothing on the host: a plain dial.
  auto ex = runtime->io().get_executor();
  if (network.starts_with("udp")) {
    auto d = co_await packet::DialUdp(ex, std::move(address));
    if (!d) co_return base::Fail(d.error());
    co_return packet::Conn::Datagram(std::move(*d));
  }
  if (network.starts_with("tcp")) {
    auto s = co_await http::DialTcp(ex, std::move(address));
    if (!s) co_return base::Fail(s.error());
    co_return packet::Conn::Stream(std::move(*s));
  }
  co_return base::Fail("unknown network " + network);
}

std::vector<netip::Addr> engine::BaseNameservers() const {
  if (opts.Netstack || opts.Pipe) return {};
  // Filtered in every mode: a host that reports the resolver the engine
  // gave it would make the DNS stub forward its queries to itself.
  if (opts.VPN) return usableNameservers(opts.VPN->Nameservers());
  if (osDNS_) {
    if (auto ns = osDNS_->nameservers(); !ns.empty()) return ns;
  }
  auto text = base::ReadWholeFile(hooks.resolvConf);
  if (!text) return {};
  return resolvConfNameservers(*text);
}

base::Task<base::Result<packet::Conn>> engine::Dial(base::Context ctx, std::string network, netip::AddrPort dst) {
  if (!eng) co_return base::Fail("engine closed");
  // A node inside the process dials through its pipe's self stack.
  if (pipe) {
    auto conn = co_await pipeDial(std::move(ctx), std::move(network), dst);
    co_return conn;
  }
  auto ex = asio::make_strand(runtime->io());
  // Outside netstack mode the routes carry mesh destinations into the tunnel.
  if (!opts.Netstack) {
    auto c = co_await hostDial(ex, std::move(ctx), std::move(network), dst);
    co_return c;
  }
  const auto s = current();
  if (!s->byIP->Lookup(dst.addr())) {
    for (const auto& b : s->blackhole)
      if (b.Contains(dst.addr())) co_return base::Fail("blocked: the exit node is unavailable");
    if (s->hostDirect) {
      auto c = co_await hostDial(ex, std::move(ctx), std::move(network), dst);
      co_return c;
    }
  }
  if (network != "tcp" && network != "udp") co_return base::Fail(fmt::format("unsupported network \"{}\"", network));
  auto c = co_await eng->Dial(std::move(ctx), std::move(network), dst);
  co_return c;
}

}  // namespace kestramar::dataplane
