/*
 * Turns JSON text or builder calls into OrgRows, the row tables that BuildSnapshot makes into an
 * OrgState. ReadFixture parses the text and hands the top object to ReadOrg, which fills the rows
 * section by section through Obj getters and calls itself for partner organisations. Each reader
 * has to finish asking for members before Done runs, because Done refuses whatever was not asked
 * for. Bad JSON input comes back as a failed Result naming the path, while TableBuilder throws
 * std::invalid_argument on text it can't parse. TableBuilder gathers rows through its Add methods,
 * and Build copies them into the same OrgRows form.
 */
#include "internal/policy/fixture.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/controlproto/time.h"
#include "platform/base/encoding.h"

namespace kestramar::policy {
namespace {

namespace json = boost::json;
using base::Fail;
using base::Result;
using base::Status;

// One JSON object of the fixture: typed getters that remember which members
// were read, so that Done can refuse the rest.
class Obj {
 public:
  // The path is the prefix for error messages. It starts as "fixture" and grows as readers
  // descend, for example to "fixture.devices[0].kind".
  Obj(const json::object& o, std::string path) : o_(o), path_(std::move(path)) {}

  // Marks the key as seen before looking it up, so asking for an absent member is harmless. A null
  // value is reported as nullptr, exactly like a missing member, yet it still counts as read and
  // passes Done.
  const json::value* Get(std::string_view key) {
    seen_.insert(std::string(key));
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  std::string Path(std::string_view key) const { return path_ + "." + std::string(key); }

  // An absent or null member returns Ok and leaves out untouched. Callers rely on this for
  // defaults: they set the field first, then call the getter, which overwrites it if the member is
  // there. Bool, Int and Strs keep the same rule.
  Status Str(std::string_view key, std::string& out) {
    const json::value* v = Get(key);
    if (!v) return base::Ok();
    if (!v->is_string()) return Fail(Path(key) + ": want a string");
    out = std::string(v->get_string());
    return base::Ok();
  }
  Status Bool(std::string_view key, bool& out) {
    const json::value* v = Get(key);
    if (!v) return base::Ok();
    if (!v->is_bool()) return Fail(Path(key) + ": want true or false");
    out = v->get_bool();
    return base::Ok();
  }
  template <class I>
  Status Int(std::string_view key, I& out) {
    const json::value* v = Get(key);
    if (!v) return base::Ok();
    // Boost.JSON stores a number as int64 only when it is written as an integer that fits, so 5.0
    // and 1e3 are doubles and are refused here, as are integers above the int64 maximum.
    if (!v->is_int64()) return Fail(Path(key) + ": want an integer");
    out = static_cast<I>(v->get_int64());
    return base::Ok();
  }
  Status Strs(std::string_view key, std::vector<std::string>& out) {
    const json::value* v = Get(key);
    if (!v) return base::Ok();
    if (!v->is_array()) return Fail(Path(key) + ": want a list of strings");
    // A list that is present replaces the default instead of adding to it. If a later entry is not
    // a string, out keeps the entries already copied, so a caller must not use it after a failure.
    out.clear();
    for (const json::value& e : v->get_array()) {
      if (!e.is_string()) return Fail(Path(key) + ": want a list of strings");
      out.emplace_back(e.get_string());
    }
    return base::Ok();
  }
  Status Time(std::string_view key, TimePoint& out) {
    std::string text;
    KM_TRY(Str(key, text));
    // Covers both an absent member and an empty string: out keeps whatever the caller put there.
    if (text.empty()) return base::Ok();
    auto t = controlproto::ParseTime(text);
    if (!t) return Fail(t.error().Wrap(Path(key)));
    out = *t;
    return base::Ok();
  }
  // Handles absence itself instead of leaving it to Time, because Time reports Ok for a missing
  // member and out would then be set to the default t rather than stay as it was.
  Status OptTime(std::string_view key, std::optional<TimePoint>& out) {
    if (!o_.contains(key) || o_.at(key).is_null()) {
      // This branch never reaches Get, so the key has to be marked by hand. Without it, a member
      // written as null would be refused by Done as unknown.
      seen_.insert(std::string(key));
      return base::Ok();
    }
    TimePoint t{};
    KM_TRY(Time(key, t));
    out = t;
    return base::Ok();
  }
  // Defined after ParseDuration, which it calls.
  Status Dur(std::string_view key, Duration& out);
  Status AddrOf(std::string_view key, Addr& out) {
    std::string text;
    KM_TRY(Str(key, text));
    if (text.empty()) return base::Ok();
    auto a = Addr::Parse(text);
    if (!a) return Fail(a.error().Wrap(Path(key)));
    out = *a;
    return base::Ok();
  }
  Status PrefixOf(std::string_view key, Prefix& out) {
    std::string text;
    KM_TRY(Str(key, text));
    if (text.empty()) return base::Ok();
    auto p = Prefix::Parse(text);
    if (!p) return Fail(p.error().Wrap(Path(key)));
    out = *p;
    return base::Ok();
  }
  // Reads a list of strings and runs parse over each one. The parser takes a string_view and
  // returns a Result, which lets Addr, Prefix, AddrPort, ParsePort and ParseSubject share this
  // loop. Unlike Strs, it empties out even when the member is absent, so a default list set
  // beforehand does not survive. An error carries the path of the list, not the index of the
  // entry.
  template <class T, class F>
  Status List(std::string_view key, std::vector<T>& out, F parse) {
    std::vector<std::string> texts;
    KM_TRY(Strs(key, texts));
    out.clear();
    for (const std::string& t : texts) {
      auto v = parse(t);
      if (!v) return Fail(v.error().Wrap(Path(key)));
      out.push_back(*v);
    }
    return base::Ok();
  }
  Status Addrs(std::string_view key, std::vector<Addr>& out) {
    return List(key, out, [](std::string_view t) { return Addr::Parse(t); });
  }
  Status Prefixes(std::string_view key, std::vector<Prefix>& out) {
    return List(key, out, [](std::string_view t) { return Prefix::Parse(t); });
  }
  // A nested object, or nothing when the member is absent.
  Result<std::optional<Obj>> Child(std::string_view key) {
    const json::value* v = Get(key);
    if (!v) return std::optional<Obj>();
    if (!v->is_object()) return Fail(Path(key) + ": want an object");
    return std::optional<Obj>(Obj(v->get_object(), Path(key)));
  }
  // Yields nullptr for an absent list, which callers can tell apart from an empty one. The pointer
  // refers into the parsed document and lives no longer than that does.
  Result<const json::array*> Array(std::string_view key) {
    const json::value* v = Get(key);
    if (!v) return static_cast<const json::array*>(nullptr);
    if (!v->is_array()) return Fail(Path(key) + ": want a list");
    return &v->get_array();
  }
  // The members of the object, for maps keyed by id.
  const json::object& raw() const { return o_; }
  const std::string& path() const { return path_; }

  // Call it last, after every getter for this object has run; a key that is first asked for later
  // would be refused here. It stops at the first unknown member and looks at this level only.
  Status Done() const {
    for (const auto& kv : o_) {
      if (!seen_.count(std::string(kv.key()))) {
        return Fail(fmt::format("{}: unknown member {}", path_, base::Quote(kv.key())));
      }
    }
    return base::Ok();
  }

 private:
  // A reference, not a copy: the parsed JSON value must outlive this Obj and the children taken
  // from it.
  const json::object& o_;
  std::string path_;
  // Keys asked for so far, whether or not the object has them.
  std::set<std::string> seen_;
};

// Takes one integer followed by one unit. "90m" gives n = 90 and the unit "m"; "1h30m" leaves
// "h30m" as the unit and is refused, and so is a bare "15". Empty text means zero.
Result<Duration> ParseDuration(std::string_view text) {
  if (text.empty()) return Duration::zero();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Building this before testing ec is sound, since from_chars leaves p within the text or at its
  // end on failure too.
  std::string_view unit(p, static_cast<std::size_t>(text.data() + text.size() - p));
  if (ec != std::errc()) return Fail(fmt::format("invalid duration {}", base::Quote(text)));
  using namespace std::chrono;
  if (unit == "s") return duration_cast<Duration>(seconds(n));
  if (unit == "m") return duration_cast<Duration>(minutes(n));
  if (unit == "h") return duration_cast<Duration>(hours(n));
  // A day counts as exactly 24 hours, so "2d" is 48 hours.
  if (unit == "d") return duration_cast<Duration>(hours(24 * n));
  return Fail(fmt::format("invalid duration {}", base::Quote(text)));
}

// Has no early return for an absent member: the text stays empty, ParseDuration turns it into
// zero, and out is overwritten with that. A default set before the call is therefore lost, unlike
// with Str or Int.
Status Obj::Dur(std::string_view key, Duration& out) {
  std::string text;
  KM_TRY(Str(key, text));
  auto d = ParseDuration(text);
  if (!d) return Fail(d.error().Wrap(Path(key)));
  out = *d;
  return base::Ok();
}

// Iterates a list member whose entries are objects.
template <class F>
Status EachObject(Obj& parent, std::string_view key, F fn) {
  KM_ASSIGN_OR_RETURN(const json::array* arr, parent.Array(key));
  if (!arr) return base::Ok();
  for (std::size_t i = 0; i < arr->size(); ++i) {
    // The index goes into the path, so an error in the third user reads "fixture.users[2]".
    std::string path = fmt::format("{}[{}]", parent.Path(key), i);
    if (!(*arr)[i].is_object()) return Fail(path + ": want an object");
    Obj o((*arr)[i].get_object(), path);
    KM_TRY(fn(o));
    KM_TRY(o.Done());
  }
  return base::Ok();
}

// Iterates an object member used as a map from id to value.
template <class F>
Status EachMember(Obj& parent, std::string_view key, F fn) {
  KM_ASSIGN_OR_RETURN(std::optional<Obj> m, parent.Child(key));
  if (!m) return base::Ok();
  for (const auto& kv : m->raw()) {
    KM_TRY(fn(std::string(kv.key()), kv.value(), m->Path(kv.key())));
  }
  return base::Ok();
}

// Joins the two iterations above: the key is the id and the value is an object, checked with Done
// once fn has read it. The id is not repeated inside the object; an "id" member there would be
// refused unless fn asks for it.
template <class F>
Status EachObjectMember(Obj& parent, std::string_view key, F fn) {
  return EachMember(parent, key,
                    [&](std::string id, const json::value& v, const std::string& path) -> Status {
                      if (!v.is_object()) return Fail(path + ": want an object");
                      Obj o(v.get_object(), path);
                      KM_TRY(fn(std::move(id), o));
                      return o.Done();
                    });
}

Result<Addr> AddrValue(const json::value& v, const std::string& path) {
  if (!v.is_string()) return Fail(path + ": want an address");
  auto a = Addr::Parse(v.get_string());
  if (!a) return Fail(a.error().Wrap(path));
  return *a;
}

// All entries are reported under the path of the list, without an index. An empty list is accepted
// and gives an empty vector.
Result<std::vector<Addr>> AddrList(const json::value& v, const std::string& path) {
  if (!v.is_array()) return Fail(path + ": want a list of addresses");
  std::vector<Addr> out;
  for (const json::value& e : v.get_array()) {
    KM_ASSIGN_OR_RETURN(Addr a, AddrValue(e, path));
    out.push_back(a);
  }
  return out;
}

// For values whose layout belongs to controlproto: the value is turned back into text and given to
// its FromJSON. Obj does not track members inside such a record, so Done has no say over them.
template <class T>
Status DecodeRecord(const json::value& v, const std::string& path, T& out) {
  auto st = controlproto::FromJSON(json::serialize(v), out);
  if (!st) return Fail(st.error().Wrap(path));
  return base::Ok();
}

// Sets defaults first and lets the getters replace them. The id must be read before everything
// else, because the default name and the default node key are derived from it.
Status ReadDevice(Obj& o, Device& d) {
  KM_TRY(o.Str("id", d.ID));
  d.Name = d.ID;
  d.Approved = true;
  KM_TRY(o.Str("name", d.Name));
  // The default kind is held as text, so a given kind and the default go through the same
  // ParseDeviceKind call.
  std::string kind(DeviceKindText(DeviceKind::kStationaryUser));
  KM_TRY(o.Str("kind", kind));
  auto device_kind = ParseDeviceKind(kind);
  if (!device_kind) return Fail(o.Path("kind") + ": unknown device kind \"" + kind + "\"");
  d.Kind = *device_kind;
  KM_TRY(o.Str("owner", d.OwnerUserID));
  KM_TRY(o.Str("network", d.NetworkID));
  // The derived key is written out as text, replaced by "nodeKey" if the fixture has one, and
  // parsed back. Both cases thus end in the same UnmarshalText call.
  d.NodeKey = FixtureKey(d.ID);
  std::string key = d.NodeKey.String();
  KM_TRY(o.Str("nodeKey", key));
  if (auto st = d.NodeKey.UnmarshalText(key); !st) return Fail(st.error().Wrap(o.Path("nodeKey")));
  std::string disco;
  KM_TRY(o.Str("discoKey", disco));
  if (auto st = d.DiscoKey.UnmarshalText(disco); !st) return Fail(st.error().Wrap(o.Path("discoKey")));
  KM_TRY(o.Addrs("addrs", d.Addrs));
  KM_TRY(o.List("endpoints", d.Endpoints, [](std::string_view t) { return AddrPort::Parse(t); }));
  KM_TRY(o.Int("homeRelay", d.HomeRelay));
  KM_TRY(o.Bool("approved", d.Approved));
  KM_TRY(o.Bool("blocked", d.Blocked));
  KM_TRY(o.OptTime("keyExpiry", d.KeyExpiry));
  KM_TRY(o.Bool("online", d.Online));
  KM_TRY(o.OptTime("lastSeen", d.LastSeen));
  KM_TRY(o.Str("os", d.OS));
  KM_TRY(o.Str("osVersion", d.OSVersion));
  KM_TRY(o.Str("agentVersion", d.AgentVersion));
  // Posture is left at its default when the member is absent; otherwise the whole value goes to
  // DecodeRecord.
  if (const json::value* p = o.Get("posture")) KM_TRY(DecodeRecord(*p, o.Path("posture"), d.Posture));
  KM_TRY(o.Strs("flags", d.Flags));
  KM_TRY(o.Strs("caps", d.Capabilities));
  KM_TRY(o.Str("relayCert", d.RelayCert));
  KM_TRY(o.Bool("exitAllowLan", d.ExitAllowLAN));
  KM_TRY(o.Bool("exitDown", d.ExitDown));
  KM_TRY(o.Prefixes("collisions", d.Collisions));
  KM_TRY(o.Bool("diagnostic", d.Diagnostic));
  KM_TRY(o.Str("wireguard", d.WireGuard));
  KM_TRY(o.Int("wireguardPort", d.WireGuardPort));
  return base::Ok();
}

Status ReadApp(Obj& o, App& a) {
  KM_TRY(o.Str("id", a.ID));
  // Must follow the read of "id", as the name falls back to it.
  a.Name = a.ID;
  KM_TRY(o.Str("name", a.Name));
  std::string kind(AppKindText(AppKind::kApp));
  KM_TRY(o.Str("kind", kind));
  auto app_kind = ParseAppKind(kind);
  if (!app_kind) return Fail(o.Path("kind") + ": unknown resource kind \"" + kind + "\"");
  a.Kind = *app_kind;
  KM_TRY(o.Str("description", a.Description));
  KM_TRY(o.Str("icon", a.Icon));
  KM_TRY(o.Str("hostDevice", a.HostDevice));
  KM_TRY(o.Str("gateway", a.GatewayDevice));
  KM_TRY(o.Str("host", a.Host));
  KM_TRY(o.Bool("container", a.Container));
  KM_TRY(o.Str("network", a.Network));
  // Each entry uses the text form of ParsePort, such as "web=tcp/8080:http".
  KM_TRY(o.List("ports", a.Ports, ParsePort));
  KM_TRY(o.PrefixOf("cidr", a.CIDR));
  KM_TRY(o.Str("failure", a.Failure));
  KM_TRY(o.Str("failover", a.Failover));
  KM_TRY(o.Strs("patterns", a.Patterns));
  KM_TRY(o.Prefixes("blocks", a.Blocks));
  return base::Ok();
}

// The subject is in effect required: when it is absent the text stays empty, and ParseSubject
// refuses that because it has no colon. The other members may be left out.
Status ReadRule(Obj& o, AccessRule& r) {
  KM_TRY(o.Str("id", r.ID));
  std::string subject;
  KM_TRY(o.Str("subject", subject));
  auto s = ParseSubject(subject);
  if (!s) return Fail(s.error().Wrap(o.Path("subject")));
  r.Subject = *s;
  KM_TRY(o.Str("app", r.AppID));
  KM_TRY(o.Strs("ports", r.Ports));
  r.Path = "any";
  KM_TRY(o.Str("path", r.Path));
  KM_TRY(o.Str("check", r.DeviceCheckID));
  KM_TRY(o.Time("validFrom", r.ValidFrom));
  KM_TRY(o.OptTime("validUntil", r.ValidUntil));
  KM_TRY(o.Dur("maxSessionAge", r.MaxSessionAge));
  KM_TRY(o.Bool("needsApproval", r.NeedsApproval));
  KM_TRY(o.Bool("approved", r.Approved));
  KM_TRY(o.Strs("domains", r.Domains));
  KM_TRY(o.Strs("sshUsers", r.SSHUsers));
  KM_TRY(o.Str("internet", r.Internet));
  KM_TRY(o.Time("created", r.Created));
  return base::Ok();
}

Status ReadShare(Obj& o, Share& s) {
  KM_TRY(o.Str("id", s.ID));
  KM_TRY(o.Str("source", s.Source));
  KM_TRY(o.Str("target", s.Target));
  KM_TRY(o.Str("app", s.AppID));
  KM_TRY(o.Strs("ports", s.Ports));
  KM_TRY(o.Str("check", s.DeviceCheckID));
  KM_TRY(o.OptTime("validUntil", s.ValidUntil));
  // Each subject goes through ParseSubject, so one malformed entry fails the whole share. An
  // absent list gives no subjects and no error.
  KM_TRY(o.List("subjects", s.Subjects, ParseSubject));
  KM_TRY(o.Time("created", s.Created));
  return base::Ok();
}

Status ReadDomain(Obj& o, Domain& d) {
  KM_TRY(o.Str("id", d.ID));
  KM_TRY(o.Str("fqdn", d.FQDN));
  KM_TRY(o.Bool("external", d.External));
  KM_TRY(o.Bool("verified", d.Verified));
  KM_TRY(o.Str("app", d.AppID));
  KM_TRY(o.Str("port", d.PortID));
  KM_TRY(o.Bool("internalOnly", d.InternalOnly));
  KM_TRY(o.Strs("publicPaths", d.PublicPaths));
  KM_TRY(o.Bool("injectHeaders", d.InjectHeaders));
  KM_TRY(o.Dur("maxSessionAge", d.MaxSessionAge));
  KM_TRY(o.Str("cert", d.Cert));
  KM_TRY(o.Str("certName", d.CertName));
  return base::Ok();
}

// The "os" list goes through EachObject, so unknown members inside a requirement are refused
// there; the check object itself is covered by the Done of the caller.
Status ReadCheck(Obj& o, DeviceCheck& c) {
  KM_TRY(o.Str("name", c.Name));
  KM_TRY(o.Str("minAgentVersion", c.MinAgentVersion));
  KM_TRY(EachObject(o, "os", [&](Obj& r) -> Status {
    OSRequirement req;
    KM_TRY(r.Str("os", req.OS));
    KM_TRY(r.Str("minVersion", req.MinVersion));
    c.OS.push_back(std::move(req));
    return base::Ok();
  }));
  KM_TRY(o.Bool("diskEncryption", c.DiskEncryption));
  KM_TRY(o.Bool("screenLock", c.ScreenLock));
  KM_TRY(o.Bool("forbidRoot", c.ForbidRoot));
  return base::Ok();
}

// Turns a map such as {"t1": "Ops"} into one row of id and name per member. Teams, networks and
// roles share this form.
Status ReadNames(Obj& top, std::string_view key, Rows<std::string>& out) {
  return EachMember(top, key, [&](std::string id, const json::value& v, const std::string& path) -> Status {
    if (!v.is_string()) return Fail(path + ": want a name");
    out.emplace_back(std::move(id), std::string(v.get_string()));
    return base::Ok();
  });
}

Status ReadAppAddrs(Obj& top, std::string_view key, Rows<Addr>& out) {
  return EachMember(top, key, [&](std::string id, const json::value& v, const std::string& path) -> Status {
    KM_ASSIGN_OR_RETURN(Addr a, AddrValue(v, path));
    out.emplace_back(std::move(id), a);
    return base::Ok();
  });
}

// Reads one organisation, either the top object or an entry of "partners". It leaves top.Done to
// the caller, so a section added here is accepted at both levels. Rows are filled as it goes, and
// a failure leaves them partly filled; callers drop them in that case.
Status ReadOrg(Obj& top, OrgRows& rows) {
  rows.Org.Active = true;
  if (auto org = top.Child("org"); !org) {
    return Fail(org.error());
  } else if (*org) {
    Obj& o = **org;
    KM_TRY(o.Str("id", rows.Org.ID));
    KM_TRY(o.Str("slug", rows.Org.Slug));
    KM_TRY(o.Str("name", rows.Org.Name));
    KM_TRY(o.Bool("active", rows.Org.Active));
    KM_TRY(o.Done());
  }
  KM_TRY(EachObject(top, "users", [&](Obj& o) -> Status {
    User u;
    // Users are active unless the fixture says otherwise, as are organisations; devices and routes
    // are likewise approved by default.
    u.Active = true;
    KM_TRY(o.Str("id", u.ID));
    KM_TRY(o.Str("email", u.Email));
    KM_TRY(o.Str("name", u.Name));
    KM_TRY(o.Bool("active", u.Active));
    KM_TRY(o.OptTime("lastLogin", u.LastLogin));
    rows.Users.push_back(std::move(u));
    return base::Ok();
  }));
  KM_TRY(ReadNames(top, "teams", rows.Teams));
  KM_TRY(ReadNames(top, "networks", rows.Networks));
  KM_TRY(ReadNames(top, "roles", rows.Roles));
  KM_TRY(EachObject(top, "memberships", [&](Obj& o) -> Status {
    std::string user;
    Membership m;
    KM_TRY(o.Str("user", user));
    KM_TRY(o.Str("team", m.TeamID));
    KM_TRY(o.Str("role", m.RoleID));
    rows.Memberships.emplace_back(std::move(user), std::move(m));
    return base::Ok();
  }));
  KM_TRY(EachObject(top, "devices", [&](Obj& o) -> Status {
    Device d;
    KM_TRY(ReadDevice(o, d));
    rows.Devices.push_back(std::move(d));
    return base::Ok();
  }));
  // Walked by hand rather than with EachObject, because the entries are decoded whole by
  // DecodeRecord and an Obj would find none of their members read.
  KM_ASSIGN_OR_RETURN(const json::array* relays, top.Array("sharedRelays"));
  if (relays) {
    for (std::size_t i = 0; i < relays->size(); ++i) {
      controlproto::RelayRegion r;
      KM_TRY(DecodeRecord((*relays)[i], fmt::format("{}[{}]", top.Path("sharedRelays"), i), r));
      rows.SharedRelays.push_back(std::move(r));
    }
  }
  KM_TRY(EachObjectMember(top, "orgNodes", [&](std::string id, Obj& o) -> Status {
    OrgNode n;
    KM_TRY(o.Int("regionId", n.RegionID));
    KM_TRY(o.Str("region", n.Region));
    KM_TRY(o.Str("hostname", n.Hostname));
    KM_TRY(o.Int("relayPort", n.RelayPort));
    KM_TRY(o.Int("stunPort", n.STUNPort));
    KM_TRY(o.Bool("relayEnabled", n.RelayEnabled));
    KM_TRY(o.Bool("entryEnabled", n.EntryEnabled));
    KM_TRY(o.Str("ipv4", n.IPv4));
    KM_TRY(o.Str("ipv6", n.IPv6));
    rows.OrgNodes.emplace_back(std::move(id), std::move(n));
    return base::Ok();
  }));
  KM_TRY(EachObject(top, "apps", [&](Obj& o) -> Status {
    App a;
    KM_TRY(ReadApp(o, a));
    rows.Apps.push_back(std::move(a));
    return base::Ok();
  }));
  KM_TRY(EachObject(top, "rules", [&](Obj& o) -> Status {
    AccessRule r;
    KM_TRY(ReadRule(o, r));
    rows.AccessRules.push_back(std::move(r));
    return base::Ok();
  }));
  KM_TRY(EachObject(top, "routes", [&](Obj& o) -> Status {
    std::string dev;
    Route r;
    r.Approved = true;
    KM_TRY(o.Str("device", dev));
    KM_TRY(o.PrefixOf("cidr", r.CIDR));
    KM_TRY(o.PrefixOf("virtual", r.Virtual));
    KM_TRY(o.Bool("approved", r.Approved));
    KM_TRY(o.Bool("masquerade", r.Masquerade));
    KM_TRY(o.Int("priority", r.Priority));
    rows.Routes.emplace_back(std::move(dev), r);
    return base::Ok();
  }));
  KM_TRY(EachObjectMember(top, "deviceChecks", [&](std::string id, Obj& o) -> Status {
    DeviceCheck c;
    KM_TRY(ReadCheck(o, c));
    rows.DeviceChecks.emplace_back(std::move(id), std::move(c));
    return base::Ok();
  }));
  KM_TRY(EachObject(top, "shares", [&](Obj& o) -> Status {
    Share s;
    KM_TRY(ReadShare(o, s));
    rows.Shares.push_back(std::move(s));
    return base::Ok();
  }));
  KM_ASSIGN_OR_RETURN(const json::array* partners, top.Array("partners"));
  if (partners) {
    // Sets the optional as soon as the member is present, so an empty "partners" list differs from
    // a missing one: the first gives an empty list, the second no list at all.
    rows.Partners.emplace();
    for (std::size_t i = 0; i < partners->size(); ++i) {
      std::string path = fmt::format("{}[{}]", top.Path("partners"), i);
      if (!(*partners)[i].is_object()) return Fail(path + ": want an object");
      Obj p((*partners)[i].get_object(), path);
      OrgRows prow;
      // A partner has the full layout of a fixture, including partners of its own, and is read
      // into separate rows. Those become a finished snapshot before being added, so nested
      // partners are built before the one that holds them.
      KM_TRY(ReadOrg(p, prow));
      KM_TRY(p.Done());
      rows.Partners->push_back(BuildSnapshot(std::move(prow)));
    }
  }
  KM_TRY(EachMember(top, "foreignAddrs", [&](std::string id, const json::value& v, const std::string& path) -> Status {
    KM_ASSIGN_OR_RETURN(auto addrs, AddrList(v, path));
    rows.ForeignAddrs.emplace_back(std::move(id), std::move(addrs));
    return base::Ok();
  }));
  // Two levels of map: the outer key is the organisation, the inner key names the entry, and each
  // inner member gives one row. {"o2": {"d1": [...], "d2": [...]}} yields two rows for "o2".
  KM_TRY(EachMember(top, "addrsAbroad", [&](std::string org, const json::value& v, const std::string& path) -> Status {
    if (!v.is_object()) return Fail(path + ": want an object");
    for (const auto& kv : v.get_object()) {
      KM_ASSIGN_OR_RETURN(auto addrs, AddrList(kv.value(), path + "." + std::string(kv.key())));
      // org is copied, not moved, because the next inner member needs it again.
      rows.AddrsAbroad.push_back(AbroadAddrsRow{org, std::string(kv.key()), std::move(addrs)});
    }
    return base::Ok();
  }));
  KM_TRY(ReadAppAddrs(top, "foreignAppAddrs", rows.ForeignAppAddrs));
  // Same two levels as "addrsAbroad", but with a single address instead of a list for each inner
  // key.
  KM_TRY(EachMember(top, "appAddrsAbroad", [&](std::string org, const json::value& v, const std::string& path) -> Status {
    if (!v.is_object()) return Fail(path + ": want an object");
    for (const auto& kv : v.get_object()) {
      KM_ASSIGN_OR_RETURN(Addr a, AddrValue(kv.value(), path + "." + std::string(kv.key())));
      rows.AppAddrsAbroad.push_back(AbroadAppAddrRow{org, std::string(kv.key()), a});
    }
    return base::Ok();
  }));
  KM_TRY(top.Strs("zones", rows.Zones));
  KM_TRY(top.Strs("upstreams", rows.Upstreams));
  if (const json::value* ca = top.Get("ca")) KM_TRY(DecodeRecord(*ca, top.Path("ca"), rows.CA));
  KM_TRY(EachObject(top, "domains", [&](Obj& o) -> Status {
    Domain d;
    KM_TRY(ReadDomain(o, d));
    rows.Domains.push_back(std::move(d));
    return base::Ok();
  }));
  KM_TRY(EachObject(top, "subscriptions", [&](Obj& o) -> Status {
    Subscription s;
    KM_TRY(o.Str("list", s.ListID));
    KM_TRY(o.Str("scope", s.Scope));
    KM_TRY(o.Str("team", s.TeamID));
    KM_TRY(o.Str("user", s.UserID));
    KM_TRY(o.Str("listName", s.ListName));
    KM_TRY(o.Time("created", s.Created));
    rows.Subscriptions.push_back(std::move(s));
    return base::Ok();
  }));
  // Maps a user to a list of rules and writes one row per rule, in list order, repeating the user
  // in each. The entries are objects, so Done is called by hand here.
  KM_TRY(EachMember(top, "dnsRules", [&](std::string user, const json::value& v, const std::string& path) -> Status {
    if (!v.is_array()) return Fail(path + ": want a list");
    for (const json::value& e : v.get_array()) {
      if (!e.is_object()) return Fail(path + ": want an object");
      Obj o(e.get_object(), path);
      DNSRule r;
      KM_TRY(o.Str("pattern", r.Pattern));
      KM_TRY(o.Bool("allow", r.Allow));
      KM_TRY(o.Done());
      rows.DNSRules.emplace_back(user, std::move(r));
    }
    return base::Ok();
  }));
  KM_TRY(top.Str("dnsVersion", rows.DNSVersion));
  KM_TRY(top.Str("tunnelHost", rows.TunnelHost));
  KM_TRY(EachObjectMember(top, "externalExits", [&](std::string id, Obj& o) -> Status {
    ExternalExit x;
    KM_TRY(o.Str("gateway", x.Gateway));
    KM_TRY(o.Str("version", x.Version));
    rows.ExternalExits.emplace_back(std::move(id), std::move(x));
    return base::Ok();
  }));
  KM_TRY(top.Str("acmeEmail", rows.ACMEEmail));
  KM_TRY(top.Bool("entryStrict", rows.EntryStrict));
  KM_TRY(top.Bool("healthChecks", rows.HealthChecks));
  KM_TRY(EachObject(top, "serverReach", [&](Obj& o) -> Status {
    ServerReach r;
    KM_TRY(o.Str("app", r.AppID));
    KM_TRY(o.Int("port", r.Port));
    rows.ServerReaches.push_back(std::move(r));
    return base::Ok();
  }));
  KM_TRY(ReadAppAddrs(top, "appAddrs", rows.AppAddrs));
  KM_TRY(ReadAppAddrs(top, "localAppAddrs", rows.LocalAppAddrs));
  KM_TRY(EachObjectMember(top, "wireguard", [&](std::string id, Obj& o) -> Status {
    WireGuardDevice w;
    KM_TRY(o.Str("gateway", w.Gateway));
    if (const json::value* h = o.Get("hosted")) KM_TRY(DecodeRecord(*h, o.Path("hosted"), w.Hosted));
    rows.WireGuard.emplace_back(std::move(id), std::move(w));
    return base::Ok();
  }));
  KM_TRY(top.Bool("wireguardOff", rows.WireGuardOff));
  return base::Ok();
}

}  // namespace

// Copies the bytes of the id into the key and leaves the rest zero: "d1" gives 0x64, 0x31, then
// zeros. The same id always gives the same key. Bytes beyond the key size are ignored, so ids that
// must have different keys have to differ before that point.
controlproto::NodeKey FixtureKey(std::string_view device_id) {
  controlproto::KeyBytes b{};
  for (std::size_t i = 0; i < device_id.size() && i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(device_id[i]);
  return controlproto::NodeKey::FromBytes(b);
}

// Accepts "everyone" or a kind and an id, and sets just the matching field. The text is split at
// the first colon, so "user:a:b" gives the UserID "a:b". An empty id, as in "team:", and an
// unknown kind are refused.
Result<Subject> ParseSubject(std::string_view text) {
  Subject s;
  if (text == "everyone") {
    s.Everyone = true;
    return s;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return Fail(fmt::format("invalid subject {}", base::Quote(text)));
  }
  std::string_view kind = text.substr(0, colon);
  std::string id(text.substr(colon + 1));
  if (kind == "user") {
    s.UserID = id;
  } else if (kind == "team") {
    s.TeamID = id;
  } else if (kind == "role") {
    s.RoleID = id;
  } else if (kind == "device") {
    s.DeviceID = id;
  } else {
    return Fail(fmt::format("invalid subject {}", base::Quote(text)));
  }
  return s;
}

// Reads [id=]proto/first[-last][:mode]. "web=tcp/8000-8010:http" gives ID "web", Mode "http",
// Proto 6, First 8000 and Last 8010. The optional parts are cut off first, id from the front and
// mode from the back, leaving the protocol and range in rest.
Result<AppPort> ParsePort(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid port {}", base::Quote(text))); };
  AppPort p;
  std::string_view rest = text;
  if (auto eq = rest.find('='); eq != std::string_view::npos) {
    p.ID = std::string(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
  }
  p.Mode = "raw";
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    p.Mode = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  // Runs after the mode has been cut off, so "udp/53:dns" without an id gets the ID "udp/53".
  if (p.ID.empty()) p.ID = std::string(rest);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view proto = rest.substr(0, slash);
  std::string_view range = rest.substr(slash + 1);
  if (proto == "tcp") {
    // 6 and 17 are the IP protocol numbers of TCP and UDP. Other protocols are given by number,
    // and trailing characters after the number are refused.
    p.Proto = 6;
  } else if (proto == "udp") {
    p.Proto = 17;
  } else {
    int n = 0;
    auto [ptr, ec] = std::from_chars(proto.data(), proto.data() + proto.size(), n);
    if (ec != std::errc() || ptr != proto.data() + proto.size()) return bad();
    p.Proto = n;
  }
  // Parsing straight into a uint16_t makes from_chars reject values above 65535. The pointer check
  // refuses leftovers such as "80x".
  auto num = [&](std::string_view s, std::uint16_t& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
  };
  auto dash = range.find('-');
  // Without a dash, dash is npos and substr takes the whole range. "443" then gives First 443, and
  // Last takes the same value on the next line.
  if (!num(range.substr(0, dash), p.First)) return bad();
  p.Last = p.First;
  if (dash != std::string_view::npos && !num(range.substr(dash + 1), p.Last)) return bad();
  return p;
}

// The value v has to stay alive until top.Done has returned, because top and its children refer
// into it. The rows hold their own copies and can be returned.
Result<OrgRows> ReadFixture(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports a syntax error through ec instead of throwing, which lets it become a
  // failed Result.
  json::value v = json::parse(text, ec);
  if (ec) return Fail("fixture: " + ec.message());
  if (!v.is_object()) return Fail("fixture: want an object");
  Obj top(v.get_object(), "fixture");
  OrgRows rows;
  KM_TRY(ReadOrg(top, rows));
  KM_TRY(top.Done());
  return rows;
}

Result<std::shared_ptr<OrgState>> LoadFixture(std::string_view json_text) {
  KM_ASSIGN_OR_RETURN(OrgRows rows, ReadFixture(json_text));
  return BuildSnapshot(std::move(rows));
}

// --- Table builder.

TableBuilder::TableBuilder(std::string org_id, std::string slug) {
  org_.ID = std::move(org_id);
  // slug is copied here and moved on the next line, so the two lines must keep this order.
  org_.Slug = slug;
  org_.Name = std::move(slug);
  org_.Active = true;
}

// Returns the stored row so that the caller can adjust fields the defaults don't suit. The id is
// moved last, after the address and name have been made from it.
User& TableBuilder::AddUser(std::string id) {
  User& u = users_.emplace_back();
  u.Email = id + "@example.com";
  u.Name = id;
  u.ID = std::move(id);
  u.Active = true;
  return u;
}

Device& TableBuilder::AddDevice(std::string id, std::string owner, std::vector<std::string> addrs) {
  Device& d = devices_.emplace_back();
  d.Name = id;
  // The kind follows from the owner: an empty owner makes a network device, any other a user
  // device. This has to come before owner is moved away.
  d.Kind = owner.empty() ? DeviceKind::kStationaryNetwork : DeviceKind::kStationaryUser;
  d.OwnerUserID = std::move(owner);
  d.NodeKey = FixtureKey(id);
  d.Approved = true;
  for (const std::string& a : addrs) {
    auto parsed = Addr::Parse(a);
    if (!parsed) throw std::invalid_argument(parsed.error().message());
    d.Addrs.push_back(*parsed);
  }
  d.ID = std::move(id);
  return d;
}

App& TableBuilder::AddApp(std::string id, std::string kind) {
  App& a = apps_.emplace_back();
  a.Name = id;
  a.ID = std::move(id);
  auto app_kind = ParseAppKind(kind);
  if (!app_kind) throw std::invalid_argument("unknown resource kind \"" + kind + "\"");
  a.Kind = *app_kind;
  return a;
}

AccessRule& TableBuilder::AddRule(std::string id, std::string_view subject, std::string app) {
  auto s = ParseSubject(subject);
  // The subject is parsed before the row is added, so a bad one throws and leaves the rules
  // unchanged.
  if (!s) throw std::invalid_argument(s.error().message());
  AccessRule& r = rules_.emplace_back();
  r.ID = std::move(id);
  r.Subject = *s;
  r.AppID = std::move(app);
  r.Path = "any";
  return r;
}

void TableBuilder::AddRoute(std::string device, std::string_view cidr, bool approved,
                            std::string_view virt, int priority, bool masquerade) {
  Route r;
  auto p = Prefix::Parse(cidr);
  if (!p) throw std::invalid_argument(p.error().message());
  r.CIDR = *p;
  // An empty virt means no virtual prefix, and r.Virtual keeps its default.
  if (!virt.empty()) {
    auto v = Prefix::Parse(virt);
    if (!v) throw std::invalid_argument(v.error().message());
    r.Virtual = *v;
  }
  r.Approved = approved;
  r.Priority = priority;
  r.Masquerade = masquerade;
  // Routes and memberships go directly into extra_, since no reference to them is handed out for
  // later changes.
  extra_.Routes.emplace_back(std::move(device), r);
}

void TableBuilder::AddMembership(std::string user, std::string team, std::string role) {
  extra_.Memberships.emplace_back(std::move(user), Membership{std::move(team), std::move(role)});
}

// Works on copies and leaves the builder as it was, so more rows can be added and Build called
// again for a new snapshot. Changes made through the references from the Add methods count if they
// come before this call.
std::shared_ptr<OrgState> TableBuilder::Build() const {
  OrgRows rows = extra_;
  // Replaces whatever extra_ holds as its organisation, while the rows below are appended to those
  // extra_ already has.
  rows.Org = org_;
  rows.Users.insert(rows.Users.end(), users_.begin(), users_.end());
  rows.Devices.insert(rows.Devices.end(), devices_.begin(), devices_.end());
  rows.Apps.insert(rows.Apps.end(), apps_.begin(), apps_.end());
  rows.AccessRules.insert(rows.AccessRules.end(), rules_.begin(), rules_.end());
  return BuildSnapshot(std::move(rows));
}

}  // namespace kestramar::policy
