// Access rules: validation, the reference checks inside the write, the
// writes with their audit records, the listing with derived status and
// rights, and the two-person approval.

#include "internal/core/access_rules.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/access_rules.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/base/rfc3339.h"

namespace kestramar::core {

namespace {

using base::Fail;

// Creates, changes, lists, approves and deletes the rules that open a resource to a subject. Input
// is first normalised and checked on its own, then checked against stored rows inside the write,
// which also carries the rule's row, its port and domain rows, the event and the audit record. The
// status is worked out at read time from the validity bounds and the approval. The listing adds
// what the caller may do, and the calls that return one rule go through it, so they give the same
// view. A rule that needs approval needs a second person, so creating and updating also make sure
// that one exists.
const authz::Permission kAccessRulesRead = "accessrules.read";
const authz::Permission kAccessRulesManage = "accessrules.manage";
const authz::Permission kResourcesManageRight = "resources.manage";

constexpr std::string_view kPathAny = "any";
constexpr std::string_view kPathInternal = "internal_only";
constexpr std::string_view kPathExternal = "external_only";
constexpr std::string_view kPathDomains = "domains";
// The search for approvers stops at this count, so a full list may leave out further people who
// could approve.
constexpr std::size_t kMaxApprovers = 5;

// Type and id must both match, so principals of different types that share an id are kept apart.
bool Excluded(const std::vector<Identity>& excluded, std::string_view type, std::string_view id) {
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const Identity& e) { return e.first == type && e.second == id; });
}

std::optional<std::string> Opt(std::string_view v) { return nullStr(v); }

// The subject columns of a rule: the id in the column of its type.
struct SubjectCols {
  std::optional<std::string> user, team, team_role, device;
  std::int64_t everyone = 0;
};
// At most one column is set, and an unknown type sets none, so the subject has to be checked
// before this is called. Because an update writes all five columns, the previous subject is
// cleared when the type changes.
SubjectCols Cols(const SubjectRef& s) {
  SubjectCols c;
  if (s.Type == "user") c.user = s.ID;
  if (s.Type == "team") c.team = s.ID;
  if (s.Type == "team_role") c.team_role = s.ID;
  if (s.Type == kRuleDevice) c.device = s.ID;
  if (s.Type == kRuleEveryone) c.everyone = 1;
  return c;
}

// The rule's subject check (field "subject").
Status checkRuleSubject(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                        std::string_view type, std::string_view id) {
  if (type == kRuleEveryone) {
    if (!id.empty()) return Fail(ErrBadRequest("invalid_subject", "subject", "everyone has no id"));
    return base::Ok();
  }
  if (type == kRuleDevice) {
    // A missing device, a failed lookup and a device the caller may not see share one answer, so
    // the error does not tell a caller that a hidden device exists.
    const auto unknown = [] { return Fail(ErrBadRequest("invalid_subject", "subject", "unknown device")); };
    auto device = q.GetDevice(ctx, id);
    if (!device) return unknown();
    auto sees = seesDevice(ctx, q, p, *device);
    if (!sees || !*sees) return unknown();
    if (device->Kind != "stationary_user" && device->Kind != "stationary_network") {
      return Fail(ErrBadRequest("invalid_subject", "subject",
                                "only servers are named in rules; people's devices follow their owner"));
    }
    return base::Ok();
  }
  return checkSubject(ctx, q, type, id, "subject");
}

