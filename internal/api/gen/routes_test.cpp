// Binding and registration of the generated routes, over the HTTP layer's
// router with a ServerInterface that records its calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/gen/handler_options.h"
#include "internal/api/gen/operations.h"
#include "internal/api/gen/param_binder.h"
#include "internal/api/gen/param_errors.h"
#include "internal/api/gen/recording_server.h"
#include "internal/api/gen/spec.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/router.h"

namespace kestramar::apigen {
namespace {

constexpr std::string_view kA = "6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f";
constexpr std::string_view kB = "0b0e8400-e29b-41d4-a716-446655440000";

http::Middleware Tag(std::string name, std::vector<std::string>* trace) {
  return [name, trace](http::Handler next) -> http::Handler {
    return [name, trace, next](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      trace->push_back(name);
      co_await next(w, r);
    };
  };
}

// The routes on a router of the test's own, with a recording server and,
// unless told otherwise, an error handler that keeps each failure.
struct Api {
  explicit Api(std::vector<MiddlewareFunc> middlewares = {}, bool keep_failures = true) {
    ChiServerOptions o;
    o.BaseURL = "/api/v1";
    o.BaseRouter = router;
    o.Middlewares = std::move(middlewares);
    if (keep_failures) {
      o.ErrorHandlerFunc = [this](http::ResponseWriter& w, http::Request&, const base::Failure& f) {
        failures.push_back(f);
        http::WriteError(w, 400, "kept");
      };
    }
    handler = HandlerWithOptions(server, std::move(o));
  }
  Api(const Api&) = delete;

  http::Recorder Serve(std::string method, std::string target) {
    http::Request r(std::move(method), std::move(target));
    http::Recorder w;
    http::ServeRecorded(handler, r, w);
    return w;
  }

