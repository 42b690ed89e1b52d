// WireGuard devices hosted by a gateway: adding one, the hosting gateways,
// reading and changing a device, its configuration and renewal, and the
// one-time profile link of iPhones and iPads.

#include "internal/api/convert.h"
#include "internal/api/convert_mesh.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"

namespace kestramar::api {

http::Task<void> API::CreateMyWireGuardDevice(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::WireGuardDeviceInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::WireGuardDeviceInput& in) {
        return Svc->CreateWireGuardDevice(r.Context(), p, fromWireGuardDevice(in));
      },
      [](const std::pair<core::WireGuardDevice, core::WireGuardConfig>& created) {
        return apigen::WireGuardDeviceCreated{.Config = wireGuardConfigJSON(created.second),
                                              .Device = wireGuardDeviceJSON(created.first)};
      });
}

http::Task<void> API::ListWireGuardGateways(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return Svc->ListWireGuardGateways(r.Context(), p); },
      wireGuardGatewayJSON);
}

http::Task<void> API::GetWireGuardDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->GetWireGuardDevice(r.Context(), p, id.ToString()); },
      wireGuardDeviceJSON);
}

http::Task<void> API::UpdateWireGuardDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::WireGuardDeviceUpdate>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::WireGuardDeviceUpdate& in) {
        return Svc->UpdateWireGuardDevice(r.Context(), p, id.ToString(), fromWireGuardDeviceUpdate(in));
      },
      wireGuardDeviceJSON);
}

http::Task<void> API::GetWireGuardConfig(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->WireGuardConfig(r.Context(), p, id.ToString()); },
      wireGuardConfigJSON);
}

http::Task<void> API::RotateWireGuardConfig(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The body is optional: read only when the request announces one.
  apigen::WireGuardConfigRotate in;
  if (announcesBody(r)) {
    if (auto st = co_await decode(r, in); !st) {
      fail(w, r, st.error());
      co_return;
    }
  }
  const std::string key = deref(in.ClientPublicKey);
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) {
        return Svc->RotateWireGuardConfig(r.Context(), p, id.ToString(), key);
      },
      wireGuardConfigJSON);
}

http::Task<void> API::RenewDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->RenewWireGuardDevice(r.Context(), p, id.ToString()); },
      wireGuardDeviceJSON);
}

http::Task<void> API::GetWireGuardProfile(http::ResponseWriter& w, http::Request& r, std::string token) {
  // The limiter comes before anything else, so that every attempt counts
  // whatever its token.
  if (auto st = Svc->LimitWireGuardProfile(ClientIP(r)); !st) {
    fail(w, r, st.error());
    co_return;
  }
  auto profile = co_await blocking(r, [&] { return Svc->WireGuardProfile(r.Context(), token); });
  if (!profile) {
    fail(w, r, profile.error());
    co_return;
  }
  auto& [bytes, filename] = *profile;
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/x-apple-aspen-config");
  h.Set("Content-Disposition", attachmentDisposition(filename));
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(bytes);
}

}  // namespace kestramar::api
