// The entry proxy's life: where its routes come from, its creation with the
// certificate managers and listeners, updates, the own listener's routing
// of connections, the embedded hand-over and the plain-HTTP handler.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/entry.h"
#include "internal/controlclient/client.h"
#include "internal/tlspeek/peek.h"
#include "platform/acme/cache.h"
#include "platform/acme/challenges.h"
#include "platform/acme/dns01_solver.h"
#include "platform/acme/issuer.h"
#include "platform/acme/manager.h"
#include "platform/acme/tls_select.h"
#include "platform/acme/transport.h"
#include "platform/base/rfc3339.h"
#include "platform/http/byte_stream.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::agent {

namespace asio = boost::asio;

// Used when the configuration names no ACME directory of its own.
inline constexpr std::string_view kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";

namespace {

// Closes and frees a stream on its own executor rather than inside the caller, who may be on
// another thread or in the middle of a callback. A null stream is ignored. The executor is fetched
// first because the stream is then moved into the posted job.
void discardStream(http::ByteStreamPtr s) {
  if (!s) return;
  auto ex = s->get_executor();
  asio::post(ex, [s = std::move(s)]() mutable {
    s->Close();
    s.reset();
  });
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* levelName(acme::LogLevel l) {
  switch (l) {
    case acme::LogLevel::kDebug: return "DEBUG";
    case acme::LogLevel::kInfo: return "INFO";
    case acme::LogLevel::kWarn: return "WARN";
    case acme::LogLevel::kError: return "ERROR";
  }
  // Reached only for a value outside the enumerators; it also keeps the result non-null.
  return "INFO";
}

// The certificate manager's sink: warnings and worse, one console line each.
acme::LogFunc certLog(logWriter out, const base::Clock& clock) {
  // The sink is copied into the returned function but the clock is held by reference, so the clock
  // must outlive everything that logs through it.
  return [out, &clock](acme::LogLevel level, std::string_view msg, const std::vector<acme::LogField>& fields) {
    // Relies on the levels being declared in rising order of severity.
    if (level < acme::LogLevel::kWarn) return;
    boost::json::object o;
    for (const auto& f : fields) o[f.key] = f.value;
    // Five columns separated by tabs: time, level, the fixed name "certificates", message and the
    // fields as a JSON object. A message without fields ends in "{}"; a repeated field key keeps
    // its last value.
    out.Write(fmt::format("{}\t{}\t{}\t{}\t{}", base::FormatRfc3339(clock.Now()), levelName(level), "certificates",
                          msg, boost::json::serialize(o)));
  };
}

// Decides whether update may keep a route along with its proxy and upstream connections. A field
// added to EntryDomain has to be compared here too, or a change to it alone would leave the old
// route in use.
bool sameDomain(const controlproto::EntryDomain& a, const controlproto::EntryDomain& b) {
  return a.id == b.id && a.fqdn == b.fqdn && a.target == b.target && a.tls == b.tls &&
         a.injectHeaders == b.injectHeaders && a.strict == b.strict && a.publicPaths == b.publicPaths;
}

}  // namespace

// ---- the agent's side ----

void Agent::syncEntryLocked() {
  record("entry");
  syncEntryLocked(entryStacksLocked());
}

// Merges the agent's own entry service with those of the additional stacks. The agent's own
// network map decides whether there is an entry at all: without an active entry service there,
// `svc` stays empty, the stacks are not consulted and syncEntryLocked retires the proxy.
entrySources Agent::entrySourcesLocked(const std::vector<entryStack>& stacks) {
  entrySources out;
  if (!nm || !nm->services.entry || nm->status.state != "active") return out;
  out.svc = *nm->services.entry;
  // `svc` is already set at this point, so without an engine of its own the agent still runs the
  // proxy for the routes the stacks bring.
  if (eng) {
    for (const auto& d : out.svc->domains) {
      out.routes[d.fqdn] = d;
      out.engines[d.fqdn] = eng;
    }
    out.certOnly = out.svc->certOnly;
    out.dns01 = out.svc->dns01;
  }
  for (const auto& s : stacks) {
    if (s.kind != "entry" || !s.netmap || s.netmap->status.state != "active" || !s.netmap->services.entry ||
        !s.engine) {
      continue;
    }
    const auto& svc = *s.netmap->services.entry;
    for (const auto& d : svc.domains) {
      // A later source wins for a name that occurs twice: if the agent and a stack both have
      // app.test, the stack's domain replaces the agent's. The engine is replaced in the same
      // step, so a route is not paired with another source's engine.
      out.routes[d.fqdn] = d;
      out.engines[d.fqdn] = s.engine;
    }
    out.certOnly.insert(out.certOnly.end(), svc.certOnly.begin(), svc.certOnly.end());
    out.dns01.insert(out.dns01.end(), svc.dns01.begin(), svc.dns01.end());
  }
  return out;
}

// Brings the running proxy in line with the wanted state: starts, replaces, updates or retires it.
// Repeating it with the same input is cheap, since update keeps unchanged routes.
void Agent::syncEntryLocked(const std::vector<entryStack>& stacks) {
  auto src = entrySourcesLocked(stacks);
  if (src.svc && run) {
    // The e-mail address is built into the certificate issuer when the proxy starts, so a changed
    // one needs a new proxy. Retiring first frees the port that the successor has to listen on.
    if (entry && entry->email != src.svc->acmeEmail) retireEntryLocked();
    if (!entry) {
      auto p = startEntry(src.svc->acmeEmail);
      if (!p) {
        // `entry` stays empty after a failed start, so the next sync tries again.
        lastErr = "entry: " + p.error().message();
        logLine(lastErr);
        noteChange();
        return;
      }
      entry = *p;
    }
    // Unlike the e-mail address, the server can be swapped in a running proxy, so it is refreshed
    // on each sync.
    entry->server.store(std::make_shared<const std::string>(st.Server));
    static_cast<void>(entry->update(src.routes, src.engines, src.certOnly, src.dns01));
    return;
  }
  retireEntryLocked();
}

void Agent::retireEntryLocked() {
  if (!entry) return;
  // The move leaves `entry` empty, so a repeated call returns above and a new proxy can be
  // installed while this one is still closing.
  std::shared_ptr<entryProxy> p = std::move(entry);
  // Its port is free again at once, so a successor can listen on it; the
  // rest waits for the proxy's tasks, which may need this executor's
  // thread or the agent's lock, so it runs on the pool and Close waits
  // for it.
  p->stopAccepting();
  // Queue never waits for room, so the caller's lock is never held
  // across a full pool; only a stopping pool (the process ending) leaves
  // the close to this thread.
  static_cast<void>(entryClosing_.TryAdd(SIZE_MAX));
  // The job's reference may be the last: it goes before Close may stop
  // waiting, so the proxy (its routes' engines, its timers) is never freed
  // after what the agent runs on is gone.
  base::WorkerPool::Job job = [this, p]() mutable {
    p->close();
    p.reset();
    entryClosing_.Sub();
  };
  if (!pool_->Queue(std::move(job))) job();
}

// Gives nothing when no proxy runs, and also in embedded mode, where the proxy has no listener of
// its own.
std::optional<std::string> Agent::EntryAddr() {
  std::lock_guard lock(mu);
  if (!entry) return std::nullopt;
  return entry->Addr();
}

// Offers a connection accepted elsewhere to the embedded proxy. On false `conn` has not been
// touched and still belongs to the caller; on true it is given away, even if the closing listener
// then returns it and it is discarded. The proxy is read from the atomic entryP, so the agent's
// lock is not needed.
bool Agent::ServeEntryConn(std::string_view serverName, http::Conn&& conn) {
  auto p = entryP.load();
  if (!p) return false;
  const std::string name = lowered(serverName);
  if (!p->serves(name)) return false;
  // The caller has given the connection away: one that finds the
  // listener closed is closed here.
  p->conns->hand(std::move(conn), [](bool, std::optional<http::Conn> back) {
    if (back) discardStream(std::move(back->stream));
  });
  return true;
}

// The local pointer keeps the proxy alive across the await even if it is retired meanwhile. False
// means nothing was written to `w`, so the caller can still answer.
base::Task<bool> Agent::ServeEntryHTTP(http::ResponseWriter& w, http::Request& r) {
  auto p = entryP.load();
  if (!p) co_return false;
  co_await p->serveHTTP(w, r);
  co_return true;
}

// Builds a proxy in order of dependency: control callbacks, certificate cache and managers, TLS,
// HTTPS server, and last the source of connections. It has no routes yet; syncEntryLocked adds
// them through update. In embedded mode connections come from ServeEntryConn, otherwise from the
// proxy's own ports.
base::Result<std::shared_ptr<entryProxy>> Agent::startEntry(const std::string& email) {
  // The agent's executor runs on an I/O loop (as the DNS stub's servers do).
  auto* io = &static_cast<asio::io_context&>(asio::query(cfg.Executor, asio::execution::context));
  entryEnv env;
  env.logf = logf;
  env.clock = clock_;
  env.executor = cfg.Executor;
  env.checkInterval = cfg.EntryCheckInterval;
  env.checkSession = [this](base::Context ctx, std::string token,
                            std::string domain) -> base::Task<base::Result<controlproto::EntrySession>> {
    // The control client is looked up for each call rather than kept, so a reconnect is picked up
    // and a missing connection fails just that call.
    auto c = controlClient();
    if (!c) co_return base::Fail(kNotConnected);
    co_return co_await c->EntryCheck(std::move(ctx), std::move(token), std::move(domain));
  };
  env.redeem = [this](base::Context ctx, std::string code,
                      std::string domain) -> base::Task<base::Result<controlproto::EntrySession>> {
    auto c = controlClient();
    if (!c) co_return base::Fail(kNotConnected);
    co_return co_await c->EntryRedeem(std::move(ctx), std::move(code), std::move(domain));
  };
  auto p = std::make_shared<entryProxy>(std::move(env));
  p->a = this;
  p->email = email;
  p->server.store(std::make_shared<const std::string>(st.Server));
  p->passthroughs = cfg.EntryPassthrough;
  p->fallback = cfg.EntryFallback;
  p->client = [this] { return controlClient(); };
  p->tasks = std::make_unique<base::TaskGroup>(cfg.Executor, base::Logger());
  // The proxy owns the cache, managers and servers that hold the callbacks below. A strong pointer
  // in them would form a cycle and keep the proxy from being freed.
  std::weak_ptr<entryProxy> weak = p;

  // Certificates: one cache, two managers on the same storage.
  const base::Clock& clock = *clock_;
  auto log = certLog(logWriter{logf}, clock);
  // The deleter does nothing because the clock is not this pointer's to free; the shared_ptr only
  // fits the type the ACME classes take.
  std::shared_ptr<const base::Clock> sharedClock(clock_, [](const base::Clock*) {});
  acme::CacheOptions co;
  // Both managers share one cache, so the cache asks here which of them looks after a given
  // certificate. After the proxy is gone the answer is null.
  co.config_for = [weak](std::string_view name, const acme::ManagedCertificate& cert) -> acme::Manager* {
    auto self = weak.lock();
    return self ? self->configFor(name, cert) : nullptr;
  };
  co.on_put = cfg.EntryCertificateStored;
  p->cache = std::make_shared<acme::Cache>(co);
  auto storage = certStorage();
  acme::ManagerOptions magic;
  magic.storage = storage;
  magic.cache = p->cache;
  magic.log = log;
  magic.clock = sharedClock;
  // Only this manager gets an on-demand decision; the DNS-01 manager below works from the names
  // given to it.
  magic.on_demand = [weak](std::string_view name) -> base::Status {
    auto self = weak.lock();
    if (!self) return base::Fail("entry proxy closed");
    return self->decide(base::Context::Background(), name);
  };
  acme::ManagerOptions dnsOpts;
  dnsOpts.storage = storage;
  dnsOpts.cache = p->cache;
  dnsOpts.log = log;
  dnsOpts.clock = sharedClock;

  // Empty means the default ":80" and "-" means no plain listener. Embedded mode yields an empty
  // string, which is not "-", so HTTP-01 stays enabled there and is answered through
  // ServeEntryHTTP.
  const std::string plainAddr =
      cfg.EntryEmbedded ? std::string() : (cfg.EntryHTTPAddr.empty() ? std::string(":80") : cfg.EntryHTTPAddr);
  auto dnsSolver = acme::NewDns01Solver(
      [weak](const base::Context& ctx, std::string_view name, std::string_view value, bool present) -> base::Status {
        auto self = weak.lock();
        if (!self) return base::Fail("entry proxy closed");
        return self->set(ctx, present, name, value);
      },
      log);
  if (cfg.EntryIssuer) {
    auto issuer = std::dynamic_pointer_cast<acme::Issuer>(cfg.EntryIssuer);
    if (!issuer) return base::Fail("the configured certificate issuer issues no certificates");
    magic.issuer = issuer;
    dnsOpts.issuer = issuer;
    // DNS-01 is an optional ability of a configured issuer. One without it serves both managers
    // unchanged, and the solver made above goes unused.
    if (auto d = std::dynamic_pointer_cast<DNS01Issuer>(cfg.EntryIssuer)) dnsOpts.issuer = d->WithDNS01(dnsSolver);
  } else {
    // Set only in this branch, so a null `challenges` further down means that a configured issuer
    // is in use.
    p->challenges = std::make_shared<acme::ChallengeStore>(sharedClock);
    acme::CurlTransportOptions t;
    t.ca_roots_pem = cfg.ACMERootsPEM;
    acme::AcmeIssuerOptions tmpl;
    tmpl.directory_url = cfg.ACMEDirectory.empty() ? std::string(kLetsEncrypt) : cfg.ACMEDirectory;
    tmpl.email = email;
    tmpl.agree_terms = true;
    tmpl.transport = acme::NewCurlTransport(t);
    tmpl.storage = storage;
    tmpl.log = log;
    tmpl.clock = sharedClock;
    // The two issuers differ only in their solvers: TLS-ALPN-01 and, where possible, HTTP-01 for
    // the first, DNS-01 alone for the second. Wildcard names need DNS-01, which is why configFor
    // sends them to the second manager.
    auto forMagic = tmpl;
    forMagic.solvers.emplace_back(std::string(acme::kTlsAlpn01), p->challenges->TlsAlpn01Solver());
    if (plainAddr != "-") forMagic.solvers.emplace_back(std::string(acme::kHttp01), p->challenges->Http01Solver());
    magic.issuer = acme::NewAcmeIssuer(std::move(forMagic));
    auto forDns = tmpl;
    forDns.solvers.emplace_back(std::string(acme::kDns01), dnsSolver);
    dnsOpts.issuer = acme::NewAcmeIssuer(std::move(forDns));
  }
  p->magic = std::make_shared<acme::Manager>(std::move(magic));
  p->dns = std::make_shared<acme::Manager>(std::move(dnsOpts));
  if (auto st1 = p->magic->Start(base::Context::Background()); !st1) return base::Fail(st1.error());
  if (auto st2 = p->dns->Start(base::Context::Background()); !st2) return base::Fail(st2.error());

  // TLS: the certificate of each handshake from the cache (and the
  // TLS-ALPN-01 answers).
  http::TlsServerOptions to;
  // A TLS-ALPN-01 check negotiates "acme-tls/1", so the server has to offer it next to the two
  // HTTP protocols.
  to.alpn = {"h2", "http/1.1", "acme-tls/1"};
  // With a configured issuer there is no store, so an empty one stands in and the selection below
  // can dereference it without a check.
  auto challenges = p->challenges ? p->challenges : std::make_shared<acme::ChallengeStore>(sharedClock);
  to.select = [cache = p->cache, challenges](const http::ClientHello& hello) {
    return acme::SelectCertificate(*cache, *challenges, hello);
  };
  auto tls = http::TlsContext::NewServer(std::move(to));
  if (!tls) {
    // close checks each part for null, so it can also take down a proxy that is only partly built,
    // including the managers already started.
    p->close();
    return base::Fail(tls.error());
  }
  p->tls = *tls;

  http::ServerOptions so;
  so.handler = [weak](http::ResponseWriter& w, http::Request& r) -> base::Task<void> {
    if (auto self = weak.lock()) co_await self->ServeHTTP(w, r);
  };
  so.tls = p->tls;
  so.read_header_timeout = std::chrono::seconds(30);
  so.idle_timeout = std::chrono::seconds(300);
  so.pool = pool_;
  so.error_log = [lw = logWriter{logf}](std::string_view line) { lw.Write(fmt::format("entry: {}", line)); };
  p->srv = std::make_unique<http::Server>(*io, so);

  // The plain handler: HTTP-01 answers first (with the ACME issuer).
  if (p->challenges) p->plain = acme::HTTPChallengeHandler(p->challenges, p->plain);

  if (cfg.EntryEmbedded) {
    p->conns = std::make_shared<connListener>(cfg.Executor, "");
    p->srv->Serve(connListener::serving(p->conns), [](base::Status) {});
    // Tells stopAccepting which slot to clear. It is set before the proxy becomes visible to other
    // threads through the store below, which comes last for the same reason.
    p->published = &entryP;
    entryP.store(p);
    return p;
  }
  const std::string httpsAddr = cfg.EntryHTTPSAddr.empty() ? std::string(":443") : cfg.EntryHTTPSAddr;
  auto ln = http::ListenTcp(*io, httpsAddr);
  if (!ln) {
    p->close();
    return base::Fail(ln.error());
  }
  p->ln = std::move(*ln);
  // The server does not accept from the TCP listener directly. The accept task reads each
  // connection's TLS greeting first and hands over only those to be served here; `conns` merely
  // reports the real address.
  p->conns = std::make_shared<connListener>(cfg.Executor, p->ln->Addr());
  p->srv->Serve(connListener::serving(p->conns), [](base::Status) {});
  if (!p->tasks->Spawn("entry accept", p->accept())) {
    p->close();
    return base::Fail("entry proxy closed");
  }
  if (plainAddr != "-") {
    auto pl = http::ListenTcp(*io, plainAddr);
    // Unlike the HTTPS port, this one is optional: a failure is logged and the proxy starts
    // without it.
    if (!pl) {
      logLine(fmt::format("entry: HTTP listener {}: {} (HTTP-01 challenges disabled)", plainAddr, pl.error().message()));
    } else {
      http::ServerOptions ho;
      ho.handler = [weak](http::ResponseWriter& w, http::Request& r) -> base::Task<void> {
        if (auto self = weak.lock()) co_await self->serveHTTP(w, r);
      };
      ho.read_header_timeout = std::chrono::seconds(10);
      ho.pool = pool_;
      p->http = std::make_unique<http::Server>(*io, ho);
      p->http->Serve(std::move(*pl), [](base::Status) {});
    }
  }
  logLine(fmt::format("entry: listening on {}", p->ln->Addr()));
  return p;
}

// ---- the proxy's side ----

void entryProxy::stopAccepting() {
  if (published) {
    auto self = shared_from_this();
    auto cur = published->load();
    while (cur == self && !published->compare_exchange_weak(cur, nullptr)) {
    }
  }
  if (ln) ln->Close();
}

void entryProxy::close() {
  {
    // The lock covers just the flag, so the parts closed below are free to take it. A second
    // caller returns at once, without waiting for the first to finish.
    std::lock_guard lock(mu);
    if (closed_) return;
    closed_ = true;
  }
  stopAccepting();
  // Sources of connections go first, then the servers and tasks that use them, then the managers,
  // and the cache they share last.
  if (conns) conns->Close();
  if (srv) srv->Close();
  if (http) http->Close();
  if (tasks) tasks->Close();
  if (magic) magic->Close();
  if (dns) dns->Close();
  if (cache) cache->Stop();
}

std::optional<std::string> entryProxy::Addr() const {
  if (!ln) return std::nullopt;
  return ln->Addr();
}

// Replaces the routes and name sets in one step under the lock, then offers the managers the names
// not offered before and returns those lists.
entryManaged entryProxy::update(const std::map<std::string, controlproto::EntryDomain>& in,
                                const std::map<std::string, std::shared_ptr<dataplane::Engine>>& engines,
                                const std::vector<std::string>& certOnlyIn, const std::vector<std::string>& dns01In) {
  entryManaged out;
  {
    std::lock_guard lock(mu);
    std::map<std::string, std::shared_ptr<const entryRoute>> next;
    for (const auto& [fqdn, dom] : in) {
      auto eit = engines.find(fqdn);
      auto eng = eit == engines.end() ? nullptr : eit->second;
      auto cur = routes.find(fqdn);
      // Engines are compared by identity: a restarted stack has a new engine, and the old route's
      // dial function would go on using the previous one. An unchanged route keeps its proxy and
      // thus its idle upstream connections.
      if (cur != routes.end() && sameDomain(cur->second->dom, dom) && cur->second->eng == eng) {
        next[fqdn] = cur->second;
      } else {
        next[fqdn] = newRoute(eng, dom);
      }
    }
    routes = std::move(next);
    // The set drops names that several stacks list.
    certOnly = std::set<std::string>(certOnlyIn.begin(), certOnlyIn.end());
    dns01 = std::set<std::string>(dns01In.begin(), dns01In.end());
    auto offer = [&](const std::string& name) {
      // update takes no name out of `managed`, so a domain that disappears and comes back is not
      // offered a second time.
      if (managed.contains(name) || coveredLocked(name)) return;
      managed.insert(name);
      out.magic.push_back(name);
    };
    for (const auto& [fqdn, _] : routes) offer(fqdn);
    for (const auto& name : certOnly) offer(name);
    for (const auto& name : dns01) {
      if (managed.insert(name).second) out.dns.push_back(name);
    }
  }
  // Taken on asynchronously; outside the lock.
  for (auto [m, list] : {std::pair{magic.get(), &out.magic}, std::pair{dns.get(), &out.dns}}) {
    if (!m || list->empty()) continue;
    if (auto st = m->ManageAsync(*list); !st && env.logf) {
      env.logf(fmt::format("entry: manage certificates: {}", st.error().message()));
    }
  }
  return out;
}

// One matching name decides for the whole certificate: "*.example.test" goes to the DNS-01
// manager, and so does a plain name listed in `dns01`. It takes the lock itself and so must not be
// called with it held; update releases it before ManageAsync. The pointer stays owned by the
// proxy.
acme::Manager* entryProxy::configFor(std::string_view, const acme::ManagedCertificate& cert) {
  std::lock_guard lock(mu);
  for (const auto& n : cert.names) {
    if (dns01.contains(n) || n.starts_with("*.")) return dns.get();
  }
  return magic.get();
}

// Each route gets a reverse proxy of its own, so the bounds on upstream connections apply per
// route and one busy domain does not use up another's.
std::shared_ptr<const entryRoute> entryProxy::newRoute(std::shared_ptr<dataplane::Engine> eng,
                                                       const controlproto::EntryDomain& dom) {
  auto r = std::make_shared<entryRoute>();
  r->dom = dom;
  r->eng = eng;
  upstreamSpec up;
  up.target = dom.target.ToString();
  up.tls = dom.tls;
  up.serverName = dom.fqdn;
  up.logf = env.logf;
  up.clock = env.clock;
  const auto target = dom.target;
  // The engine is held by the route: a stack that stops mid-request fails
  // the dial, never the process.
  up.dial = [eng, target](base::Context ctx, std::string, std::string) -> base::Task<base::Result<http::ByteStreamPtr>> {
    // update passes a null engine for a domain without one. The route then still exists, and its
    // requests are answered with 502.
    if (!eng) co_return base::Fail("no engine for this route");
    auto c = co_await eng->Dial(std::move(ctx), "tcp", target);
    if (!c) co_return base::Fail(c.error());
    auto s = c->TakeStream();
    if (!s) co_return base::Fail("the engine gave no stream");
    co_return s;
  };
  r->proxy = newReverseProxy(std::move(up));
  return r;
}

base::Task<void> entryProxy::accept() {
  // Keeps the proxy alive while the loop is suspended, since `ln` and the handler's `this` depend
  // on it.
  auto self = shared_from_this();
  for (;;) {
    auto got = co_await asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<http::Conn>)>(
        [this](auto handler) {
          // The completion handler can only be moved, while Accept takes a std::function, which
          // must be copyable; the shared pointer bridges the two.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          ln->Accept([h](base::Result<http::Conn> c) {
            auto ex = asio::get_associated_executor(*h);
            // Accept may call back on another executor, so the coroutine is resumed through its
            // own.
            asio::dispatch(ex, [h, c = std::move(c)]() mutable { std::move (*h)(std::move(c)); });
          });
        },
        asio::use_awaitable);
    if (!got) co_return;  // the listener was closed
    // The connection is handled in a separate coroutine on its stream's executor, so a client slow
    // to send its greeting does not hold up the next accept.
    auto ex = got->stream->get_executor();
    asio::co_spawn(ex, self->handleConn(std::move(*got)), asio::detached);
  }
}

