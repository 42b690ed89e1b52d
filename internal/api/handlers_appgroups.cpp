// App groups: the sections in which the console and the mobile app arrange
// an organisation's apps, their order, and an app's place in one.

#include "internal/api/convert.h"
#include "internal/api/convert_access.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"

namespace kestramar::api {

// Turns each app group request into one Service call made as the caller. Creating and renaming
// share SaveAppGroup, told apart by the id. Listing and ordering both answer with the whole list,
// so a client can redraw its sections from either.
http::Task<void> API::ListAppGroups(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&](const authn::Principal& p) { return Svc->ListAppGroups(r.Context(), p); },
      appGroupsJSON);
}

http::Task<void> API::CreateAppGroup(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::AppGroupInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::AppGroupInput& in) {
        // The empty id asks for a new group; UpdateAppGroup passes the path's id instead.
        return Svc->SaveAppGroup(r.Context(), p, "", in.Name);
      },
      appGroupJSON);
}

http::Task<void> API::UpdateAppGroup(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::AppGroupInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::AppGroupInput& in) {
        return Svc->SaveAppGroup(r.Context(), p, id.ToString(), in.Name);
      },
      appGroupJSON);
}

http::Task<void> API::DeleteAppGroup(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(
      *this, w, r, [&](const authn::Principal& p) { return Svc->DeleteAppGroup(r.Context(), p, id.ToString()); });
}

http::Task<void> API::OrderAppGroups(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::AppGroupOrder>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::AppGroupOrder& in) {
        // The ids are passed on in the order the client sent them. Unknown, repeated or left-out
        // ids are not looked for here, so that is the Service's concern.
        return Svc->OrderAppGroups(r.Context(), p, in.Ids);
      },
      appGroupsJSON);
}

http::Task<void> API::SetResourceGroup(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // An absent or empty group takes the app out of its group.
  co_await serveBody<apigen::ResourceGroupInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::ResourceGroupInput& in) {
        // deref makes an absent GroupId an empty string, so both forms reach the Service alike.
        // The answer is the app, not the group.
        return Svc->SetResourceGroup(r.Context(), p, id.ToString(), deref(in.GroupId));
      },
      resourceJSON);
}

}  // namespace kestramar::api
