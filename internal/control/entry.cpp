// POST "/entry/redeem", "/entry/check", "/entry/storage" and "/entry/acme":
// what an entry proxy asks of the server. A node acts only for the names
// its own compiled map gives it; every code, session, stored item and
// challenge value belongs to the domain service.

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/entry_refs.h"
#include "internal/control/wire_json.h"
#include "internal/control/worker_wait.h"
#include "internal/controlproto/entry.h"
#include "internal/controlproto/errors.h"
#include "internal/core/acme_storage.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/entry.h"
#include "internal/core/signing.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/policy/entry.h"
#include "internal/policy/exits.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/clock.h"
#include "platform/base/offload.h"

namespace kestramar::control {

namespace {
// The largest ACME challenge value accepted.
constexpr std::size_t kMaxChallenge = 128;

base::Failure notServingDomain() {
  return controlErr(controlproto::kRegistrationDenied, controlproto::kMsgNodeNotServingDomain);
}
base::Failure notServingName() {
  return controlErr(controlproto::kRegistrationDenied, controlproto::kMsgNodeNotServingName);
}
base::Failure sessionInvalid() { return controlErr(controlproto::kSessionInvalid, controlproto::kMsgLogInAgain); }

bool listsDomain(const controlproto::Netmap& nm, std::string_view domain_id) {
  if (!nm.services.entry) return false;
  const auto& ds = nm.services.entry->domains;
  return std::any_of(ds.begin(), ds.end(), [&](const controlproto::EntryDomain& d) { return d.id == domain_id; });
}

// The map `device_id` has in the loaded organisation, if any.
std::optional<entryMap> mapOf(const loadedWorker& org, std::string device_id) {
  if (!org.worker || !org.loaded) return std::nullopt;
  auto nm = org.worker->netmap(device_id);
  if (!nm) return std::nullopt;
  return entryMap{org.worker, std::move(nm), std::move(device_id)};
}

// The snapshot and the domain `domain_id`, when `em` serves it.
base::Result<entryDomainRef> servedDomain(const std::optional<entryMap>& em, const std::string& domain_id) {
  if (!em || !listsDomain(*em->map, domain_id)) return base::Fail(notServingDomain());
  policy::Snapshot snap = em->worker->snapshot();
  const policy::Domain* dom = snap ? snap->domains().Find(domain_id) : nullptr;
  if (!dom) return base::Fail(notServingDomain());
  return entryDomainRef{std::move(snap), dom, em->deviceID};
}
}  // namespace

std::optional<entryMap> ControlServer::entryNetmap(const base::Context& c, const caller& who,
                                                   const loadedWorker& org) {
  if (!org.worker || !org.loaded) return std::nullopt;
  const std::string& org_id = org.worker->orgID();
  std::string device_id;
  if (who.device && who.device->OrgID == org_id) {
    device_id = who.device->ID;
  } else if (who.gateway) {
    auto stack = st.Org(org_id).GetGatewayStack(
        c, {.OrgID = org_id, .SharedGatewayID = who.gateway->ID, .SharedVPNExitID = std::string()});
    if (!stack) return std::nullopt;
    device_id = stack->ID;
  } else {
    return std::nullopt;
  }
  return mapOf(org, std::move(device_id));
}

base::Result<orgStep<entryCaller>> ControlServer::entryCallerOf(const base::Context& c,
                                                                std::string_view name) {
  KM_ASSIGN_OR_RETURN(caller who, callerOf(c));
  auto row = st.Auth().GetVerifiedExternalDomain(c, policy::NormalizeName(name));
  if (!row) return base::Fail(notServingDomain());
  return orgStep<entryCaller>{row->OrgID, entryCaller{std::move(who), row->ID}};
}

base::Result<entryDomainRef> ControlServer::entryDomain(const base::Context& c, const entryCaller& who,
                                                        const loadedWorker& org) {
  return servedDomain(entryNetmap(c, who.who, org), who.domainID);
}

base::Result<controlproto::EntrySession> ControlServer::entryReply(const base::Context& c,
                                                                   const entryDomainRef& ref,
                                                                   const core::EntryLogin& login) {
  const policy::OrgState& snap = *ref.snap;
  const policy::Domain& domain = *ref.domain;
  if (login.OrgID != snap.org().ID || login.DomainID != domain.ID) return base::Fail(sessionInvalid());
  const policy::EntryAccess access = policy::EntryAccessUntil(snap, login.UserID, domain.ID, st.Now());
  if (!access.ok) return base::Fail(controlErr(controlproto::kForbidden, controlproto::kMsgNoAccessToDomain));
  controlproto::EntrySession out;
  out.expires = login.Expires;
  if (access.until != base::TimePoint{} && access.until < out.expires) out.expires = access.until;
  const policy::User& user = snap.UserOf(login.UserID);
  // The name reaches the proxy only inside the assertion.
  out.token = login.Token;
  out.user.id = login.UserID;
  out.user.email = user.Email;
  out.groups = policy::Groups(snap, login.UserID);
  if (domain.InjectHeaders) {
    core::AssertionClaims claims;
    claims.Subject = login.UserID;
    claims.Email = user.Email;
    claims.Name = user.Name;
    claims.Groups = out.groups;
    claims.Org = snap.org().Slug;
    claims.Via = "entry";
    KM_ASSIGN_OR_RETURN(core::SignedAssertion signed_,
                        signAssertion(c, snap.org().ID, snap.org().Slug, domain.FQDN, claims));
    out.assertion = std::move(signed_.Token);
  }
  return out;
}

http::Task<void> ControlServer::entrySession(http::ResponseWriter& w, http::Request& r, std::string domain,
                                             sessionLookup lookup, std::function<void(keptEntryCheck)> keep) {
  const base::Context& c = r.Context();
  auto reply = co_await offloadPastWorker(
      *this, c, [&] { return entryCallerOf(c, domain); },
      [&](const entryCaller& who, const loadedWorker& org) -> base::Result<controlproto::EntrySession> {
        KM_ASSIGN_OR_RETURN(entryDomainRef ref, entryDomain(c, who, org));
        // Only now that the caller serves the domain is the code or token used.
        KM_ASSIGN_OR_RETURN(core::EntryLogin login, lookup(c));
        if (keep) keep(keptEntryCheck{org.worker->orgID(), who.domainID, ref.mapDevice, login});
        return entryReply(c, ref, login);
      });
  if (!reply) {
    writeErr(w, log, reply.error());
    co_return;
  }
  writeJSON(w, 200, *reply);
}

http::Task<bool> ControlServer::answerKeptCheck(http::ResponseWriter& w, http::Request& r,
                                                const keptEntryCheck& kept) {
  const base::Context& c = r.Context();
  // Past its end, or due to have its last-seen time moved: the full check
  // answers.
  const std::int64_t now = base::UnixMillis(st.Now());
  if (base::UnixMillis(kept.login.Expires) < now || base::UnixMillis(kept.login.TouchAfter) < now) co_return false;
  loadedWorker org{this->org(kept.orgID), base::Ok()};
  org.loaded = co_await awaitLoaded(*org.worker, c);
  base::Result<controlproto::EntrySession> reply = base::Fail(notServingDomain());
  if (auto ref = servedDomain(mapOf(org, kept.mapDevice), kept.domainID); !ref) {
    reply = base::Fail(std::move(ref).error());
  } else if (ref->domain->InjectHeaders) {
    // Signing blocks.
    reply = co_await base::Offload(pool(), [&] { return entryReply(c, *ref, kept.login); });
  } else {
    reply = entryReply(c, *ref, kept.login);
  }
  if (!reply) {
    writeErr(w, log, reply.error());
    co_return true;
  }
  writeJSON(w, 200, *reply);
  co_return true;
}

namespace {
template <class Req>
http::Task<base::Status> readRequest(ControlServer& s, http::ResponseWriter& w, http::Request& r, Req& req) {
  auto read = co_await readJSON(r, req);
  if (!read) writeErr(w, s.log, read.error());
  co_return read;
}
}  // namespace

http::Task<void> ControlServer::handleEntryRedeem(http::ResponseWriter& w, http::Request& r) {
  controlproto::EntryRedeemRequest req;
  if (!co_await readRequest(*this, w, r, req)) co_return;
  co_await entrySession(w, r, req.domain, [&](const base::Context& c) {
    return svc.Certificates().RedeemEntryCode(c, req.code, req.domain);
  });
}

http::Task<void> ControlServer::handleEntryCheck(http::ResponseWriter& w, http::Request& r) {
  controlproto::EntryCheckRequest req;
  if (!co_await readRequest(*this, w, r, req)) co_return;
  // Taken before anything is read, so that a write made meanwhile leaves
  // what this check reads unkept.
  const std::uint64_t generation = st.DB.WriteGeneration();
  const controlproto::MachineKey machine = peerMachine(r.Context());
  std::string key(reinterpret_cast<const char*>(machine.bytes().data()), machine.bytes().size());
  key.append(req.domain).push_back('\0');
  key.append(req.token);
  if (auto kept = entryChecks.Find(key, generation, {}))
    if (co_await answerKeptCheck(w, r, *kept)) co_return;
  co_await entrySession(
      w, r, req.domain, [&](const base::Context& c) { return svc.Certificates().EntrySession(c, req.token, req.domain); },
      [&](keptEntryCheck found) { entryChecks.Keep(std::move(key), generation, {}, std::move(found)); });
}

http::Task<void> ControlServer::handleEntryStorage(http::ResponseWriter& w, http::Request& r) {
  controlproto::StorageRequest req;
  if (auto read = co_await readJSON(r, req); !read) {
    writeErr(w, log, read.error());
    co_return;
  }
  const base::Context& c = r.Context();
  auto ns = co_await offloadPastWorker(
      *this, c,
      [&]() -> base::Result<orgStep<caller>> {
        KM_ASSIGN_OR_RETURN(caller who, callerOf(c));
        // An instance gateway stores under the shared namespace: no
        // organisation to wait for.
        std::string org_id = who.gateway ? std::string() : who.device->OrgID;
        return orgStep<caller>{std::move(org_id), std::move(who)};
      },
      [&](const caller& who, const loadedWorker& org) -> base::Result<std::string> {
        if (who.gateway) return std::string(core::kSharedNamespace);
        auto em = entryNetmap(c, who, org);
        if (!em || !em->map->services.entry)
          return base::Fail(controlErr(controlproto::kRegistrationDenied, controlproto::kMsgMayNotDoThat));
        return em->map->services.entry->namespace_;
      });
  if (!ns) {
    writeErr(w, log, ns.error());
    co_return;
  }
  auto reply = co_await core::Storage(svc.Certificates(), pool(), c, std::move(*ns), std::move(req));
  if (!reply) {
    writeErr(w, log, reply.error());
    co_return;
  }
  writeJSON(w, 200, *reply);
}

http::Task<void> ControlServer::handleEntryACME(http::ResponseWriter& w, http::Request& r) {
  controlproto::ACMERequest req;
  if (auto read = co_await readJSON(r, req); !read || req.value.empty() || req.value.size() > kMaxChallenge) {
    writeErr(w, log, controlErr(controlproto::kInvalidRequest, controlproto::kMsgInvalidChallenge));
    co_return;
  }
  const base::Context& c = r.Context();
  std::string name = req.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  struct zoneCaller {
    caller who;
    std::string label;  // the zone's ACME label
  };
  auto done = co_await offloadPastWorker(
      *this, c,
      [&]() -> base::Result<orgStep<zoneCaller>> {
        KM_ASSIGN_OR_RETURN(caller who, callerOf(c));
        KM_ASSIGN_OR_RETURN(sqlcgen::ExternalZone zone, svc.Certificates().ACMEChallengeZone(c, name));
        return orgStep<zoneCaller>{std::move(zone.OrgID),
                                   zoneCaller{std::move(who), std::move(zone.ACMELabel)}};
      },
      [&](const zoneCaller& zc, const loadedWorker& org) -> base::Status {
        auto em = entryNetmap(c, zc.who, org);
        if (!em || !em->map->services.entry) return base::Fail(notServingName());
        const auto& names = em->map->services.entry->dns01;
        const std::string wildcard = "*." + name;
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            std::find(names.begin(), names.end(), wildcard) == names.end())
          return base::Fail(notServingName());
        svc.Certificates().SetACMEChallenge(zc.label, req.value, req.present);
        return base::Ok();
      });
  if (!done) {
    writeErr(w, log, done.error());
    co_return;
  }
  writeJSONText(w, 200, "{}");
}

base::Result<bool> ControlServer::EntryAccess(const base::Context& c, const std::string& org_id,
                                              const std::string& user_id, const std::string& domain_id) {
  std::shared_ptr<orgMap> w = org(org_id);
  KM_TRY(w->waitLoaded(c));
  policy::Snapshot snap = w->snapshot();
  if (!snap) return base::Fail("control: organisation " + org_id + " has no snapshot");
  return policy::EntryAccessUntil(*snap, user_id, domain_id, st.Now()).ok;
}

}  // namespace kestramar::control
