// The request pipeline's own work per request, without the network and the
// database: the route finder, the permission test and the validator over
// the API document, compiled once as the server compiles it.
//
//   ApiGuard/RouteAndQuery    GET /api/v1/org/audit-events?limit=20&action=...:
//                             find the operation, test org:audit.read, check
//                             the two query values
//   ApiGuard/DefaultQuery     the same without limit: the default is written in
//   ApiGuard/Body4K           CreateIdp with a 4 KB body, every property given
//   ApiGuard/Body4KDefaults   the same body without the two defaulted
//                             properties: validated, completed and re-encoded

#include <benchmark/benchmark.h>

#include <string>

#include "internal/api/server.h"
#include "internal/authn/authn.h"
#include "platform/openapi/router.h"
#include "platform/openapi/validator.h"

namespace kestramar::api {
namespace {

struct Compiled {
  openapi::Document doc;
  openapi::RouteFinder finder;
  openapi::RequestValidator validator;
};

const Compiled& Once() {
  static const Compiled* c = [] {
    auto doc = Spec();
    if (!doc) std::abort();
    // The finder keeps pointers into the document's operations, which stay
    // where they are when the document moves.
    auto finder = openapi::RouteFinder::Build(*doc);
    auto validator = openapi::RequestValidator::Compile(*doc);
    if (!finder || !validator) std::abort();
    return new Compiled{std::move(*doc), std::move(*finder), std::move(*validator)};
  }();
  return *c;
}

void Query(benchmark::State& state, std::string_view query) {
  const Compiled& c = Once();
  authn::Principal p;
  p.Kind = authn::kKindUser;
  p.OrgID = "org";
  p.Role = authz::Role("admin");
  const std::string path = "/api/v1/org/audit-events";
  for (auto _ : state) {
    openapi::RouteMatch m;
    if (!c.finder.Find("GET", path, m)) state.SkipWithError("no route");
    const std::string_view perm = Permission(*m.operation);
    benchmark::DoNotOptimize(p.Can(std::string(perm.substr(4))));
    openapi::RequestInput in;
    in.path_values = std::span<const std::string_view>(m.values.data(), m.count);
    in.raw_query = query;
    openapi::Rewritten out;
    if (c.validator.Validate(*m.operation, in, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out);
  }
}

std::string IdpBody(bool with_defaults) {
  std::string b = R"({"clientId":"kestramar-console","enabled":true,"issuer":"https://id.example.test/realms/main",)"
                  R"("name":"Main directory","preset":"keycloak","rolesClaimFormat":"string_array","rolesClaimPath":"groups",)"
                  R"("scopes":["openid","email","profile","groups"],"roleMappings":[)";
  for (int i = 0; b.size() < 3900; ++i) {
    if (i) b += ',';
    b += R"({"value":"/engineering/team-)" + std::to_string(i) + R"(","orgRole":")" + (i % 2 ? "admin" : "user") + R"("})";
  }
  b += "]";
  if (with_defaults) b += R"(,"passkeys":false,"passkeyMaxAgeSeconds":2592000)";
  b += "}";
  return b;
}

void Body(benchmark::State& state, bool with_defaults) {
  const Compiled& c = Once();
  const openapi::Operation* op = c.doc.FindOperation("CreateIdp");
  const std::string body = IdpBody(with_defaults);
  state.SetLabel(std::to_string(body.size()) + " bytes");
  for (auto _ : state) {
    openapi::RequestInput in;
    in.content_type = "application/json";
    in.body = &body;
    openapi::Rewritten out;
    if (auto bad = c.validator.Validate(*op, in, out)) state.SkipWithError(bad->Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK_CAPTURE(Query, RouteAndQuery, "limit=20&action=device.create")->Name("ApiGuard/RouteAndQuery");
BENCHMARK_CAPTURE(Query, DefaultQuery, "action=device.create")->Name("ApiGuard/DefaultQuery");
BENCHMARK_CAPTURE(Body, Body4K, true)->Name("ApiGuard/Body4K");
BENCHMARK_CAPTURE(Body, Body4KDefaults, false)->Name("ApiGuard/Body4KDefaults");

}  // namespace
}  // namespace kestramar::api

BENCHMARK_MAIN();
