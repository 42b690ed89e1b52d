#include "internal/server/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <mutex>

#include "internal/acmedns/server.h"
#include "internal/api/server.h"
#include "internal/backup/backup.h"
#include "internal/control/control_server.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/dns.h"
#include "internal/core/idp_checks.h"
#include "internal/core/service_options.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/dnssrv/doh_upstream.h"
#include "internal/dnssrv/filter_cache.h"
#include "internal/dnssrv/server.h"
#include "internal/doh/doh.h"
#include "internal/events/events.h"
#include "internal/oidcop/provider.h"
#include "internal/scim/handler.h"
#include "internal/secrets/box.h"
#include "internal/server/acme_manager.h"
#include "internal/server/auth_callback.h"
#include "internal/server/auth_entry.h"
#include "internal/server/entry_access.h"
#include "internal/server/front.h"
#include "internal/server/gateway.h"
#include "internal/server/tls_config.h"
#include "internal/server/tunnel.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/heap_trim.h"
#include "platform/base/task_group.h"
#include "platform/http/runtime.h"
#include "platform/http/server.h"

namespace kestramar::server {
namespace {
constexpr auto kShutdownLimit = std::chrono::seconds(10);
}  // namespace

base::Status PrepareDataDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) {
    // Missing folders above it are made as the umask gives; the data
    // directory itself is the owner's alone.
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(fmt::format("data directory {}: {}", dir, ec.message()));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return base::Fail(fmt::format("data directory {}: set mode 0700: {}", dir, ec.message()));
    return base::Ok();
  }
  if (ec) return base::Fail(fmt::format("data directory {}: {}", dir, ec.message()));
  if (!fs::is_directory(st)) return base::Fail(fmt::format("data directory {} is not a directory", dir));
  return base::Ok();
}

struct Server::Impl {
  config::Config cfg;
  base::Logger log;
  // One timer thread for the components that schedule by time.
  std::shared_ptr<const base::SystemClock> clock = std::make_shared<base::SystemClock>();
  std::unique_ptr<db::DB> database;
  events::Bus bus;
  std::unique_ptr<store::Store> store;
  // The process's loops and worker pool, made by New so that the service
  // runs its tasks on them (it makes no loop or pool of its own); stopped
  // by Close before the database closes.
  std::unique_ptr<http::Runtime> runtime;
  std::unique_ptr<core::Service> svc;
  std::unique_ptr<backup::Manager> backup;

  // Hands the current replication settings to the backup manager, which
  // starts, restarts or stops replication and logs its own failures.
  void applyBackup(const base::Context& ctx) {
    const core::ReplicationConfig& c = svc->InstanceSettings(ctx)->Replication;
    backup->Apply(ctx, backup::ReplicationConfig{c.Enabled, c.Endpoint, c.Bucket, c.Path, c.Region, c.AccessKeyID,
                                                 c.SecretAccessKey, c.ForcePathStyle});
  }

  // Created by Run; stopped by Close before the database closes.
  std::unique_ptr<http::Server> https;
  std::unique_ptr<http::Server> plain;
  std::shared_ptr<CertManager> certs;
  // The mesh DNS answerer, forwarding through the process's one
  // DNS-over-HTTPS client; made by Run (the client's requests run on the
  // runtime's workers), released by Close before the runtime.
  std::unique_ptr<dnssrv::Server> dns;
  // The decoded filter lists, shared by the process's answerer and the
  // control server's; closed by Close once nothing answers any more.
  std::unique_ptr<dnssrv::FilterCache> filters;
  // The ACME DNS-01 challenge zone server while one listens; swapped out
  // whole, so that each is closed exactly once.
  std::atomic<std::shared_ptr<acmedns::Server>> acmeDNS;
  // The control server, built by Run after the service, and the background
  // tasks its loop starts (filter list warm-ups); both ended by Close before
  // the listeners.
  std::unique_ptr<control::ControlServer> ctrl;
  std::unique_ptr<base::TaskGroup> background;
  // Gives back the memory that connections and requests freed once it
  // stays free (after a flood of connections is cut off, most of it);
  // started by Run on the runtime, closed by Close before the runtime.
  std::unique_ptr<base::HeapTrimmer> heap;
  // The sign-in hand-off's access question, installed by the control
  // server's set-up in Run; while empty, "/auth/entry" answers as for a
  // failed check.
  EntryAccess entry_access;
  // Device tunnels into the HTTPS front: from New to Close.
  std::shared_ptr<tunnels> tunnel = std::make_shared<tunnels>();
  // The built-in gateway while it runs; swapped out whole by Close.
  std::atomic<std::shared_ptr<builtinGateway>> gw;
  bool closed = false;