// Routes a connection by the server name in its TLS greeting, without decrypting it. A configured
// passthrough wins, even over a route of the same name; then come the names served here; the rest
// goes to the fallback, if there is one.
base::Task<void> entryProxy::handleConn(http::Conn c) {
  auto self = shared_from_this();
  auto peeked = co_await tlspeek::Peek(std::move(c.stream), *env.clock);
  if (!peeked.err) {
    discardStream(std::move(peeked.conn));
    co_return;
  }
  // The reference stays valid after peeked.conn is moved away, since the name lives in another
  // member.
  const std::string& name = peeked.hello.ServerName;
  if (auto it = passthroughs.find(name); it != passthroughs.end()) {
    co_await passthroughVia(std::move(peeked.conn), passthrough(it->second, *env.clock));
    co_return;
  }
  // Without a fallback, unknown and missing names also go to the own server, whose certificate
  // selection then settles the handshake.
  if (serves(name) || fallback.empty()) {
    // The peeked stream replays the bytes already read, so the TLS server sees the whole greeting.
    // handOff closes a connection that comes back, so its result needs no handling.
    c.stream = std::move(peeked.conn);
    co_await conns->handOff(std::move(c));
    co_return;
  }
  co_await passthroughVia(std::move(peeked.conn), passthrough(fallback, *env.clock));
}

base::Task<void> entryProxy::serveHTTP(http::ResponseWriter& w, http::Request& r) { co_await plain(w, r); }

// Passes a DNS-01 record, to be set or removed according to `present`, to the control client and
// blocks until the answer is in. It must not run on the thread that drives env.executor, which
// could then not finish the exchange. Blocking also keeps `ctx` valid for the whole call.
base::Status entryProxy::set(const base::Context& ctx, bool present, std::string_view name, std::string_view value) {
  auto c = client ? client() : nullptr;
  if (!c) return base::Fail(kNotConnected);
  // The manager's worker waits here for the exchange, which runs on the
  // agent's loop.
  auto fut = asio::co_spawn(env.executor, c->ACME(ctx, std::string(name), std::string(value), present),
                            asio::use_future);
  return fut.get();
}

}  // namespace kestramar::agent
