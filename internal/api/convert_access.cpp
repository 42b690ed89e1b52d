/*
 * Translates between the domain's view and input structs and the API's generated records for
 * resources, access rules, device checks, routes, shares, containers and OIDC clients and
 * sessions. Functions ending in JSON turn a view into a record for a response, and those starting
 * with from turn a request record into a domain input. The two sides mark a missing value
 * differently: the domain mostly uses an empty text, the API an absent optional, and the helpers
 * here and in convert.h carry one into the other. All functions work only on their arguments,
 * share no state and can be called in any order. The from functions report no error, so a caller
 * learns nothing from them about whether the input is acceptable.
 */
#include "internal/api/convert_access.h"

#include <utility>

#include "internal/api/convert.h"
#include "internal/api/convert_mesh.h"

namespace kestramar::api {
namespace {

// An optional enumeration of the document as its text; empty when absent.
template <class E>
std::string enumText(const std::optional<E>& v) {
  // The domain input has no absent state for these fields, so an absent choice arrives there as an
  // empty text. This is the inverse of enumPtr below.
  return v ? v->value() : std::string();
}
// A text as an optional enumeration; absent when empty.
template <class E>
std::optional<E> enumPtr(std::string_view s) {
  // The empty text must be caught before E is built, otherwise an unset field would go out as a
  // present enumeration with an empty value.
  if (s.empty()) return std::nullopt;
  return E(s);
}

}  // namespace

// ---- Resources and app groups.

std::vector<apigen::ResourcePort> portsJSON(const std::vector<core::PortSpec>& ports) {
  std::vector<apigen::ResourcePort> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    // Id and Scheme are the two texts that may be missing, so an empty one is left out of the
    // record. The ports keep the order of the input, and an empty list gives an empty list.
    out.push_back(apigen::ResourcePort{.Id = strPtr(p.ID),
                                       .Mode = apigen::ResourcePortMode(p.Mode),
                                       .Name = p.Name,
                                       .PortFrom = p.From,
                                       .PortTo = p.To,
                                       .Protocol = apigen::ResourcePortProtocol(p.Protocol),
                                       .Scheme = strPtr(p.Scheme)});
  }
  return out;
}

// Fills the record in three tiers. Identity, health and the caller's own access go out for every
// view, the reach details only when the caller may use or fully see the resource, and the hosting
// details only for full views. A new field has to be placed in the tier that matches who may see
// it, since this function is where the hosting fields are held back from a limited view.
apigen::Resource resourceJSON(const core::ResourceView& v) {
  apigen::Resource out;
  out.Id = v.ID;
  out.Name = v.Name;
  out.Description = v.Description;
  out.Kind = apigen::ResourceKind(v.Kind);
  out.Icon = v.Icon;
  out.Limited = v.Limited;
  out.CanManage = v.CanManage;
  out.CreatedAt = v.CreatedAt;
  if (v.Group) out.Group = apigen::AppGroupRef{.Id = v.Group->ID, .Name = v.Group->Name, .Position = v.Group->Position};
  if (v.Network) out.Network = apigen::NetworkRef{.Id = v.Network->ID, .Name = v.Network->Name};
  // Has to be set before the next line, which reads it back from the record.
  out.MyAccess = enumPtr<apigen::ResourceMyAccess>(v.MyAccess);
  // The device check explains an access state, so without such a state it is dropped even if the
  // view carries a text for it.
  if (out.MyAccess) out.MyDeviceCheck = strPtr(v.MyDeviceCheck);
  // The record keeps its port list as a plain list; the Service fills it,
  // with the other reach details, exactly for full views and for granted
  // access, which is therefore the marker of whether the view carries one.
  const bool reach = !v.Limited || v.MyAccess == "granted";
  // For example, a limited view with MyAccess "granted" enters here and gets links, ports and
  // addresses, yet skips the hosting block further down. A limited view with any other access
  // skips both.
  if (reach) {
    // Creates the list before anything is dereferenced. It also makes a reachable resource without
    // links show a present, empty list, whereas a view that skips this block has no list at all.
    out.Links.emplace();
    out.Links->reserve(v.Links.size());
    for (const auto& l : v.Links) out.Links->push_back({.Label = l.Label, .Public = l.Public, .Url = strPtr(l.URL)});
    out.Ports = portsJSON(v.Ports);
    out.VirtualAddress = strPtr(v.VirtualAddress);
    out.Address = strPtr(v.Address);
    out.Cidr = strPtr(v.CIDR);
    // Domains are copied for the internet kind alone; for other kinds the record's field keeps its
    // initial state.
    if (v.Kind == core::kKindInternet) out.Domains = v.Domains;
  }
  if (v.Health) {
    out.Health = apigen::ResourceHealth{.CheckedAt = v.Health->CheckedAt,
                                        .Reachable = v.Health->Reachable,
                                        .Reason = enumPtr<apigen::ResourceHealthReason>(v.Health->Reason)};
  }
  out.Unavailable = enumPtr<apigen::ResourceUnavailable>(v.Unavailable);
  // Stricter than the reach test above: granted access is not enough to learn which devices host,
  // route or back up the resource.
  if (!v.Limited) {
    out.HostDeviceId = strPtr(v.HostDeviceID);
    out.HostDeviceName = strPtr(v.HostDeviceName);
    out.GatewayDeviceId = strPtr(v.GatewayDeviceID);
    out.GatewayDeviceName = strPtr(v.GatewayDeviceName);
    out.HostAddress = strPtr(v.HostAddress);
    out.FailoverDeviceId = strPtr(v.FailoverDeviceID);
    out.FailoverDeviceName = strPtr(v.FailoverDeviceName);
    out.ContainerNetwork = strPtr(v.ContainerNetwork);
    out.HostType = enumPtr<apigen::HostType>(v.HostType);
    out.FailureMode = enumPtr<apigen::FailureMode>(v.FailureMode);
  }
  return out;
}

