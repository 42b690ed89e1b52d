/*
 * Builds the domain service, connects it to the store's event bus, and converts settings and
 * string lists to and from their stored JSON. The decoders start from default values, overlay what
 * they can read and describe only the first problem, so a damaged row still gives a usable result.
 * New creates the parts in dependency order and subscribes the bus handlers once the parts they
 * use exist. Events then reach the service through a shared Subscriber, which the destructor
 * detaches before it ends the background tasks.
 */
#include "internal/core/core.h"

#include <boost/json.hpp>

#include <optional>
#include <shared_mutex>

#include "internal/core/certificates.h"
#include "internal/core/dns.h"
#include "internal/core/dns_maintenance.h"
#include "internal/core/idp_client.h"
#include "internal/core/json_members.h"
#include "internal/core/login.h"
#include "internal/core/oidc_logout.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/provisioning.h"
#include "internal/core/service_options.h"
#include "internal/core/service_tasks.h"
#include "internal/events/events.h"
#include "internal/netguard/netguard.h"
#include "internal/secrets/box.h"
#include "platform/base/offload.h"
#include "platform/base/task_group.h"

namespace kestramar::core {
namespace json = boost::json;

namespace {

// Keeps the first thing a decoder could not read, when asked to.
class Problem {
 public:
  explicit Problem(std::string* out) : out_(out) {}
  // A string that already holds text counts as a noted problem, so the caller must pass an empty
  // one to receive a description. With a null pointer nothing is recorded.
  void Note(std::string what) const {
    if (out_ && out_->empty()) *out_ = std::move(what);
  }

 private:
  // Not owned; null when the caller wants no description.
  std::string* out_;
};

// Gives an empty object on failure, so the decoders need no error path: with no members to read,
// they return their defaults. The error_code form of parse reports malformed text without
// throwing.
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

// Elements that are not strings are skipped and the rest kept in order: ["a", 1, "b"] gives a and
// b, with the 1 noted as a problem.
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

// A failed read is noted and decoding goes on, so one bad member does not cost the members after
// it. ReadInt and ReadBool work the same way.
void ReadText(const json::object& o, std::string_view key, std::string& out, const Problem& problem) {
  if (!readString(o, key, out)) problem.Note("member " + std::string(key) + " is not a string");
}
void ReadInt(const json::object& o, std::string_view key, std::int64_t& out, const Problem& problem) {
  if (!readInt(o, key, out)) problem.Note("member " + std::string(key) + " is not an integer");
}
void ReadBool(const json::object& o, std::string_view key, bool& out, const Problem& problem) {
  if (!readBool(o, key, out)) problem.Note("member " + std::string(key) + " is not true or false");
}

}  // namespace

// The member names must stay the same as those in DecodeOrgDefaults: after a rename on one side,
// stored values would no longer be found and the defaults would silently take their place.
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

// Members that are not set keep the defaults of the struct: {"sessionTtlSeconds": 3600} changes
// the session lifetime and leaves the node key lifetime at 15552000.
OrgDefaults DecodeOrgDefaults(std::string_view text, std::string* problem_out) {
  const Problem problem(problem_out);
  OrgDefaults d;
  const json::object o = ParseObject(text, problem);
  ReadText(o, "ipv4Range", d.IPv4Range, problem);
  ReadText(o, "mappingPoolV4", d.MappingPoolV4, problem);
  ReadText(o, "virtualPoolV4", d.VirtualPoolV4, problem);
  // An absent member keeps the two default upstreams and null clears them. An array replaces the
  // list whole; nothing is added to the defaults.
  if (auto* v = o.if_contains("dnsUpstreams")) {
    d.DNSUpstreams = v->is_null() ? std::vector<std::string>{} : StringsOf(*v, "member dnsUpstreams", problem);
  }
  ReadInt(o, "idpCheckIntervalSeconds", d.IdpCheckIntervalSeconds, problem);
  ReadInt(o, "sessionTtlSeconds", d.SessionTTLSeconds, problem);
  ReadInt(o, "nodeKeyTtlSeconds", d.NodeKeyTTLSeconds, problem);
  return d;
}

// The result holds the secret access key as readable text, so keep it out of logs and seal it
// before storing. The member names must match DecodeReplication.
std::string ReplicationJSON(const ReplicationConfig& c) {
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

// Text that is not a JSON object leaves Enabled false and every other field at its default, so
// replication is off after such a read.
ReplicationConfig DecodeReplication(std::string_view text, std::string* problem_out) {
  const Problem problem(problem_out);
  ReplicationConfig c;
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

namespace {

// Exactly the four whitespace characters of JSON. std::isspace would also accept vertical tab and
// form feed, which the parser refuses.
bool JSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The stored form of nearly every such list, a JSON array of texts with
// nothing to unescape and no byte from 0x80 up, read without building a
// JSON value: lists are read per row of long listings. Anything else gives
// nothing, and the parser reads it (and judges it) as before.
std::optional<std::vector<std::string>> PlainStrings(std::string_view text) {
  // The next unread byte. Each read of text[i] follows a check against the size, since the text
  // may end anywhere.
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < text.size() && JSONSpace(text[i])) ++i;
  };
  skip();
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ++i;
  skip();
  std::vector<std::string> out;
  // The empty array is handled apart because the loop below demands a string at the start of every
  // round.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i == text.size() || text[i] != '"') return std::nullopt;
      // The text starts after the opening quote: in ["ab"] start is 2, the scan stops at the
      // closing quote at 4, and substr(2, 2) gives ab.
      const std::size_t start = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        // Raw control characters are not allowed in JSON strings, a backslash starts an escape,
        // and bytes from 0x80 up need a UTF-8 check; all three are left to the parser.
        if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
        ++i;
      }
      if (i == text.size()) return std::nullopt;
      out.emplace_back(text.substr(start, i - start));
      ++i;
      skip();
      if (i == text.size()) return std::nullopt;
      if (text[i] == ']') {
        ++i;
        break;
      }
      // After a comma the next round requires a quote, so a trailing comma as in ["a",] gives
      // nothing here.
      if (text[i] != ',') return std::nullopt;
      ++i;
      skip();
    }
  }
  skip();
  // Anything but whitespace after the closing bracket makes the whole text unfit for this path.
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> JSONStrings(std::string_view text, std::string* problem_out) {
  // On this path `problem_out` stays untouched. It must accept only what the parser would read to
  // the same list, or results would depend on which path ran.
  if (auto plain = PlainStrings(text)) return std::move(*plain);
  const Problem problem(problem_out);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    problem.Note("not JSON: " + ec.message());
    return {};
  }
  return StringsOf(v, "the value", problem);
}

