#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/api/cookies.h"
#include "internal/api/routes.h"
#include "internal/api/server.h"
#include "internal/core/admin_sessions_testing.h"
#include "internal/audit/audit.h"
#include "internal/db/statement_counter.h"
#include "platform/base/worker_pool.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::api {
namespace {

namespace json = boost::json;
using core::testing::AdminTest;
using db::testing::Must;

// The real service, real sessions and tokens, and the guard in front of a
// handler that records what reached it.
class GuardTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    api_ = Must(API::New(*svc_, base::Logger(log_, base::LogLevel::kDebug)));
    guarded_ = api_->guard()([this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      reached_ = true;
      if (const auto* p = principal(r)) seen_ = *p;
      raw_query_ = r.RawQuery();
      auto body = co_await r.ReadBody(1 << 20);
      body_ = body ? *body : "";
      w.WriteHeader(299);
    });
    org_ = zulu_.ID;
    admin_user_ = MakeUser(org_, "admin");
    plain_user_ = MakeUser(org_, "user");
    pat_ = SeedAccessToken(org_, admin_user_).token;
    session_ = SeedWebSession(org_, plain_user_).token;
  }

  struct Answer {
    int status = 0;
    std::string code, message, field;
    bool has_field = false;
  };
  Answer Serve(const http::Handler& h, std::string method, std::string target, http::Headers headers = {},
               std::string body = {}, std::optional<authn::Principal> device = std::nullopt) {
    reached_ = false;
    seen_.reset();
    http::Request r(std::move(method), std::move(target), std::move(headers), std::move(body));
    r.SetRemoteAddr("192.0.2.44:5100");
    if (device) r.SetContext(authn::WithDevice(r.Context(), *device));
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    Answer a{w.status(), "", "", "", false};
    if (w.status() != 299 && !w.body().empty()) {
      const auto v = json::parse(w.body()).as_object();
      a.code = v.at("code").as_string().c_str();
      a.message = v.at("message").as_string().c_str();
      if (const auto* f = v.if_contains("field")) {
        a.has_field = true;
        a.field = f->as_string().c_str();
      }
    }
    return a;
  }
  Answer Guard(std::string method, std::string target, http::Headers headers = {}, std::string body = {},
               std::optional<authn::Principal> device = std::nullopt) {
    return Serve(guarded_, std::move(method), std::move(target), std::move(headers), std::move(body),
                 std::move(device));
  }
  static http::Headers H(std::initializer_list<std::pair<std::string, std::string>> fields) {
    http::Headers h;
    for (const auto& [k, v] : fields) h.Add(k, v);
    return h;
  }
  std::string Cookie(std::string_view name, std::string_view value) { return fmt::format("{}={}", name, value); }

  std::shared_ptr<API> api_;
  http::Handler guarded_;
  bool reached_ = false;
  std::optional<authn::Principal> seen_;
  std::string raw_query_, body_;
  std::string org_, admin_user_, plain_user_, pat_, session_;
};

constexpr std::string_view kLogin = R"({"username":"root","password":"secret"})";

