#include "internal/core/core.h"

#include <boost/json.hpp>

#include "internal/events/events.h"
#include "internal/secrets/box.h"

namespace kestramar::core {
namespace json = boost::json;

namespace {

// Keeps the first thing a decoder could not read, when asked to.
class Problem {
 public:
  explicit Problem(std::string* out) : out_(out) {}
  void Note(std::string what) const {
    if (out_ && out_->empty()) *out_ = std::move(what);
  }

 private:
  std::string* out_;
};

json::object ParseObject(std::string_view text, const Problem& problem) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    problem.Note("not JSON: " + ec.message());
    return {};
  }
  if (!v.is_object()) {
    problem.Note("not a JSON object");
    return {};
  }
  return std::move(v.as_object());
}

std::vector<std::string> StringsOf(const json::value& v, std::string_view what, const Problem& problem) {
  std::vector<std::string> out;
  if (!v.is_array()) {
    problem.Note(std::string(what) + " is not an array of strings");
    return out;
  }
  for (const auto& item : v.as_array()) {
    if (item.is_string()) {
      out.emplace_back(item.as_string());
    } else {
      problem.Note(std::string(what) + " holds an element that is not a string");
    }
  }
  return out;
}

void ReadText(const json::object& o, std::string_view key, std::string& out, const Problem& problem) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_string()) out = std::string(v->as_string());
    else problem.Note("member " + std::string(key) + " is not a string");
  }
}
void ReadInt(const json::object& o, std::string_view key, std::int64_t& out, const Problem& problem) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_int64()) out = v->as_int64();
    else if (v->is_uint64()) out = static_cast<std::int64_t>(v->as_uint64());
    else problem.Note("member " + std::string(key) + " is not an integer");
  }
}
void ReadBool(const json::object& o, std::string_view key, bool& out, const Problem& problem) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_bool()) out = v->as_bool();
    else problem.Note("member " + std::string(key) + " is not true or false");
  }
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

OrgDefaults DecodeOrgDefaults(std::string_view text, std::string* problem_out) {
  const Problem problem(problem_out);
  OrgDefaults d;
  const json::object o = ParseObject(text, problem);
  ReadText(o, "ipv4Range", d.IPv4Range, problem);
  ReadText(o, "mappingPoolV4", d.MappingPoolV4, problem);
  ReadText(o, "virtualPoolV4", d.VirtualPoolV4, problem);
  if (auto* v = o.if_contains("dnsUpstreams")) {
    d.DNSUpstreams = v->is_null() ? std::vector<std::string>{} : StringsOf(*v, "member dnsUpstreams", problem);
  }
  ReadInt(o, "idpCheckIntervalSeconds", d.IdpCheckIntervalSeconds, problem);
  ReadInt(o, "sessionTtlSeconds", d.SessionTTLSeconds, problem);
  ReadInt(o, "nodeKeyTtlSeconds", d.NodeKeyTTLSeconds, problem);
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

LitestreamConfig DecodeLitestream(std::string_view text, std::string* problem_out) {
  const Problem problem(problem_out);
  LitestreamConfig c;
  const json::object o = ParseObject(text, problem);
  ReadBool(o, "enabled", c.Enabled, problem);
  ReadText(o, "endpoint", c.Endpoint, problem);
  ReadText(o, "bucket", c.Bucket, problem);
  ReadText(o, "path", c.Path, problem);
  ReadText(o, "region", c.Region, problem);
  ReadText(o, "accessKeyId", c.AccessKeyID, problem);
  ReadText(o, "secretAccessKey", c.SecretAccessKey, problem);
  ReadBool(o, "forcePathStyle", c.ForcePathStyle, problem);
  return c;
}

std::vector<std::string> JSONStrings(std::string_view text, std::string* problem_out) {
  const Problem problem(problem_out);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    problem.Note("not JSON: " + ec.message());
    return {};
  }
  return StringsOf(v, "the value", problem);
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
