// Resources, their icons and access explanations, access rules and device
// checks of the caller's organisation.

#include <string>

#include "internal/api/convert_access.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"

namespace kestramar::api {
namespace {

// The largest icon the Service takes is 256 KiB; one byte more is read so
// that it can tell a longer upload from one of exactly that size.
constexpr std::size_t kIconReadLimit = 256 * 1024 + 1;
// An uploaded icon may be an SVG: served so that nothing in it runs.
constexpr std::string_view kIconPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// serveCall hands its converter one argument, the result of the call, while listJSON also needs
// the writer of a single record. These wrappers bind that writer, one for each record type. Their
// return type is deduced, so they must be defined above the handlers that use them.
auto resourcesJSON(const std::vector<core::ResourceView>& list) { return listJSON(list, resourceJSON); }
auto rulesJSON(const std::vector<core::AccessRuleView>& list) { return listJSON(list, ruleJSON); }
auto posturesJSON(const std::vector<core::DeviceCheckView>& list) { return listJSON(list, postureJSON); }

}  // namespace

// ---- Resources.

http::Task<void> API::ListResources(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->ListResources(r.Context(), p); }, resourcesJSON);
}

http::Task<void> API::GetResource(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->GetResource(r.Context(), p, id.ToString()); },
      resourceJSON);
}

http::Task<void> API::CheckResourceAccess(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                          apigen::CheckResourceAccessParams params) {
  // The caller p and params.UserId are separate inputs: p is who asks, and UserId goes to
  // CheckAccess as it came. The handler compares nothing itself, so a rule about who may ask
  // belongs in the Service.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->CheckAccess(r.Context(), p, id.ToString(), params.UserId); },
      accessCheckJSON);
}

http::Task<void> API::CreateResource(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::ResourceInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::ResourceInput& in) {
        // fromResource turns the decoded body into the Service's own input. Create and update
        // share it, so a change to the mapping reaches both.
        return Svc->CreateResource(r.Context(), p, fromResource(in));
      },
      resourceJSON);
}

http::Task<void> API::UpdateResource(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::ResourceInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::ResourceInput& in) {
        // The id comes from the path and travels beside the input, so the body does not choose
        // which resource is changed.
        return Svc->UpdateResource(r.Context(), p, id.ToString(), fromResource(in));
      },
      resourceJSON);
}

http::Task<void> API::DeleteResource(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(
      *this, w, r, [&](const authn::Principal& p) { return Svc->DeleteResource(r.Context(), p, id.ToString()); });
}

// ---- Icons.

http::Task<void> API::PutResourceIcon(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // A longer body is cut at the limit, which the Service refuses as too
  // large; the whole Content-Type goes to the Service, which reads the
  // type before its parameters.
  auto image = co_await readBody(r, kIconReadLimit);
  // A failed read is answered here and ends the handler, so the Service never sees a partly read
  // icon and *image below is always a value.
  if (!image) {
    fail(w, r, image.error());
    co_return;
  }
  const std::string content_type(r.Header().Get("Content-Type"));
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) {
        // The length check needs the cut body as it is: an upload of 300000 bytes arrives here as
        // 262145, one more than the 262144 allowed, while one of exactly 262144 arrives whole.
        return Svc->SetResourceIconImage(r.Context(), p, id.ToString(), *image, content_type);
      },
      resourceJSON);
}

// serveCall is not used because the answer is the image's own bytes under its own Content-Type,
// not JSON. The handler therefore takes the steps itself: find the caller, read the icon in
// blocking(), then answer.
http::Task<void> API::GetResourceIcon(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r);
  if (p == nullptr) co_return;
  auto icon = co_await blocking(r, [&] { return Svc->ResourceIconImage(r.Context(), *p, id.ToString()); });
  // The error leaves before the headers below are set, so a failure does not carry the icon's
  // day-long cache lifetime.
  if (!icon) {
    fail(w, r, icon.error());
    co_return;
  }
  http::Headers& h = w.Header();
  h.Set("Content-Type", icon->ContentType);
  // The lifetime is 24 hours (86400 seconds), so a browser may go on showing a replaced icon for
  // up to a day at the same URL. "private" keeps the answer out of shared caches, as it was read
  // for one caller.
  h.Set("Cache-Control", "private, max-age=86400");
  h.Set("Content-Security-Policy", kIconPolicy);
  // Without nosniff a browser might treat the bytes as another type than the stored one named
  // above.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  // The headers have to be complete at this point, since the status and headers go out ahead of
  // the body.
  w.WriteHeader(200);
  w.Write(icon->Data);
}

// ---- Access rules.

http::Task<void> API::ListAccessRules(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->ListAccessRules(r.Context(), p); }, rulesJSON);
}

http::Task<void> API::CreateAccessRule(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::AccessRuleInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::AccessRuleInput& in) {
        return Svc->CreateAccessRule(r.Context(), p, fromAccessRule(in));
      },
      ruleJSON);
}

http::Task<void> API::UpdateAccessRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::AccessRuleInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::AccessRuleInput& in) {
        return Svc->UpdateAccessRule(r.Context(), p, id.ToString(), fromAccessRule(in));
      },
      ruleJSON);
}

http::Task<void> API::DeleteAccessRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(
      *this, w, r, [&](const authn::Principal& p) { return Svc->DeleteAccessRule(r.Context(), p, id.ToString()); });
}

http::Task<void> API::ApproveAccessRule(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // Approval takes no body: the rule's id and the caller are all the Service gets. The rule comes
  // back with 200, so a client can show its new state without a second request.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->ApproveAccessRule(r.Context(), p, id.ToString()); }, ruleJSON);
}

// ---- Device checks.

http::Task<void> API::ListDeviceChecks(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->ListDeviceChecks(r.Context(), p); },
      posturesJSON);
}

http::Task<void> API::CreateDeviceCheck(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::DeviceCheckInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::DeviceCheckInput& in) {
        // Create and update share SaveDeviceCheck, and the empty id is what marks a new check.
        return Svc->SaveDeviceCheck(r.Context(), p, "", fromPosture(in));
      },
      postureJSON);
}

http::Task<void> API::UpdateDeviceCheck(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::DeviceCheckInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::DeviceCheckInput& in) {
        // With a real id the same operation changes an existing check, so the id must not be
        // dropped here: an empty one would ask for a new check.
        return Svc->SaveDeviceCheck(r.Context(), p, id.ToString(), fromPosture(in));
      },
      postureJSON);
}

http::Task<void> API::DeleteDeviceCheck(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(
      *this, w, r, [&](const authn::Principal& p) { return Svc->DeleteDeviceCheck(r.Context(), p, id.ToString()); });
}

}  // namespace kestramar::api