TEST_F(GuardTest, FailureTable) {
  const std::string admin_partial = SessionOf(MakeAdmin("ada", true), "mfa").token;
  struct Case {
    std::string name, method, target;
    http::Headers headers;
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {"no route", "GET", "/api/v1/nope", {}, "", 404, "not_found", "endpoint not found"},
      {"other method", "DELETE", "/api/v1/org/audit-events", {}, "", 404, "not_found", "endpoint not found"},
      {"outside the prefix", "GET", "/org/audit-events", {}, "", 404, "not_found", "endpoint not found"},
      {"superadmin without cookie", "GET", "/api/v1/instance/audit-events", {}, "", 401, "unauthenticated",
       "authentication required"},
      {"superadmin with a bad cookie", "GET", "/api/v1/instance/audit-events",
       H({{"Cookie", Cookie(kAdminCookie, "kmr_adm_x_y")}}), "", 401, "unauthenticated", "authentication required"},
      {"second factor pending", "GET", "/api/v1/instance/audit-events",
       H({{"Cookie", Cookie(kAdminCookie, admin_partial)}}), "", 401, "second_factor_required",
       "second factor required"},
      {"org without credentials", "GET", "/api/v1/org/audit-events", {}, "", 401, "unauthenticated",
       "authentication required"},
      {"self with a bad session", "GET", "/api/v1/me", H({{"Cookie", Cookie(kSessionCookie, "junk")}}), "", 401,
       "unauthenticated", "authentication required"},
      {"bad bearer beside a good cookie", "GET", "/api/v1/org/audit-events",
       H({{"Authorization", "Bearer kmr_pat_nope_nope"}, {"Cookie", Cookie(kSessionCookie, session_)}}), "", 401,
       "unauthenticated", "authentication required"},
      {"permission not granted", "GET", "/api/v1/org/audit-events", H({{"Cookie", Cookie(kSessionCookie, session_)}}),
       "", 403, "forbidden", "missing permission audit.read"},
      {"public POST without CSRF", "POST", "/api/v1/instance/auth/login", H({{"Content-Type", "application/json"}}),
       std::string(kLogin), 403, "csrf", "missing X-Kestramar-CSRF header"},
      {"lower-case bearer is no bearer", "POST", "/api/v1/instance/auth/login",
       H({{"Content-Type", "application/json"}, {"Authorization", "bearer " + pat_}}), std::string(kLogin), 403,
       "csrf", "missing X-Kestramar-CSRF header"},
      {"empty CSRF value", "POST", "/api/v1/instance/auth/login",
       H({{"Content-Type", "application/json"}, {"X-Kestramar-CSRF", ""}}), std::string(kLogin), 403, "csrf",
       "missing X-Kestramar-CSRF header"},
  };
  for (const auto& c : cases) {
    const Answer a = Guard(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
    EXPECT_FALSE(a.has_field) << c.name;
    EXPECT_FALSE(reached_) << c.name;
  }
}

TEST_F(GuardTest, CredentialsAndCSRF) {
  // Any CSRF value lets a cookie-less public POST on; so does a bearer.
  EXPECT_EQ(Guard("POST", "/api/v1/instance/auth/login",
                  H({{"Content-Type", "application/json"}, {"x-kestramar-csrf", "1"}}), std::string(kLogin))
                .status,
            299);
  EXPECT_FALSE(seen_);
  EXPECT_EQ(Guard("POST", "/api/v1/instance/auth/login",
                  H({{"Content-Type", "application/json"}, {"Authorization", "Bearer " + pat_}}), std::string(kLogin))
                .status,
            299);
  // The bearer wins over the cookie; "bearer " falls to the cookie.
  EXPECT_EQ(Guard("GET", "/api/v1/me",
                  H({{"Authorization", "Bearer  " + pat_ + " "}, {"Cookie", Cookie(kSessionCookie, session_)}}))
                .status,
            299);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->UserID, admin_user_);
  EXPECT_FALSE(seen_->AccessTokenID.empty());
  EXPECT_EQ(Guard("GET", "/api/v1/me",
                  H({{"Authorization", "bearer " + pat_}, {"Cookie", Cookie(kSessionCookie, session_)}}))
                .status,
            299);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->UserID, plain_user_);
  // The first cookie of a name counts.
  EXPECT_EQ(Guard("GET", "/api/v1/me",
                  H({{"Cookie", Cookie(kSessionCookie, session_) + "; " + Cookie(kSessionCookie, "junk")}}))
                .status,
            299);
  EXPECT_EQ(Guard("GET", "/api/v1/me",
                  H({{"Cookie", Cookie(kSessionCookie, "junk") + "; " + Cookie(kSessionCookie, session_)}}))
                .status,
            401);
}