// Flattens the optional request fields into plain domain values. Absent and explicitly empty
// become the same thing here, so code behind this point cannot tell whether the client left out a
// field or cleared it.
core::ResourceInput fromResource(const apigen::ResourceInput& in) {
  core::ResourceInput out;
  out.Name = in.Name;
  out.Description = in.Description;
  out.Kind = enumText(in.Kind);
  out.HostDeviceID = deref(in.HostDeviceId);
  out.GatewayDeviceID = deref(in.GatewayDeviceId);
  out.HostAddress = deref(in.HostAddress);
  out.HostType = enumText(in.HostType);
  out.ContainerNetwork = deref(in.ContainerNetwork);
  out.CIDR = deref(in.Cidr);
  out.FailureMode = enumText(in.FailureMode);
  out.FailoverDeviceID = deref(in.FailoverDeviceId);
  out.Domains = nonNilStrings(in.Domains);
  out.Icon = in.Icon;
  // The test guards the dereference. No list and an empty list both leave the domain's ports
  // empty.
  if (in.Ports) {
    out.Ports.reserve(in.Ports->size());
    for (const auto& p : *in.Ports) {
      // A port sent without an id gets an empty ID, the same form that portsJSON turns back into
      // an absent one.
      out.Ports.push_back(core::PortSpec{.ID = deref(p.Id),
                                         .Protocol = p.Protocol.value(),
                                         .From = p.PortFrom,
                                         .To = p.PortTo,
                                         .Mode = p.Mode.value(),
                                         .Name = p.Name,
                                         .Scheme = deref(p.Scheme)});
    }
  }
  return out;
}

// Ok is the conjunction of all steps, and every step is listed even after one has failed. Steps of
// true, false, true give Ok false with three entries; an empty list gives Ok true, because the
// fold starts from true.
apigen::AccessCheck accessCheckJSON(const std::vector<core::AccessCheck>& steps) {
  apigen::AccessCheck out;
  out.Ok = true;
  out.Steps.reserve(steps.size());
  for (const auto& s : steps) {
    out.Ok = out.Ok && s.OK;
    out.Steps.push_back({.Detail = strPtr(s.Detail), .Key = apigen::AccessCheckStepKey(s.Key), .Ok = s.OK});
  }
  return out;
}

apigen::AppGroup appGroupJSON(const core::AppGroupView& g) {
  return apigen::AppGroup{.Apps = g.Apps, .CreatedAt = g.CreatedAt, .Id = g.ID, .Name = g.Name, .Position = g.Position};
}

std::vector<apigen::AppGroup> appGroupsJSON(const std::vector<core::AppGroupView>& groups) {
  std::vector<apigen::AppGroup> out;
  out.reserve(groups.size());
  // The order of the input is kept; nothing is sorted by Position here.
  for (const auto& g : groups) out.push_back(appGroupJSON(g));
  return out;
}

// ---- Access rules and device checks.

