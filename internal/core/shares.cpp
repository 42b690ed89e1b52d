// Shares between organisations: the list of both directions, the offer, the
// acceptance, the target's subjects and the revocation from either side,
// with the audit records and events each writes in both organisations.

#include "internal/core/shares.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/share_targets.h"
#include "internal/db/sqlcgen/shares.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {

using base::Fail;

// ListShares builds several of these maps to join query results by ID in memory, so each list is
// read once instead of once per share. Keys are owned strings and do not depend on the rows they
// were copied from.
template <class V>
using ByText = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// An absent value stays absent, so a share that was not accepted shows no time instead of the
// epoch. The test is for presence, not for zero: a stored 0 still becomes a time.
std::optional<base::TimePoint> OptTime(const std::optional<std::int64_t>& millis) {
  if (!millis) return std::nullopt;
  return FromMs(*millis);
}

// Takes the first ID column that is set, in the order user, team, team role. setShareSubjects
// fills exactly one of them per row, so the order does not matter for rows it wrote.
SubjectView ShareSubjectView(const sqlcgen::ListShareSubjectsRow& row) {
  if (row.UserID) return {"user", *row.UserID, row.UserEmail};
  if (row.TeamID) return {"team", *row.TeamID, row.TeamName};
  std::string name;
  // With both names empty the name stays empty rather than becoming a bare separator. Team "Ops"
  // with role "oncall" gives "Ops / oncall".
  if (!row.TeamRoleTeamName.empty() || !row.TeamRoleName.empty()) {
    name = row.TeamRoleTeamName + " / " + row.TeamRoleName;
  }
  // The fallback avoids reading an empty optional when none of the three IDs is set.
  return {"team_role", row.TeamRoleID.value_or(""), std::move(name)};
}

// The fields both directions fill the same way.
template <class Row>
ShareView CommonView(const Row& r, std::string_view direction) {
  // A template because the two queries return different row types with the same member names.
  // Fields that belong to one direction keep their defaults here, and ListShares fills them
  // afterwards; what it leaves alone, such as Addresses on an outgoing share, reaches the caller
  // empty.
  ShareView v;
  v.ID = r.ID;
  v.Direction = std::string(direction);
  v.Status = r.Status;
  v.ResourceID = r.ResourceID;
  v.ResourceName = r.ResourceName;
  v.Description = r.Description;
  v.ValidUntil = OptTime(r.ValidUntil);
  v.CreatedAt = FromMs(r.CreatedAt);
  v.AcceptedAt = OptTime(r.AcceptedAt);
  v.AcceptedBy = r.AcceptedBy;
  v.RevokedAt = OptTime(r.RevokedAt);
  v.RevokedBy = r.RevokedBy;
  return v;
}

// Shared by getShare and RevokeShare, so an ID the caller's organisation is no party to is
// answered like one that does not exist.
base::Failure ShareNotFound() { return ErrNotFound("share"); }

// Has to run before p.OrgID is used to scope a query. It returns nothing, so callers have no
// failure to pass on. getShare does not call it because ListShares does.
void AbortWithoutOrg(const authn::Principal& p) {
  requireOrg(p.OrgID);
}

}  // namespace

std::vector<netip::Addr> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<netip::Addr> out;
  // An upper bound: skipped texts make the result shorter, so positions in it need not match
  // positions in `texts`.
  out.reserve(texts.size());
  for (const auto& t : texts) {
    if (auto a = netip::Addr::Parse(t)) out.push_back(*a);
  }
  return out;
}

base::Status setShareSubjects(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                              std::string_view share_id, const std::vector<SubjectRef>& subjects) {
  auto q = tx.Org(org_id);
  // Clearing first makes the call a replacement, and an empty list leaves the share without
  // subjects. The old rows are already gone when the new ones are checked, so a caller that
  // swallowed a failure from here would commit a partial list.
  KM_TRY(q.ClearShareSubjects(ctx, share_id));
  // The views point into `subjects`, which outlives the set. The type is part of the key, so a
  // user and a team with equal IDs count as two subjects.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& s : subjects) {
    // Repeats are dropped before the check, so they cost neither a lookup nor a row: user A, team
    // T, user A stores two rows.
    if (!seen.emplace(s.Type, s.ID).second) continue;
    // Runs before the row is built because it also refuses types other than user, team and
    // team_role. The last else below relies on that and takes what is left as a team role.
    KM_TRY(checkSubject(ctx, q, s.Type, s.ID, "subjects"));
    sqlcgen::AddShareSubjectParams row;
    row.ID = secrets::NewID();
    row.ShareID = std::string(share_id);
    if (s.Type == "user")
      row.UserID = s.ID;
    else if (s.Type == "team")
      row.TeamID = s.ID;
    else
      row.TeamRoleID = s.ID;
    row.CreatedAt = tx.NowMillis();
    KM_TRY(q.AddShareSubject(ctx, std::move(row)));
  }
  return base::Ok();
}

