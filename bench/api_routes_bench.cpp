// Routing and binding of REST API requests: the router with all of the
// API's routes under "/api/v1", the generated binder, and a call into a
// ServerInterface method that does nothing. The request is built once; each
// iteration is one pass through the router.
//
//   ApiRoute/TwoUuidsAndQuery   two UUID path values and a four-field
//                               query record, bound by the generated
//                               primitives (no operation has both, so the
//                               route is one of the benchmark's own, beside
//                               the API's)
//   ApiRoute/TwoUuids           UpdateTeamRole: PUT /org/teams/{id}/roles/{roleId}
//   ApiRoute/UuidAndQuery       CheckResourceAccess: a UUID and a required query value
//   ApiRoute/QueryRecord        ListAuditEvents with all four query values
//   ApiRoute/NoParameters       GetMeta

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "internal/api/gen/handler_options.h"
#include "internal/api/gen/param_binder.h"
#include "internal/api/gen/param_errors.h"
#include "internal/api/gen/recording_server.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/router.h"

namespace kestramar::apigen {
namespace {

namespace asio = boost::asio;

// Takes the bound values and answers nothing.
class SinkServer : public RecordingServer {
 public:
  http::Task<void> GetMeta(http::ResponseWriter&, http::Request&) override { co_return; }
  http::Task<void> UpdateTeamRole(http::ResponseWriter&, http::Request&, base::Uuid id, base::Uuid role_id) override {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(role_id);
    co_return;
  }
  http::Task<void> CheckResourceAccess(http::ResponseWriter&, http::Request&, base::Uuid id,
                                       CheckResourceAccessParams params) override {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(params);
    co_return;
  }
  http::Task<void> ListAuditEvents(http::ResponseWriter&, http::Request&, ListAuditEventsParams params) override {
    benchmark::DoNotOptimize(params);
    co_return;
  }
  http::Task<void> TwoUuidsAndQuery(http::ResponseWriter&, http::Request&, base::Uuid id, base::Uuid item_id,
                                    ListAuditEventsParams params) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(item_id);
    benchmark::DoNotOptimize(params);
    co_return;
  }
};

// What the generator writes for an operation with two UUID path values and
// the query record of ListAuditEvents.
base::Result<ListAuditEventsParams> BindQueryRecord(std::string_view raw_query) {
  const QueryValues query(raw_query);
  ListAuditEventsParams params;
  if (auto st = BindOptionalQuery(query, "cursor", params.Cursor); !st) {
    return base::Fail(QueryParamFailure("cursor", st.error()));
  }
  if (auto st = BindOptionalQuery(query, "limit", params.Limit); !st) {
    return base::Fail(QueryParamFailure("limit", st.error()));
  }
  if (auto st = BindOptionalQuery(query, "action", params.Action); !st) {
    return base::Fail(QueryParamFailure("action", st.error()));
  }
  if (auto st = BindOptionalQuery(query, "actorId", params.ActorId); !st) {
    return base::Fail(QueryParamFailure("actorId", st.error()));
  }
  return params;
}

http::Task<void> BindTwoUuidsAndQuery(SinkServer& server, const ErrorHandler& on_error, http::ResponseWriter& w,
                                      http::Request& r) {
  auto id = BindPathUuid(r, "id");
  if (!id) {
    on_error(w, r, InvalidParamFormat("id", id.error()));
    co_return;
  }
  auto item_id = BindPathUuid(r, "itemId");
  if (!item_id) {
    on_error(w, r, InvalidParamFormat("itemId", item_id.error()));
    co_return;
  }
  auto params = BindQueryRecord(r.RawQuery());
  if (!params) {
    on_error(w, r, params.error());
    co_return;
  }
  co_await server.TwoUuidsAndQuery(w, r, *id, *item_id, std::move(*params));
}

void Route(benchmark::State& state, std::string method, std::string target) {
  auto server = std::make_shared<SinkServer>();
  auto router = std::make_shared<http::Router>();
  bool failed = false;
  ChiServerOptions o;
  o.BaseURL = "/api/v1";
  o.BaseRouter = router;
  o.ErrorHandlerFunc = [&failed](http::ResponseWriter&, http::Request&, const base::Failure&) { failed = true; };
  const ErrorHandler on_error = o.ErrorHandlerFunc;
  auto handler = HandlerWithOptions(server, std::move(o));
  router->Get("/api/v1/org/bench/{id}/items/{itemId}", [&](http::ResponseWriter& w, http::Request& r) {
    return BindTwoUuidsAndQuery(*server, on_error, w, r);
  });

  http::Request r(std::move(method), std::move(target));
  http::Recorder w;
  asio::io_context io(1);
  auto loop = [&]() -> http::Task<void> {
    for (auto _ : state) co_await handler(w, r);
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  if (failed || !server->calls.empty() || w.status() != 200) state.SkipWithError("the request did not bind");
  state.SetItemsProcessed(state.iterations());
}

constexpr const char* kQuery = "?cursor=MTcwMDAwMDAwMDAwMDphYmM&limit=100&action=device.create&actorId=user-1";

BENCHMARK_CAPTURE(Route, TwoUuidsAndQuery, "GET",
                  std::string("/api/v1/org/bench/6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f/items/"
                              "0b0e8400-e29b-41d4-a716-446655440000") + kQuery)
    ->Name("ApiRoute/TwoUuidsAndQuery");
BENCHMARK_CAPTURE(Route, TwoUuids, "PUT",
                  "/api/v1/org/teams/6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f/roles/0b0e8400-e29b-41d4-a716-446655440000")
    ->Name("ApiRoute/TwoUuids");
BENCHMARK_CAPTURE(Route, UuidAndQuery, "GET",
                  "/api/v1/org/resources/6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f/access-check?userId=user-1")
    ->Name("ApiRoute/UuidAndQuery");
BENCHMARK_CAPTURE(Route, QueryRecord, "GET", std::string("/api/v1/org/audit-events") + kQuery)
    ->Name("ApiRoute/QueryRecord");
BENCHMARK_CAPTURE(Route, NoParameters, "GET", "/api/v1/public/meta")->Name("ApiRoute/NoParameters");

}  // namespace
}  // namespace kestramar::apigen

BENCHMARK_MAIN();
