// Networks with their managers and devices, pre-auth keys and the
// organisation's relay nodes.

#include "internal/api/convert_mesh.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/core/core.h"

namespace kestramar::api {

// Networks, pre-auth keys and the organisation's nodes share one pattern: a serve helper supplies
// the principal and any decoded body, the lambda makes the Svc call, and a converter shapes the
// answer. Some converters need more than the record, namely the current time for key states and
// Svc->Online for network details, so those are lambdas around the plain functions. Creating a key
// is the exception, as its answer record is already built inside the call.
http::Task<void> API::ListNetworks(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return Svc->ListNetworks(r.Context(), p); }, networkJSON);
}

http::Task<void> API::GetNetwork(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // networkDetailJSON also needs Svc->Online, which the stored details do not hold. The plain list
  // uses networkJSON and goes without it.
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->GetNetwork(r.Context(), p, id.ToString()); },
      [&](const core::NetworkDetails& d) { return networkDetailJSON(d, Svc->Online); });
}

http::Task<void> API::CreateNetwork(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::NetworkInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::NetworkInput& in) {
        // Name and description are passed on their own and networkInput(in) supplies the rest.
        // UpdateNetwork splits the body the same way, so a new field belongs in networkInput to
        // reach both.
        return Svc->CreateNetwork(r.Context(), p, in.Name, in.Description, networkInput(in));
      },
      networkJSON);
}

http::Task<void> API::UpdateNetwork(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::NetworkInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::NetworkInput& in) {
        return Svc->UpdateNetwork(r.Context(), p, id.ToString(), in.Name, in.Description, networkInput(in));
      },
      networkJSON);
}

http::Task<void> API::DeleteNetwork(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->DeleteNetwork(r.Context(), p, id.ToString());
  });
}

// Key states are judged by the store's clock when the answer is built.
http::Task<void> API::ListAuthKeys(http::ResponseWriter& w, http::Request& r) {
  // The clock is read once, before the rows are fetched, so all keys in one answer are judged
  // against the same instant. Read per row, two keys with the same expiry could show different
  // states if that moment passed while the list was being built.
  const base::TimePoint now = Svc->Store.Now();
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return Svc->ListAuthKeys(r.Context(), p); },
      [&](const core::AuthKeyView& k) { return authKeyJSON(k, now); });
}

http::Task<void> API::GetAuthKey(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200,
      [&](const authn::Principal& p) { return Svc->GetAuthKey(r.Context(), p, id.ToString()); },
      [&](const core::AuthKeyView& k) { return authKeyJSON(k, Svc->Store.Now()); });
}

http::Task<void> API::CreateAuthKey(http::ResponseWriter& w, http::Request& r) {
  // The token travels in this one answer; a failed read-back of the
  // committed key answers that failure.
  co_await serveBody<apigen::AuthKeyCreate>(
      *this, w, r, 201,
      [&](const authn::Principal& p,
          const apigen::AuthKeyCreate& in) -> base::Result<apigen::AuthKeyCreated> {
        // Two results are nested here: the outer one says whether a key was issued, and
        // issued->Key whether it could be read back. The outer one must be tested first, because
        // reaching the inner one dereferences it.
        auto issued = Svc->CreateAuthKey(r.Context(), p, fromAuthKeyCreate(in));
        if (!issued) return base::Fail(std::move(issued.error()));
        if (!issued->Key) return base::Fail(std::move(issued->Key.error()));
        // The answer record is assembled inside the call because the token is moved out of issued,
        // which is local to this lambda. The converter below then has nothing to convert and
        // returns its argument by reference.
        return apigen::AuthKeyCreated{.AuthKey = authKeyJSON(*issued->Key, Svc->Store.Now()),
                                      .Token = std::move(issued->Token)};
      },
      [](const apigen::AuthKeyCreated& created) -> const apigen::AuthKeyCreated& { return created; });
}

http::Task<void> API::RevokeAuthKey(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->RevokeAuthKey(r.Context(), p, id.ToString());
  });
}

http::Task<void> API::ListOrgNodes(http::ResponseWriter& w, http::Request& r) {
  // The list query and the single-node calls yield different generated row types, so orgNodeJSON
  // is a template and the row type is spelled out to pick the instance. Create and update use
  // GetOrgNodeRow instead.
  co_await serveList(
      *this, w, r, [&](const authn::Principal& p) { return Svc->ListOrgNodes(r.Context(), p); },
      orgNodeJSON<sqlcgen::ListOrgNodesRow>);
}

http::Task<void> API::CreateOrgNode(http::ResponseWriter& w, http::Request& r) {
  co_await serveBody<apigen::OrgNodeInput>(
      *this, w, r, 201,
      [&](const authn::Principal& p, const apigen::OrgNodeInput& in) {
        return Svc->CreateOrgNode(r.Context(), p, orgNodeInput(in));
      },
      orgNodeJSON<sqlcgen::GetOrgNodeRow>);
}

http::Task<void> API::UpdateOrgNode(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveBody<apigen::OrgNodeInput>(
      *this, w, r, 200,
      [&](const authn::Principal& p, const apigen::OrgNodeInput& in) {
        return Svc->UpdateOrgNode(r.Context(), p, id.ToString(), orgNodeInput(in));
      },
      orgNodeJSON<sqlcgen::GetOrgNodeRow>);
}

http::Task<void> API::DeleteOrgNode(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveNoContent(*this, w, r, [&](const authn::Principal& p) {
    return Svc->DeleteOrgNode(r.Context(), p, id.ToString());
  });
}

}  // namespace kestramar::api
