// Devices and device registrations: the public look-up of a pending
// registration, its approval and denial, and the organisation's devices.

#include "internal/api/convert_mesh.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"

namespace kestramar::api {

// Device registrations are looked up, approved or denied by their code, and devices are then
// managed by id. The look-up needs no signed-in user, so it calls Svc through blocking and writes
// its own answer; the other handlers get a principal from a serve helper and pass it to Svc.
// Device answers are built by deviceJSON, whether the device was just approved, listed, read or
// updated.
http::Task<void> API::GetDeviceRegistration(http::ResponseWriter& w, http::Request& r, std::string code) {
  // The client address is taken here because this look-up has no principal; it is the only sign of
  // who is asking that reaches the domain.
  const std::string ip = ClientIP(r);
  auto reg = co_await blocking(r, [&] { return Svc->GetPendingRegistration(r.Context(), code, ip); });
  if (!reg) {
    fail(w, r, reg.error());
    co_return;
  }
  writeJSON(w, 200, registrationJSON(*reg));
}

http::Task<void> API::ApproveDeviceRegistration(http::ResponseWriter& w, http::Request& r, std::string code) {
  // The approval commits first; the device is then read back under the
  // approver so that the answer carries its derived state and rights. A
  // failed read answers its failure with the approval kept.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) -> base::Result<core::DeviceView> {
        auto row = Svc->ApproveRegistration(r.Context(), p, code);
        // The error has to be moved into a new Result, since the approval's row type differs from
        // the DeviceView this lambda returns. Returning here also keeps row->ID from being read on
        // a failure.
        if (!row) return base::Fail(std::move(row.error()));
        // The id comes from the approved row, as the request carries only the registration code.
        return Svc->GetDevice(r.Context(), p, row->ID);
      },
      deviceJSON);
}

http::Task<void> API::DenyDeviceRegistration(http::ResponseWriter& w, http::Request& r, std::string code) {
  co_await serveNoContent(
      *this, w, r, [&](const authn::Principal& p) { return Svc->DenyRegistration(r.Context(), p, code); });
}

http::Task<void> API::ListDevices(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return Svc->ListDevices(r.Context(), p); }, deviceJSON);
}

http::Task<void> API::GetDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->GetDevice(r.Context(), p, id.ToString()); }, deviceJSON);
}

http::Task<void> API::UpdateDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::DeviceUpdate>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::DeviceUpdate& in) {
        // Devices have a separate update record and no create handler, since they come into being
        // through registration.
        return Svc->UpdateDevice(r.Context(), p, id.ToString(), fromDeviceUpdate(in));
      },
      deviceJSON);
}

http::Task<void> API::DeleteDevice(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->DeleteDevice(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::ExpireDeviceKey(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->ExpireDeviceKey(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::TestDeviceConnection(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The connection test answers 200 whenever the call itself succeeds; what the test found is in
  // the body built by connectionTestJSON.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->TestConnection(r.Context(), p, id.ToString()); },
      connectionTestJSON);
}

}  // namespace kestramar::api