// The checks against stored rows, inside the write, in their fixed order.
Status checkAccessRuleRefs(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                           const AccessRuleInput& in) {
  // The first failed check is the one the caller gets. The subject comes first, and the resource
  // is loaded next because the checks after it depend on its kind.
  KM_TRY(checkRuleSubject(ctx, q, p, in.Subject.Type, in.Subject.ID));
  auto resource = q.GetResource(ctx, in.ResourceID);
  if (!resource) return Fail(ErrBadRequest("invalid_resource", "resourceId", "unknown resource"));
  const bool app = resource->Kind == kKindApp;
  if (in.Subject.Type == kRuleEveryone) {
    if (!app) return Fail(ErrBadRequest("everyone_app_only", "subject", "only apps are opened to everyone"));
    // Validation has already turned an empty path into "any", so a rule for everyone has to name
    // one of these two paths explicitly.
    if (in.Path != kPathExternal && in.Path != kPathDomains) {
      return Fail(ErrBadRequest("everyone_public_only", "path",
                                "everyone reaches an app only through its public names: path external only or "
                                "domains"));
    }
    if (!in.DeviceCheckID.empty() || in.MaxSessionAgeS || !in.SSHUsers.empty()) {
      return Fail(ErrBadRequest("everyone_no_person", "subject",
                                "device checks, session ages and SSH logins need a person; everyone has none"));
    }
  }
  if (!app) {
    if (!in.PortIDs.empty() || !in.DomainIDs.empty() || !in.SSHUsers.empty()) {
      return Fail(ErrBadRequest("app_only", "portIds", "ports, names and SSH logins belong to apps"));
    }
    // The path "domains" does not get this far: validation ties it to a non-empty list of names,
    // which was refused just above. What is turned away here is external only.
    if (in.Path != kPathAny && in.Path != kPathInternal) {
      return Fail(ErrBadRequest("invalid_path", "path", "subnets and the internet are only reached through the VPN"));
    }
  }
  if (in.InternetMode != "optional") {
    // Either block flag is enough to make the resource cover less than all traffic, which leaves
    // "optional" as the only mode.
    const bool all_traffic = resource->Kind == kKindInternet && !resource->BlockV4 && !resource->BlockV6;
    if (!all_traffic) {
      return Fail(ErrBadRequest("invalid_internet_mode", "internetMode",
                                "default and required apply to internet resources for all traffic"));
    }
  }
  KM_ASSIGN_OR_RETURN(auto ports, q.ListPortsOfResource(ctx, resource->ID));
  // An empty list passes and stands for no restriction to single ports, as the ssh check below
  // also reads it.
  for (const auto& id : in.PortIDs) {
    if (std::none_of(ports.begin(), ports.end(), [&](const auto& port) { return port.ID == id; })) {
      return Fail(ErrBadRequest("invalid_port", "portIds", "a port does not belong to the resource"));
    }
  }
  if (!in.SSHUsers.empty()) {
    // The ssh port must be one the rule covers. For an app with an https port A and an ssh port B,
    // logins pass with no ports listed or with B listed, but fail with only A listed.
    const bool ssh = std::any_of(ports.begin(), ports.end(), [&](const auto& port) {
      return port.Mode == "ssh" &&
             (in.PortIDs.empty() || std::find(in.PortIDs.begin(), in.PortIDs.end(), port.ID) != in.PortIDs.end());
    });
    if (!ssh) return Fail(ErrBadRequest("ssh_port_missing", "sshUsers", "SSH logins need an ssh port of the app"));
  }
  for (const auto& id : in.DomainIDs) {
    auto domain = q.GetDomain(ctx, id);
    // Finding the domain is not enough, since the lookup goes by id alone and may return a name
    // that belongs to another resource.
    if (!domain || domain->ResourceID != resource->ID) {
      return Fail(ErrBadRequest("invalid_domain", "domainIds", "a domain does not belong to the resource"));
    }
  }
  if (!in.DeviceCheckID.empty() && !q.GetDeviceCheck(ctx, in.DeviceCheckID)) {
    return Fail(ErrBadRequest("invalid_device_check", "deviceCheckId", "unknown device check"));
  }
  return base::Ok();
}

// Only inserts, so an update has to clear the old rows first. OrgID stays empty because q is
// already bound to the org.
Status addAccessRuleChildren(const base::Context& ctx, const store::OrgQ& q, std::string_view rule_id,
                             const AccessRuleInput& in) {
  for (const auto& port : in.PortIDs) {
    KM_TRY(q.AddAccessRulePort(ctx, {.OrgID = "", .AccessRuleID = std::string(rule_id), .ResourcePortID = port}));
  }
  for (const auto& domain : in.DomainIDs) {
    KM_TRY(q.AddAccessRuleDomain(ctx, {.OrgID = "", .AccessRuleID = std::string(rule_id), .DomainID = domain}));
  }
  return base::Ok();
}

base::Failure errNotFoundRule() { return ErrNotFound("access_rule"); }

