// The sidecar's serving side: the choice made for each intercepted
// connection (terminate, pass through raw, close), the HTTP server of the
// terminated ones, identity headers and the reverse proxies to backends.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <fmt/format.h>

#include "internal/agent/entry_parts.h"
#include "internal/agent/sidecar.h"
#include "internal/tlspeek/peek.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::agent {

namespace asio = boost::asio;

namespace {

// Decides what becomes of each intercepted connection and serves the requests on the terminated
// ones. The server name in the TLS greeting and the destination address pick the site and domain;
// the connection then goes to the HTTP server with its certificate, is relayed raw, or is closed.
// The HTTP server calls back into the request handler, which checks the caller again, sets the
// identity headers and forwards through a reverse proxy shared by requests for the same backend
// and name. The server must be started before connections can be terminated.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

const netip::Addr kLoopback4 = *netip::Addr::Parse("127.0.0.1");
const netip::Addr kLoopback6 = *netip::Addr::Parse("::1");

}  // namespace

base::Status sidecar::start() {
  if (!deps.executor) return base::Fail("sidecar: no executor");
  // The cast is unchecked, so the executor must belong to an io_context; with another kind of
  // context the behaviour is undefined.
  auto& io = static_cast<asio::io_context&>(asio::query(deps.executor, asio::execution::context));
  conns = std::make_shared<connListener>(deps.executor, "");
  http::ServerOptions so;
  // Weak because the sidecar owns the server that holds this handler; a strong reference would
  // form a cycle and keep both alive.
  so.handler = [weak = weak_from_this()](http::ResponseWriter& w, http::Request& r) -> base::Task<void> {
    if (auto self = weak.lock()) co_await self->ServeHTTP(w, r);
  };
  so.read_header_timeout = kSidecarHeaderTimeout;
  so.idle_timeout = kSidecarIdleTimeout;
  so.error_log = [lw = logWriter{deps.logf}](std::string_view line) { lw.Write(fmt::format("sidecar: {}", line)); };
  srv = std::make_unique<http::Server>(io, std::move(so));
  srv->Serve(connListener::serving(conns), [](base::Status) {});
  return base::Ok();
}

void sidecar::close() {
  done.Cancel();  // ends certificate waits and every handed connection
  // Both are null if start was not called or failed early, and close must still work then.
  if (conns) conns->Close();
  if (srv) srv->Close();
}

std::optional<controlproto::SidecarSite> sidecar::siteAt(const netip::Addr& addr) {
  std::lock_guard lock(mu);
  auto it = sites.find(addr);
  if (it == sites.end()) return std::nullopt;
  return it->second;
}

// For port 8080, a site with its own backend gives that address and 8080; without one, a userspace
// stack gives loopback of the destination's family, and otherwise the destination address itself
// is dialled. An IPv4-mapped destination counts as IPv4.
netip::AddrPort sidecar::backend(const controlproto::SidecarSite& site, const netip::Addr& dst,
                                 std::uint16_t port) const {
  if (site.backend.IsValid()) return {site.backend, port};
  if (deps.netstack) return {dst.Unmap().Is4() ? kLoopback4 : kLoopback6, port};
  return {dst, port};
}

base::Task<base::Result<http::ByteStreamPtr>> sidecar::dial(base::Context ctx, netip::AddrPort be, bool named) {
  if (named) {
    if (!deps.dialNamed || !be.IsValid()) co_return base::Fail("sidecar: no backend");
    // The named dial gets its time limit here; the host path below has its own.
    base::Context bounded = ctx.WithTimeout(kBackendDialTimeout, *deps.clock);
    auto conn = co_await deps.dialNamed(bounded, be);
    co_return conn;
  }
  // The host's own network stack (passthrough bounds the dial to 10 s), on
  // the caller's executor: the request's connection's, where the proxy's
  // pool then gives this connection back first.
  passthroughDial viaHost = passthrough(be.ToString(), *deps.clock, dialOn::callersExecutor);
  auto conn = co_await viaHost(ctx);
  co_return conn;
}

// Everything that shapes a proxy is part of the key, so two domains on one backend get separate
// proxies, each with its own server name.
std::string sidecar::proxyKey(netip::AddrPort be, bool named, bool tls, const std::string& name) {
  return fmt::format("{}|{}|{}|{}", be.ToString(), named, tls, name);
}

std::shared_ptr<http::ReverseProxy> sidecar::proxy(netip::AddrPort be, bool named, bool tls,
                                                   const std::string& name) {
  const std::string key = proxyKey(be, named, tls, name);
  // The search and the insertion share one lock, so simultaneous first requests for a key end up
  // with the same proxy.
  std::lock_guard lock(mu);
  if (auto it = proxies.find(key); it != proxies.end()) return it->second;
  upstreamSpec up;
  // Weak: the proxies live in the sidecar.
  up.dial = [weak = weak_from_this(), be, named](base::Context ctx, std::string,
                                                  std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
    auto self = weak.lock();
    if (!self) co_return base::Fail("sidecar closed");
    auto conn = co_await self->dial(std::move(ctx), be, named);
    co_return conn;
  };
  up.target = be.ToString();
  up.tls = tls;
  up.serverName = name;
  up.logf = deps.logf;
  up.clock = deps.clock;
  auto p = newReverseProxy(std::move(up));
  proxies.emplace(key, p);
  return p;
}

std::size_t sidecar::proxyCount() {
  std::lock_guard lock(mu);
  return proxies.size();
}