apigen::AccessRule ruleJSON(const core::AccessRuleView& v) {
  apigen::AccessRule out;
  out.Id = v.ID;
  out.Description = v.Description;
  out.Path = apigen::AccessRulePath(v.Path);
  out.InternetMode = apigen::InternetMode(v.InternetMode);
  out.Status = apigen::AccessRuleStatus(v.Status);
  out.ApprovedBy = v.ApprovedBy;
  out.Subject = subjectJSON(v.Subject);
  out.ResourceId = v.ResourceID;
  out.ResourceName = v.ResourceName;
  out.ResourceKind = apigen::ResourceKind(v.ResourceKind);
  out.PortIds = v.PortIDs;
  out.DomainIds = v.DomainIDs;
  out.SshUsers = v.SSHUsers;
  out.DeviceCheckId = strPtr(v.DeviceCheckID);
  out.DeviceCheckName = strPtr(v.DeviceCheckName);
  out.ValidFrom = v.ValidFrom;
  out.ValidUntil = v.ValidUntil;
  // Passed through with its absence intact, so a stored zero stays distinct from no limit being
  // set.
  out.MaxSessionAgeSeconds = intPtr(v.MaxSessionAgeS);
  out.ApprovalRequired = v.ApprovalRequired;
  out.ApprovedAt = v.ApprovedAt;
  // The record keeps the approvers as a plain list; the Service gives one
  // exactly for the pending rules the caller manages.
  const bool carries_approvers = v.Status == "pending_approval" && v.CanManage;
  // The null pointer is what makes the list absent. A pending rule the caller manages but that has
  // no approvers yields a present, empty list, while a rule in another status, or one the caller
  // does not manage, yields none.
  out.Approvers = slicePtr(carries_approvers ? &v.Approvers : nullptr);
  out.CanManage = v.CanManage;
  out.CanApprove = v.CanApprove;
  out.CreatedAt = v.CreatedAt;
  return out;
}

core::AccessRuleInput fromAccessRule(const apigen::AccessRuleInput& in) {
  core::AccessRuleInput out;
  out.Subject = core::SubjectRef{.Type = in.Subject.Type.value(), .ID = in.Subject.Id};
  out.ResourceID = in.ResourceId;
  out.Description = in.Description;
  out.Path = in.Path.value();
  out.PortIDs = in.PortIds;
  // Absent domain and SSH user lists become empty ones, while the port ids above are handed over
  // just as the request holds them.
  out.DomainIDs = nonNilStrings(in.DomainIds);
  out.SSHUsers = nonNilStrings(in.SshUsers);
  out.DeviceCheckID = deref(in.DeviceCheckId);
  out.InternetMode = enumText(in.InternetMode);
  out.ValidFrom = in.ValidFrom;
  out.ValidUntil = in.ValidUntil;
  // Unlike the texts and lists above, this keeps absence: a missing age is not turned into zero.
  out.MaxSessionAgeS = int64Ptr(in.MaxSessionAgeSeconds);
  out.ApprovalRequired = in.ApprovalRequired;
  return out;
}

apigen::DeviceCheck postureJSON(const core::DeviceCheckView& v) {
  apigen::DeviceCheck out;
  out.Id = v.ID;
  out.Name = v.Name;
  out.Description = v.Description;
  out.MinAgentVersion = v.MinAgentVersion;
  out.RequireDiskEncryption = v.RequireDiskEncryption;
  out.RequireScreenLock = v.RequireScreenLock;
  out.ForbidRoot = v.ForbidRoot;
  out.CreatedAt = v.CreatedAt;
  out.Os.reserve(v.OS.size());
  // An operating system without a minimum version is still listed, only with MinVersion absent.
  // The entries keep their order.
  for (const auto& o : v.OS) out.Os.push_back({.MinVersion = strPtr(o.MinVersion), .Os = apigen::PostureOS(o.OS)});
  return out;
}

core::DeviceCheckInput fromPosture(const apigen::DeviceCheckInput& in) {
  core::DeviceCheckInput out;
  out.Name = in.Name;
  out.Description = in.Description;
  out.MinAgentVersion = in.MinAgentVersion;
  out.RequireDiskEncryption = in.RequireDiskEncryption;
  out.RequireScreenLock = in.RequireScreenLock;
  out.ForbidRoot = in.ForbidRoot;
  out.OS.reserve(in.Os.size());
  // The inverse of the loop in postureJSON: a missing minimum version becomes an empty text.
  for (const auto& o : in.Os) out.OS.push_back({.OS = o.Os.value(), .MinVersion = deref(o.MinVersion)});
  return out;
}

// ---- Routes, shares and containers.