// The inverse of Cols: it relies on at most one subject column being set, and a row with none of
// them reads as everyone. A team role is shown with its team, as in "Ops / Lead".
SubjectView subjectOf(const sqlcgen::ListAccessRulesRow& r) {
  if (r.UserID) return {"user", *r.UserID, r.UserEmail};
  if (r.TeamID) return {"team", *r.TeamID, r.TeamName};
  if (r.TeamRoleID) return {"team_role", *r.TeamRoleID, r.TeamRoleTeamName + " / " + r.TeamRoleName};
  if (r.DeviceID) return {std::string(kRuleDevice), *r.DeviceID, r.DeviceName};
  return {std::string(kRuleEveryone), "", std::string(kRuleEveryone)};
}

}  // namespace

// ---- Pure steps.

base::Status AccessRuleInput::validate(base::TimePoint now) {
  // Validation changes the input in place by trimming, filling defaults and removing duplicates,
  // so the same object has to be used for the checks and writes that follow.
  Description = std::string(base::TrimSpace(Description));
  if (Path.empty()) Path = kPathAny;
  if (Path != kPathAny && Path != kPathInternal && Path != kPathExternal && Path != kPathDomains) {
    return Fail(ErrBadRequest("invalid_path", "path", "path must be any, internal_only, external_only or domains"));
  }
  // Both sides equal means a mismatch. Path "domains" without ids gives true and true, path "any"
  // with an id gives false and false, and both are refused.
  if ((Path == kPathDomains) == DomainIDs.empty()) {
    return Fail(ErrBadRequest("invalid_domains", "domainIds", "domains are given exactly for the path domains"));
  }
  // The writers dereference ValidFrom without a test, so it must be set from here on. It also
  // gives the next check a start: a rule with only an end, and that in the past, is refused.
  if (!ValidFrom) ValidFrom = now;
  // Equal bounds are refused too. The end is exclusive in ruleStatus, so such a rule could not be
  // active at any moment.
  if (ValidUntil && *ValidUntil <= *ValidFrom) {
    return Fail(ErrBadRequest("invalid_validity", "validUntil", "valid until must be after valid from"));
  }
  if (MaxSessionAgeS && *MaxSessionAgeS < 60) {
    return Fail(
        ErrBadRequest("invalid_session_age", "maxSessionAgeSeconds", "the maximum session age is at least 60 seconds"));
  }
  if (InternetMode.empty()) InternetMode = "optional";
  if (InternetMode != "optional" && InternetMode != "default" && InternetMode != "required") {
    return Fail(ErrBadRequest("invalid_internet_mode", "internetMode",
                              "internet mode must be optional, default or required"));
  }
  // Static, so the pattern is compiled once. It takes a lowercase letter or underscore, up to 31
  // further characters and an optional closing dollar sign: "deploy" and "svc$" pass, "9lives" and
  // "Deploy" do not.
  static const std::regex kLogin("^[a-z_][a-z0-9_.-]{0,31}\\$?$");
  for (auto& login : SSHUsers) {
    login = std::string(base::TrimSpace(login));
    if (!std::regex_match(login, kLogin)) {
      return Fail(ErrBadRequest("invalid_ssh_user", "sshUsers", "{} is not a valid user name", base::Quote(login)));
    }
  }
  // std::unique drops only neighbouring duplicates, so the list must be sorted first. Trimming
  // came earlier, so "root" and " root" end up as one entry.
  std::sort(SSHUsers.begin(), SSHUsers.end());
  SSHUsers.erase(std::unique(SSHUsers.begin(), SSHUsers.end()), SSHUsers.end());
  return base::Ok();
}

// Taken from the validated input, so the record shows defaults as they are stored, such as the
// path "any". The end and the session age get a key only when they are set.
audit::Details ruleDetails(const AccessRuleInput& in) {
  const auto list = [](const std::vector<std::string>& v) {
    audit::Value::List out;
    for (const auto& s : v) out.emplace_back(s);
    return out;
  };
  audit::Details d{{"subject_type", in.Subject.Type},
                   {"subject_id", in.Subject.ID},
                   {"resource_id", in.ResourceID},
                   {"ports", list(in.PortIDs)},
                   {"domains", list(in.DomainIDs)},
                   {"path", in.Path},
                   {"device_check_id", in.DeviceCheckID},
                   {"approval_required", in.ApprovalRequired},
                   {"ssh_users", list(in.SSHUsers)},
                   {"internet_mode", in.InternetMode}};
  if (in.ValidUntil) {
    // The end is cut down to whole seconds for the record, while the rule itself keeps
    // milliseconds.
    d["valid_until"] = base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(*in.ValidUntil));
  }
  if (in.MaxSessionAgeS) d["max_session_age_s"] = *in.MaxSessionAgeS;
  return d;
}