// A bearer token seen again is let in without a read while nothing was
// written and the token holds by the clock; a write (here a revocation, or
// the last-used touch) or the clock (expiry, the next touch) sends the next
// call to the database again.
TEST_F(GuardTest, KeptBearerTokens) {
  const auto counter = std::make_shared<db::StatementCounter>();
  const auto me = [&](const std::string& token) {
    return Guard("GET", "/api/v1/me", H({{"Authorization", "Bearer " + token}})).status;
  };
  const auto last_used = [&](const std::string& id) {
    return Count("SELECT coalesce(last_used_at, -1) FROM access_tokens WHERE id = ?1", {id});
  };
  const core::testing::SeededToken pat = SeedAccessToken(org_, admin_user_, {.expires_ms = now_ms_ + 90'000});
  EXPECT_EQ(me(pat.token), 299);  // never used: touched, so not kept
  EXPECT_EQ(last_used(pat.id), now_ms_.load());
  const auto miss = std::make_shared<db::StatementCounter>();
  db_->SetStatementObserver(miss);
  EXPECT_EQ(me(pat.token), 299);  // read again after the touch, and kept
  // The resolver's read of the token's row also gives the time the answer
  // is kept until: the row is read once.
  std::size_t token_reads = 0;
  for (const auto& sql : miss->Statements()) token_reads += sql.find("FROM access_tokens") != std::string::npos;
  EXPECT_EQ(token_reads, 1u);
  db_->SetStatementObserver(counter);
  EXPECT_EQ(me(pat.token), 299);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->UserID, admin_user_);
  EXPECT_EQ(seen_->AccessTokenID, pat.id);
  EXPECT_EQ(seen_->IP, "192.0.2.44");
  EXPECT_EQ(counter->Count(), 0u);
  // Another secret under the kept id is read and refused.
  std::string forged = pat.token;
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(me(forged), 401);
  EXPECT_GT(counter->Count(), 0u);
  db_->SetStatementObserver(nullptr);

  // The next touch is due after kTouchEvery: the call reads and touches.
  now_ms_ += 60'001;
  EXPECT_EQ(me(pat.token), 299);
  EXPECT_EQ(last_used(pat.id), now_ms_.load());
  EXPECT_EQ(me(pat.token), 299);
  // Expired by the clock alone, with nothing written since it was kept.
  now_ms_ += 30'000;
  EXPECT_EQ(me(pat.token), 401);

  // Revoked: refused on the very next call.
  const core::testing::SeededToken other = SeedAccessToken(org_, admin_user_);
  EXPECT_EQ(me(other.token), 299);
  EXPECT_EQ(me(other.token), 299);
  Exec("DELETE FROM access_tokens WHERE id = ?1", {other.id});
  EXPECT_EQ(me(other.token), 401);
}

TEST_F(GuardTest, SuperadminStages) {
  const std::string admin = MakeAdmin("grace", true);
  const std::string mfa = SessionOf(admin, "mfa").token;
  const std::string full = SessionOf(admin, "full").token;
  auto with = [&](const std::string& token) { return H({{"Cookie", Cookie(kAdminCookie, token)}, {"X-Kestramar-CSRF", "1"}}); };
  EXPECT_EQ(Guard("POST", "/api/v1/instance/auth/logout", with(mfa)).status, 299);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->AdminStage, "mfa");
  EXPECT_EQ(Guard("GET", "/api/v1/instance/audit-events", with(full)).status, 299);
  EXPECT_EQ(Guard("GET", "/api/v1/instance/audit-events", with(mfa)).code, "second_factor_required");
}

TEST_F(GuardTest, DeviceChannel) {
  authn::Principal device;
  device.Kind = authn::kKindUser;
  device.OrgID = org_;
  device.UserID = plain_user_;
  device.Role = authz::Role("user");
  EXPECT_EQ(Guard("GET", "/api/v1/me", {}, "", device).status, 299);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->UserID, plain_user_);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/org/audit-events"}, {"POST", "/api/v1/instance/auth/logout"}, {"HEAD", "/api/v1/me"}}) {
    const Answer a = Guard(method, target, H({{"X-Kestramar-CSRF", "1"}}), "", device);
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.message, "endpoint not found") << target;
  }
}

