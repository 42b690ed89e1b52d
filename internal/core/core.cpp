#include "internal/core/core.h"

#include <boost/json.hpp>

#include "internal/events/events.h"
#include "internal/secrets/box.h"

namespace kestramar::core {
namespace json = boost::json;

namespace {

json::object ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::vector<std::string> StringsOf(const json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

void ReadText(const json::object& o, std::string_view key, std::string& out) {
  if (auto* v = o.if_contains(key); v && v->is_string()) out = std::string(v->as_string());
}
void ReadInt(const json::object& o, std::string_view key, std::int64_t& out) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_int64()) out = v->as_int64();
    else if (v->is_uint64()) out = static_cast<std::int64_t>(v->as_uint64());
  }
}
void ReadBool(const json::object& o, std::string_view key, bool& out) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) out = v->as_bool();
}

}  // namespace

std::string OrgDefaultsJSON(const OrgDefaults& d) {
  json::array upstreams;
  for (const auto& u : d.DNSUpstreams) upstreams.emplace_back(u);
  json::object o;
  o["ipv4Range"] = d.IPv4Range;
  o["mappingPoolV4"] = d.MappingPoolV4;
  o["virtualPoolV4"] = d.VirtualPoolV4;
  o["dnsUpstreams"] = std::move(upstreams);
  o["idpCheckIntervalSeconds"] = d.IdpCheckIntervalSeconds;
  o["sessionTtlSeconds"] = d.SessionTTLSeconds;
  o["nodeKeyTtlSeconds"] = d.NodeKeyTTLSeconds;
  return json::serialize(o);
}

OrgDefaults DecodeOrgDefaults(std::string_view text) {
  OrgDefaults d;
  const json::object o = ParseObject(text);
  ReadText(o, "ipv4Range", d.IPv4Range);
  ReadText(o, "mappingPoolV4", d.MappingPoolV4);
  ReadText(o, "virtualPoolV4", d.VirtualPoolV4);
  if (auto* v = o.if_contains("dnsUpstreams")) d.DNSUpstreams = StringsOf(*v);  // null: empty list
  ReadInt(o, "idpCheckIntervalSeconds", d.IdpCheckIntervalSeconds);
  ReadInt(o, "sessionTtlSeconds", d.SessionTTLSeconds);
  ReadInt(o, "nodeKeyTtlSeconds", d.NodeKeyTTLSeconds);
  return d;
}

std::string LitestreamJSON(const LitestreamConfig& c) {
  json::object o;
  o["enabled"] = c.Enabled;
  o["endpoint"] = c.Endpoint;
  o["bucket"] = c.Bucket;
  o["path"] = c.Path;
  o["region"] = c.Region;
  o["accessKeyId"] = c.AccessKeyID;
  o["secretAccessKey"] = c.SecretAccessKey;
  o["forcePathStyle"] = c.ForcePathStyle;
  return json::serialize(o);
}

LitestreamConfig DecodeLitestream(std::string_view text) {
  LitestreamConfig c;
  const json::object o = ParseObject(text);
  ReadBool(o, "enabled", c.Enabled);
  ReadText(o, "endpoint", c.Endpoint);
  ReadText(o, "bucket", c.Bucket);
  ReadText(o, "path", c.Path);
  ReadText(o, "region", c.Region);
  ReadText(o, "accessKeyId", c.AccessKeyID);
  ReadText(o, "secretAccessKey", c.SecretAccessKey);
  ReadBool(o, "forcePathStyle", c.ForcePathStyle);
  return c;
}

std::vector<std::string> JSONStrings(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return {};
  return StringsOf(v);
}

std::string ReplicationSealBinding() { return secrets::SealBinding("instance_settings", "replication_config", "1"); }

Service::Service(store::Store& store, base::Logger log, std::string bootstrap_public_url)
    : Store(store), Log(std::move(log)), BootstrapPublicURL(std::move(bootstrap_public_url)) {}

std::unique_ptr<Service> New(store::Store& store, base::Logger log, std::string bootstrap_public_url) {
  auto svc = std::make_unique<Service>(store, std::move(log), std::move(bootstrap_public_url));
  Service* raw = svc.get();
  // The cached settings are dropped first, so later handlers of the same
  // event read the new row.
  store.Bus.Subscribe([raw](const events::Event&) { raw->InvalidateInstanceSettings(); }, {events::kInstanceSettings});
  return svc;
}

}  // namespace kestramar::core