  // Starts the built-in gateway and makes it the running one.
  base::Status startGateway(const base::Context& run, GatewayOptions o);

  // Starts a challenge zone server on `address` answering from the service
  // until `ctx` ends or Close, keeps it in place of the one before (which is
  // closed) and turns the service's ACMEDNS flag on; gives the bound UDP
  // address. A failure changes nothing.
  base::Result<std::string> ServeACMEDNS(const base::Context& ctx, const std::string& address) {
    auto server = std::make_shared<acmedns::Server>(runtime->io(), runtime->pool(), *clock,
                                                    log.Component("acmedns"));
    core::Certificates* certs = &svc->Certificates();
    server->Zone = [certs] { return certs->ACMEZoneShared(); };
    server->Answers = [certs](const base::Context& ctx, const std::string& label) {
      return certs->ACMEAnswer(ctx, label);
    };
    server->AnswersTogether = [certs](const base::Context& ctx, std::span<const std::string_view> labels,
                                      std::span<acmedns::LabelAnswer> out) { certs->ACMEAnswers(ctx, labels, out); };
    server->Address = address;
    KM_TRY(server->Start(ctx));
    std::string bound = server->Addr();
    if (auto before = acmeDNS.exchange(std::move(server))) before->Close();
    certs->ACMEDNS = true;
    return bound;
  }
};

base::Status Server::Impl::startGateway(const base::Context& run, GatewayOptions o) {
  gatewayHost h;
  h.io = &runtime->io();
  h.pool = &runtime->pool();
  h.clock = clock.get();
  h.log = log;
  h.data_dir = cfg.DataDir;
  core::Service* service = svc.get();
  control::ControlServer* cs = ctrl.get();
  h.public_url = [service] { return service->PublicURL(); };
  h.ensure = [service](const base::Context& ctx) { return service->EnsureBuiltinGateway(ctx); };
  h.enroll = [service](const base::Context& ctx, std::string_view id) { return service->EnrollBuiltinGateway(ctx, id); };
  h.control = cs->Handler();
  // After the service's own handler and the replication one, so that the
  // supervisor reads fresh settings.
  h.subscribe = [this](std::function<void()> kick) {
    bus.Subscribe([kick](const events::Event&) { kick(); }, {events::kRelays, events::kInstanceSettings});
  };
  h.install = [service](core::GatewayPinger p, core::NetworkDialer d) {
    service->BuiltinGateway = true;
    service->SetGatewayPinger(std::move(p));
    service->SetNetworkDialer(std::move(d));
  };
  h.targets = [cs](const base::Context& ctx, const std::string& org) { return cs->HealthTargets(ctx, org); };
  h.server_target = [cs](const base::Context& ctx, const std::string& org, const std::string& resource,
                         std::uint16_t port) { return cs->ServerTarget(ctx, org, resource, port); };
  h.store_health = [service](const std::string& org, std::optional<core::OrgHealth> health) {
    service->SetResourceHealth(org, std::move(health));
  };
  h.store_now = store->Now;
  KM_ASSIGN_OR_RETURN(auto g, StartGateway(run, std::move(h), std::move(o)));
  gw.store(std::move(g));
  return base::Ok();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  if (auto st = Close(); !st) impl_->log.Error("closing the server failed", {{"error", st.error()}});
}