TEST_F(GuardTest, Validation) {
  const auto bearer = H({{"Authorization", "Bearer " + pat_}});
  // limit out of its bounds: the schema's reason, no field.
  Answer a = Guard("GET", "/api/v1/org/audit-events?limit=0", bearer);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, "invalid_request");
  EXPECT_EQ(a.message, "must be >= 1");
  EXPECT_FALSE(a.has_field);
  // Absent: the default is written in.
  EXPECT_EQ(Guard("GET", "/api/v1/org/audit-events?cursor=abc", bearer).status, 299);
  EXPECT_EQ(raw_query_, "cursor=abc&limit=100");
  EXPECT_EQ(Guard("GET", "/api/v1/org/audit-events?limit=7", bearer).status, 299);
  EXPECT_EQ(raw_query_, "limit=7");
  // A missing required body property names it.
  a = Guard("POST", "/api/v1/instance/auth/login", H({{"Content-Type", "application/json"}, {"X-Kestramar-CSRF", "1"}}),
            R"({"username":"root"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.field, "password");
  EXPECT_EQ(a.code, "invalid_request");
  // Extra members pass, and the handler reads the body the guard read.
  EXPECT_EQ(Guard("POST", "/api/v1/instance/auth/login",
                  H({{"Content-Type", "application/json; charset=utf-8"}, {"X-Kestramar-CSRF", "1"}}),
                  R"({"username":"root","password":"x","extra":[1]})")
                .status,
            299);
  EXPECT_EQ(body_, R"({"username":"root","password":"x","extra":[1]})");
}

// An image body is not validated only where the document declares one
// (neither its type nor its presence: the handler's domain judges both);
// elsewhere an undeclared content type is refused.
TEST_F(GuardTest, ImageBodies) {
  auto h = [&](std::string type) { return H({{"Authorization", "Bearer " + pat_}, {"Content-Type", std::move(type)}}); };
  EXPECT_EQ(Guard("PUT", "/api/v1/org/logo", h("image/png"), std::string("\x89PNG\r\n", 6)).status, 299);
  EXPECT_EQ(body_, std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(Guard("PUT", "/api/v1/org/logo", h("image/gif"), "GIF8").status, 299);
  EXPECT_EQ(Guard("PUT", "/api/v1/org/logo", h("image/png"), "").status, 299);
  const std::string device = "/api/v1/org/devices/00000000-0000-4000-8000-000000000001";
  const std::string long_name = R"({"name":")" + std::string(300, 'a') + R"("})";
  Answer a = Guard("PATCH", device, h("image/png"), long_name);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, "invalid_request");
  a = Guard("PATCH", device, h("application/json"), long_name);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.field, "name");
  EXPECT_EQ(a.message, "must NOT have more than 63 characters");
  EXPECT_EQ(Guard("PUT", "/api/v1/org/logo", h("application/json"), "{}").status, 400);
}