base::Status releasePairIfUnused(const base::Context& ctx, store::Tx& tx, std::string_view a,
                                 std::string_view b) {
  // One side's list is enough because it covers shares in both directions. The share being ended
  // must already be marked as revoked in this transaction, or its partner would still be found
  // here and nothing would be released.
  KM_ASSIGN_OR_RETURN(const auto partners, tx.Org(a).ListSharePartners(ctx));
  if (std::any_of(partners.begin(), partners.end(), [&](const auto& p) { return p == b; })) return base::Ok();
  // Computed once, so the addresses of both organisations leave quarantine at the same moment: a
  // release at 1,000 ms gives 86,401,000 ms.
  const std::int64_t until = tx.NowMillis() + kShareReleaseQuarantineMs;
  // The pass (a, b) removes what a gave b's devices, and the pass (b, a) the reverse. Each pass
  // scopes q to the giving organisation, so the quarantine entry lands where the address could be
  // handed out again.
  for (const auto& [owner, other] : {std::pair{a, b}, std::pair{b, a}}) {
    auto q = tx.Org(owner);
    // The delete returns the removed rows, which are the source of the addresses to quarantine
    // below.
    KM_ASSIGN_OR_RETURN(const auto released, q.DeleteForeignAddressesOf(ctx, other));
    for (const auto& row : released) {
      // IPv4 and IPv6 get separate entries, so one device released in each direction makes four.
      for (const std::string* addr : {&row.IPv4, &row.IPv6}) {
        KM_TRY(q.QuarantineAddr(ctx, {.OrgID = "", .Addr = *addr, .Until = until}));
      }
    }
    KM_TRY(q.DeleteForeignAppAddressesOf(ctx, other));
  }
  return base::Ok();
}