// Termination is tried first and needs an admitted caller and an installed certificate. Failing
// either, the raw path is tried under its own source list, so an unknown name, or a domain still
// waiting for its certificate, can be relayed if the site allows it. What remains is closed.
base::Task<void> sidecar::handle(http::ByteStreamPtr conn, netip::AddrPort src, netip::AddrPort dst) {
  // Keeps the sidecar alive for the whole coroutine, also when the agent drops it during a wait.
  auto self = shared_from_this();
  tlspeek::Peeked peeked = co_await tlspeek::Peek(std::move(conn), *deps.clock);
  if (!peeked.err) {  // not TLS, or too slow: closed without a word
    if (peeked.conn) peeked.conn->Close();
    co_return;
  }
  const std::string name = peeked.hello.ServerName;
  const std::optional<controlproto::SidecarSite> site = siteAt(dst.addr());
  bool admitted = false;
  if (site)
    for (const auto& d : site->domains)
      if (d.fqdn == name) admitted = admits(d.srcs, src.addr());
  std::shared_ptr<const sidecarCert> cert = admitted ? certFor(name) : nullptr;

  if (cert && conns) {
    http::Conn c;
    c.stream = std::move(peeked.conn);
    c.remote_addr = src.ToString();
    c.local_addr = dst.ToString();
    c.tls = cert->tls;
    // The addresses travel in the context because ServeHTTP needs them for its lookup and source
    // check. Deriving it from done lets close reach connections already handed over.
    c.context = done.WithValue(ctxMetaKey, sidecarMeta{src, dst});
    // A connection the server never takes (the sidecar closed) comes back
    // closed.
    const bool taken = co_await conns->handOff(std::move(c));
    (void)taken;
    co_return;
  }
  if (site && site->rawPort && admits(site->rawSrcs, src.addr())) {
    const netip::AddrPort be = backend(*site, dst.addr(), 443);
    // The dial is passed on as a callback holding only a weak reference, so it fails cleanly if
    // the sidecar is gone by the time it runs.
    passthroughDial toBackend = [weak = weak_from_this(), be,
                                 named = site->named](base::Context ctx) -> base::Task<base::Result<http::ByteStreamPtr>> {
      auto s = weak.lock();
      if (!s) co_return base::Fail("sidecar closed");
      auto up = co_await s->dial(std::move(ctx), be, named);
      co_return up;
    };
    co_await passthroughVia(std::move(peeked.conn), std::move(toBackend));
    co_return;
  }
  if (admitted) deps.logf(fmt::format("sidecar: no certificate for {} yet", name));
  peeked.conn->Close();
}

base::Task<void> sidecar::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const sidecarMeta* meta = r.Context().Value(ctxMetaKey);
  const http::TlsState* tls = r.Tls();
  if (!meta || !tls || !meta->dst.IsValid()) {
    http::WriteError(w, 400, "bad request");
    co_return;
  }
  const sidecarMeta m = *meta;
  const std::string name = base::ToLower(tls->server_name);
  // The lookup returns copies made under the lock, so a new map arriving while this request waits
  // does not change the site or domain it works with.
  auto found = lookup(m.dst.addr(), name);
  // The domain's sources as the current map has them: a caller a new map
  // no longer admits is refused on a connection it kept open, too.
  if (!found || !admits(found->second.srcs, m.src.addr())) {
    http::WriteError(w, 404, "this domain is not served here");
    co_return;
  }
  const auto& [site, domain] = *found;
  // Done for every admitted request, whether or not the domain has headers injected, and before
  // identify so that the headers set there remain.
  stripIdentity(r.MutableHeader());
  if (domain.injectHeaders) co_await identify(r, m.src.addr(), name);
  const netip::AddrPort be = backend(site, m.dst.addr(), domain.port);
  std::shared_ptr<http::ReverseProxy> p = proxy(be, site.named, domain.tls, name);
  co_await (*p)(w, r);
}

base::Task<void> sidecar::identify(http::Request& r, netip::Addr client, std::string domain) {
  // A caller in IPv4-mapped form is the IPv4 node of the map.
  const netip::Addr caller = client.Unmap();
  if (!deps.whois) co_return;
  auto node = deps.whois(caller);
  // The request is still forwarded, only without identity headers, so the application must treat
  // their absence as an unknown caller.
  if (!node) co_return;  // not a node of the map: no identity
  http::Headers& h = r.MutableHeader();
  if (node->user) {
    h.Set("X-Kestramar-User", node->user->id);
    h.Set("X-Kestramar-Email", node->user->email);
  } else {
    h.Set("X-Kestramar-User", "device:" + node->id);
  }
  // The teams are the fallback. With teams "ops" and "dev" and an assertion that lists only "ops",
  // the header says "ops"; if no assertion came in time, or its payload is unreadable, it says
  // "ops,dev".
  std::vector<std::string> groups = node->teams;
  base::Context ctx = r.Context();
  std::string peer = caller.ToString();
  // May hold the request for up to kAssertionWait when nothing usable is cached.
  std::string jwt = co_await assertion(ctx, peer, domain);
  if (!jwt.empty()) {
    h.Set("X-Kestramar-Assertion", jwt);
    if (auto claimed = jwtGroups(jwt)) groups = std::move(*claimed);
  }
  h.Set("X-Kestramar-Groups", joined(groups));
}

}  // namespace kestramar::agent
