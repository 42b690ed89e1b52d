// The DNS version: a short digest of everything that shapes a node's DNS
// view, compared by nodes for equality only.
//
// Byte form hashed (compact JSON as Boost.JSON serialises it: no spaces, no
// line break at the end), one array of eight elements:
//   [Upstreams, Zones, Domains, AppPatterns, Subscriptions, DNSRules, Lists, Gen]
// - Upstreams, Zones: arrays of strings in snapshot order.
// - Domains: an object keyed by domain id, members in byte order of the
//   ids; each value {"AppID","Cert","CertName","External","FQDN","ID",
//   "InjectHeaders","InternalOnly","MaxSessionAge" (whole seconds),
//   "PortID","PublicPaths","Verified"}.
// - AppPatterns: for each app with patterns the array [id, GatewayDevice,
//   Failure, Failover, pattern...], the arrays sorted element by element as
//   strings, a prefix before the longer array.
// - Subscriptions: [{"ListID","Scope","TeamID","UserID"}] in load order.
// - DNSRules: an object keyed by user id in byte order, each an array of
//   {"Allow","Pattern"} in load order.
// - Lists: [{"Entries","Etag","ID","Updated" (Unix ms)}] in load order.
// - Gen: the filter cache's generation, a number.
// Every record's members are written in byte order of their names. The
// version is the first 8 bytes of the SHA-256 of this text as 16
// lower-case hex digits.

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>

#include "internal/control/load_org.h"
#include "platform/base/encoding.h"

namespace kestramar::control {

namespace json = boost::json;

namespace {

json::array strings(const std::vector<std::string>& texts) {
  json::array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

json::object domainJSON(const policy::Domain& d) {
  json::object o;
  o.reserve(12);
  o.emplace("AppID", d.AppID);
  o.emplace("Cert", d.Cert);
  o.emplace("CertName", d.CertName);
  o.emplace("External", d.External);
  o.emplace("FQDN", d.FQDN);
  o.emplace("ID", d.ID);
  o.emplace("InjectHeaders", d.InjectHeaders);
  o.emplace("InternalOnly", d.InternalOnly);
  o.emplace("MaxSessionAge", std::chrono::duration_cast<std::chrono::seconds>(d.MaxSessionAge).count());
  o.emplace("PortID", d.PortID);
  o.emplace("PublicPaths", strings(d.PublicPaths));
  o.emplace("Verified", d.Verified);
  return o;
}

}  // namespace

std::string dnsVersion(const policy::OrgRows& rows, const std::vector<listVersion>& lists,
                       std::uint64_t filter_gen) {
  json::array top;
  top.reserve(8);
  top.emplace_back(strings(rows.Upstreams));
  top.emplace_back(strings(rows.Zones));

  {
    std::map<std::string_view, const policy::Domain*> by_id;
    for (const auto& d : rows.Domains) by_id.emplace(d.ID, &d);
    json::object domains;
    domains.reserve(by_id.size());
    for (const auto& [id, d] : by_id) domains.emplace(id, domainJSON(*d));
    top.emplace_back(std::move(domains));
  }

  {
    std::vector<std::vector<std::string_view>> patterns;
    for (const auto& a : rows.Apps) {
      if (a.Patterns.empty()) continue;
      std::vector<std::string_view> list{a.ID, a.GatewayDevice, a.Failure, a.Failover};
      list.insert(list.end(), a.Patterns.begin(), a.Patterns.end());
      patterns.push_back(std::move(list));
    }
    std::sort(patterns.begin(), patterns.end());
    json::array out;
    out.reserve(patterns.size());
    for (const auto& list : patterns) {
      json::array a;
      a.reserve(list.size());
      for (std::string_view t : list) a.emplace_back(t);
      out.emplace_back(std::move(a));
    }
    top.emplace_back(std::move(out));
  }

  {
    json::array subs;
    subs.reserve(rows.Subscriptions.size());
    for (const auto& s : rows.Subscriptions)
      subs.emplace_back(json::object{{"ListID", s.ListID}, {"Scope", s.Scope}, {"TeamID", s.TeamID}, {"UserID", s.UserID}});
    top.emplace_back(std::move(subs));
  }

  {
    std::map<std::string_view, json::array> by_user;
    for (const auto& [user, r] : rows.DNSRules)
      by_user[user].emplace_back(json::object{{"Allow", r.Allow}, {"Pattern", r.Pattern}});
    json::object rules;
    rules.reserve(by_user.size());
    for (auto& [user, list] : by_user) rules.emplace(user, std::move(list));
    top.emplace_back(std::move(rules));
  }

  {
    json::array out;
    out.reserve(lists.size());
    for (const auto& l : lists)
      out.emplace_back(json::object{{"Entries", l.Entries}, {"Etag", l.Etag}, {"ID", l.ID}, {"Updated", l.Updated}});
    top.emplace_back(std::move(out));
  }

  top.emplace_back(filter_gen);

  const std::string text = json::serialize(top);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace kestramar::control
