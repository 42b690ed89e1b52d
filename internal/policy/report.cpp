#include "internal/policy/report.h"

#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/controlproto/json.h"
#include "internal/controlproto/time.h"
#include "internal/policy/dns.h"
#include "internal/policy/entry.h"
#include "internal/policy/health.h"
#include "internal/policy/oidc.h"
#include "internal/policy/resources.h"
#include "internal/policy/server.h"
#include "internal/policy/wireguard.h"

namespace kestramar::policy {
namespace {

namespace json = boost::json;

std::string Time(const std::optional<TimePoint>& t) {
  return t ? controlproto::FormatTime(*t) : std::string("none");
}

// Writes a member: lists one entry per line, objects of the sections named
// in `split` one member per line, anything else on one line.
void Member(std::string& out, const std::string& key, const json::value& v, bool split) {
  if (v.is_array()) {
    const json::array& a = v.get_array();
    if (a.empty()) {
      out += key + " []\n";
      return;
    }
    for (const json::value& e : a) out += key + "[] " + json::serialize(e) + "\n";
    return;
  }
  if (split && v.is_object() && !v.get_object().empty()) {
    for (const auto& kv : v.get_object()) Member(out, key + "." + std::string(kv.key()), kv.value(), false);
    return;
  }
  out += key + " " + json::serialize(v) + "\n";
}

std::string Addrs(const std::vector<Addr>& v) {
  std::string out;
  for (const Addr& a : v) out += (out.empty() ? "" : ",") + a.ToString();
  return out;
}

std::string VerdictText(const Verdict& v) {
  switch (v.kind) {
    case VerdictKind::Forward: return "forward";
    case VerdictKind::Answer: return v.alias.empty() ? "A:" + Addrs(v.addrs) : "alias:" + v.alias;
    case VerdictKind::NXDomain: return "nx";
    case VerdictKind::Blocked: return "blocked";
    case VerdictKind::ExitMapping: return "exit:" + v.exit;
  }
  return "?";
}

// A filter list stand-in: every list blocks names under "ads." and allows
// names under "ok.".
class PrefixFilters : public Filters {
 public:
  FilterVerdict Verdict(std::string_view, std::string_view name) override {
    return FilterVerdict{name.starts_with("ads."), name.starts_with("ok.")};
  }
};

// Devices whose names are asked for under each zone: the first ones in id
// order, so that the answers stay linear in the number of devices.
constexpr DevIdx kZoneNames = 16;

// The names worth asking about: every domain, every zone with the first
// devices' names under it and one unknown name, an example of every name
// pattern of the internet resources, a public name and filtered names.
std::vector<std::string> Names(const OrgState& s) {
  std::set<std::string> names;
  for (const auto& [id, d] : s.domains()) names.insert(d.FQDN);
  for (const std::string& z : s.zones()) {
    names.insert(z);
    names.insert("nosuch." + z);
    for (DevIdx i = 0; i < s.DeviceCount() && i < kZoneNames; ++i) names.insert(s.DeviceAt(i).Name + "." + z);
  }
  for (const auto& [id, a] : s.apps()) {
    for (const std::string& p : a.Patterns) names.insert(p.starts_with("*.") ? "www." + p.substr(2) : p);
  }
  for (const auto& [user, rules] : s.dns_rules()) {
    for (const DNSRule& r : rules) names.insert(r.Pattern.starts_with("*.") ? "www." + r.Pattern.substr(2) : r.Pattern);
  }
  names.insert("www.example.com");
  names.insert("ads.example.com");
  return {names.begin(), names.end()};
}

bool WebApp(const App& a) {
  for (const AppPort& p : a.Ports)
    if (p.Proto == 6 && (p.Mode == "http" || p.Mode == "https")) return true;
  return false;
}

}  // namespace

std::string RenderMap(const std::string& id, const controlproto::Netmap& nm) {
  std::string out = "== " + id + "\n";
  json::value v = json::parse(controlproto::ToJSON(nm));
  for (const auto& kv : v.as_object()) {
    std::string key(kv.key());
    Member(out, key, kv.value(), key == "services" || key == "filter" || key == "exits" || key == "dns");
  }
  return out;
}

std::string RenderMaps(const OrgState& s, TimePoint now, const std::vector<std::string>* ids) {
  Compiled c = Compile(s, now, ids);
  std::string out;
  for (const auto& [id, nm] : c.maps) out += RenderMap(id, nm);
  out += "next " + Time(c.next) + "\n";
  return out;
}

std::string RenderVerdicts(const OrgState& s, TimePoint now) {
  std::string out;
  auto [needs, app_needs] = Needs(s, now);
  for (const AddrNeed& n : needs) out += fmt::format("need {} {} {}\n", n.Owner, n.DeviceOrg, n.DeviceID);
  for (const AppNeed& n : app_needs)
    out += fmt::format("app-need {} {} {}{}\n", n.Owner, n.AppOrg, n.AppID, n.Local ? " local" : "");
  for (const auto& [id, why] : Availability(s, now)) out += fmt::format("unavailable {} {}\n", id, why);

  for (const auto& [uid, user] : s.users()) {
    for (const auto& [did, dom] : s.domains()) {
      EntryAccess ea = EntryAccessUntil(s, uid, did, now);
      if (!ea.ok) continue;
      out += fmt::format("entry {} {} {}\n", uid, did,
                         ea.until == TimePoint{} ? std::string("unlimited") : controlproto::FormatTime(ea.until));
    }
    std::string groups;
    for (const std::string& g : Groups(s, uid)) groups += " " + g;
    if (!groups.empty()) out += "groups " + uid + groups + "\n";
    std::string wg;
    for (const std::string& a : WireGuardUnavailable(s, uid, now)) wg += " " + a;
    if (!wg.empty()) out += "wireguard-unreachable " + uid + wg + "\n";
  }

  for (const HealthTarget& t : HealthTargets(s, now))
    out += fmt::format("health {} {} {}\n", t.AppID, t.Addr.ToString(), t.Mode);
  for (const auto& [reach, addr] : ServerTargets(s, now))
    out += fmt::format("server {}:{} {}\n", reach.AppID, reach.Port, addr.ToString());
  std::string keys;
  for (const controlproto::NodeKey& k : ForeignPeerKeys(s, now)) keys += " " + k.ShortString();
  if (!keys.empty()) out += "foreign-keys" + keys + "\n";

  PrefixFilters filters;
  const std::vector<std::string> names = Names(s);
  for (DevIdx i = 0; i < s.DeviceCount(); ++i) {
    const Device& d = s.DeviceAt(i);
    std::string line;
    bool all_nx = true;
    for (const std::string& n : names) {
      Verdict v = Resolve(s, d.ID, n, now, false, &filters);
      if (v.kind != VerdictKind::NXDomain) all_nx = false;
      if (v.kind != VerdictKind::Forward) line += " " + n + "=" + VerdictText(v);
    }
    out += "dns " + d.ID + (all_nx ? std::string(" all-nx") : line) + "\n";
  }

  for (const auto& [aid, app] : s.apps()) {
    if (!WebApp(app)) continue;
    OIDCClient client;
    client.Silent = true;
    client.App = aid;
    std::string line;
    for (DevIdx i = 0; i < s.DeviceCount(); ++i) {
      const Device& d = s.DeviceAt(i);
      if (d.OwnerUserID.empty()) continue;
      SilentResult r = SilentLogin(s, client, d.ID, now);
      line += " " + d.ID + "=" + (r.reason.empty() ? "ok" : r.reason);
    }
    if (!line.empty()) out += "oidc-silent " + aid + line + "\n";
  }
  return out;
}

}  // namespace kestramar::policy