// The audit page reads its page in the guard's one hop: that read comes
// only after the guard let the caller through, the handler is never reached
// when it refuses, and the page is the one the handler reads itself.
TEST_F(GuardTest, OneHopStage) {
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    for (int i = 0; i < 3; ++i) KM_TRY(audit::Org(ctx_, tx, org_, audit::Actor{"user", admin_user_, "a", ""}, "x.do", "x", std::to_string(i)));
    return base::Ok();
  }));
  // Count the stage's runs around the real one.
  const openapi::Operation* op = api_->spec->FindOperation("ListAuditEvents");
  ASSERT_NE(op, nullptr);
  OperationRules& rules = std::const_pointer_cast<Routes>(api_->router)->ops[op->index];
  ASSERT_TRUE(rules.stage);
  int stage_runs = 0;
  rules.stage = [&stage_runs, real = rules.stage](const API& api, const base::Context& ctx,
                                                 const authn::Principal* p, std::string_view query) {
    ++stage_runs;
    return real(api, ctx, p, query);
  };
  authn::Principal device;
  device.Kind = authn::kKindUser;
  device.OrgID = org_;
  device.UserID = admin_user_;
  device.Role = authz::Role("admin");
  const std::string page = "/api/v1/org/audit-events?limit=2";
  struct Case {
    std::string name;
    http::Headers headers;
    std::string target;
    std::optional<authn::Principal> device;
    int status;
  } refused[] = {
      {"no credentials", {}, page, {}, 401},
      {"bad bearer beside a good cookie",
       H({{"Authorization", "Bearer kmr_pat_nope_nope"}, {"Cookie", Cookie(kSessionCookie, session_)}}), page, {}, 401},
      {"permission not granted", H({{"Cookie", Cookie(kSessionCookie, session_)}}), page, {}, 403},
      {"limit out of bounds", H({{"Authorization", "Bearer " + pat_}}), "/api/v1/org/audit-events?limit=0", {}, 400},
      {"through a device channel", {}, page, device, 404},
  };
  for (const auto& c : refused) {
    base::WorkerPool pool(2);
    http::Request r("GET", c.target, c.headers);
    r.SetRemoteAddr("192.0.2.44:5100");
    r.SetPool(&pool);
    if (c.device) r.SetContext(authn::WithDevice(r.Context(), *c.device));
    http::Recorder w;
    http::ServeRecorded(api_->Handler(), r, w);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(stage_runs, 0) << c.name;
    // The recording handler behind the guard alone.
    EXPECT_EQ(Guard("GET", c.target, c.headers, "", c.device).status, c.status) << c.name;
    EXPECT_FALSE(reached_) << c.name;
    EXPECT_EQ(stage_runs, 0) << c.name;
  }

  // Let through: one hop for the guard's and the page's reads, and the
  // page the handler reads when no stage ran before it.
  base::WorkerPool pool(2);
  http::Request r("GET", page, H({{"Authorization", "Bearer " + pat_}}));
  r.SetRemoteAddr("192.0.2.44:5100");
  r.SetPool(&pool);
  http::Recorder staged;
  http::ServeRecorded(api_->Handler(), r, staged);
  ASSERT_EQ(staged.status(), 200) << staged.body();
  EXPECT_EQ(stage_runs, 1);
  EXPECT_EQ(pool.GetStats().started, 1u);
  EXPECT_EQ(json::parse(staged.body()).at("items").as_array().size(), 2u);
  ASSERT_TRUE(Guard("GET", page, H({{"Authorization", "Bearer " + pat_}})).status == 299 && seen_);
  http::Request direct("GET", page, {});
  direct.SetContext(authn::With(direct.Context(), *seen_));
  http::Recorder own;
  http::ServeRecorded(
      [&](http::ResponseWriter& w, http::Request& req) {
        return api_->ListAuditEvents(w, req, apigen::ListAuditEventsParams{.Limit = 2});
      },
      direct, own);
  EXPECT_EQ(own.status(), 200);
  EXPECT_EQ(own.body(), staged.body());
}

// The whole handler: routes, binder, stand-ins and the first real
// operation, paged.
TEST_F(GuardTest, HandlerAndAuditPages) {
  const http::Handler h = api_->Handler();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/nope"}, {"PATCH", "/api/v1/org/audit-events"}}) {
    const Answer a = Serve(h, method, target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.code, "not_found") << target;
    EXPECT_EQ(a.message, "endpoint not found") << target;
  }
  // A public operation reaches its handler without credentials.
  {
    http::Request r("GET", "/api/v1/public/meta", {});
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    EXPECT_EQ(w.status(), 200) << w.body();
  }
  Must(store().Write(ctx_, [&](store::Tx& tx) -> base::Status {
    for (int i = 0; i < 5; ++i) KM_TRY(audit::Org(ctx_, tx, org_, audit::Actor{"user", admin_user_, "a", ""}, "x.do", "x", std::to_string(i)));
    return base::Ok();
  }));
  const auto bearer = H({{"Authorization", "Bearer " + pat_}});
  std::vector<std::string> ids;
  std::string target = "/api/v1/org/audit-events?limit=2&action=x.do";
  for (int page = 0; page < 4; ++page) {
    http::Request r("GET", target, bearer);
    r.SetRemoteAddr("192.0.2.44:5100");
    http::Recorder w;
    http::ServeRecorded(h, r, w);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
    const auto v = json::parse(w.body()).as_object();
    for (const auto& item : v.at("items").as_array()) ids.emplace_back(item.at("targetId").as_string().c_str());
    const auto* next = v.if_contains("nextCursor");
    if (page < 2) {
      ASSERT_TRUE(next) << page;
    }
    if (page == 2) {
      EXPECT_FALSE(next);
      break;
    }
    target = "/api/v1/org/audit-events?limit=2&action=x.do&cursor=" + std::string(next->as_string().c_str());
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("4", "3", "2", "1", "0"));
  // A binder failure: 400 with the binder's text and no field.
  const Answer a = Serve(h, "GET", "/api/v1/org/audit-events?limit=1&limit=2", bearer);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, "invalid_request");
  EXPECT_FALSE(a.has_field);
}

}  // namespace
}  // namespace kestramar::api