Result<std::vector<ShareView>> Service::ListShares(const base::Context& ctx, const authn::Principal& p) {
  AbortWithoutOrg(p);
  auto q = Store.Org(p.OrgID);

  KM_ASSIGN_OR_RETURN(const auto outgoing, q.ListOutgoingShares(ctx));
  KM_ASSIGN_OR_RETURN(const auto share_ports, q.ListSharePorts(ctx));
  KM_ASSIGN_OR_RETURN(const auto checks, q.ListDeviceChecks(ctx));
  // Built before the loop over shares. A share without port rows has no entry here.
  ByText<std::vector<std::string>> port_ids;
  for (const auto& sp : share_ports) port_ids[sp.ShareID].push_back(sp.ResourcePortID);
  ByText<std::string> check_names;
  for (const auto& c : checks) check_names.emplace(c.ID, c.Name);

  std::vector<ShareView> out;
  out.reserve(outgoing.size());
  for (const auto& r : outgoing) {
    ShareView v = CommonView(r, kShareOutgoing);
    v.OrgName = r.TargetOrgName;
    v.OrgSlug = r.TargetOrgSlug;
    // No entry leaves PortIDs empty, which stands for every port of the app.
    if (auto it = port_ids.find(r.ID); it != port_ids.end()) v.PortIDs = it->second;
    if (r.DeviceCheckID) {
      // The ID is set before the name is looked up, so a check missing from the list still shows
      // its ID, with an empty name.
      v.DeviceCheckID = *r.DeviceCheckID;
      if (auto it = check_names.find(*r.DeviceCheckID); it != check_names.end())
        v.DeviceCheckName = it->second;
    }
    out.push_back(std::move(v));
  }

  // Incoming shares are appended after the outgoing ones and not merged by time, so the result is
  // two runs, each in its query's order.
  KM_ASSIGN_OR_RETURN(const auto incoming, q.ListIncomingShares(ctx));
  KM_ASSIGN_OR_RETURN(const auto offered_ports, q.ListIncomingSharePorts(ctx));
  KM_ASSIGN_OR_RETURN(const auto subjects, q.ListShareSubjects(ctx));
  KM_ASSIGN_OR_RETURN(const auto foreign, q.ListForeignAddresses(ctx));
  KM_ASSIGN_OR_RETURN(const auto foreign_apps, q.ListForeignAppAddresses(ctx));
  ByText<std::vector<PortSpec>> ports;
  for (const auto& port : offered_ports) {
    // The port's ID is left out on purpose of this view: the target gets protocol, range, mode and
    // name, not the source's identifiers.
    ports[port.ShareID].push_back({.Protocol = port.Protocol,
                                   .From = port.PortFrom,
                                   .To = port.PortTo,
                                   .Mode = port.Mode,
                                   .Name = port.Name});
  }
  ByText<std::vector<SubjectView>> subjects_of;
  for (const auto& s : subjects) subjects_of[s.ShareID].push_back(ShareSubjectView(s));
  // The pointers refer to elements of `foreign`, which is const and lives until the function
  // returns. emplace keeps the first row if a device appears twice.
  ByText<const sqlcgen::ForeignAddress*> device_addrs;
  for (const auto& f : foreign) device_addrs.emplace(f.DeviceID, &f);
  ByText<const sqlcgen::ForeignAppAddress*> app_addrs;
  for (const auto& f : foreign_apps) app_addrs.emplace(f.ResourceID, &f);

  for (const auto& r : incoming) {
    ShareView v = CommonView(r, kShareIncoming);
    v.ResourceDescription = r.ResourceDescription;
    v.OrgName = r.SourceOrgName;
    v.OrgSlug = r.SourceOrgSlug;
    if (auto it = ports.find(r.ID); it != ports.end()) v.Ports = it->second;
    if (auto it = subjects_of.find(r.ID); it != subjects_of.end()) v.Subjects = it->second;
    // Addresses are looked up by device and app, not by share. Without this test an offered or
    // revoked share would show the addresses that an accepted share of the same app brought about.
    if (r.Status == kShareAccepted) {
      std::vector<std::string> texts;
      // A null and an empty host ID both mean there is no device to look up.
      if (r.ResourceHostDeviceID && !r.ResourceHostDeviceID->empty()) {
        if (auto it = device_addrs.find(*r.ResourceHostDeviceID); it != device_addrs.end()) {
          texts.push_back(it->second->IPv4);
          texts.push_back(it->second->IPv6);
        }
      }
      // Added after the device's pair, so the app's own address comes last. App addresses
      // contribute IPv4 alone.
      if (auto it = app_addrs.find(r.ResourceID); it != app_addrs.end()) texts.push_back(it->second->IPv4);
      v.Addresses = parseAddrs(texts);
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<ShareView> Service::getShare(const base::Context& ctx, const authn::Principal& p,
                                    std::string_view id) {
  // Goes through the full list so that a single share looks exactly as ListShares shows it. The
  // cost grows with the organisation's shares.
  KM_ASSIGN_OR_RETURN(auto all, ListShares(ctx, p));
  for (auto& v : all) {
    // `v` is a reference, so without the move the view would be copied.
    if (v.ID == id) return std::move(v);
  }
  return Fail(ShareNotFound());
}

Result<ShareView> Service::CreateShare(const base::Context& ctx, const authn::Principal& p, ShareInput in) {
  AbortWithoutOrg(p);
  const std::string org = p.OrgID;
  in.Description = std::string(base::TrimSpace(in.Description));
  // Done before the lookup and the audit record, so " Partner " is both searched for and logged as
  // "partner".
  in.TargetOrgSlug = base::ToLower(base::TrimSpace(in.TargetOrgSlug));
  // An end equal to the current time is refused too. The check needs no stored data, so it comes
  // before the write is opened.
  if (in.ValidUntil && *in.ValidUntil <= Store.Now()) {
    return Fail(ErrBadRequest("invalid_validity", "validUntil", "valid until must be in the future"));
  }
  // Created outside the write because the final getShare needs it as well.
  const std::string id = secrets::NewID();
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // One answer for a missing and an inactive organisation, so that the
    // refusal tells nothing about other tenants.
    auto target = tx.Instance().GetOrgBySlug(ctx, in.TargetOrgSlug);
    if (!target || target->Status != "active") {
      return Fail(ErrBadRequest("unknown_org", "targetOrgSlug", "no active organization with this slug"));
    }
    // Compares IDs of the organisation found, so it has to follow the lookup.
    if (target->ID == org) {
      return Fail(ErrBadRequest("share_self", "targetOrgSlug",
                                "a resource cannot be shared with its own organization"));
    }
    auto app = q.GetResource(ctx, in.ResourceID);
    // A resource that is not found and one of another kind, such as a subnet, get the same
    // refusal.
    if (!app || app->Kind != kKindApp) {
      return Fail(ErrBadRequest("invalid_resource", "resourceId", "only apps can be shared"));
    }
    // Comes after the kind check, so a caller who may not manage the app learns that only for a
    // real app.
    KM_TRY(requireResourceOwner(ctx, q, p, app->ID));
    KM_ASSIGN_OR_RETURN(const auto app_ports, q.ListPortsOfResource(ctx, app->ID));
    // A port named twice is offered once, in the place it was first named.
    std::vector<std::string> offered;
    for (const auto& port_id : in.PortIDs) {
      const bool of_app = std::any_of(app_ports.begin(), app_ports.end(),
                                      [&](const auto& port) { return port.ID == port_id; });
      if (!of_app)
        return Fail(ErrBadRequest("invalid_port", "portIds", "a port does not belong to the resource"));
      if (std::find(offered.begin(), offered.end(), port_id) == offered.end()) offered.push_back(port_id);
    }
    // An empty ID skips the lookup and is stored as null further down.
    if (!in.DeviceCheckID.empty() && !q.GetDeviceCheck(ctx, in.DeviceCheckID)) {
      return Fail(ErrBadRequest("invalid_device_check", "deviceCheckId", "unknown device check"));
    }
    const auto [by_type, by_id] = creator(p);
    const std::int64_t now = tx.NowMillis();
    std::optional<std::int64_t> valid_until;
    if (in.ValidUntil) valid_until = ms(*in.ValidUntil);
    KM_TRY(q.CreateShare(ctx, {.ID = id,
                               .OrgID = "",
                               .ResourceID = app->ID,
                               .TargetOrgID = target->ID,
                               .Description = in.Description,
                               .DeviceCheckID = nullStr(in.DeviceCheckID),
                               .ValidUntil = valid_until,
                               .CreatedByType = by_type,
                               .CreatedByID = by_id,
                               .CreatedAt = now,
                               .UpdatedAt = now}));
    // The port rows carry the share's ID, so they follow the share. With no ports chosen the loop
    // adds nothing, and that absence is what offers every port.
    for (const auto& port_id : offered) {
      KM_TRY(q.AddSharePort(ctx, {.OrgID = "", .ShareID = id, .ResourcePortID = port_id}));
    }
    tx.Emit(events::kOrgAccess, org, id);
    tx.Emit(events::kOrgAccess, target->ID, id);
    // The partner's record names the system as actor and the source organisation in its details;
    // the person who made the offer appears in the source's own record below.
    KM_TRY(audit::Org(ctx, tx, target->ID, audit::SystemActor(), "share.offered", "share", id,
                      {{"source_org", org}, {"resource", app->Name}}));
    // Logs the request as given, repeats included: 443, 53, 443 is recorded as three entries
    // although two rows are stored.
    audit::Value::List ports(in.PortIDs.begin(), in.PortIDs.end());
    return audit::Org(ctx, tx, org, p.Actor(), "share.create", "share", id,
                      {{"resource", app->Name},
                       {"target_org", in.TargetOrgSlug},
                       {"ports", std::move(ports)},
                       {"device_check_id", in.DeviceCheckID}});
  }));
  // Reads after the write has succeeded, so the caller gets the stored state.
  return getShare(ctx, p, id);
}