  std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
  std::vector<base::Failure> failures;
  http::Handler handler;
};

TEST(Binding, PathAndQueryValuesReachTheMethod) {
  Api api;
  const std::string a(kA), b(kB);
  struct Case {
    std::string method, target, operation;
    std::vector<std::string> path;
  } cases[] = {
      {"GET", "/api/v1/org/auth-keys/" + a, "GetAuthKey", {a}},
      {"GET", "/api/v1/org/auth-keys/6F1C2B9E-1D2A-4C3B-9E8F-0A1B2C3D4E5F", "GetAuthKey", {a}},
      {"DELETE", "/api/v1/org/teams/" + a + "/members/" + b, "RemoveTeamMember", {a, b}},
      {"PUT", "/api/v1/instance/gateways/" + a + "/vpn-exits/" + b, "UpdateSharedVpnExit", {a, b}},
      // An escaped "/" stays inside the one value and arrives decoded.
      {"GET", "/api/v1/public/app-icons/selfhst/a%2Fb%20c,d.svg", "GetSelfhstIcon", {"a/b c,d.svg"}},
      {"GET", "/api/v1/public/app-icons/selfhst/a%25zz.svg", "GetSelfhstIcon", {"a%zz.svg"}},
      {"GET", "/api/v1/public/app-icons/grafana", "GetAppIcon", {"grafana"}},
      // The router serves HEAD through the GET route.
      {"HEAD", "/api/v1/public/meta", "GetMeta", {}},
  };
  for (const auto& c : cases) {
    api.server->calls.clear();
    auto w = api.Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    ASSERT_EQ(api.server->calls.size(), 1u) << c.target;
    EXPECT_EQ(api.server->calls[0].operation, c.operation) << c.target;
    EXPECT_EQ(api.server->calls[0].path, c.path) << c.target;
  }
  EXPECT_TRUE(api.failures.empty());
}

TEST(Binding, QueryRecords) {
  Api api;
  auto params_of = [&api]<class P>(std::string target, P) {
    api.server->calls.clear();
    api.Serve("GET", std::move(target));
    EXPECT_TRUE(api.failures.empty()) << (api.failures.empty() ? "" : api.failures[0].message());
    EXPECT_EQ(api.server->calls.size(), 1u);
    return api.server->calls.empty() ? P{} : std::any_cast<P>(api.server->calls[0].params);
  };

  // No default is filled in: absent stays absent.
  EXPECT_EQ(params_of("/api/v1/org/audit-events", ListAuditEventsParams{}), ListAuditEventsParams{});
  EXPECT_EQ(params_of("/api/v1/org/audit-events?actorId=u%201&limit=100&cursor=&action=device.create",
                      ListAuditEventsParams{}),
            (ListAuditEventsParams{.Cursor = "", .Limit = 100, .Action = "device.create", .ActorId = "u 1"}));
  // Enumerations are not checked.
  EXPECT_EQ(params_of("/api/v1/org/users?status=not-a-status", ListUsersParams{}),
            (ListUsersParams{.Status = UserStatus{std::string("not-a-status")}, .Q = std::nullopt}));
  EXPECT_EQ(params_of("/api/v1/org/resources/" + std::string(kA) + "/access-check?userId=a,b",
                      CheckResourceAccessParams{}),
            CheckResourceAccessParams{.UserId = "a,b"});
}

// Each failure goes to the error handler, and the method is not called.
TEST(Binding, FailuresStopBeforeTheMethod) {
  const std::string a(kA);
  struct Case {
    std::string target;
    bool required;  // RequiredParamError, else InvalidParamFormatError
    std::string param, text;
  } cases[] = {
      {"/api/v1/org/auth-keys/not-a-uuid", false, "id",
       "Invalid format for parameter id: " + base::Uuid::Parse("not-a-uuid").error().message()},
      {"/api/v1/org/resources/" + a + "/access-check", true, "userId",
       "Query argument userId is required, but not found"},
      {"/api/v1/org/audit-events?limit=1&limit=2", false, "limit",
       "Invalid format for parameter limit: multiple values for single value parameter 'limit'"},
      {"/api/v1/org/audit-events?limit=ten", false, "limit",
       "Invalid format for parameter limit: " + ParseInt64("ten").error().message()},
      {"/api/v1/org/audit-events?cursor=c&limit=99999999999999999999", false, "limit",
       "Invalid format for parameter limit: " + ParseInt64("99999999999999999999").error().message()},
      // A segment that does not percent-decode is refused, not bound as
      // received; the same text from a valid escape binds (see above).
      {"/api/v1/public/app-icons/selfhst/a%zz.svg", false, "file",
       "Invalid format for parameter file: " + http::DecodePath("%zz").error().message()},
      {"/api/v1/org/auth-keys/%4", false, "id",
       "Invalid format for parameter id: " + http::DecodePath("%4").error().message()},
      // With two path parameters a bad first one is all that is reported.
      {"/api/v1/org/teams/bad-1/members/bad-2", false, "id",
       "Invalid format for parameter id: " + base::Uuid::Parse("bad-1").error().message()},
      {"/api/v1/org/teams/" + a + "/members/bad-2", false, "membershipId",
       "Invalid format for parameter membershipId: " + base::Uuid::Parse("bad-2").error().message()},
  };
  for (const auto& c : cases) {
    const std::string method = c.target.find("/members/") != std::string::npos ? "DELETE" : "GET";
    Api api;
    auto w = api.Serve(method, c.target);
    EXPECT_TRUE(api.server->calls.empty()) << c.target;
    EXPECT_EQ(w.body(), "kept\n") << c.target;
    ASSERT_EQ(api.failures.size(), 1u) << c.target;
    const auto& f = api.failures[0];
    EXPECT_EQ(f.message(), c.text) << c.target;
    if (c.required) {
      ASSERT_NE(f.As<RequiredParamError>(), nullptr) << c.target;
      EXPECT_EQ(f.As<RequiredParamError>()->ParamName, c.param);
    } else {
      ASSERT_NE(f.As<InvalidParamFormatError>(), nullptr) << c.target;
      EXPECT_EQ(f.As<InvalidParamFormatError>()->ParamName, c.param);
    }
  }
}

TEST(Binding, TheLastMiddlewareIsOutermost) {
  std::vector<std::string> trace;
  Api api({Tag("A", &trace), Tag("B", &trace)});
  api.server->trace = &trace;
  api.Serve("GET", "/api/v1/org/resources/" + std::string(kA) + "/access-check?userId=u");
  EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "CheckResourceAccess"}));
  ASSERT_EQ(api.server->calls.size(), 1u);
  EXPECT_EQ(api.server->calls[0].path, std::vector<std::string>{std::string(kA)});
  EXPECT_EQ(std::any_cast<CheckResourceAccessParams>(api.server->calls[0].params).UserId, "u");

  // A binding failure reaches no middleware.
  trace.clear();
  api.Serve("GET", "/api/v1/org/auth-keys/nope");
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(api.failures.size(), 1u);
}

