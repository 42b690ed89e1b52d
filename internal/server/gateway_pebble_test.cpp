// The server with its built-in gateway, run in this process inside the
// test CA's network namespace: the HTTPS and plain listeners on the ports
// where the CA checks its challenges, the gateway's agent pointed at the
// CA. The real agent enrols over its in-memory control connection, follows
// the public URL that the REST API changes (and not once its record is
// disabled), obtains certificates for an organisation's external domains
// through both challenge roads (TLS-ALPN-01 handed over by the HTTPS
// port's routing, HTTP-01 by the plain listener) and sends their visitors
// to sign in; the run ends within the shutdown limit with everything
// closed.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/config.h"
#include "internal/agent/state.h"
#include "internal/config/config.h"
#include "internal/controlproto/keys.h"
#include "internal/core/access_rules.h"
#include "internal/core/auth_keys.h"
#include "internal/core/dns.h"
#include "internal/core/domains.h"
#include "internal/core/external_zones.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/networks.h"
#include "internal/core/registration.h"
#include "internal/core/resources.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/store/scopes.h"
#include "internal/server/server.h"
#include "internal/server/test_util.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/base/encoding.h"
#include "platform/base/logger.h"
#include "platform/base/testing/shell.h"
#include "tests/common/curl.h"
#include "tests/common/seeded_service.h"

namespace kestramar::server {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using acme::testing::Pebble;
using base::testutil::Sh;

// The log lines, and waits for lines that hold texts. `on_line` sees each
// line on the thread that wrote it.
class watchedLog final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      hook = on_line_;
      cv_.notify_all();
    }
    if (hook) hook(line);
  }
  void OnLine(std::function<void(std::string_view)> fn) {
    std::lock_guard lock(mu_);
    on_line_ = std::move(fn);
  }
  // Waits until `n` lines hold every one of `texts`.
  bool WaitFor(std::vector<std::string_view> texts, std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(texts) >= n; });
  }
  bool WaitFor(std::string_view text, std::chrono::seconds limit) { return WaitFor({text}, 1, limit); }
  // The lines that hold every one of `texts`.
  std::size_t CountWith(std::vector<std::string_view> texts) const {
    std::lock_guard lock(mu_);
    return countLocked(texts);
  }
  std::size_t Count(std::string_view text) const { return CountWith({text}); }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::size_t countLocked(const std::vector<std::string_view>& texts) const {
    std::size_t n = 0;
    for (const auto& l : lines_) {
      n += std::all_of(texts.begin(), texts.end(), [&](std::string_view t) { return l.find(t) != std::string::npos; });
    }
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> on_line_;
};

// The system clock, except that a thread may have its next timer of one
// length run at once: the certificate manager logs a failed attempt and
// then, on the same thread, arms its pause of a minute before the next;
// cut short, the next attempt (which tries the other challenge first)
// follows at once.
class hurriedClock final : public base::Clock {
 public:
  explicit hurriedClock(std::chrono::nanoseconds length) : length_(length) {}
  base::TimePoint Now() const override { return system_.Now(); }
  [[nodiscard]] base::Timer After(std::chrono::nanoseconds d, std::move_only_function<void()> fn) const override {
    if (d == length_) {
      std::lock_guard lock(mu_);
      if (hurried_ == std::this_thread::get_id()) {
        hurried_ = {};
        d = std::chrono::nanoseconds(0);
      }
    }
    return system_.After(d, std::move(fn));
  }
  // The calling thread's next timer of the length runs at once.
  void HurryNextOnThisThread() {
    std::lock_guard lock(mu_);
    hurried_ = std::this_thread::get_id();
  }

 private:
  base::SystemClock system_;
  const std::chrono::nanoseconds length_;
  mutable std::mutex mu_;
  mutable std::thread::id hurried_;
};

constexpr std::string_view kAdmin = "root";
constexpr std::string_view kAdminPassword = "the pebble run's root password";

class GatewayPebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    // Before any thread of the test: every thread made later runs in the
    // CA's namespace.
    Pebble::Options po;
    po.tls_port = 5001;
    po.http_port = 5002;
    pebble_.emplace(po);
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
    cfg_.PublicURL = "https://ctl.gw.test";
    cfg_.MasterKey = base::Base64Encode(std::string(32, 'k'));
    cfg_.DataDir = dir_.str() + "/data";
    cfg_.Listen.HTTPS = "127.0.0.1:5001";
    cfg_.Listen.HTTP = "127.0.0.1:5002";
    cfg_.Gateway = "builtin";
  }

  void TearDown() override {
    if (serving_.joinable()) StopInTime();
  }

  // Prepares the data directory before the server opens it.
  void Seed(const std::function<base::Status(const base::Context&, core::Service&, store::Store&)>& fn) {
    auto st = kestramar::testutil::WithService(cfg_.DataDir, cfg_.MasterKey, cfg_.PublicURL, fn);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Runs the server on its own thread; `adjust` sees the agent's
  // configuration last.
  void Start(std::function<void(agent::Config&)> adjust = nullptr) {
    auto srv = Server::New(run_, cfg_, log_);
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    srv_->GatewayConfig = [this, adjust](agent::Config& c) {
      c.ACMEDirectory = pebble_->DirectoryUrl();
      c.ACMERootsPEM = pebble_->ListenerCaPem();
      if (adjust) adjust(c);
      seen_ = c;
    };
    serving_ = std::thread([this] { ran_.set_value(srv_->Run(run_)); });
  }

  // The run ends within its shutdown limit (10 s) once its context ends,
  // and the server closes.
  void StopInTime() {
    run_.Cancel();
    auto done = ran_.get_future();
    const bool ended = done.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << sink_->All();
    if (!ended) std::abort();  // a hung run would hang the whole program at join
    serving_.join();
    base::Status st = done.get();
    EXPECT_TRUE(st) << st.error().message();
    auto closed = srv_->Close();
    EXPECT_TRUE(closed) << closed.error().message();
  }

  // The built-in gateway's record, read from the data directory.
  std::optional<sqlcgen::SharedGateway> BuiltinRecord() {
    std::optional<sqlcgen::SharedGateway> record;
    Seed([&](const base::Context& ctx, core::Service& svc, store::Store&) -> base::Status {
      KM_ASSIGN_OR_RETURN(auto all, svc.ListSharedGateways(ctx));
      for (auto& g : all)
        if (g.Gateway.Builtin) record = g.Gateway;
      return base::Ok();
    });
    return record;
  }

  // The agent's saved state.
  auto AgentState() {
    std::ifstream state_file(cfg_.DataDir + "/gateway/" + std::string(agent::kStateFile));
    const std::string text{std::istreambuf_iterator<char>(state_file), {}};
    return agent::DecodeState(text);
  }

  // Level ERROR lines other than the server's own certificate for its
  // public hosts, whose public CA this namespace cannot reach.
  std::size_t UnexpectedErrors() const {
    return sink_->Count("level=ERROR") -
           sink_->Count("level=ERROR msg=\"could not get certificate\" component=certmanager");
  }

  std::optional<Pebble> pebble_;
  // The agent's clock where a test gives it one: the certificate
  // manager's pause after a failed attempt can be cut short.
  hurriedClock agent_clock_{std::chrono::minutes(1)};
  testutil::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<watchedLog> sink_ = std::make_shared<watchedLog>();
  base::Logger log_{sink_, base::LogLevel::kDebug};
  base::Context run_ = base::Context::Background().WithCancel();
  std::unique_ptr<Server> srv_;
  std::optional<agent::Config> seen_;
  std::promise<base::Status> ran_;
  std::thread serving_;
};

// ---- The REST API as the superadmin, over the HTTPS port ("localhost" is
// the server's own name whatever the public URL).

class adminClient {
 public:
  explicit adminClient(std::string jar) : jar_(std::move(jar)) {}