Result<ShareView> Service::AcceptShare(const base::Context& ctx, const authn::Principal& p,
                                       std::string_view id,
                                       const std::optional<std::vector<SubjectRef>>& subjects) {
  AbortWithoutOrg(p);
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Looks among incoming shares, so the source gets "not found" when it tries to accept its own
    // offer.
    KM_ASSIGN_OR_RETURN(const auto share, notFound(q.GetIncomingShare(ctx, id), "share"));
    // Refuses accepted as well as revoked shares, so a second call cannot overwrite the time and
    // name of the first.
    if (share.Status != kShareOffered) {
      return Fail(ErrConflict("share_not_offered", "only offered shares can be accepted"));
    }
    const std::int64_t now = tx.NowMillis();
    // The row belongs to the source organisation, so the update goes through tx.Auth() and names
    // the target explicitly instead of using q.
    KM_TRY(tx.Auth().AcceptShare(
        ctx, {.AcceptedAt = now, .AcceptedBy = p.Name, .UpdatedAt = now, .ID = share.ID, .OrgID = org}));
    // Three cases: no list keeps the subjects set earlier, an empty list removes them, and a
    // filled list replaces them.
    if (subjects) KM_TRY(setShareSubjects(ctx, tx, org, share.ID, *subjects));
    tx.Emit(events::kOrgAccess, org, share.ID);
    tx.Emit(events::kOrgAccess, share.OrgID, share.ID);
    KM_TRY(audit::Org(ctx, tx, share.OrgID, audit::SystemActor(), "share.accepted", "share", share.ID,
                      {{"target_org", org}}));
    // The count is of subjects passed with this call. It is 0 when none were passed, even if the
    // share keeps earlier ones.
    return audit::Org(ctx, tx, org, p.Actor(), "share.accept", "share", share.ID,
                      {{"source_org", share.OrgID}, {"subjects", subjects ? subjects->size() : 0}});
  }));
  return getShare(ctx, p, id);
}