base::Result<std::unique_ptr<Server>> Server::New(const base::Context& run, const config::Config& cfg,
                                                  const base::Logger& log) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->log = log;
  KM_TRY(PrepareDataDirectory(cfg.DataDir));
  auto database = db::Open(run, cfg.DataDir, {.clock = impl->clock});
  if (!database) return base::Fail(database.error());
  impl->database = std::move(*database);
  auto fail = [&](base::Failure f) -> base::Result<std::unique_ptr<Server>> {
    if (auto st = impl->database->Close(); !st) log.Error("close database", {{"error", st.error()}});
    return base::Fail(std::move(f));
  };
  auto box = secrets::NewBox(cfg.MasterKeyBytes(), "db");
  if (!box) return fail(box.error());
  impl->store = store::New(*impl->database, *box, impl->bus);
  impl->runtime = std::make_unique<http::Runtime>();
  core::ServiceOptions options;
  options.executor = impl->runtime->io().get_executor();
  options.pool = &impl->runtime->pool();
  options.clock = impl->clock;
  impl->svc = core::New(*impl->store, log, cfg.PublicURL, options);
  if (auto st = impl->svc->EnsureInstance(run); !st) return fail(st.error().Wrap("initialise instance"));
  impl->backup = std::make_unique<backup::Manager>(
      impl->database->Path(), log.Component("backup"), backup::s3Client, impl->clock);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Status Server::Run(const base::Context& run) {
  Impl& s = *impl_;
  core::Service& svc = *s.svc;

  // A signal that arrives while the server is still starting is an orderly
  // stop, not a failure of the step it interrupted.
  auto stopped_or = [&run](base::Failure f) -> base::Status {
    if (run.Done()) return base::Ok();
    return base::Fail(std::move(f));
  };

  auto token = svc.PrepareSetupToken(run);
  if (!token) return stopped_or(token.error());
  if (!token->empty()) {
    s.log.Warn("instance setup required: open the setup page and enter this one-time token",
               {{"url", svc.PublicURL() + "/setup"}, {"setup_token", *token}});
  }
  s.applyBackup(run);
  // The service's own handler, registered first, has dropped its cached
  // settings by the time this one reads them.
  s.bus.Subscribe([&s, run](const events::Event&) { s.applyBackup(run); }, {events::kInstanceSettings});
  // Background work of the run: DNS maintenance (due filter lists, zone
  // re-checks, certificate upkeep) at once and then every 300 seconds, as a
  // task of the service that ends with the run or the service's Close.
  if (auto st = svc.DNS().RunDNSMaintenance(run, core::kDNSMaintenancePeriod); !st) return stopped_or(st.error());
  // The identity-provider checks of upstream users (every 60 seconds) and
  // the housekeeping of expired sign-in state and sessions (every 600
  // seconds), each with a pass at once, are tasks of the service too.
  if (auto st = svc.RunIdpChecks(run, core::kIdpCheckPeriod); !st) return stopped_or(st.error());
  if (auto st = svc.RunHousekeeping(run); !st) return stopped_or(st.error());

  s.heap = std::make_unique<base::HeapTrimmer>(s.runtime->io().get_executor(), *s.clock, s.runtime->pool(),
                                               s.log.Component("memory"));
  if (auto st = s.heap->Start(run); !st) return stopped_or(st.error());
  // One default client for every organisation (the guarded outbound client,
  // 10 s per request, 300 ms stagger), so they share its memory of failed
  // resolvers.
  s.dns = std::make_unique<dnssrv::Server>();
  s.dns->Clock = s.clock.get();
  s.dns->Upstream = std::make_shared<dnssrv::DohUpstream>(doh::NewDefault(s.runtime->pool(), *s.clock));
  s.filters = std::make_unique<dnssrv::FilterCache>(s.runtime->io().get_executor(), s.runtime->pool(), *s.clock,
                                                    s.log.Component("dnsfilter"));
  {
    store::Store* st = s.store.get();
    s.filters->Load = [st](const base::Context& ctx, const std::string& org,
                           const std::string& list) -> base::Result<std::string> {
      KM_ASSIGN_OR_RETURN(auto row, st->Org(org).GetFilterListContent(ctx, list));
      return row.Content.value_or("");
    };
  }
  s.dns->Filters = s.filters.get();
  auto public_url = [&svc] { return svc.PublicURL(); };

  TlsOptions to;
  to.data_dir = s.cfg.DataDir;
  to.public_url = public_url;
  to.acme_email = svc.InstanceSettings(run)->ACMEEmail;
  to.log = s.log;
  to.run_ctx = run;
  to.redirect = redirectHTTPS(public_url);
  // A public host on localhost or an IP address never asks the CA.
  to.make_cert_manager = AcmeCertManagerFactory();
  auto tls = tlsConfig(to);
  if (!tls) return stopped_or(tls.error());
  s.certs = tls->certs;

  if (!s.cfg.Listen.DNS.empty()) {
    auto challenge = s.ServeACMEDNS(run, s.cfg.Listen.DNS);
    if (!challenge) return base::Fail(challenge.error().Wrap("challenge zone"));
    s.log.Info("listening", {{"dns", *challenge}, {"zone", svc.Certificates().ACMEZone()}});
  }

  FrontComponents components;
  components.console = ConsoleFiles(nullptr);
  components.scim = scim::Handler{.Svc = &svc}.Routes();
  components.authCallback = authCallback(svc, s.log);
  components.authEntry = authEntry(svc, &s.entry_access, s.log);
  // The REST API: this handler for the HTTPS front, a second one for the
  // app operations that nodes call through their control channel.
  auto rest = api::API::New(svc, s.log.Component("api"));
  if (!rest) return stopped_or(rest.error());
  (*rest)->Backup = s.backup.get();
  (*rest)->AppIcons = components.console;
  // A request that came through a device tunnel acts for its device's
  // organisation.
  (*rest)->TunnelOrg = [](const base::Context& ctx) -> std::pair<std::string, bool> {
    if (const oidcop::Device* d = oidcop::DeviceOf(ctx)) return {d->OrgID, true};
    return {std::string(), false};
  };
  components.api = (*rest)->Handler();
  {
    control::Options co;
    co.io = &s.runtime->io();
    co.pool = &s.runtime->pool();
    co.clock = s.clock.get();
    co.upstream = s.dns->Upstream;
    dnssrv::FilterCache* filters = s.filters.get();
    co.filters = filters;
    co.forgetFilters = [filters](const std::string& org, const std::string& list) { filters->Forget(org, list); };
    // Called by the control server's loop: the warm-up is one of the
    // background tasks, so Close waits for it.
    co.warmFilter = [&s, filters](const base::Context&, const std::string& org, const std::string& list) {
      base::IgnoreFailure(s.background->Spawn("warm filter list", filters->Warm(org, list)),
                          "closing: the list loads on first use instead");
    };
    auto ctrl = control::New(run, svc, s.log, std::move(co));
    if (!ctrl) return stopped_or(ctrl.error().Wrap("control server"));
    s.ctrl = std::move(*ctrl);
    s.ctrl->API = (*rest)->Handler();
    s.ctrl->Tunnel = [t = s.tunnel](http::ByteStreamPtr conn, const std::string& org, const std::string& device) {
      t->push(std::move(conn), org, device);
    };
    control::ControlServer* cs = s.ctrl.get();
    s.entry_access = [cs](const base::Context& ctx, const std::string& org, const std::string& user,
                          const std::string& domain) { return cs->EntryAccess(ctx, org, user, domain); };
    // A reloaded list changes the organisation's DNS version.
    filters->Reloaded = [cs](const std::string& org) { cs->enqueue(org, control::changeAll); };
    s.background = std::make_unique<base::TaskGroup>(s.runtime->io().get_executor(), s.log, run);
    if (auto started = s.ctrl->Start(run); !started) return stopped_or(started.error());
    components.ctrl = s.ctrl->Handler();
    // The organisations' own OpenID Connect provider, over the control
    // server's policy snapshots.
    auto op = oidcop::New(run, svc,
                          [cs](const base::Context& ctx, const std::string& org) { return cs->Snapshot(ctx, org); },
                          s.log);
    if (!op) return stopped_or(op.error().Wrap("oidc provider"));
    components.oidc = (*op)->Handler();
  }
  components.serveRelay = serveRelay([&s] { return s.gw.load(); });
  // The built-in gateway, after TLS and the control server and before the
  // HTTPS port opens.
  if (s.cfg.Gateway == "builtin") {
    auto pin = gatewayCertSHA256(svc.PublicURL(), s.cfg.DataDir, *s.clock);
    if (!pin) return stopped_or(pin.error());
    GatewayOptions go;
    go.CertSHA256 = *pin;
    go.Agent = GatewayConfig;
    if (auto st = s.startGateway(run, std::move(go)); !st) return stopped_or(st.error());
  }
  // Both listeners buffer request bodies from one budget.
  auto body_budget = std::make_shared<http::BodyBudget>();
  http::ServerOptions so;
  so.body_budget = body_budget;
  so.handler = FrontHandler(s.log, std::move(components));
  so.tls = tls->tls;
  so.pool = &s.runtime->pool();
  so.base_context = run;
  so.read_header_timeout = std::chrono::seconds(10);
  so.idle_timeout = std::chrono::seconds(120);
  so.error_log = s.log.LineAdapter(base::LogLevel::kDebug);
  s.https = std::make_unique<http::Server>(s.runtime->io(), so);

  // The first listener result (a failure, or the orderly close) or the end
  // of the run context, whichever comes first.
  auto result = std::make_shared<std::promise<base::Status>>();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto report = [result, reported](base::Status st) {
    if (!reported->exchange(true)) result->set_value(std::move(st));
  };
  auto waited = result->get_future();

  auto https_listener = http::ListenTcp(*s.runtime, s.cfg.Listen.HTTPS);
  if (!https_listener) return base::Fail(https_listener.error());
  s.log.Info("listening", {{"https", (*https_listener)->Addr()},
                          {"public_url", svc.PublicURL()},
                          {"threads", std::to_string(s.runtime->IoThreads())},
                          {"connection_loops", std::to_string(s.runtime->ConnectionLoops())}});
  s.https->Serve(mergedListener(std::move(*https_listener), s.tunnel, run,
                                [&s]() -> std::shared_ptr<connRouter> { return s.gw.load(); }),
                 report);
  // The loops' socket records, made together before a flood can scatter
  // them over the heap; on a worker, as it takes tens of milliseconds.
  {
    http::Runtime* rt = s.runtime.get();
    s.runtime->pool().Submit([rt, log = s.log] {
      const auto t0 = std::chrono::steady_clock::now();
      const std::size_t made = rt->ReserveSocketRecords();
      log.Info("socket records reserved",
               {{"records", made},
                {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                                .count()}});
    });
  }

  if (!s.cfg.Listen.HTTP.empty()) {
    http::ServerOptions po;
    // Requests for names the server does not own go to the built-in
    // gateway's entry proxy while it runs.
    EntryOffer offer;
    if (s.gw.load()) {
      offer = [&s](http::ResponseWriter& w, http::Request& r) -> http::Task<bool> {
        auto g = s.gw.load();
        if (!g) co_return false;
        auto served = g->agent().ServeEntryHTTP(w, r);
        co_return co_await std::move(served);
      };
    }
    po.handler = plainHTTP(public_url, std::move(offer), tls->plain);
    po.pool = &s.runtime->pool();
    po.base_context = run;
    po.read_header_timeout = std::chrono::seconds(10);
    po.body_budget = body_budget;
    s.plain = std::make_unique<http::Server>(s.runtime->io(), po);
    auto plain_listener = http::ListenTcp(*s.runtime, s.cfg.Listen.HTTP);
    if (!plain_listener) return base::Fail(plain_listener.error());
    s.plain->Serve(std::move(*plain_listener), report);
  }

  auto on_cancel = run.OnCancel([report] { report(base::Fail(base::kCanceled)); });
  base::Status st = waited.get();
  if (!st && !st.error().Is(base::kCanceled) && !st.error().Is(http::kServerClosed)) return st;

  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  if (auto down = s.https->Shutdown(deadline); !down) s.log.Warn("https shutdown", {{"error", down.error()}});
  if (s.plain) {
    if (auto down = s.plain->Shutdown(deadline); !down) s.log.Warn("http shutdown", {{"error", down.error()}});
  }
  return base::Ok();
}