// Reads leniently, so that one bad row cannot fail a whole listing: text that does not parse or is
// not an array gives an empty list, and elements that are not strings are skipped. A column of
// ["deploy", 5] gives just "deploy".
std::vector<std::string> sshUsers(std::string_view column) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  // With an error code passed in, a syntax error is reported through it instead of being thrown.
  auto v = boost::json::parse(column, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

// The order of the tests decides which status wins. At time 100, a rule that ends at 100 is
// expired even if it was never approved. One that starts at 200 and lacks its approval is pending,
// and becomes scheduled once approved. One that starts at 100 is already active.
std::string ruleStatus(std::int64_t now_ms, std::int64_t valid_from, const std::optional<std::int64_t>& valid_until,
                       bool approval_required, std::string_view approved_by) {
  if (valid_until && *valid_until <= now_ms) return "expired";
  if (approval_required && approved_by.empty()) return "pending_approval";
  if (valid_from > now_ms) return "scheduled";
  return "active";
}

// ---- Service.

Result<bool> Service::isManager(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                const authn::Principal& p) {
  static_cast<void>(org_id);  // bound in q
  // Only a plain user who manages at least one network counts. Other roles, and principals without
  // a user id, get false without a query.
  if (p.Role != authz::kUser || p.UserID.empty()) return false;
  KM_ASSIGN_OR_RETURN(auto nets, q.ListNetworksManagedBy(ctx, p.UserID));
  return !nets.empty();
}

namespace {

// The active users who may approve a rule of `resource_id`, in the order of
// `users` (the active users by e-mail, then id), at most five names: each
// as a principal of its own, with the network-manager flag `manager` gives,
// must hold "accessrules.manage" and pass requireResourceOwner. A failure
// of `manager` or a store failure of the owner check ends the call.
template <class ManagerFn>
Result<std::vector<std::string>> approversAmong(const base::Context& ctx, const store::OrgQ& q,
                                                std::string_view org_id, std::string_view resource_id,
                                                const std::vector<Identity>& excluded,
                                                const std::vector<sqlcgen::User>& users, ManagerFn&& manager) {
  std::vector<std::string> names;
  for (const auto& u : users) {
    if (Excluded(excluded, "user", u.ID)) continue;
    authn::Principal candidate;
    candidate.Kind = authn::kKindUser;
    candidate.OrgID = std::string(org_id);
    candidate.UserID = u.ID;
    candidate.Role = u.OrgRole;
    // Filled in before the two checks below, so that they judge the same principal the candidate
    // would be when calling in person.
    KM_ASSIGN_OR_RETURN(candidate.Manager, manager(candidate));
    if (!candidate.Can(kAccessRulesManage)) continue;
    auto owner = requireResourceOwner(ctx, q, candidate, resource_id);
    if (!owner) {
      // An error that AsError recognises is a refusal and only rules out this candidate. Any other
      // error must end the search, or a store failure would look like a shorter list of approvers.
      if (AsError(owner.error()) == nullptr) return Fail(owner.error());
      continue;
    }
    names.push_back(u.Name.empty() ? u.Email : u.Name);
    if (names.size() == kMaxApprovers) break;
  }
  return names;
}

Result<std::vector<sqlcgen::User>> activeUsers(const base::Context& ctx, const store::OrgQ& q) {
  return q.ListUsers(ctx, {.OrgID = "", .Status = std::string("active"), .Q = {}});
}

}  // namespace

// Works on the caller's q, so inside a write it reads through that transaction. The manager flag
// is queried for each candidate considered, which suits a single rule; the listing keeps the flags
// instead.
Result<std::vector<std::string>> Service::ruleApprovers(const base::Context& ctx, const store::OrgQ& q,
                                                        std::string_view org_id, std::string_view resource_id,
                                                        const std::vector<Identity>& excluded) {
  KM_ASSIGN_OR_RETURN(const auto users, activeUsers(ctx, q));
  return approversAmong(ctx, q, org_id, resource_id, excluded, users,
                        [&](const authn::Principal& c) { return isManager(ctx, q, org_id, c); });
}

// Refuses a rule that nobody could approve at the time of writing, as it would stay pending. If
// the only person with the needed rights creates a rule with approval on, the result is
// no_approver. `excluded` must hold the identities that ApproveAccessRule will turn away.
Status Service::requireApprover(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                const std::vector<Identity>& excluded, const AccessRuleInput& in) {
  if (!in.ApprovalRequired) return base::Ok();
  KM_ASSIGN_OR_RETURN(auto names, ruleApprovers(ctx, q, org_id, in.ResourceID, excluded));
  if (names.empty()) {
    return Fail(ErrBadRequest("no_approver", "approvalRequired",
                              "nobody else may approve this rule; turn approval off or let someone else manage it"));
  }
  return base::Ok();
}

Result<std::vector<AccessRuleView>> Service::ListAccessRules(const base::Context& ctx, const authn::Principal& p) {
  const std::string org = p.OrgID;
  auto q = Store.Org(org);
  KM_ASSIGN_OR_RETURN(auto rules, q.ListAccessRules(ctx));
  KM_ASSIGN_OR_RETURN(auto rule_ports, q.ListAllAccessRulePorts(ctx));
  KM_ASSIGN_OR_RETURN(auto rule_domains, q.ListAllAccessRuleDomains(ctx));
  // The ports and domains of all rules are read in one query each and grouped here by rule id,
  // which avoids two further queries for every rule.
  std::unordered_map<std::string, std::vector<std::string>> ports_of, domains_of;
  for (auto& r : rule_ports) ports_of[r.AccessRuleID].push_back(std::move(r.ResourcePortID));
  for (auto& r : rule_domains) domains_of[r.AccessRuleID].push_back(std::move(r.DomainID));
  KM_ASSIGN_OR_RETURN(const auto access, netAccess::Load(ctx, q, p));
  // Read once, so that all statuses in one listing refer to the same moment.
  const std::int64_t now = ms(Store.Now());
  const Identity me = creator(p);
  const bool manage = p.Can(kAccessRulesManage);
  const bool owner = p.Role == authz::kOwner;
  const bool resources_manage = p.Can(kResourcesManageRight);

  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  // The names depend only on the resource and the two excluded identities, so these form the key.
  // Ten pending rules for one app with the same creator and last editor cost a single search.
  std::map<Key, std::vector<std::string>> approvers_cache;
  // The approvers' candidates are read once per listing, not once per key:
  // the active users on the first pending rule, and each user's
  // network-manager flag on first need. The answer per key is the one
  // ruleApprovers gives.
  std::optional<std::vector<sqlcgen::User>> candidates;
  // Kept apart from the approvers because the flag depends on the user alone and so holds across
  // all keys.
  std::unordered_map<std::string, bool> manager_of;
  const auto manager = [&](const authn::Principal& c) -> Result<bool> {
    if (auto it = manager_of.find(c.UserID); it != manager_of.end()) return it->second;
    KM_ASSIGN_OR_RETURN(const bool m, isManager(ctx, q, org, c));
    manager_of.emplace(c.UserID, m);
    return m;
  };

  std::vector<AccessRuleView> out;
  for (auto& r : rules) {
    // A rule the caller may not see is left out without an error, which GetAccessRule then turns
    // into "not found".
    if (!access.sees(p, kAccessRulesRead, r.NetworkID)) continue;
    AccessRuleView v;
    v.ID = r.ID;
    v.Subject = subjectOf(r);
    v.ResourceID = r.ResourceID;
    v.ResourceName = r.ResourceName;
    // The lists can be moved out because each rule takes its own entry once. For a rule without
    // ports, operator[] supplies an empty list.
    v.PortIDs = std::move(ports_of[r.ID]);
    v.DomainIDs = std::move(domains_of[r.ID]);
    v.Description = r.Description;
    v.Path = r.Path;
    v.DeviceCheckID = r.DeviceCheckID.value_or("");
    v.DeviceCheckName = r.DeviceCheckName;
    v.ResourceKind = r.ResourceKind;
    v.ValidFrom = FromMs(r.ValidFrom);
    if (r.ValidUntil) v.ValidUntil = FromMs(*r.ValidUntil);
    v.MaxSessionAgeS = r.MaxSessionAgeS;
    v.ApprovalRequired = r.ApprovalRequired == 1;
    v.SSHUsers = sshUsers(r.SshUsers);
    v.InternetMode = r.InternetMode;
    v.ApprovedBy = r.ApprovedBy;
    if (r.ApprovedAt) v.ApprovedAt = FromMs(*r.ApprovedAt);
    v.Status = ruleStatus(now, r.ValidFrom, r.ValidUntil, v.ApprovalRequired, r.ApprovedBy);
    const bool known = !r.NetworkID.empty() && access.networks.contains(r.NetworkID);
    // On a network the caller's access knows, an owner may manage, and others need both
    // resources.manage and ownership of that network. Without such a network, the rule is left to
    // roles above the plain user. accessrules.manage is required in either case.
    v.CanManage = manage && (known ? (owner || (resources_manage && access.Ownership.nets.contains(r.NetworkID)))
                                   : p.Role != authz::kUser);
    // The creator and the last editor are the same two identities that ApproveAccessRule turns
    // away, so the flag below is not offered to them.
    const bool own = (me.first == r.CreatedByType && me.second == r.CreatedByID) ||
                     (me.first == r.UpdatedByType && me.second == r.UpdatedByID);
    v.CanApprove = v.CanManage && v.Status == "pending_approval" && !own;
    // Approvers are worked out only for pending rules the caller can manage, so a listing without
    // any never loads the candidates.
    if (v.Status == "pending_approval" && v.CanManage) {
      Key key{r.ResourceID, r.CreatedByType, r.CreatedByID, r.UpdatedByType, r.UpdatedByID};
      auto it = approvers_cache.find(key);
      if (it == approvers_cache.end()) {
        if (!candidates) {
          KM_ASSIGN_OR_RETURN(auto users, activeUsers(ctx, q));
          candidates = std::move(users);
        }
        KM_ASSIGN_OR_RETURN(auto names, approversAmong(ctx, q, org, r.ResourceID,
                                                       {{r.CreatedByType, r.CreatedByID},
                                                        {r.UpdatedByType, r.UpdatedByID}},
                                                       *candidates, manager));
        it = approvers_cache.emplace(std::move(key), std::move(names)).first;
      }
      // Copied, not moved, because later rules with the same key read the cached entry again.
      v.Approvers = it->second;
    }
    v.CreatedAt = FromMs(r.CreatedAt);
    out.push_back(std::move(v));
  }
  return out;
}

// Searches the caller's full listing, so visibility, status and rights are derived in one place.
// An unknown id and a rule the caller may not see give the same error.
Result<AccessRuleView> Service::GetAccessRule(const base::Context& ctx, const authn::Principal& p,
                                              std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto rules, ListAccessRules(ctx, p));
  for (auto& r : rules) {
    if (r.ID == id) return std::move(r);
  }
  return Fail(errNotFoundRule());
}

