// The instance console: superadmins, instance settings, replication
// status, organisations with their invitations and support access, the
// instance audit log, instance gateways and their VPN exits.

#include <string>
#include <utility>
#include <vector>

// The records first: the writers and readers of responses.h find only the
// record functions declared before it.
#include "internal/api/convert.h"
#include "internal/api/convert_instance.h"
#include "internal/api/cookies.h"
#include "internal/api/serve_call.h"
#include "internal/backup/backup.h"
#include "internal/core/core.h"
#include "internal/core/org_admin.h"
#include "internal/store/scopes.h"

namespace kestramar::api {

namespace {

// Serves the instance console by passing each request to the Service, or straight to the store's
// instance-wide queries for plain reads. Handlers that need the caller take it from
// callerOrAnswer, then decode the body if there is one, and only then run the operation; a null
// caller or a failed decode ends the handler at once. The serve helpers get the success status,
// the operation and a converter from its result to the API type. Where a failure needs a fixed
// answer or a success needs a cookie, the handler uses blocking() and writes the answer itself.
void orgNotFound(http::ResponseWriter& w) { writeError(w, 404, "not_found", "org not found"); }

}  // namespace

// ---- Superadmins.

http::Task<void> API::ListSuperadmins(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200,
      [&]() -> base::Result<std::vector<apigen::Superadmin>> {
        const auto q = Svc->Store.Instance();
        // A failed query leaves the lambda with its error, so the answer is either the full list
        // or a failure.
        KM_ASSIGN_OR_RETURN(auto admins, q.ListSuperadmins(r.Context()));
        std::vector<apigen::Superadmin> out;
        out.reserve(admins.size());
        for (const auto& s : admins) {
          // Each superadmin costs one more query, so ten of them make eleven reads in all. One
          // failed passkey read fails the whole list rather than showing somebody without
          // passkeys.
          KM_ASSIGN_OR_RETURN(auto passkeys, q.ListPasskeys(r.Context(), s.ID));
          out.push_back(superadminJSON(s, passkeys));
        }
        return out;
      },
      [](std::vector<apigen::Superadmin> out) { return out; });
}

http::Task<void> API::CreateSuperadmin(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::SuperadminCreate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // The converter passes an empty passkey list instead of querying, as the account has only just
  // been created with a password.
  co_await serveCall(
      *this, w, r, 201, [&] { return Svc->CreateSuperadmin(r.Context(), *p, in.Username, in.Password); },
      [](const sqlcgen::Superadmin& s) { return superadminJSON(s, {}); });
}

http::Task<void> API::DeleteSuperadmin(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveNoContent(*this, w, r, [&] { return Svc->DeleteSuperadmin(r.Context(), *p, id.ToString()); });
}

// ---- Instance settings and replication.

http::Task<void> API::GetInstanceSettings(http::ResponseWriter& w, http::Request& r) {
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->InstanceSettings(r.Context()); },
      [](const std::shared_ptr<const core::InstanceSettings>& s) { return instanceSettingsJSON(*s); });
}

http::Task<void> API::UpdateInstanceSettings(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::InstanceSettingsInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // The body is converted once, ahead of the call. From here on `in` is moved from, and the lambda
  // below must use `update` only.
  const core::UpdateInstanceSettingsInput update = instanceSettingsInput(std::move(in));
  // The write drops the cached settings before it returns, so the read
  // after it shows the new ones.
  co_await serveCall(
      *this, w, r, 200,
      [&]() -> base::Result<std::shared_ptr<const core::InstanceSettings>> {
        // A refused or failed write returns from the lambda here, so the settings are not read
        // again and the error becomes the answer.
        KM_TRY(Svc->UpdateInstanceSettings(r.Context(), p->Actor(), update));
        return Svc->InstanceSettings(r.Context());
      },
      [](const std::shared_ptr<const core::InstanceSettings>& s) { return instanceSettingsJSON(*s); });
}

http::Task<void> API::GetBackupStatus(http::ResponseWriter& w, http::Request& r) {
  (void)r;
  // Backup may be null. A default-constructed Status is then reported, so the console still gets a
  // 200 with the usual shape.
  writeJSON(w, 200, backupStatusJSON(Backup != nullptr ? Backup->Status() : backup::Status{}));
  co_return;
}

// ---- Organisations.

http::Task<void> API::ListOrgs(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&] { return Svc->Store.Instance().ListOrgs(r.Context()); }, orgJSON);
}

http::Task<void> API::CreateOrg(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::OrgCreate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, 201, [&] { return Svc->CreateOrg(r.Context(), *p, in.Name, in.Slug); }, orgJSON);
}