// Sealing and opening must use the same binding: changing any of the three texts would make
// settings that are already stored impossible to open.
std::string ReplicationSealBinding() { return secrets::SealBinding("instance_settings", "replication_config", "1"); }

// The bus keeps its handlers for its whole life, which may be longer than
// the service's: they reach the service through this, and do nothing once
// the service is gone.
struct Service::Subscriber {
  // Handlers hold it shared and may run side by side; the destructor takes it exclusively and so
  // waits for those still running.
  std::shared_mutex mu;
  Service* svc;  // guarded by mu; null once the service is destroyed

  // The lock is held while `f` runs, so the service cannot go away under it. A handler must
  // therefore never destroy the service, which would wait for itself.
  template <class F>
  void With(F&& f) {
    std::shared_lock lock(mu);
    if (svc) f(*svc);
  }
};

// Leaves the areas, the tasks and the subscriber null; New fills them in.
Service::Service(store::Store& store, base::Logger log, std::string bootstrap_public_url)
    : Store(store), Log(std::move(log)), BootstrapPublicURL(std::move(bootstrap_public_url)) {}

Service::~Service() {
  // Detaching comes first, so that no event can start a task once Close has begun. The lock is
  // released before Close, because a task that publishes an event while Close waits for it would
  // otherwise block on that lock.
  if (subscriber_) {
    std::unique_lock lock(subscriber_->mu);
    subscriber_->svc = nullptr;
  }
  Close();
}

void Service::Close() {
  // Null when the service was constructed directly and not through New.
  if (background_) background_->Close();
}

void Service::Subscribe() {
  subscriber_ = std::make_shared<Subscriber>();
  subscriber_->svc = this;
  // Turns a handler taking the service into one the bus can hold. Each copy shares ownership of
  // the Subscriber, which thus outlives the service as long as the bus keeps the handler.
  auto on = [sub = subscriber_](auto handler) {
    return [sub, handler](const events::Event& e) { sub->With([&](Service& svc) { handler(svc, e); }); };
  };
  events::Bus& bus = Store.Bus;
  // The cached settings are dropped first, so later handlers of the same
  // event read the new row.
  bus.Subscribe(on([](Service& svc, const events::Event&) { svc.InvalidateInstanceSettings(); }),
                {events::kInstanceSettings});
  bus.Subscribe(on([](Service& svc, const events::Event& e) { svc.IdP->Forget(e.ID); }), {events::kOrgIdp});
  // Only starts a task: delivering here would hold the subscriber's lock for the length of the
  // delivery and keep the destructor waiting.
  bus.Subscribe(on([](Service& svc, const events::Event& e) { svc.StartLogoutDelivery(e.OrgID, e.ID); }),
                {events::kOrgOIDCSessionRevoked});
  bus.Subscribe(on([](Service& svc, const events::Event& e) { svc.OIDCProvider().dropSigners(e.OrgID); }),
                {events::kOrgSigningKeys, events::kOrgDeleted});
}