Result<AccessRuleView> Service::CreateAccessRule(const base::Context& ctx, const authn::Principal& p,
                                                 AccessRuleInput in) {
  // Has to come before the write, which relies on the defaults set here and dereferences
  // ValidFrom.
  KM_TRY(in.validate(Store.Now()));
  const std::string org = p.OrgID;
  // Made outside the write because the row, its children, the event, the audit record and the
  // final read all use it.
  const std::string id = secrets::NewID();
  const Identity me = creator(p);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_TRY(checkAccessRuleRefs(ctx, q, p, in));
    KM_TRY(requireResourceOwner(ctx, q, p, in.ResourceID));
    // Only the creator is excluded, as a new rule has no other editor yet.
    KM_TRY(requireApprover(ctx, q, org, {me}, in));
    const std::int64_t now = tx.NowMillis();
    const SubjectCols s = Cols(in.Subject);
    KM_TRY(q.CreateAccessRule(
        ctx, {.ID = id, .OrgID = "", .UserID = s.user, .TeamID = s.team, .TeamRoleID = s.team_role,
              .DeviceID = s.device, .Everyone = s.everyone, .ResourceID = in.ResourceID,
              .Description = in.Description, .Path = in.Path, .DeviceCheckID = Opt(in.DeviceCheckID),
              .ValidFrom = ms(*in.ValidFrom),
              .ValidUntil = in.ValidUntil ? std::optional<std::int64_t>(ms(*in.ValidUntil)) : std::nullopt,
              .MaxSessionAgeS = in.MaxSessionAgeS, .ApprovalRequired = in.ApprovalRequired ? 1 : 0,
              .SshUsers = jsonStr(in.SSHUsers), .InternetMode = in.InternetMode, .ApprovedBy = "",
              .ApprovedAt = std::nullopt, .CreatedByType = me.first, .CreatedByID = me.second, .CreatedAt = now,
              .UpdatedAt = now}));
    // Follows the insert of the rule, since these rows refer to it by id.
    KM_TRY(addAccessRuleChildren(ctx, q, id, in));
    tx.Emit(events::kOrgAccess, org, id);
    // The result of the audit call is the result of the write, so a failed audit record fails the
    // creation as well.
    return audit::Org(ctx, tx, org, p.Actor(), "access_rule.create", "access_rule", id, ruleDetails(in));
  }));
  return GetAccessRule(ctx, p, id);
}