base::Status Server::Close() {
  if (!impl_ || impl_->closed) return base::Ok();
  Impl& s = *impl_;
  s.closed = true;
  // The built-in gateway first; then the challenge zone server.
  if (auto g = s.gw.exchange(nullptr)) g->close();
  if (auto challenge = s.acmeDNS.exchange(nullptr)) challenge->Close();
  // Tunnelled connections still waiting for the HTTPS server are closed.
  s.tunnel->close();
  // Then the background tasks and the control server: its loop, its own
  // context (every control connection) and its workers.
  if (s.background) s.background->Close();
  if (s.ctrl) s.ctrl->Close();
  // Listeners, connections and network threads first, also when Run
  // returned early because one listener failed.
  if (s.https) s.https->Close();
  if (s.plain) s.plain->Close();
  // The service's own tasks (DNS maintenance, identity-provider checks,
  // housekeeping): a pass under way is cancelled and waited for.
  if (s.svc) s.svc->Close();
  s.https.reset();
  s.plain.reset();
  // Nothing answers from the filter cache any more; its loads end before
  // the control server that their reloads notify.
  if (s.filters) s.filters->Close();
  s.ctrl.reset();
  s.background.reset();  // its strand lives on the runtime's loop
  s.dns.reset();  // waits for its client's requests still on the workers
  s.filters.reset();
  if (s.heap) s.heap->Close();
  s.heap.reset();
  s.runtime.reset();  // stops the loop and joins its threads and workers
  s.certs.reset();
  if (s.backup) s.backup->Close();
  s.svc.reset();
  s.store.reset();
  return s.database->Close();
}

}  // namespace kestramar::server