  kestramar::testutil::CurlReply Call(const std::string& method, const std::string& target, const json::value& body = {}) {
    kestramar::testutil::CurlRequest req{.method = method,
                                         .url = "https://localhost:5001/api/v1" + target,
                                         .jar = jar_,
                                         .args = "--resolve localhost:5001:127.0.0.1"};
    if (method != "GET") req.headers.push_back("X-Kestramar-CSRF: 1");
    if (!body.is_null()) {
      req.body_file = jar_ + ".body";
      std::ofstream(req.body_file, std::ios::binary) << json::serialize(body);
      req.headers.push_back("Content-Type: application/json");
    }
    return kestramar::testutil::Curl(req);
  }

  // Password, then a TOTP enrolment confirmed with oathtool's code.
  ::testing::AssertionResult SignIn() {
    auto login = Call("POST", "/instance/auth/login", json::object{{"username", kAdmin}, {"password", kAdminPassword}});
    if (login.status != 200) return ::testing::AssertionFailure() << "login: " << login.status << " " << login.raw;
    auto begin = Call("POST", "/instance/me/totp");
    if (begin.status != 200) return ::testing::AssertionFailure() << "totp: " << begin.raw;
    auto code = Sh("oathtool --totp -b '" + begin.text("secret") + "'");
    if (code.status != 0) return ::testing::AssertionFailure() << "oathtool: " << code.out;
    auto confirm = Call("POST", "/instance/me/totp/confirm", json::object{{"code", code.out.substr(0, 6)}});
    if (confirm.status != 200) return ::testing::AssertionFailure() << "confirm: " << confirm.raw;
    return ::testing::AssertionSuccess();
  }

  // Sets the instance's public URL.
  ::testing::AssertionResult SetPublicURL(const std::string& url) {
    auto got = Call("GET", "/instance/settings");
    if (got.status != 200 || !got.body.is_object()) return ::testing::AssertionFailure() << got.raw;
    json::object body = got.body.as_object();
    body.erase("updatedAt");
    body["replication"].as_object().erase("secretAccessKeySet");
    body["publicUrl"] = url;
    auto put = Call("PUT", "/instance/settings", body);
    if (put.status != 200) return ::testing::AssertionFailure() << "settings: " << put.raw;
    return ::testing::AssertionSuccess();
  }

  // The built-in gateway as the API shows it.
  json::object Builtin() {
    auto list = Call("GET", "/instance/gateways");
    if (list.status == 200 && list.body.is_array()) {
      for (const auto& g : list.body.as_array())
        if (g.at("builtin").as_bool()) return g.as_object();
    }
    ADD_FAILURE() << "no built-in gateway: " << list.raw;
    return {};
  }


 private:
  std::string jar_;
};

