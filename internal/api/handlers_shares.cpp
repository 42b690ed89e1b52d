// Subnet routes of stationary devices, shares of apps between
// organisations, and the containers a gateway with Docker access reports.

#include <optional>
#include <vector>

#include "internal/api/convert_access.h"
#include "internal/api/convert_mesh.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"

namespace kestramar::api {
namespace {

auto routesJSON(const std::vector<core::RouteView>& list) { return listJSON(list, routeJSON); }
auto sharesJSON(const std::vector<core::ShareView>& list) { return listJSON(list, shareJSON); }

}  // namespace

// ---- Routes.

http::Task<void> API::ListRoutes(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->ListRoutes(r.Context(), p); }, routesJSON);
}

http::Task<void> API::CreateRoute(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::RouteInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::RouteInput& in) {
        return Svc->CreateRoute(r.Context(), p, id.ToString(), in.Cidr);
      },
      routeJSON);
}

http::Task<void> API::UpdateRoute(http::ResponseWriter& w, http::Request& r, base::Uuid id, base::Uuid route_id) {
  // Each absent setting stays as it is.
  co_await serveBody<apigen::RouteUpdate>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::RouteUpdate& in) {
        const core::RouteUpdate update{
            .Approved = in.Approved, .Masquerade = in.Masquerade, .Virtual = in.Virtual, .Priority = in.Priority};
        return Svc->UpdateRoute(r.Context(), p, id.ToString(), route_id.ToString(), update);
      },
      routeJSON);
}

http::Task<void> API::DeleteRoute(http::ResponseWriter& w, http::Request& r, base::Uuid id, base::Uuid route_id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->DeleteRoute(r.Context(), p, id.ToString(), route_id.ToString());
  });
}

// ---- Shares.

http::Task<void> API::ListShares(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->ListShares(r.Context(), p); }, sharesJSON);
}

http::Task<void> API::CreateShare(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::ShareInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::ShareInput& in) {
        return Svc->CreateShare(r.Context(), p, fromShare(in));
      },
      shareJSON);
}

http::Task<void> API::AcceptShare(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The body is optional: without one the subjects chosen while the share
  // was offered stay; a body, even one with no subjects, replaces them. A
  // body of unknown length that turns out empty does not decode.
  std::optional<std::vector<core::SubjectRef>> subjects;
  if (announcesBody(r)) {
    apigen::ShareSubjects in;
    if (auto st = co_await decode(r, in); !st) {
      fail(w, r, st.error());
      co_return;
    }
    subjects = fromSubjects(in.Subjects);
  }
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->AcceptShare(r.Context(), p, id.ToString(), subjects); },
      shareJSON);
}

http::Task<void> API::SetShareSubjects(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::ShareSubjects>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::ShareSubjects& in) {
        return Svc->SetShareSubjects(r.Context(), p, id.ToString(), fromSubjects(in.Subjects));
      },
      shareJSON);
}

http::Task<void> API::RevokeShare(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->RevokeShare(r.Context(), p, id.ToString()); },
      shareJSON);
}

// ---- Containers.

http::Task<void> API::ListDeviceContainers(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->ListDeviceContainers(r.Context(), p, id.ToString()); },
      containersJSON);
}

}  // namespace kestramar::api