http::Task<void> API::GetOrg(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // blocking() is used directly because a failure here gets the fixed 404 below, not the answer
  // that the error itself would give.
  auto org = co_await blocking(r, [&] { return Svc->Store.Instance().GetOrg(r.Context(), id.ToString()); });
  // Any failure of the read is a missing organisation to the console.
  if (!org) {
    orgNotFound(w);
    co_return;
  }
  writeJSON(w, 200, orgJSON(*org));
}

http::Task<void> API::UpdateOrg(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::OrgUpdate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  core::UpdateOrgInput update;
  update.Name = std::move(in.Name);
  update.Slug = std::move(in.Slug);
  // Status is copied only when the body carries it; otherwise the update keeps its default. The
  // check must come first, because an absent optional has no value to read.
  if (in.Status) update.Status = in.Status->value();
  update.BrandingName = std::move(in.BrandingName);
  update.Colors = fromColors(in.BrandingColors);
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->UpdateOrg(r.Context(), *p, id.ToString(), update); }, orgJSON);
}

http::Task<void> API::DeleteOrg(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                apigen::DeleteOrgParams params) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  // ConfirmSlug is handed on unchecked by this handler: comparing it with the organisation's slug
  // is up to DeleteOrg in the Service.
  co_await serveNoContent(*this, w, r,
                          [&] { return Svc->DeleteOrg(r.Context(), *p, id.ToString(), params.ConfirmSlug); });
}

// ---- Invitations of an organisation and support access.

http::Task<void> API::ListOrgInvitationsAdmin(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const std::string org_id = id.ToString();
  // The organisation is read only to prove that it exists; its contents are not used. As in
  // GetOrg, any failure of this read gives the 404, and the listing starts only after it
  // succeeded.
  auto org = co_await blocking(r, [&] { return Svc->Store.Instance().GetOrg(r.Context(), org_id); });
  if (!org) {
    orgNotFound(w);
    co_return;
  }
  co_await listInvitations(w, r, org_id);
}

http::Task<void> API::CreateOrgInvitationAdmin(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The domain answers 404 "org not found" for an unknown organisation.
  co_await createInvitation(w, r, id.ToString());
}

http::Task<void> API::StartSupportAccess(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::SupportAccessCreate in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // The address and the user agent are taken from the request before the blocking call and kept as
  // strings in the coroutine's frame, where the lambda can refer to them until it is done.
  const std::string client_ip = ClientIP(r);
  const std::string user_agent(r.Header().Get("User-Agent"));
  auto started = co_await blocking(r, [&] {
    // deref turns a left-out DurationMinutes into 0, so the Service cannot tell an absent duration
    // from an explicit 0.
    return Svc->StartSupportAccess(r.Context(), *p, id.ToString(), in.Reason,
                                   static_cast<int>(deref(in.DurationMinutes)), client_ip, user_agent);
  });
  if (!started) {
    fail(w, r, started.error());  // no cookie on a failure
    co_return;
  }
  // The browser now acts in the organisation as the support principal,
  // replacing any organisation session it held.
  SetSessionCookie(w, started->Token);
  // The body is built from Access alone, so the token travels in the cookie and not in the JSON.
  // The cookie is a header and has to be set before this write.
  writeJSON(w, 201, supportJSON(started->Access));
}

http::Task<void> API::ListSupportAccesses(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&] { return Svc->Store.Instance().ListSupportAccesses(r.Context()); },
      [](const sqlcgen::ListSupportAccessesRow& s) { return supportJSON(s); });
}

http::Task<void> API::EndSupportAccess(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveNoContent(*this, w, r, [&] { return Svc->EndSupportAccess(r.Context(), *p, id.ToString()); });
}

// ---- The instance audit log, keyset-paged newest first.

http::Task<void> API::ListInstanceAuditEvents(http::ResponseWriter& w, http::Request& r,
                                              apigen::ListInstanceAuditEventsParams params) {
  const std::int64_t limit = params.Limit.value_or(100);
  auto [before_ts, before_id] = decodeCursor(params.Cursor);
  sqlcgen::ListInstanceAuditEventsParams q;
  // Without a timestamp in the cursor BeforeTs stays unset, which asks for the first page.
  if (before_ts) q.BeforeTs = *before_ts;
  q.BeforeID = nullString(before_id);
  q.Lim = limit;
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->Store.Instance().ListInstanceAuditEvents(r.Context(), q); },
      [limit](std::vector<sqlcgen::InstanceAuditEvent> rows) {
        apigen::AuditPage page;
        // A full page is taken as a sign that more may follow. With a limit of 100, 100 rows give
        // a cursor and 37 give none. If exactly 100 events exist, the client gets a cursor to one
        // last, empty page. The empty check also covers a limit of 0, where the sizes would match
        // but back() has no row to return.
        if (!rows.empty() && static_cast<std::int64_t>(rows.size()) == limit) {
          page.NextCursor = encodeCursor(rows.back().Ts, rows.back().ID);
        }
        page.Items.reserve(rows.size());
        // The rows are moved out here, so the cursor has to be taken from the last row before this
        // loop.
        for (auto& row : rows) page.Items.push_back(auditJSON(std::move(row)));
        return page;
      });
}

