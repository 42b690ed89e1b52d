// Entry points: entry nodes, their flows to published applications, their
// map section, and the per-visitor verdicts of entry sessions.

#include "internal/policy/entry.h"

#include <algorithm>
#include <set>

#include "internal/policy/compiler.h"
#include "internal/policy/exits.h"

namespace kestramar::policy {
namespace {

// All three conditions must hold. A verified external domain marked InternalOnly gets no served
// route, but compileEntry still lists it in certOnly.
bool Published(const Domain& dom) { return dom.External && dom.Verified && !dom.InternalOnly; }

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The rule's path and ports reach the domain's web port from outside.
bool PathAndPortsFit(const AccessRule& r, const Domain& dom, const AppPort& port) {
  // "domains" compares domain ids, not names. Other path values, such as "internal_only", give no
  // access from outside.
  bool path = r.Path == "any" || r.Path == "external_only" ||
              (r.Path == "domains" && Contains(r.Domains, dom.ID));
  // An empty port list covers every port of the application.
  return path && (r.Ports.empty() || Contains(r.Ports, port.ID));
}

// The cast lets a Duration with a finer tick than TimePoint be added without changing the result
// type; any remainder is cut toward zero.
TimePoint Plus(TimePoint t, Duration d) {
  return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

// The device's first IPv4 address, else its first address.
std::optional<Addr> FirstV4(const Device& d) {
  for (const Addr& a : d.Addrs)
    if (a.Is4()) return a;
  if (!d.Addrs.empty()) return d.Addrs.front();
  return std::nullopt;
}

}  // namespace

bool EntryActive(const OrgState& o, const Device& d, TimePoint now) {
  if (!o.usable(d, now)) return false;
  std::vector<std::string> flags = ActiveFlags(d);
  if (!Contains(flags, "entry")) return false;
  // A gateway stack is accepted before the lookup, so it needs no organisation node record.
  if (d.Kind == DeviceKind::kGatewayStack) return true;
  const OrgNode* on = o.org_nodes().Find(d.ID);
  // A missing node record counts the same as one with entry disabled.
  return on && on->EntryEnabled;
}

// The pointers refer into the snapshot's own table, so the result must not outlive the snapshot.
std::vector<const Domain*> sortedDomains(const OrgState& o) {
  std::vector<const Domain*> out;
  out.reserve(o.domains().size());
  // The table is in id order, so a stable sort by name leaves ties by id.
  for (const auto& [id, dom] : o.domains()) out.push_back(&dom);
  std::stable_sort(out.begin(), out.end(), [](const Domain* a, const Domain* b) { return a->FQDN < b->FQDN; });
  return out;
}

std::optional<AppPort> sidecarPort(const OrgState& o, const Domain& dom) {
  if (dom.PortID.empty()) return std::nullopt;
  const App* app = o.FindApp(dom.AppID);
  if (!app) return std::nullopt;
  for (const AppPort& p : app->Ports) {
    // Protocol 6 is TCP, so udp/53 in mode "http" is refused even when the domain names it.
    if (p.ID == dom.PortID && p.Proto == 6 && (p.Mode == "http" || p.Mode == "https")) return p;
  }
  return std::nullopt;
}

// A moment equal to now is ignored: it has already taken effect and is no future change.
void noteMoment(std::optional<TimePoint>& next, TimePoint t, TimePoint now) {
  if (t > now && (!next || t < *next)) next = t;
}

// The window is half-open: a rule valid from 15:00 until 16:00 holds at 15:00 sharp and no longer
// at 16:00 sharp. An unapproved rule notes no moment, because time alone cannot make it count. A
// rule still ahead notes just its start; its end is noted once the window is open.
bool ruleTimely(const AccessRule& r, TimePoint now, std::optional<TimePoint>& next) {
  if (r.NeedsApproval && !r.Approved) return false;
  if (r.ValidFrom > now) {
    noteMoment(next, r.ValidFrom, now);
    return false;
  }
  if (r.ValidUntil) {
    if (!(*r.ValidUntil > now)) return false;
    noteMoment(next, *r.ValidUntil, now);
  }
  return true;
}

// Timeliness is tested before the path and ports, so a rule that does not fit can still note a
// moment. Stopping at the first fitting rule loses nothing: the answer stays true until that rule
// ends, and ruleTimely has noted that end.
bool externalRule(const OrgState& o, const Domain& dom, const AppPort& port, TimePoint now,
                  std::optional<TimePoint>& next, bool everyone_only) {
  for (const AccessRule& r : o.access_rules()) {
    if (r.AppID != dom.AppID) continue;
    if (everyone_only && !r.Subject.Everyone) continue;
    if (!ruleTimely(r, now, next)) continue;
    if (PathAndPortsFit(r, dom, port)) return true;
  }
  return false;
}

bool externallyGranted(const OrgState& o, const Domain& dom, const AppPort& port, TimePoint now,
                       std::optional<TimePoint>& next) {
  return externalRule(o, dom, port, now, next, false);
}

bool openToEveryone(const OrgState& o, const Domain& dom, const AppPort& port, TimePoint now,
                    std::optional<TimePoint>& next) {
  return externalRule(o, dom, port, now, next, true);
}

void entryFlows(const OrgState& o, Access& acc, TimePoint now) {
  std::vector<DevIdx> entries;
  for (DevIdx i = 0; i < o.DeviceCount(); ++i)
    if (EntryActive(o, o.DeviceAt(i), now)) entries.push_back(i);
  // Leaving before the rules are read keeps acc.next free of entry moments when there is no entry
  // node.
  if (entries.empty()) return;
  for (const Domain* dom : sortedDomains(o)) {
    if (!Published(*dom)) continue;
    std::optional<AppPort> port = sidecarPort(o, *dom);
    if (!port || !externallyGranted(o, *dom, *port, now, acc.next)) continue;
    // The pointer needs no null check, since sidecarPort gave a port only after finding this same
    // application.
    const App* app = o.FindApp(dom->AppID);
    // Behind a gateway the host must be covered by named() or parse as an address. A plain name
    // such as wiki.internal that is neither gets no flow.
    if (!app->GatewayDevice.empty() && !named(o, app) && !parseHostAddr(app->Host)) continue;
    for (DevIdx t : targets(o, *app, now)) {
      for (DevIdx e : entries) {
        if (e == t) continue;
        // Each flow carries exactly one domain and one port, which compileEntry reads back with
        // front(). A domain with two targets and two entry nodes gives up to four flows.
        Flow f;
        f.src = endOf(o, o, e);
        f.dst = endOf(o, o, t);
        f.app = app;
        f.ports = {*port};
        f.host = app->Host;
        f.domains = {dom->ID};
        f.entry = true;
        acc.add(std::move(f));
      }
    }
  }
}

// Builds the section from the flows that entryFlows added, so that must have run on acc first. The
// access record is const here, and moments found while looking for rules for everyone go to `next`
// instead.
void compileEntry(const OrgState& o, controlproto::Netmap& nm, const Device& d, const Access& acc,
                  TimePoint now, std::optional<TimePoint>& next) {
  if (!EntryActive(o, d, now)) return;
  auto self = o.DeviceIndex(d.ID);
  if (!self) return;
  controlproto::EntryService svc;
  const bool stack = d.Kind == DeviceKind::kGatewayStack;
  svc.acmeEmail = stack ? std::string() : o.acme_email();
  svc.namespace_ = stack ? std::string("shared") : "org:" + o.org().ID;
  // The views point at domain ids held by the snapshot, which stay in place for the whole call.
  std::set<std::string_view> seen;
  std::set<std::string> names;
  for (std::uint32_t fi : acc.FlowsOf(0, *self)) {
    const Flow& f = acc.flows[fi];
    if (!f.entry || !f.src.is(*self) || f.domains.empty() || f.ports.empty() ||
        seen.contains(f.domains.front())) {
      continue;
    }
    const Domain* dom = o.domains().Find(f.domains.front());
    if (!dom) continue;
    const AppPort& port = f.ports.front();
    std::optional<Addr> target;
    if (!f.app->HostDevice.empty()) {
      target = FirstV4(deviceOf(o, f.dst));
    } else if (auto a = namedAddr(o, f)) {
      target = a;
    } else {
      target = parseHostAddr(f.host);
    }
    if (!target || !target->IsValid()) continue;
    // Marked only once a usable address is found, so a flow without one leaves the domain open for
    // its next target. The first usable target wins.
    seen.insert(dom->ID);
    if (!dom->CertName.empty()) names.insert(dom->CertName);
    controlproto::EntryDomain ed;
    ed.id = dom->ID;
    ed.fqdn = dom->FQDN;
    ed.target = AddrPort(*target, port.First);
    ed.tls = port.Mode == "https";
    ed.publicPaths = dom->PublicPaths;
    // A rule for everyone replaces the domain's own public paths: {"/health"} becomes {"/"}.
    if (openToEveryone(o, *dom, port, now, next)) ed.publicPaths = {"/"};
    ed.injectHeaders = dom->InjectHeaders;
    ed.strict = o.entry_strict();
    svc.domains.push_back(std::move(ed));
  }
  std::stable_sort(svc.domains.begin(), svc.domains.end(),
                   [](const auto& a, const auto& b) { return a.fqdn < b.fqdn; });
  // These domains need no rule and no flow; they are listed for every active entry node.
  for (const Domain* dom : sortedDomains(o)) {
    if (!dom->External || !dom->Verified || !dom->InternalOnly) continue;
    svc.certOnly.push_back(dom->FQDN);
    if (!dom->CertName.empty()) names.insert(dom->CertName);
  }
  // The set sorts the names and drops repeats, so two domains sharing one certificate name yield
  // it once.
  svc.dns01.assign(names.begin(), names.end());
  nm.services.entry = std::move(svc);
}

TimePoint earliest(TimePoint a, TimePoint b) {
  if (a == TimePoint{}) return b;
  if (b != TimePoint{} && b < a) return b;
  return a;
}

// Only the first filled field of UserID, TeamID and RoleID decides. A subject with none of them,
// such as everyone or a device, covers no user here.
bool coversUser(const OrgState& o, std::string_view user_id, const Subject& s) {
  if (!s.UserID.empty()) return s.UserID == user_id;
  const std::vector<Membership>* ms = o.memberships().Find(user_id);
  if (!s.TeamID.empty()) {
    return ms && std::any_of(ms->begin(), ms->end(), [&](const Membership& m) { return m.TeamID == s.TeamID; });
  }
  if (!s.RoleID.empty()) {
    return ms && std::any_of(ms->begin(), ms->end(), [&](const Membership& m) { return m.RoleID == s.RoleID; });
  }
  return false;
}

EntryAccess EntryAccessUntil(const OrgState& o, std::string_view user_id, std::string_view domain_id,
                             TimePoint now) {
  const EntryAccess denied;
  const User* user = o.FindUser(user_id);
  if (!user || !user->Active || !o.org().Active) return denied;
  const Domain* dom = o.domains().Find(domain_id);
  if (!dom || !Published(*dom)) return denied;
  std::optional<AppPort> port = sidecarPort(o, *dom);
  if (!port) return denied;
  // The user's sign-in lies within the age limit.
  auto fresh = [&](Duration age) {
    // A user without a recorded sign-in is not fresh under any age limit.
    return user->LastLogin && Plus(*user->LastLogin, age) > now;
  };
  if (dom->MaxSessionAge > Duration::zero() && !fresh(dom->MaxSessionAge)) return denied;

  std::optional<TimePoint> scratch;  // change moments are not wanted here
  bool counted = false, unlimited = false;
  TimePoint latest{};
  for (const AccessRule& r : o.access_rules()) {
    // Rules that ask for a device check are left out, so they can neither admit the user nor
    // extend the time.
    if (r.AppID != dom->AppID || !r.DeviceCheckID.empty() || !ruleTimely(r, now, scratch)) continue;
    if (r.MaxSessionAge > Duration::zero() && !fresh(r.MaxSessionAge)) continue;
    if (!coversUser(o, user_id, r.Subject) || !PathAndPortsFit(r, *dom, *port)) continue;
    counted = true;
    // Within one rule the earlier limit counts: sign-in at 11:30 plus 8h is 19:30, but a
    // ValidUntil of 16:00 makes it 16:00. Across rules the latest limit wins, and one rule without
    // a limit outweighs them all.
    TimePoint limit{};
    if (r.MaxSessionAge > Duration::zero()) limit = Plus(*user->LastLogin, r.MaxSessionAge);
    if (r.ValidUntil) limit = earliest(limit, *r.ValidUntil);
    if (limit == TimePoint{}) {
      unlimited = true;
    } else if (limit > latest) {
      latest = limit;
    }
  }
  if (!counted) return denied;
  TimePoint dom_limit{};
  if (dom->MaxSessionAge > Duration::zero()) dom_limit = Plus(*user->LastLogin, dom->MaxSessionAge);
  // The domain's own age caps the result even when a rule is unlimited: sign-in at 11:30 with 1h
  // gives 12:30.
  return EntryAccess{unlimited ? dom_limit : earliest(dom_limit, latest), true};
}

std::vector<std::string> Groups(const OrgState& o, std::string_view user_id) {
  std::vector<std::string> out;
  const std::vector<Membership>* ms = o.memberships().Find(user_id);
  if (!ms) return out;
  for (const Membership& m : *ms) {
    const std::string* team = o.teams().Find(m.TeamID);
    std::string name = team ? *team : std::string();
    const std::string* role = m.RoleID.empty() ? nullptr : o.roles().Find(m.RoleID);
    // The combined name must be built before the next step moves `name` away.
    if (role && !role->empty()) out.push_back(name + "/" + *role);
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Only the name asked for is normalised; the stored FQDN is compared as it is. If two domains
// share a name, the one with the lower id is returned.
const Domain* DomainByName(const OrgState& o, std::string_view name) {
  std::string n = NormalizeName(name);
  for (const auto& [id, dom] : o.domains())
    if (dom.FQDN == n) return &dom;
  return nullptr;
}

}  // namespace kestramar::policy