TEST_F(GatewayPebbleTest, RealAgentEnrolsFollowsThePublicURLUntilDisabledAndTheRunEndsInTime) {
  ASSERT_NO_FATAL_FAILURE(Seed([](const base::Context& ctx, core::Service& svc, store::Store&) -> base::Status {
    auto made = svc.CreateSuperadmin(ctx, authn::Principal{.Kind = "system", .Name = "seed"}, kAdmin, kAdminPassword);
    if (!made) return base::Fail(made.error());
    return base::Ok();
  }));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string enrolled = "msg=\"built-in gateway enrolled\"";
  ASSERT_TRUE(sink_->WaitFor(enrolled, 60s)) << sink_->All();
  ASSERT_TRUE(seen_);
  EXPECT_TRUE(seen_->NoLoopbackProxy);
  EXPECT_EQ(seen_->RelayCertSHA256, "webpki");  // the public host is no local name

  // A new public URL through the REST API: the agent logs in again under it.
  adminClient admin(dir_.str() + "/jar");
  ASSERT_TRUE(admin.SignIn());
  ASSERT_TRUE(admin.SetPublicURL("https://ctl2.gw.test"));
  ASSERT_TRUE(sink_->WaitFor({enrolled}, 2, 60s)) << sink_->All();
  json::object gw = admin.Builtin();
  ASSERT_FALSE(gw.empty());
  EXPECT_EQ(gw["hostname"], json::value("ctl2.gw.test"));
  EXPECT_EQ(gw["status"], json::value("active"));

  // Disabled, it is not enrolled again: each synchronisation still moves
  // the record to the public host and says that it skipped the enrolment.
  json::object in;
  for (const char* key : {"allOrgs", "entry", "exit", "hostname", "name", "publicAddresses", "regionCode", "relay"}) {
    in[key] = gw[key];
  }
  in["disabled"] = true;
  const std::string id(gw["id"].as_string());
  auto disabled = admin.Call("PUT", "/instance/gateways/" + id, in);
  ASSERT_EQ(disabled.status, 200) << disabled.raw;
  const std::string skipped = "msg=\"built-in gateway disabled: not enrolled\"";
  ASSERT_TRUE(admin.SetPublicURL("https://ctl3.gw.test"));
  ASSERT_TRUE(sink_->WaitFor({skipped, "host=ctl3.gw.test"}, 1, 30s)) << sink_->All();
  ASSERT_TRUE(admin.SetPublicURL("https://ctl4.gw.test"));
  ASSERT_TRUE(sink_->WaitFor({skipped, "host=ctl4.gw.test"}, 1, 30s)) << sink_->All();
  EXPECT_EQ(admin.Builtin()["hostname"], json::value("ctl4.gw.test"));
  EXPECT_EQ(sink_->Count(enrolled), 2u) << sink_->All();

  ASSERT_NO_FATAL_FAILURE(StopInTime());
  EXPECT_EQ(UnexpectedErrors(), 0u) << sink_->All();

  // The record is the agent's machine, the agent holds it as its shared
  // node, under the last URL it was enrolled with.
  auto state = AgentState();
  ASSERT_TRUE(state) << state.error().message();
  auto record = BuiltinRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "disabled");
  ASSERT_TRUE(state->SharedNode);
  EXPECT_EQ(state->SharedNode->id, record->ID);
  EXPECT_EQ(record->MachineKey, state->Machine.Public().String());
  EXPECT_EQ(state->Server, "https://ctl2.gw.test");
}

// ---- External domains.

// An organisation with an app on a host device, open to its owner, with
// verified external names on its web port.
base::Status SeedExternalApp(const base::Context& ctx, core::Service& svc, store::Store& st,
                             const std::vector<std::string>& names) {
  KM_ASSIGN_OR_RETURN(const kestramar::testutil::SeededWebApp app,
                      kestramar::testutil::SeedWebApp(ctx, svc, st, "ext", "web-host"));
  const kestramar::testutil::SeededOwner& owner = app.owner;
  const core::ResourceView& resource = app.resource;
  // Their zone, as if checked just now (so the server's re-check of zones
  // leaves it be), not delegated for DNS-01.
  KM_TRY(svc.DNS().CreateExternalZone(ctx, owner.principal, "ext.test"));
  const db::Value zone_args[] = {db::Value(owner.org), db::Value(base::UnixMillis(store::SystemNow()))};
  auto zone = st.DB.Writer().ExecContext(ctx,
                                         "UPDATE external_zones SET verification_status = 'verified', verified_at = ?2, "
                                         "last_check_at = ?2, acme_delegated = 0 WHERE org_id = ?1",
                                         zone_args);
  if (!zone) return base::Fail(zone.error());
  for (const std::string& name : names) {
    core::DomainInput dom;
    dom.FQDN = name;
    dom.Kind = "external";
    dom.ResourceID = resource.ID;
    dom.ResourcePortID = resource.Ports.at(0).ID;
    KM_TRY(svc.DNS().CreateDomain(ctx, owner.principal, dom));
  }
  // As if their names had been checked.
  const db::Value org[] = {db::Value(owner.org)};
  auto verified =
      st.DB.Writer().ExecContext(ctx, "UPDATE domains SET verification_status = 'verified' WHERE org_id = ?1", org);
  if (!verified) return base::Fail(verified.error());
  return base::Ok();
}