Result<AccessRuleView> Service::UpdateAccessRule(const base::Context& ctx, const authn::Principal& p,
                                                 std::string_view rule_id, AccessRuleInput in) {
  KM_TRY(in.validate(Store.Now()));
  const std::string org = p.OrgID;
  const Identity me = creator(p);
  std::string id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto stored, notFound(q.GetAccessRule(ctx, rule_id), "access_rule"));
    id = stored.ID;
    // Compared before the other checks, so that the reference checks on the input and the
    // ownership check on the stored row concern the same resource.
    if (in.ResourceID != stored.ResourceID) {
      return Fail(ErrBadRequest("invalid_resource", "resourceId", "the resource of a rule cannot change"));
    }
    KM_TRY(checkAccessRuleRefs(ctx, q, p, in));
    KM_TRY(requireResourceOwner(ctx, q, p, stored.ResourceID));
    // Without this, an editor could skip the second person simply by sending the flag as false.
    // Only an org owner or a support principal may do so; leaving the flag on passes for everyone
    // who got this far.
    if (stored.ApprovalRequired == 1 && !in.ApprovalRequired && p.Role != authz::kOwner &&
        p.Kind != authn::kKindSupport) {
      return Fail(ErrForbidden("approval_owner_only", "only org owners may turn off the approval of a rule"));
    }
    // This update makes the caller the last editor, so the creator and the caller are excluded and
    // the previous editor is not. If A created the rule, B edited it and C edits it now, B may
    // approve it.
    KM_TRY(requireApprover(ctx, q, org, {{stored.CreatedByType, stored.CreatedByID}, me}, in));
    const std::int64_t now = tx.NowMillis();
    const SubjectCols s = Cols(in.Subject);
    // Every update empties the approver and the approval time, even when only the description
    // changes. A rule that requires approval therefore goes back to pending, and an earlier
    // approval never covers changed terms.
    KM_ASSIGN_OR_RETURN(
        auto changed,
        q.UpdateAccessRule(
            ctx, {.UserID = s.user, .TeamID = s.team, .TeamRoleID = s.team_role, .DeviceID = s.device,
                  .Everyone = s.everyone, .Description = in.Description, .Path = in.Path,
                  .DeviceCheckID = Opt(in.DeviceCheckID), .ValidFrom = ms(*in.ValidFrom),
                  .ValidUntil = in.ValidUntil ? std::optional<std::int64_t>(ms(*in.ValidUntil)) : std::nullopt,
                  .MaxSessionAgeS = in.MaxSessionAgeS, .ApprovalRequired = in.ApprovalRequired ? 1 : 0,
                  .SshUsers = jsonStr(in.SSHUsers), .InternetMode = in.InternetMode, .ApprovedBy = "",
                  .ApprovedAt = std::nullopt, .UpdatedByType = me.first, .UpdatedByID = me.second,
                  .UpdatedAt = now, .OrgID = "", .ID = id}));
    if (changed == 0) return Fail(errNotFoundRule());
    // The ports and domains are replaced as a whole. Without clearing them first, entries that the
    // new input dropped would remain in force.
    KM_TRY(q.ClearAccessRulePorts(ctx, id));
    KM_TRY(q.DeleteAccessRuleDomains(ctx, id));
    KM_TRY(addAccessRuleChildren(ctx, q, id, in));
    tx.Emit(events::kOrgAccess, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "access_rule.update", "access_rule", id, ruleDetails(in));
  }));
  return GetAccessRule(ctx, p, id);
}