Result<ShareView> Service::SetShareSubjects(const base::Context& ctx, const authn::Principal& p,
                                            std::string_view id, const std::vector<SubjectRef>& subjects) {
  AbortWithoutOrg(p);
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto share, notFound(q.GetIncomingShare(ctx, id), "share"));
    // Offered and accepted shares both take subjects, so the target can choose them before it
    // accepts.
    if (share.Status == kShareRevoked) return Fail(ErrConflict("share_revoked", "this share was revoked"));
    KM_TRY(setShareSubjects(ctx, tx, org, share.ID, subjects));
    tx.Emit(events::kOrgAccess, org, share.ID);
    tx.Emit(events::kOrgAccess, share.OrgID, share.ID);
    audit::Value::List given;
    given.reserve(subjects.size());
    for (const auto& s : subjects) given.emplace_back(s.Type + ":" + s.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "share.subjects", "share", share.ID,
                      {{"subjects", std::move(given)}});
  }));
  return getShare(ctx, p, id);
}

Result<ShareView> Service::RevokeShare(const base::Context& ctx, const authn::Principal& p,
                                       std::string_view id) {
  AbortWithoutOrg(p);
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(const auto me, tx.Instance().GetOrg(ctx, org));
    // The slug tells readers in the other organisation which side ended the share, as in "source:
    // sam".
    const std::string by = me.Slug + ": " + p.Name;
    const std::int64_t now = tx.NowMillis();
    std::string source;
    std::string target;
    std::string share_id;
    // Tries the caller as source first, then as target. Both branches fill the same three
    // variables from the row, so the steps after them need not know which side called. CreateShare
    // refuses sharing with oneself, so a share it made matches one branch at most.
    if (auto out = q.GetOutgoingShare(ctx, id)) {
      source = out->OrgID;
      target = out->TargetOrgID;
      share_id = out->ID;
      KM_TRY(q.RevokeOutgoingShare(
          ctx, {.RevokedAt = now, .RevokedBy = by, .UpdatedAt = now, .OrgID = "", .ID = share_id}));
    } else {
      auto in = q.GetIncomingShare(ctx, id);
      if (!in) return Fail(ShareNotFound());
      source = in->OrgID;
      target = in->TargetOrgID;
      share_id = in->ID;
      KM_TRY(tx.Auth().RevokeIncomingShare(
          ctx, {.RevokedAt = now, .RevokedBy = by, .UpdatedAt = now, .ID = share_id, .OrgID = org}));
    }
    // Must follow the update above: while the share still counts as accepted, the pair looks
    // joined and keeps its addresses.
    KM_TRY(releasePairIfUnused(ctx, tx, source, target));
    tx.Emit(events::kOrgAccess, source, share_id);
    tx.Emit(events::kOrgAccess, target, share_id);
    // The organisation that did not act gets the system record with "by"; the acting one gets a
    // record naming its own user.
    const std::string& other = org == source ? target : source;
    KM_TRY(
        audit::Org(ctx, tx, other, audit::SystemActor(), "share.revoked", "share", share_id, {{"by", by}}));
    return audit::Org(ctx, tx, org, p.Actor(), "share.revoke", "share", share_id);
  }));
  // Works because a revoked share stays in the list; revoking changes the row and does not delete
  // it.
  return getShare(ctx, p, id);
}

}  // namespace kestramar::core