// One GET of https://NAME/ through the HTTPS port, verifying the server's
// certificate against the CA's issuing root: "STATUS LOCATION" (curl's
// status 000 when the handshake or the check failed).
std::string Visit(const std::string& name, const std::string& root_file) {
  return Sh(fmt::format("curl -s --max-time 5 --cacert '{0}' --resolve {1}:5001:127.0.0.1 -o /dev/null "
                        "-w '%{{http_code}} %{{redirect_url}}' https://{1}:5001/",
                        root_file, name))
      .out;
}


// The names whose certificates the entry proxy's cache took in, which a
// test can wait on.
class StoredNames {
 public:
  void Add(std::string_view name) {
    std::lock_guard lock(mu_);
    names_.emplace(name);
    changed_.notify_all();
  }
  bool WaitFor(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return names_.contains(name); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> names_;
};

TEST_F(GatewayPebbleTest, ExternalDomainsGetTheCAsCertificateByEitherChallengeAndSendVisitorsToSignIn) {
  // The CA finds "http.ext.test" at 127.0.0.2, where only the plain port
  // listens: its TLS-ALPN-01 check there fails, and the next attempt,
  // HTTP-01 first, goes through the plain listener. "tls.ext.test" is at
  // 127.0.0.1, where the HTTPS port's routing hands the CA's TLS-ALPN-01
  // connection to the entry proxy.
  auto added = Sh(R"(curl -sf --max-time 5 -d '{"host":"http.ext.test","addresses":["127.0.0.2"]}' )"
                  "http://127.0.0.1:8055/add-a");
  ASSERT_EQ(added.status, 0) << added.out;
  cfg_.Listen.HTTP = ":5002";
  ASSERT_NO_FATAL_FAILURE(Seed([](const base::Context& ctx, core::Service& svc, store::Store& st) {
    return SeedExternalApp(ctx, svc, st, {"tls.ext.test", "http.ext.test"});
  }));
  const std::string root_file = dir_.str() + "/issuing-root.pem";
  std::ofstream(root_file) << pebble_->IssuingRootPem();

  sink_->OnLine([this](std::string_view line) {
    if (line.find("could not get certificate") != std::string_view::npos &&
        line.find("http.ext.test") != std::string_view::npos) {
      agent_clock_.HurryNextOnThisThread();
    }
  });
  auto stored = std::make_shared<StoredNames>();
  ASSERT_NO_FATAL_FAILURE(Start([this, stored](agent::Config& c) {
    c.Clock = &agent_clock_;
    c.EntryCertificateStored = [stored](std::string_view name) { stored->Add(name); };
  }));
  ASSERT_TRUE(sink_->WaitFor("msg=\"built-in gateway enrolled\"", 60s)) << sink_->All();

  // The CA's certificate for each name, and a visitor sent to sign in at
  // the server.
  for (const std::string name : {"tls.ext.test", "http.ext.test"}) {
    EXPECT_TRUE(stored->WaitFor(name, 90s)) << name << "\n" << sink_->All();
    const std::string got = Visit(name, root_file);
    EXPECT_TRUE(got.starts_with(fmt::format("303 https://ctl.gw.test/auth/entry?domain={}&state=", name)))
        << name << ": " << got << "\n" << sink_->All();
  }
  // The TLS-ALPN-01 check of "http.ext.test" failed once, the one that
  // followed was its HTTP-01 check; "tls.ext.test" was never asked for
  // over HTTP.
  EXPECT_EQ(sink_->CountWith({"could not get certificate", "http.ext.test"}), 1u) << sink_->All();
  EXPECT_EQ(sink_->CountWith({"could not get certificate", "tls.ext.test"}), 0u) << sink_->All();
  const std::string ca_log = pebble_->Log("pebble");
  EXPECT_NE(ca_log.find("validate w/ HTTP: http://http.ext.test:5002/.well-known/acme-challenge/"), std::string::npos)
      << ca_log;
  EXPECT_EQ(ca_log.find("validate w/ HTTP: http://tls.ext.test"), std::string::npos) << ca_log;

  ASSERT_NO_FATAL_FAILURE(StopInTime());
  EXPECT_EQ(UnexpectedErrors(), 0u) << sink_->All();
}

}  // namespace
}  // namespace kestramar::server