void Service::StartLogoutDelivery(const std::string& org_id, const std::string& session_id) {
  // The shared pointer keeps this hook alive through the delivery, even if SetLogoutDelivery
  // replaces it meanwhile.
  auto deliver = deliverLogout_.Get();
  if (!deliver) {
    // The delivery of the OIDC provider (oidc_logout.h); an installed hook
    // replaces it.
    Status started = background_->Spawn("logout delivery", [&](const base::Context& ctx, base::WorkerPool&) {
      return logoutRunner::Run(*this, ctx, org_id, session_id);
    });
    if (!started) {
      Log.Warn("back-channel logout not started",
               {{"org_id", org_id}, {"session_id", session_id}, {"err", started.error()}});
    }
    return;
  }
  // Captures nothing and takes its values as parameters, because parameters are copied into the
  // coroutine's frame. Captures would stay in the lambda object, which is gone once this method
  // returns.
  auto task = [](base::Context ctx, base::WorkerPool& pool, std::shared_ptr<const LogoutDelivery> deliver,
                 std::string org, std::string session, base::Logger log) -> base::Task<Status> {
    // The hook blocks, so it runs on the worker pool. Its reference captures point into the
    // coroutine's frame, which lives on while suspended here.
    Status st = co_await base::Offload(pool, [&] { return (*deliver)(ctx, org, session); });
    // A failure after cancellation is the expected effect of closing and is not logged.
    if (!st && !ctx.Done()) {
      log.Warn("back-channel logout failed", {{"org_id", org}, {"session_id", session}, {"err", st.error()}});
    }
    co_return base::Ok();
  };
  Status spawned = background_->Spawn("logout delivery", [&](const base::Context& ctx, base::WorkerPool& pool) {
    return task(ctx, pool, deliver, org_id, session_id, Log);
  });
  // Happens once the service is closed, for instance. An event handler has no caller to report to,
  // so a warning is all that remains.
  if (!spawned) {
    Log.Warn("back-channel logout not started",
             {{"org_id", org_id}, {"session_id", session_id}, {"err", spawned.error()}});
  }
}

// A periodic task of the service (dns_maintenance.h): it ends with Close
// or with `ctx`.
Status Service::spawnPeriodic(std::string name, const base::Context& ctx, std::chrono::nanoseconds period,
                              std::function<void(const base::Context&)> pass) {
  return background_->SpawnPeriodic(std::move(name), ctx, period, std::move(pass));
}

const netguard::Client& Service::logoutHTTP() { return LogoutHTTP ? *LogoutHTTP : *guardedLogoutHTTP_; }

std::unique_ptr<Service> New(store::Store& store, base::Logger log, std::string bootstrap_public_url) {
  return New(store, std::move(log), std::move(bootstrap_public_url), ServiceOptions{});
}

std::unique_ptr<Service> New(store::Store& store, base::Logger log, std::string bootstrap_public_url,
                             const ServiceOptions& options) {
  // 1. The service with its store, logger and public URL.
  auto svc = std::make_unique<Service>(store, log, std::move(bootstrap_public_url));
  // Set before the tasks, the certificates and the DNS area, which all receive this clock.
  svc->limitClock_ = options.clock ? options.clock : std::make_shared<const base::SystemClock>();
  svc->background_ = std::make_unique<ServiceTasks>(log.Component("core"), options.executor, options.pool, svc->limitClock_);
  svc->guardedLogoutHTTP_ = std::make_unique<netguard::Client>(Service::kLogoutHTTPTimeout);
  svc->logout_ = std::make_unique<Service::logoutRunner>();
  svc->provisioning_ = std::make_unique<Provisioning>(*svc);
  svc->oidcProvider_ = std::make_unique<core::OIDCProvider>(*svc, store, log);
  // The callbacks below keep this plain pointer; the object stays at its address when the
  // unique_ptr is handed to the caller.
  Service* raw = svc.get();
  // 2. The certificates area, reading the challenge zone kept with the
  //    settings in force.
  svc->certificates_ = std::make_unique<core::Certificates>(store, log, *svc->limitClock_, [raw] {
    // The returned pointer refers to the zone but shares ownership of the whole settings snapshot,
    // so the text stays valid after the cache drops that snapshot.
    std::shared_ptr<const cachedInstanceSettings> settings = raw->settingsNow();
    const std::string* zone = &settings->ACMEZone;
    return std::shared_ptr<const std::string>(std::move(settings), zone);
  });
  // 3. The resolver, asking the settings for its servers at every lookup.
  svc->Resolver = std::make_shared<const dnsResolver>(
      [raw] { return raw->InstanceSettings(base::Context::Background())->ExternalResolvers; },
      options.dns_exchange ? options.dns_exchange : UDPExchange());
  // Must follow the certificates, the tasks and the resolver, which it is given here; made
  // earlier, it would dereference null pointers.
  svc->dns_ = std::make_unique<core::DNS>(*svc->certificates_, store, log, *svc->background_, *svc->limitClock_, svc->Resolver);
  // 4. The identity-provider client, its redirect URI following the public URL.
  svc->IdP = std::make_unique<idp::Manager>([raw] { return raw->PublicURL(); }, options.idp_http, options.clock);
  // 5. The handlers on the bus.
  svc->Subscribe();
  // 6. The cost of new password hashes (and of the dummy one, made when
  //    first needed).
  svc->passwordCost_ = options.password_cost;
  // 7. Online, the hooks, the client overrides and the trust roots stay empty.
  return svc;
}

}  // namespace kestramar::core