// ---- Instance gateways and their VPN exits.

http::Task<void> API::ListSharedGateways(http::ResponseWriter& w, http::Request& r) {
  co_await serveList(
      *this, w, r, [&] { return Svc->ListSharedGateways(r.Context()); }, sharedGatewayJSON);
}

http::Task<void> API::GetSharedGateway(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  co_await serveCall(
      *this, w, r, 200, [&] { return Svc->GetSharedGateway(r.Context(), id.ToString()); }, sharedGatewayJSON);
}

http::Task<void> API::CreateSharedGateway(http::ResponseWriter& w, http::Request& r) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::SharedGatewayInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // `disabled` is for updates only: a new gateway always waits for its node.
  co_await serveCall(
      *this, w, r, 201,
      [&] { return Svc->CreateSharedGateway(r.Context(), p->Actor(), sharedGatewayInput(std::move(in))); },
      [](const core::CreatedSharedGateway& created) {
        // The enrolment token stands beside the gateway, not in it: sharedGatewayJSON also serves
        // the list, get and update answers, and it is not handed the token.
        return apigen::SharedGatewayCreated{created.Token, sharedGatewayJSON(created.Gateway)};
      });
}

http::Task<void> API::UpdateSharedGateway(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::SharedGatewayInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  // Left out, `disabled` reads as false: such an update enables a disabled
  // gateway again.
  const bool disabled = deref(in.Disabled);
  co_await serveCall(
      *this, w, r, 200,
      [&] {
        // `in` is moved into the converter, which is why `disabled` was copied out before. The
        // lambda can do its work only once, as a second run would send emptied fields.
        return Svc->UpdateSharedGateway(r.Context(), id.ToString(), disabled, p->Actor(),
                                        sharedGatewayInput(std::move(in)));
      },
      sharedGatewayJSON);
}

http::Task<void> API::DeleteSharedGateway(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveNoContent(*this, w, r,
                          [&] { return Svc->DeleteSharedGateway(r.Context(), id.ToString(), p->Actor()); });
}

http::Task<void> API::ResetSharedGatewayEnrollment(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  // The Service returns the bare token string; the converter wraps it in an object, so the client
  // gets a named field.
  co_await serveCall(
      *this, w, r, 200,
      [&] { return Svc->ResetSharedGatewayEnrollment(r.Context(), id.ToString(), p->Actor()); },
      [](std::string token) { return apigen::EnrollmentToken{std::move(token)}; });
}

// Creates a VPN exit when vpn_exit_id is empty and updates that exit otherwise; the caller
// supplies the status that fits. The ids are taken by value, so the coroutine's frame owns them
// while the lambda refers to them across the suspension.
http::Task<void> API::saveSharedVPNExit(http::ResponseWriter& w, http::Request& r, std::string gateway_id,
                                        std::string vpn_exit_id, int status) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  apigen::SharedVpnExitInput in;
  if (!co_await decodeOrFail(*this, w, r, in)) co_return;
  co_await serveCall(
      *this, w, r, status,
      [&] {
        return Svc->SaveSharedVPNExit(r.Context(), gateway_id, vpn_exit_id, p->Actor(),
                                      sharedVPNExitInput(std::move(in)));
      },
      sharedVPNExitJSON);
}

http::Task<void> API::CreateSharedVpnExit(http::ResponseWriter& w, http::Request& r, base::Uuid id) {
  // The empty exit id and the 201 belong together: both say that a new exit is made.
  co_await saveSharedVPNExit(w, r, id.ToString(), "", 201);
}

http::Task<void> API::UpdateSharedVpnExit(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                          base::Uuid vpn_id) {
  co_await saveSharedVPNExit(w, r, id.ToString(), vpn_id.ToString(), 200);
}

http::Task<void> API::DeleteSharedVpnExit(http::ResponseWriter& w, http::Request& r, base::Uuid id,
                                          base::Uuid vpn_id) {
  const authn::Principal* p = callerOrAnswer(w, r, Caller::kAny);
  if (p == nullptr) co_return;
  co_await serveNoContent(*this, w, r, [&] {
    // Both ids go to the Service, which can thus tie the exit to the gateway named in the path.
    return Svc->DeleteSharedVPNExit(r.Context(), id.ToString(), vpn_id.ToString(), p->Actor());
  });
}

}  // namespace kestramar::api