Status Service::DeleteAccessRule(const base::Context& ctx, const authn::Principal& p, std::string_view rule_id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // The stored row is needed first, because it names the resource for the ownership check and
    // for the audit record.
    KM_ASSIGN_OR_RETURN(auto stored, notFound(q.GetAccessRule(ctx, rule_id), "access_rule"));
    KM_TRY(requireResourceOwner(ctx, q, p, stored.ResourceID));
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteAccessRule(ctx, stored.ID));
    if (deleted == 0) return Fail(errNotFoundRule());
    tx.Emit(events::kOrgAccess, org, stored.ID);
    return audit::Org(ctx, tx, org, p.Actor(), "access_rule.delete", "access_rule", stored.ID,
                      {{"resource_id", stored.ResourceID}});
  });
}

Result<AccessRuleView> Service::ApproveAccessRule(const base::Context& ctx, const authn::Principal& p,
                                                  std::string_view rule_id) {
  const std::string org = p.OrgID;
  const Identity me = creator(p);
  std::string id;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_ASSIGN_OR_RETURN(auto r, notFound(q.GetAccessRule(ctx, rule_id), "access_rule"));
    id = r.ID;
    // Ownership is checked before the approval state, so a caller without rights over the resource
    // does not learn whether the rule is pending or approved.
    KM_TRY(requireResourceOwner(ctx, q, p, r.ResourceID));
    if (r.ApprovalRequired != 1) return Fail(ErrConflict("approval_not_required", "this rule does not need approval"));
    if (!r.ApprovedBy.empty()) return Fail(ErrConflict("already_approved", "this rule is already approved"));
    // Both identities are compared by type and id. Leaving out the last editor would let someone
    // change a colleague's rule and then approve their own change.
    if ((me.first == r.CreatedByType && me.second == r.CreatedByID) ||
        (me.first == r.UpdatedByType && me.second == r.UpdatedByID)) {
      return Fail(ErrForbidden("own_access_rule",
                               "a rule must be approved by someone other than its creator and its last editor"));
    }
    const std::int64_t now = tx.NowMillis();
    // This is the same query that UpdateAccessRule uses and it sets the whole row, so every other
    // column must be carried over from r or it would be lost. The last editor also stays as
    // stored, since approving is not editing, and the port and domain rows are not touched.
    KM_ASSIGN_OR_RETURN(
        auto changed,
        q.UpdateAccessRule(ctx, {.UserID = r.UserID, .TeamID = r.TeamID, .TeamRoleID = r.TeamRoleID,
                                 .DeviceID = r.DeviceID, .Everyone = r.Everyone, .Description = r.Description,
                                 .Path = r.Path, .DeviceCheckID = r.DeviceCheckID, .ValidFrom = r.ValidFrom,
                                 .ValidUntil = r.ValidUntil, .MaxSessionAgeS = r.MaxSessionAgeS,
                                 .ApprovalRequired = r.ApprovalRequired, .SshUsers = r.SshUsers,
                                 .InternetMode = r.InternetMode, .ApprovedBy = p.Name, .ApprovedAt = now,
                                 .UpdatedByType = r.UpdatedByType, .UpdatedByID = r.UpdatedByID, .UpdatedAt = now,
                                 .OrgID = "", .ID = id}));
    if (changed == 0) return Fail(errNotFoundRule());
    tx.Emit(events::kOrgAccess, org, id);
    return audit::Org(ctx, tx, org, p.Actor(), "access_rule.approve", "access_rule", id,
                      {{"resource_id", r.ResourceID}});
  }));
  // Read after the write has finished, so the returned view shows the new approver and the status
  // that follows from it, which is still "scheduled" if the start lies ahead.
  return GetAccessRule(ctx, p, id);
}

}  // namespace kestramar::core