apigen::Route routeJSON(const core::RouteView& v) {
  // Designated initialisers must follow the declaration order of the record's fields, so a new
  // field has to be inserted at its declared place, not appended. VirtualCidr is the one text here
  // that is left out when empty.
  return apigen::Route{.ApprovedAt = v.ApprovedAt,
                       .ApprovedBy = v.ApprovedBy,
                       .CanApprove = v.CanApprove,
                       .Cidr = v.CIDR,
                       .CreatedAt = v.CreatedAt,
                       .DeviceId = v.DeviceID,
                       .DeviceName = v.DeviceName,
                       .Id = v.ID,
                       .Masquerade = v.Masquerade,
                       .Priority = v.Priority,
                       .Source = apigen::RouteSource(v.Source),
                       .Status = apigen::RouteStatus(v.Status),
                       .VirtualCidr = strPtr(v.VirtualCIDR)};
}

std::vector<std::string> addrStrings(const std::vector<netip::Addr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  // One text per address, in the same order; duplicates are kept.
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

apigen::Share shareJSON(const core::ShareView& v) {
  apigen::Share out;
  out.Id = v.ID;
  out.Direction = apigen::ShareDirection(v.Direction);
  out.Status = apigen::ShareStatus(v.Status);
  out.ResourceId = v.ResourceID;
  out.ResourceName = v.ResourceName;
  out.ResourceDescription = v.ResourceDescription;
  out.OrgName = v.OrgName;
  out.OrgSlug = v.OrgSlug;
  out.Description = v.Description;
  out.AcceptedBy = v.AcceptedBy;
  out.RevokedBy = v.RevokedBy;
  out.CreatedAt = v.CreatedAt;
  out.PortIds = v.PortIDs;
  out.Ports = portsJSON(v.Ports);
  out.Subjects = subjectsJSON(v.Subjects);
  out.DeviceCheckId = strPtr(v.DeviceCheckID);
  out.DeviceCheckName = strPtr(v.DeviceCheckName);
  out.ValidUntil = v.ValidUntil;
  out.AcceptedAt = v.AcceptedAt;
  out.RevokedAt = v.RevokedAt;
  // With no addresses the field is left untouched, so the record does not receive an assigned
  // empty list.
  if (!v.Addresses.empty()) out.Addresses = addrStrings(v.Addresses);
  return out;
}

core::ShareInput fromShare(const apigen::ShareInput& in) {
  // DeviceCheckID is the only field whose absence is flattened, to an empty text; ValidUntil is
  // handed over as the request has it.
  return core::ShareInput{.ResourceID = in.ResourceId,
                          .TargetOrgSlug = in.TargetOrgSlug,
                          .Description = in.Description,
                          .PortIDs = in.PortIds,
                          .DeviceCheckID = deref(in.DeviceCheckId),
                          .ValidUntil = in.ValidUntil};
}

// Handles three states: no report yet, a report without a container list, and a full list. Docker
// is copied in all of them.
apigen::DeviceContainers containersJSON(const core::Containers& c) {
  apigen::DeviceContainers out;
  out.Docker = c.Docker;
  // A default-constructed time stands for no report, and leaving the field unset keeps that zero
  // time from appearing as a real date.
  if (c.ReportedAt != base::TimePoint{}) out.ReportedAt = c.ReportedAt;
  // The list is held by pointer and may be null, so this return must stay ahead of the
  // dereferences below. The result then has no containers but keeps Docker and any report time
  // already set.
  if (c.List == nullptr) return out;
  out.Containers.reserve(c.List->size());
  for (const auto& k : *c.List) {
    // Ports starts empty and is filled below, because each port's protocol text has to be
    // converted to the record's enumeration.
    apigen::Container one{.Name = k.name, .Networks = k.networks, .Ports = {}, .Service = strPtr(k.service)};
    one.Ports.reserve(k.ports.size());
    for (const auto& p : k.ports) one.Ports.push_back({.Port = p.port, .Protocol = apigen::ContainerPortProtocol(p.proto)});
    // Moved to avoid copying the name, networks and ports; the local is not used again in this
    // pass of the loop.
    out.Containers.push_back(std::move(one));
  }
  return out;
}

// ---- OIDC clients and sessions.

apigen::OidcClient oidcClientJSON(const core::OIDCClientView& v) {
  // The view holds the client's settings as the same input struct that fromOIDCClient produces.
  // Settings are therefore read through this reference, while the id, issuer, subjects, session
  // count and times come from the view itself.
  const core::OIDCClientInput& in = v.Input;
  apigen::OidcClient out;
  out.Id = v.ID;
  out.ClientId = v.ClientID;
  out.Issuer = v.Issuer;
  out.Name = in.Name;
  out.Type = apigen::OidcClientType(in.Type);
  out.BackchannelLogoutUri = in.BackchannelLogoutURI;
  out.SigningAlg = apigen::OidcClientSigningAlg(in.SigningAlg);
  out.RedirectUris = in.RedirectURIs;
  out.PostLogoutRedirectUris = in.PostLogoutRedirectURIs;
  out.Scopes = in.Scopes;
  out.Claims = apigen::OidcClaimMapping{.Email = in.Claims.Email,
                                        .Groups = in.Claims.Groups,
                                        .GroupsClaim = strPtr(in.Claims.GroupsClaim),
                                        .Name = in.Claims.Name};
  out.SilentLogin = in.SilentLogin;
  out.RequireFreshInteractive = in.RequireFreshInteractive;
  out.NonceOptional = in.NonceOptional;
  out.MaxSessionAgeS = in.MaxSessionAgeS;
  out.DeviceCheckId = strPtr(in.DeviceCheckID);
  out.ResourceId = strPtr(in.ResourceID);
  out.ResourceName = strPtr(v.ResourceName);
  // The lifetimes are copied as numbers, so one that was left out of the request and stored as 0
  // is reported as 0.
  out.IdTokenTtlS = in.IDTokenTTLS;
  out.AccessTokenTtlS = in.AccessTokenTTLS;
  out.RefreshTokenTtlS = in.RefreshTokenTTLS;
  out.Subjects = subjectsJSON(v.SubjectViews);
  out.ActiveSessions = v.ActiveSessions;
  out.CreatedAt = v.CreatedAt;
  out.UpdatedAt = v.UpdatedAt;
  return out;
}

core::OIDCClientInput fromOIDCClient(const apigen::OidcClientInput& in) {
  core::OIDCClientInput out;
  out.Name = in.Name;
  out.RedirectURIs = in.RedirectUris;
  out.SilentLogin = in.SilentLogin;
  out.RequireFreshInteractive = in.RequireFreshInteractive;
  out.Scopes.reserve(in.Scopes.size());
  // Scopes arrive as enumerations and the domain keeps them as texts, hence the conversion one by
  // one.
  for (const auto& s : in.Scopes) out.Scopes.push_back(s.value());
  out.Claims = core::OIDCClaimMapping{.Email = in.Claims.Email,
                                      .Name = in.Claims.Name,
                                      .Groups = in.Claims.Groups,
                                      .GroupsClaim = deref(in.Claims.GroupsClaim)};
  // An absent type or algorithm goes on as an empty text; no default is chosen here.
  out.Type = enumText(in.Type);
  out.SigningAlg = enumText(in.SigningAlg);
  out.BackchannelLogoutURI = deref(in.BackchannelLogoutUri);
  out.DeviceCheckID = deref(in.DeviceCheckId);
  out.ResourceID = deref(in.ResourceId);
  out.PostLogoutRedirectURIs = nonNilStrings(in.PostLogoutRedirectUris);
  out.NonceOptional = in.NonceOptional.value_or(false);
  // Handed over unchanged, in contrast to the lifetimes below, where absence is replaced by zero.
  out.MaxSessionAgeS = in.MaxSessionAgeS;
  // An absent lifetime and an explicit 0 both reach the domain as 0, while 600 stays 600. The same
  // holds for all three lifetimes.
  out.IDTokenTTLS = in.IdTokenTtlS.value_or(0);
  out.AccessTokenTTLS = in.AccessTokenTtlS.value_or(0);
  out.RefreshTokenTTLS = in.RefreshTokenTtlS.value_or(0);
  // The domain's list cannot be absent: no list and an empty one both
  // reach it as no subjects.
  if (in.Subjects) out.Subjects = fromSubjects(*in.Subjects);
  return out;
}

apigen::OidcSession oidcSessionJSON(const core::OIDCSessionView& s) {
  // A session without a device has empty device texts, which are left out of the record; the
  // remaining fields are taken straight from the view.
  return apigen::OidcSession{.Acr = s.ACR,
                             .Amr = s.AMR,
                             .AuthTime = s.AuthTime,
                             .ClientId = s.ClientID,
                             .ClientName = s.ClientName,
                             .CreatedAt = s.CreatedAt,
                             .DeviceId = strPtr(s.DeviceID),
                             .DeviceName = strPtr(s.DeviceName),
                             .ExpiresAt = s.ExpiresAt,
                             .Id = s.ID,
                             .Kind = apigen::OidcSessionKind(s.Kind),
                             .RenewedAt = s.RenewedAt,
                             .UserEmail = s.UserEmail,
                             .UserId = s.UserID};
}

}  // namespace kestramar::api
