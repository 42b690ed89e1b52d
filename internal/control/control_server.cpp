/*
 * Runs the control server's life cycle and its shared tables. New builds the server, loads the
 * gateways and connects hooks and change events; Start runs the periodic loop, and Close undoes it
 * all. Events become changes queued on one orgMap worker per organisation, and also on the loaded
 * workers of organisations that list it as a partner; readers then take snapshots from those
 * workers. The lock mu guards the workers, partners, online counts, ephemeral timers, registration
 * waiters and gateway table, while jobsMu_ guards background jobs and start-up state. Timers are
 * cancelled, and workers and waiters called, after mu is released.
 */
#include "internal/control/control_server.h"
#include "internal/control/load_org.h"
#include "internal/control/register_wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/controlproto/errors.h"
#include "internal/core/core.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/domains.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/dnssrv/server.h"
#include "internal/events/events.h"
#include "internal/policy/health.h"
#include "internal/policy/resources.h"
#include "internal/policy/server.h"
#include "internal/policy/wireguard.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/asio_context.h"
#include "platform/base/offload.h"
#include "platform/base/task_group.h"
#include "platform/base/worker_pool.h"
#include "platform/http/router.h"
#include "platform/netip/netip.h"

namespace kestramar::control {

namespace {
using serverLock = std::lock_guard<orderedMutex>;

// The host of the public URL, lower-cased and without port; empty when the
// URL does not parse or names an address literal.
std::string tunnelHost(const std::string& public_url) {
  auto u = boost::urls::parse_uri(public_url);
  if (!u) return "";
  std::string host(u->host());
  if (host.empty() || u->host_type() != boost::urls::host_type::name) return "";
  if (netip::Addr::Parse(host)) return "";
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}
}  // namespace

// The other initialisers read o before opts_ takes it over, and admit needs clock_. Members are
// initialised in the order of their declaration, so these fields must keep that order in the
// class.
ControlServer::ControlServer(core::Service& s, const base::Logger& l, controlproto::MachinePrivate p, Options o)
    : own_clock_(o.clock ? nullptr : std::make_unique<base::SystemClock>()),
      clock_(o.clock ? o.clock : own_clock_.get()),
      svc(s),
      st(s.Store),
      log(l.Component("control")),
      priv(p),
      pub(p.Public()),
      ctx(base::Context::Background().WithCancel()),
      loadOrg(o.loader),
      checkSessions(o.sessions),
      allocateShares(o.allocate),
      admit(*clock_),
      opts_(std::move(o)) {
  if (!checkSessions) {
    checkSessions = [this](const base::Context& c, const policy::OrgState& snap) {
      return svc.OIDCProvider().RevokeInvalidOIDCSessions(c, snap);
    };
  }
  if (!allocateShares) {
    allocateShares = [this](const base::Context& c, const std::vector<policy::AddrNeed>& a,
                            const std::vector<policy::AppNeed>& b) { return svc.AllocateShareAddrs(c, a, b); };
  }
  // From here on hooks and event callbacks can reach the server through the anchor, until Close
  // sets the pointer back to null.
  anchor_->srv = this;
}

ControlServer::~ControlServer() { Close(); }

base::Result<std::unique_ptr<ControlServer>> New(const base::Context& ctx, core::Service& svc,
                                                 const base::Logger& log, Options opts) {
  // 1. The machine key, created on first use.
  KM_ASSIGN_OR_RETURN(controlproto::MachinePrivate priv, svc.ControlKey(ctx));
  // 2 to 4. The own context, the logger, the fields; the database loader
  // unless the caller brings its own.
  if (!opts.loader) opts.loader = control::loadOrg;
  std::unique_ptr<ControlServer> s(new ControlServer(svc, log, priv, std::move(opts)));
  // 5. The mesh DNS answerer.
  s->dns_ = std::make_unique<dnssrv::Server>();
  s->dns_->Clock = s->clock_;
  s->dns_->MappingTTL = std::chrono::seconds(300);
  s->dns_->Upstream = s->opts_.upstream;
  s->dns_->Filters = s->opts_.filters;
  core::Service* service = &svc;
  s->dns_->TunnelHost = [service] { return tunnelHost(service->PublicURL()); };
  ControlServer* raw = s.get();
  s->dns_->MapName = [raw](base::Context c, std::string org_id, std::string app_id, std::string name) {
    return raw->mapName(std::move(c), std::move(org_id), std::move(app_id), std::move(name));
  };
  // 6. The instance gateways.
  if (auto st = s->loadShared(ctx); !st) {
    s->ctx.Cancel();
    return base::Fail(std::move(st).error());
  }
  // 7. The channel with its inner route table.
  s->routes();
  // The route table is filled before the channel gets its handler. The channel also gets the
  // server's own context, so cancelling that context ends its connections.
  s->channel_ = std::make_unique<Server>(*s->opts_.io, priv, http::AsHandler(s->mux), s->log, s->ctx, *s->clock_);
  // 8. The service's hooks, through the anchor so that none runs past Close.
  auto a = s->anchor_;
  // Each hook keeps the shared lock for its whole call. Close takes the lock exclusively, so it
  // waits for hooks already running, and later calls answer false or empty.
  svc.Online = [a](const std::string& device_id) {
    std::shared_lock lk(a->mu);
    return a->srv && a->srv->isOnline(device_id);
  };
  svc.SetAvailability([a](const base::Context& c, const std::string& org_id) {
    std::shared_lock lk(a->mu);
    return a->srv ? a->srv->availability(c, org_id) : std::map<std::string, std::string>{};
  });
  svc.SetWireGuardOnly([a](const base::Context& c, const std::string& org_id, const std::string& user_id) {
    std::shared_lock lk(a->mu);
    return a->srv ? a->srv->wireGuardOnly(c, org_id, user_id) : std::set<std::string>{};
  });
  // 9. Change events.
  s->subscribeEvents();
  return s;
}

void ControlServer::subscribeEvents() {
  events::Bus& bus = st.Bus;
  // Wraps a handler so that it runs under the anchor's shared lock and does nothing once the
  // server is closed. The callback owns a share of the anchor, which may therefore outlive the
  // server.
  auto on = [a = anchor_](std::function<void(ControlServer&, const events::Event&)> fn) {
    return [a, fn = std::move(fn)](const events::Event& e) {
      std::shared_lock lk(a->mu);
      if (a->srv) fn(*a->srv, e);
    };
  };
  using events::Event;
  bus.Subscribe(on([](ControlServer& s, const Event& e) { s.enqueue(e.OrgID, changeDevice, e.ID); }),
                {events::kOrgDevice});
  bus.Subscribe(on([](ControlServer& s, const Event& e) { s.enqueue(e.OrgID, changeUser, e.ID); }),
                {events::kOrgUser, events::kOrgUserRevoked});
  bus.Subscribe(on([](ControlServer& s, const Event& e) { s.enqueue(e.OrgID, changeAll); }),
                {events::kOrgTeams, events::kOrgMemberships, events::kOrgChanged, events::kOrgSettings,
                 events::kOrgAccess, events::kOrgDNS, events::kOrgIdp});
  bus.Subscribe(on([](ControlServer& s, const Event& e) {
                  // Only an event that names an ID drops cached filters. The subscription above
                  // has already queued a full change for the same kOrgDNS event.
                  if (!e.ID.empty() && s.opts_.forgetFilters) s.opts_.forgetFilters(e.OrgID, e.ID);
                }),
                {events::kOrgDNS});
  bus.Subscribe(on([](ControlServer& s, const Event& e) {
                  if (s.opts_.forgetFilters) s.opts_.forgetFilters(e.OrgID, "");
                  s.dropOrg(e.OrgID);
                  // The worker is gone: this reaches only its partners.
                  s.enqueue(e.OrgID, changeAll);
                }),
                {events::kOrgDeleted});
  bus.Subscribe(on([](ControlServer& s, const Event& e) {
                  // An event with an organisation touches that one alone. Without one, the gateway
                  // table itself is read again and every loaded organisation is queued.
                  if (!e.OrgID.empty()) {
                    s.enqueue(e.OrgID, changeAll);
                    return;
                  }
                  // Runs as a job because it reads the database. The table is replaced before the
                  // changes are queued, so that the workers compute with the new one; if the read
                  // fails they are still queued and use the old table.
                  s.spawn([&s] {
                    if (auto st = s.loadShared(s.ctx); !st)
                      s.log.Warn("reload instance gateways", {{"err", st.error()}});
                    std::vector<std::string> ids;
                    {
                      // The ids are copied first because enqueue takes mu itself.
                      serverLock lk(s.mu);
                      for (const auto& [id, w] : s.orgs) ids.push_back(id);
                    }
                    for (const auto& id : ids) s.enqueue(id, changeAll);
                  });
                }),
                {events::kRelays});
  bus.Subscribe(on([](ControlServer& s, const Event& e) {
                  std::shared_ptr<stream> waiter;
                  {
                    serverLock lk(s.mu);
                    auto it = s.regWait.find(e.ID);
                    if (it == s.regWait.end()) return;
                    // The entry is taken out together with its signal, so a later waitRegistration
                    // for the same id starts with a fresh one.
                    waiter = std::move(it->second);
                    s.regWait.erase(it);
                  }
                  waiter->notify();
                }),
                {events::kInstanceRegistration});
  bus.Subscribe(on([](ControlServer& s, const Event& e) {
                  if (auto w = s.orgIfLoaded(e.OrgID)) w->revokeSessions();
                }),
                {events::kOrgOIDCClients});
  // A second subscription to kinds partly handled above: those update the maps of organisations,
  // this one wakes the relay streams. dirty merges a burst into one wake-up.
  bus.Subscribe(on([](ControlServer& s, const Event&) { s.admit.dirty(); }),
                {events::kOrgDevice, events::kOrgUser, events::kOrgUserRevoked, events::kOrgChanged,
                 events::kOrgDeleted, events::kRelays, events::kOrgDNS, events::kOrgSettings});
}

// Can be called repeatedly: the second call finds the anchor empty and returns, which also covers
// the destructor after an explicit Close. Clearing the anchor comes first, so no hook or event
// brings in new work while the rest is taken down.
void ControlServer::Close() {
  {
    std::unique_lock lk(anchor_->mu);
    if (!anchor_->srv) return;
    anchor_->srv = nullptr;
  }
  base::TaskGroup* group = nullptr;
  {
    std::lock_guard lk(jobsMu_);
    // Set under the same lock that Start holds, so either Start has stored its group and it is
    // closed here, or Start comes later and refuses.
    unstartable_ = true;
    group = group_.get();
  }
  if (group) group->Close();
  ctx.Cancel();
  svc.SetAvailability(nullptr);
  svc.SetWireGuardOnly(nullptr);
  admit.stop();
  std::map<std::string, std::shared_ptr<orgMap>> workers;
  std::map<std::string, ephemeralTimer> timers;
  {
    serverLock lk(mu);
    // Both maps are emptied under mu but closed and cancelled after it is released, since a timer
    // callback takes mu itself.
    workers.swap(orgs);
    timers.swap(ephemeral);
  }
  for (auto& [id, w] : workers) w->close();
  for (auto& [id, t] : timers) t.timer.Cancel();
  std::unique_lock lk(jobsMu_);
  // Set only now, so jobs queued during the steps above are still counted and waited for. From
  // here on spawn drops what it is given.
  closing_ = true;
  jobsCv_.wait(lk, [this] { return jobs_ == 0; });
}

void ControlServer::spawn(std::move_only_function<void()> fn) {
  {
    std::lock_guard lk(jobsMu_);
    if (closing_) return;
    // Counted before the job is queued, so Close cannot see zero while a job is on its way to the
    // pool. If the pool refuses the job, finish takes the count back and fn never runs.
    ++jobs_;
  }
  auto finish = [this] {
    std::lock_guard lk(jobsMu_);
    // Notified while jobsMu_ is held: the waiter in Close cannot return, and the server cannot go
    // away, before the notification is done.
    if (--jobs_ == 0) jobsCv_.notify_all();
  };
  base::WorkerPool::Job job = [fn = std::move(fn), finish]() mutable {
    fn();
    finish();
  };
  if (!opts_.pool->Queue(std::move(job))) finish();
}

void ControlServer::waitIdle() {
  std::unique_lock lk(jobsMu_);
  jobsCv_.wait(lk, [this] { return jobs_ == 0; });
}

base::Status ControlServer::Start(const base::Context& c) {
  std::lock_guard lk(jobsMu_);
  if (unstartable_) return base::Fail("control: closed, not started");
  if (group_) return base::Fail("control: started already");
  group_ = std::make_unique<base::TaskGroup>(opts_.io->get_executor(), log, c);
  return group_->Spawn("control loop", loop(group_->context()));
}

// Each pass deletes stale ephemeral devices on the worker pool and then wakes the relay streams,
// even if no event came. It ends when the offload or the sleep reports failure.
base::Task<base::Status> ControlServer::loop(base::Context run) {
  warmFilters(run);
  for (;;) {
    auto swept = co_await base::Offload(*opts_.pool, [this, &run] { sweepEphemeral(run); });
    if (!swept) break;
    admit.refresh();
    if (!co_await base::Sleep(run, *clock_, kLoopInterval)) break;
  }
  ctx.Cancel();  // closes every control connection
  co_return base::Ok();
}

http::Handler ControlServer::Handler() { return channel_->Handler(); }

// ---- Workers.

std::shared_ptr<orgMap> ControlServer::org(const std::string& org_id) {
  std::shared_ptr<orgMap> w;
  {
    serverLock lk(mu);
    if (auto it = orgs.find(org_id); it != orgs.end()) return it->second;
    // Not yet shared: its first change goes in without its lock.
    w = std::make_shared<orgMap>(*this, org_id);
    w->queue_.push_back(change{});
    w->queued_ = 1;
    w->running_ = true;
    orgs.emplace(org_id, w);
  }
  // The worker went into the table already marked running with one queued change, and is kicked
  // once mu is free. Only the caller that created it gets here; others may receive a worker that
  // has not loaded yet, which is why the readers below wait for it.
  w->kick();
  return w;
}

std::shared_ptr<orgMap> ControlServer::orgIfLoaded(const std::string& org_id) {
  serverLock lk(mu);
  auto it = orgs.find(org_id);
  return it == orgs.end() ? nullptr : it->second;
}

// Queues a change for the organisation's own worker and for each loaded worker that lists it as a
// partner. With partners {A: {B}}, a change in B reaches A and B, while a change in A reaches only
// A. Organisations without a worker are skipped and none is created here.
void ControlServer::enqueue(const std::string& org_id, changeKind kind, std::string id, patchFunc patch, bool live) {
  if (org_id.empty()) return;
  std::shared_ptr<orgMap> own;
  std::vector<std::shared_ptr<orgMap>> fan;
  {
    serverLock lk(mu);
    if (auto it = orgs.find(org_id); it != orgs.end()) own = it->second;
    for (const auto& [other, set] : partners) {
      if (other == org_id || !set.contains(org_id)) continue;
      if (auto it = orgs.find(other); it != orgs.end()) fan.push_back(it->second);
    }
  }
  for (const auto& w : fan) {
    // A device patch can be applied to the partner's copy inside the other organisation's state,
    // if that copy is there. Any other change queues a default change{}, the same one a new worker
    // starts with.
    if (kind == changeDevice && patch) {
      w->enqueue(change{changeDevice, id,
                        [patch, org_id](policy::OrgState& s) {
                          if (policy::OrgState* p = s.MutablePartner(org_id)) patch(*p);
                        },
                        live});
    } else {
      w->enqueue(change{});
    }
  }
  // Comes last because it moves id and patch, which the loop above copies.
  if (own) own->enqueue(change{kind, std::move(id), std::move(patch), live});
}

void ControlServer::dropOrg(const std::string& org_id) {
  std::shared_ptr<orgMap> w;
  {
    serverLock lk(mu);
    if (auto it = orgs.find(org_id); it != orgs.end()) {
      w = std::move(it->second);
      orgs.erase(it);
    }
    // Removes only this organisation's own list. Lists of others that name it stay, so the change
    // queued after a deletion still finds those partners.
    partners.erase(org_id);
  }
  if (w) w->close();
}

void ControlServer::allocate(std::vector<policy::AddrNeed> addrs, std::vector<policy::AppNeed> apps) {
  // The needs are moved into the job, so the caller neither waits nor learns of a failure, which
  // is only logged.
  spawn([this, addrs = std::move(addrs), apps = std::move(apps)] {
    if (auto st = allocateShares(ctx, addrs, apps); !st) log.Warn("allocate share addresses", {{"err", st.error()}});
  });
}

// ---- Reads for other subsystems.

base::Result<policy::Snapshot> ControlServer::Snapshot(const base::Context& c, const std::string& org_id) {
  auto w = org(org_id);
  // The quick path: a snapshot the worker reports as current is returned without waiting.
  // Otherwise the first load is awaited, then the worker is brought up to date, and only then is
  // the snapshot read.
  KM_ASSIGN_OR_RETURN(policy::Snapshot snap, w->currentSnapshot());
  if (snap) return snap;
  KM_TRY(w->waitLoaded(c));
  KM_TRY(w->current(c));
  snap = w->snapshot();
  if (!snap) return base::Fail("control: organisation " + org_id + " has no snapshot");
  return snap;
}

base::Result<std::vector<policy::HealthTarget>> ControlServer::HealthTargets(const base::Context& c,
                                                                             const std::string& org_id) {
  KM_ASSIGN_OR_RETURN(policy::Snapshot snap, Snapshot(c, org_id));
  // Without health checks the answer is an empty list, and the snapshot is not cloned.
  if (!snap->health_checks()) return std::vector<policy::HealthTarget>{};
  return policy::HealthTargets(*snap->Clone(), now());
}

base::Result<std::optional<netip::AddrPort>> ControlServer::ServerTarget(const base::Context& c,
                                                                         const std::string& org_id,
                                                                         const std::string& app_id,
                                                                         std::uint16_t port) {
  KM_ASSIGN_OR_RETURN(policy::Snapshot snap, Snapshot(c, org_id));
  if (snap->server_reach().empty()) return std::optional<netip::AddrPort>{};
  const base::TimePoint t = now();
  std::shared_ptr<const serverTargets> entry;
  {
    std::lock_guard lk(targetsMu);
    if (auto it = targets.find(org_id); it != targets.end()) entry = it->second;
  }
  // The stored table is used only for the very same snapshot and for at most kTargetFresh. An
  // entry dated later than t, as after the clock was set back, is computed again too.
  if (!entry || entry->st != snap || t - entry->at > kTargetFresh || t < entry->at) {
    auto computed = policy::ServerTargets(*snap->Clone(), t);
    entry = std::make_shared<const serverTargets>(serverTargets{snap, t, {computed.begin(), computed.end()}});
    // The table is computed without the lock, so two callers may do it at once; the later one to
    // store wins, and each answers from its own table.
    std::lock_guard lk(targetsMu);
    targets[org_id] = entry;
  }
  auto it = entry->m.find(reachLess::key{app_id, port});
  if (it == entry->m.end()) return std::optional<netip::AddrPort>{};
  return std::optional<netip::AddrPort>{it->second};
}

base::Result<policy::Snapshot> ControlServer::loadedSnapshot(const base::Context& c, const std::string& org_id) {
  auto w = org(org_id);
  // The hooks wait here with the anchor's shared lock held, so kHookWait also limits how long they
  // can delay Close. Unlike Snapshot, this does not ask the worker to catch up, so the answer may
  // lack changes still queued.
  base::Context bounded = c.WithTimeout(kHookWait, *clock_);
  auto st = w->waitLoaded(bounded);
  bounded.Cancel();
  if (!st) return base::Fail(std::move(st).error());
  policy::Snapshot snap = w->snapshot();
  if (!snap) return base::Fail("control: no snapshot");
  return snap;
}

bool ControlServer::isOnline(const std::string& device_id) {
  serverLock lk(mu);
  auto it = online.find(device_id);
  return it != online.end() && it->second > 0;
}

std::map<std::string, std::string> ControlServer::availability(const base::Context& c, const std::string& org_id) {
  auto snap = loadedSnapshot(c, org_id);
  // A failed or timed-out load looks the same to the caller as an organisation with nothing to
  // report.
  if (!snap) return {};
  return policy::Availability(**snap, now());
}

std::set<std::string> ControlServer::wireGuardOnly(const base::Context& c, const std::string& org_id,
                                                   const std::string& user_id) {
  auto snap = loadedSnapshot(c, org_id);
  if (!snap) return {};
  auto apps = policy::WireGuardUnavailable(**snap, user_id, now());
  return std::set<std::string>(apps.begin(), apps.end());
}

// ---- Server-wide tables.

base::Status ControlServer::loadShared(const base::Context& c) {
  // Numbered before the rows are read, so the number tells which read began later. If read 6 is
  // stored before read 5 finishes, 5 is less than gatewaysFrom and its older rows are discarded.
  const std::uint64_t read = ++gatewayReads;
  KM_ASSIGN_OR_RETURN(auto rows, st.Instance().ListSharedGateways(c));
  KM_ASSIGN_OR_RETURN(auto assigned, st.Instance().ListSharedGatewayOrgs(c));
  auto table = std::make_shared<const gatewayTable>(buildGateways(rows, assigned));
  serverLock lk(mu);
  if (read < gatewaysFrom) return base::Ok();  // a later read is in place already
  gatewaysFrom = read;
  gateways = std::move(table);
  return base::Ok();
}

std::vector<controlproto::RelayRegion> ControlServer::sharedRegions(const std::string& org_id) {
  serverLock lk(mu);
  return sharedRegionsLocked(org_id);
}

// The caller must hold mu, which guards the gateways pointer read here.
std::vector<controlproto::RelayRegion> ControlServer::sharedRegionsLocked(const std::string& org_id) {
  return regionsFor(*gateways, org_id);
}

void ControlServer::setPartners(const std::string& org_id, const std::vector<std::string>& partner_ids) {
  serverLock lk(mu);
  auto it = partners.find(org_id);
  if (it != partners.end()) {
    // Replaces the list in two steps: with {B, C} stored and {C, D} given, B is erased here and D
    // is added below. An empty list leaves an existing entry as an empty set and creates none.
    std::erase_if(it->second, [&](const std::string& id) {
      return std::find(partner_ids.begin(), partner_ids.end(), id) == partner_ids.end();
    });
  } else if (!partner_ids.empty()) {
    it = partners.emplace(org_id, std::set<std::string>{}).first;
  }
  if (it != partners.end()) it->second.insert(partner_ids.begin(), partner_ids.end());
}

// Counts a device's connections and reports only the change between none and some. Two connects
// and two disconnects move the count 0, 1, 2, 1, 0 and queue two changes, at the first and the
// last step. A disconnect at zero changes nothing.
void ControlServer::setOnline(const std::string& org_id, const std::string& device_id, bool is_online) {
  bool before = false, after = false;
  base::Timer pending;
  {
    serverLock lk(mu);
    auto it = online.find(device_id);
    const int count = it == online.end() ? 0 : it->second;
    before = count > 0;
    if (is_online) {
      online[device_id] = count + 1;
      // A device that is back must not be deleted, so its pending deletion timer is removed under
      // the same lock that raises the count.
      if (auto e = ephemeral.find(device_id); e != ephemeral.end()) {
        pending = std::move(e->second.timer);
        ephemeral.erase(e);
      }
      after = true;
    } else if (count > 0) {
      if (count == 1) {
        online.erase(it);
      } else {
        it->second = count - 1;
      }
      after = count - 1 > 0;
    }
  }
  pending.Cancel();  // outside mu: a callback that fires takes it
  if (before == after) return;
  // The online flag alone: the snapshot's last-seen time is the one the row
  // holds, moved by the writes that set it (storeLive, lastSeen). A time
  // set here alone would be undone by the next load of the organisation,
  // and would change every peer's map then.
  enqueue(org_id, changeDevice, device_id,
          [device_id, after](policy::OrgState& s) {
            s.PatchDevice(device_id, [&](policy::Device& d) { d.Online = after; });
          },
          true);
}

// Arms the deletion of a device that has no connection, and replaces a timer already armed for it
// so that the grace period starts again.
void ControlServer::scheduleEphemeral(const std::string& org_id, const std::string& device_id) {
  base::Timer before;
  {
    serverLock lk(mu);
    if (auto it = online.find(device_id); it != online.end() && it->second > 0) return;
    ephemeralTimer& slot = ephemeral[device_id];
    before = std::move(slot.timer);
    // Each arming gets its own number. A replaced timer may already have fired and be waiting for
    // mu; if it carries 7 and the slot now says 8, ephemeralFired leaves the slot alone.
    slot.gen = ++ephemeralGen;
    // Armed with mu held, so the callback, which needs mu, finds the handle and number already
    // stored.
    slot.timer = clock_->After(EphemeralGrace, [this, org_id, device_id, gen = slot.gen] {
      ephemeralFired(org_id, device_id, gen);
    });
  }
  before.Cancel();
}

void ControlServer::ephemeralFired(const std::string& org_id, const std::string& device_id, std::uint64_t gen) {
  base::Timer own;  // this callback's handle, dropped outside mu
  {
    serverLock lk(mu);
    auto e = ephemeral.find(device_id);
    if (e == ephemeral.end() || e->second.gen != gen) return;  // re-armed or stopped meanwhile
    own = std::move(e->second.timer);
    ephemeral.erase(e);
    // Checked after the slot is cleared: a connected device is kept, and its next scheduling
    // starts from an empty slot.
    if (auto it = online.find(device_id); it != online.end() && it->second > 0) return;
  }
  // The timer thread only hands the deletion on.
  spawn([this, org_id, device_id] {
    if (auto st = svc.DeleteEphemeralDevice(ctx, org_id, device_id); !st)
      log.Warn("delete ephemeral device", {{"device", device_id}, {"err", st.error()}});
  });
}

base::Result<sqlcgen::GetDeviceByMachineKeyRow> ControlServer::deviceFor(const base::Context& c,
                                                                             const controlproto::MachineKey& machine) {
  auto row = st.Auth().GetDeviceByMachineKey(c, machine.String());
  if (row) return std::move(*row);
  // Only a missing row means the machine is not registered: an agent told
  // so drops its registration, while a failed read is worth a retry.
  if (row.error().Is(db::kNoRows))
    return base::Fail(controlproto::ToFailure(
        {std::string(controlproto::kNotRegistered), std::string(controlproto::kMsgNotRegistered)}));
  return base::Fail(row.error().Wrap("control: device of machine"));
}

// Covers devices without a running timer, for instance after a restart, since the timers live only
// in memory. It goes by the stored last-seen time, and a failed read is left to the next pass.
void ControlServer::sweepEphemeral(const base::Context& c) {
  const std::int64_t cutoff = base::UnixMillis(now() - EphemeralGrace);
  auto rows = st.Auth().ListEphemeralDevicesSeenBefore(c, cutoff);
  if (!rows) return;
  for (const auto& d : *rows) {
    if (c.Done()) return;
    // The stored time may be old while a connection is still open, so the live count decides.
    if (isOnline(d.ID)) continue;
    if (auto del = svc.DeleteEphemeralDevice(c, d.OrgID, d.ID); !del)
      log.Warn("delete ephemeral device", {{"device", d.ID}, {"err", del.error()}});
  }
}

void ControlServer::warmFilters(const base::Context& c) {
  if (!opts_.warmFilter) return;  // no filter cache in this process
  auto pairs = st.Auth().ListSubscribedFilterLists(c);
  if (!pairs) return;
  auto warm = opts_.warmFilter;
  auto list = std::move(*pairs);
  // The job has its own copies of the callback, the list and the context, and looks at the context
  // before each list so that it stops soon after cancellation.
  spawn([warm, list = std::move(list), c] {
    for (const auto& p : list) {
      if (c.Done()) return;
      warm(c, p.OrgID, p.FilterListID);
    }
  });
}

std::shared_ptr<regSignal> ControlServer::waitRegistration(const std::string& registration_id) {
  std::shared_ptr<regSignal> signal;
  {
    serverLock lk(mu);
    // Callers waiting for the same registration share one signal. Entries are created here as
    // regSignal, which is what makes the cast below valid.
    auto& w = regWait[registration_id];
    if (!w) w = std::make_shared<regSignal>();
    signal = std::static_pointer_cast<regSignal>(w);
  }
  {
    std::lock_guard lk(regTakenMu);
    // Counted after the signal is in the table, so a test that sees the count knows that an event
    // or forgetRegistration will find it.
    ++regTaken;
  }
  regTakenCv.notify_all();
  return signal;
}

bool ControlServer::waitRegTakenForTest(std::uint64_t n, std::chrono::nanoseconds limit) {
  // Compares with the running total, not with calls made from now on. It returns at once if n is
  // already reached, and false if the limit passes first.
  std::unique_lock lk(regTakenMu);
  return regTakenCv.wait_for(lk, limit, [&] { return regTaken >= n; });
}

// Removes the signal and wakes whoever still holds it, so that no one keeps waiting on a signal
// events can no longer find. It does nothing if the registration event has already taken the
// entry.
void ControlServer::forgetRegistration(const std::string& registration_id) {
  std::shared_ptr<stream> waiter;
  {
    serverLock lk(mu);
    auto it = regWait.find(registration_id);
    if (it == regWait.end()) return;
    waiter = std::move(it->second);
    regWait.erase(it);
  }
  waiter->notify();
}

}  // namespace kestramar::control