TEST(Binding, TheDefaultErrorHandlerAnswersPlainText400) {
  Api api({}, /*keep_failures=*/false);
  auto w = api.Serve("GET", "/api/v1/org/auth-keys/nope");
  EXPECT_TRUE(api.server->calls.empty());
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "Invalid format for parameter id: " + base::Uuid::Parse("nope").error().message() + "\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

// A method that a path lacks is the router's to answer: no binder runs,
// whether the router's answer is installed (as the REST server does) or
// its own 405.
TEST(Binding, AnUnregisteredMethodNeverReachesABinder) {
  for (bool installed : {true, false}) {
    auto server = std::make_shared<RecordingServer>();
    auto router = std::make_shared<http::Router>();
    if (installed) router->MethodNotAllowed(http::Plain([](http::ResponseWriter& w, http::Request&) {
      http::WriteError(w, 404, "endpoint not found");
    }));
    int failures = 0;
    ChiServerOptions o;
    o.BaseURL = "/api/v1";
    if (installed) o.BaseRouter = router;
    o.ErrorHandlerFunc = [&failures](http::ResponseWriter&, http::Request&, const base::Failure&) { ++failures; };
    auto handler = HandlerWithOptions(server, std::move(o));
    for (std::string method : {"PATCH", "OPTIONS", "POST"}) {
      http::Request r(method, "/api/v1/org/auth-keys/not-a-uuid");
      http::Recorder w;
      http::ServeRecorded(handler, r, w);
      EXPECT_EQ(w.status(), installed ? 404 : 405) << method;
      if (!installed) {
        EXPECT_EQ(w.headers().Values("Allow"), (std::vector<std::string_view>{"GET", "HEAD"}));
      }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(server->calls.empty());
  }
}

// The registered routes: the base URL in front of every template, the five
// methods only, grouped by area.
TEST(Registration, RoutesByAreaBehindRouterMiddleware) {
  std::vector<std::string> trace;
  auto server = std::make_shared<RecordingServer>();
  server->trace = &trace;
  auto router = std::make_shared<http::Router>();
  router->Use(Tag("guard", &trace));
  ChiServerOptions o;
  o.BaseURL = "/api/v1";
  o.BaseRouter = router;
  auto handler = HandlerWithOptions(server, std::move(o));
  EXPECT_THROW(router->Use(Tag("late", &trace)), std::logic_error);

  auto doc = GetSpec();
  ASSERT_TRUE(doc) << doc.error().message();
  std::map<std::pair<std::string, std::string>, std::string> tag_of;
  for (const auto& op : doc->operations()) tag_of[{op.method, "/api/v1" + op.path}] = op.tags.at(0);

  const auto& routes = router->Routes();
  ASSERT_EQ(routes.size(), 221u);
  EXPECT_EQ(routes.front().method, "GET");
  EXPECT_EQ(routes.front().pattern, "/api/v1/public/meta");
  EXPECT_EQ(routes.back().method, "POST");
  EXPECT_EQ(routes.back().pattern, "/api/v1/org/signing-keys/rotate");
  std::vector<std::pair<std::string, int>> groups;
  for (const auto& route : routes) {
    EXPECT_TRUE(route.method == "GET" || route.method == "POST" || route.method == "PUT" || route.method == "PATCH" ||
                route.method == "DELETE")
        << route.method << " " << route.pattern;
    auto it = tag_of.find({route.method, route.pattern});
    ASSERT_NE(it, tag_of.end()) << route.method << " " << route.pattern;
    if (groups.empty() || groups.back().first != it->second) groups.emplace_back(it->second, 0);
    ++groups.back().second;
    tag_of.erase(it);  // each operation once
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"public", 24},   {"setup", 1},    {"admin-auth", 13}, {"instance", 17}, {"org", 10},     {"tokens", 3},
      {"org", 10},      {"idps", 8},     {"users", 4},       {"teams", 10},    {"users", 5},    {"tokens", 6},
      {"audit", 1},     {"devices", 17}, {"networks", 5},    {"authkeys", 4},  {"relays", 4},   {"access", 33},
      {"instance", 9},  {"dns", 22},     {"exits", 1},       {"dns", 1},       {"org", 1},      {"exits", 4},
      {"oidc", 8},
  };
  EXPECT_EQ(groups, want);

  http::Request r("GET", "/api/v1/public/meta");
  http::Recorder w;
  http::ServeRecorded(handler, r, w);
  EXPECT_EQ(trace, (std::vector<std::string>{"guard", "GetMeta"}));
}

// Every operation of the document reaches its own method with its path
// values, through the route and binder generated for it.
TEST(Registration, EveryOperationReachesItsMethod) {
  auto doc = GetSpec();
  ASSERT_TRUE(doc) << doc.error().message();
  Api api;
  for (const auto& op : doc->operations()) {
    std::string target = "/api/v1";
    std::vector<std::string> want_path;
    std::string_view rest = op.path;
    while (!rest.empty()) {
      auto open = rest.find('{');
      target += rest.substr(0, open);
      if (open == std::string_view::npos) break;
      auto close = rest.find('}', open);
      const std::string name(rest.substr(open + 1, close - open - 1));
      rest.remove_prefix(close + 1);
      std::string value = "value-" + std::to_string(want_path.size());
      for (const auto& p : op.parameters) {
        if (p.name == name && p.in == openapi::ParameterIn::kPath && p.format == "uuid") {
          value = want_path.empty() ? std::string(kA) : std::string(kB);
        }
      }
      target += value;
      want_path.push_back(value);
    }
    char sep = '?';
    for (const auto& p : op.parameters) {
      if (p.in == openapi::ParameterIn::kQuery && p.required) {
        target += sep + p.name + "=x";
        sep = '&';
      }
    }
    api.server->calls.clear();
    auto w = api.Serve(op.method, target);
    ASSERT_EQ(api.server->calls.size(), 1u) << op.method << " " << target;
    EXPECT_EQ(api.server->calls[0].operation, op.operation_id) << op.method << " " << target;
    EXPECT_EQ(api.server->calls[0].path, want_path) << op.method << " " << target;
    EXPECT_EQ(w.body(), op.operation_id);
  }
  EXPECT_TRUE(api.failures.empty());
}

TEST(OperationTable, AgreesWithTheDocument) {
  auto doc = GetSpec();
  ASSERT_TRUE(doc) << doc.error().message();
  const auto ops = Operations();
  const auto doc_ops = doc->operations();
  ASSERT_EQ(ops.size(), 221u);
  ASSERT_EQ(doc_ops.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& d = doc_ops[i];
    EXPECT_EQ(ops[i].id, d.operation_id) << i;
    EXPECT_EQ(ops[i].method, d.method) << d.operation_id;
    EXPECT_EQ(ops[i].path, d.path) << d.operation_id;
    EXPECT_EQ(ops[i].permission, d.StringExtension("x-kestramar-permission")) << d.operation_id;
    EXPECT_EQ(ops[i].app, d.BoolExtension("x-kestramar-app")) << d.operation_id;
  }
  std::vector<std::uint16_t> order(RegistrationOrder().begin(), RegistrationOrder().end());
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(order.size(), ops.size());
}

}  // namespace
}  // namespace kestramar::apigen
