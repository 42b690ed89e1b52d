// The invitation halves shared by the instance console and an
// organisation's own invitation operations: both take the organisation id.

#include <string>
#include <utility>

// The records first: the writers and readers of responses.h find only the
// record functions declared before it.
#include "internal/api/convert.h"
#include "internal/api/convert_instance.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"
#include "internal/core/org_admin.h"
#include "internal/store/scopes.h"

namespace kestramar::api {

http::Task<void> API::listInvitations(http::ResponseWriter& w, http::Request& r, std::string org_id) {
  // One time for every row, so that the statuses agree with each other.
  const base::TimePoint now = Svc->Store.Now();
  co_await serveList(
      *this, w, r, [&] { return Svc->Store.Org(org_id).ListInvitations(r.Context()); },
      [now](const sqlcgen::Invitation& inv) { return invitationJSON(now, inv); });
}

http::Task<void> API::createInvitation(http::ResponseWriter& w, http::Request& r, std::string org_id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::InvitationCreate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, 201,
      [&] {
        return Svc->CreateInvitation(r.Context(), *p, org_id, in.Email.address(),
                                     static_cast<int>(deref(in.ValidHours)), in.OrgRole.value(),
                                     deref(in.Local));
      },
      [this](core::CreatedInvitation created) {
        apigen::InvitationCreated out;
        out.Invitation = invitationJSON(Svc->Store.Now(), created.Invitation);
        out.Url = std::move(created.URL);
        return out;
      });
}

}  // namespace kestramar::api
