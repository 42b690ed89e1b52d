#include "internal/core/principals.h"

#include <optional>
#include <string>

#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/credentials.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/support.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/password.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kActive = "active";

base::Failure Invalid() { return base::Failure::Of(kInvalidCredential); }
base::Failure MalformedToken() { return base::Failure::Of(kMalformedToken); }

// A credential whose row is not there is refused; a read that failed (a
// busy or failing database) is that failure, never a refused credential.
template <typename T>
base::Status unlessMissing(const Result<T>& row) {
  if (row || row.error().Is(db::kNoRows)) return {};
  return base::Fail(row.error());
}

}  // namespace

Result<authn::Principal> Service::ResolveOrgSession(const base::Context& ctx, std::string_view token,
                                                    std::string_view client_ip) {
  auto t = secrets::ParseToken(token, "ses");
  if (!t) return base::Fail(MalformedToken());
  auto row = Store.Auth().GetUserSessionForAuth(ctx, t->id);
  KM_TRY(unlessMissing(row));
  if (!row) return base::Fail(Invalid());
  const std::int64_t now = ms(Store.Now());
  if (!row->TokenHash || !secrets::VerifySecret(t->secret, *row->TokenHash) || row->RevokedAt ||
      row->ExpiresAt < now) {
    return base::Fail(Invalid());
  }

  authn::Principal p;
  p.OrgID = row->OrgID;
  p.SessionID = row->ID;
  p.IP = std::string(client_ip);
  if (row->UserID) {
    if (row->OrgStatus != kActive) return base::Fail(Invalid());
    const store::OrgQ q = Store.Org(row->OrgID);
    auto user = q.GetUser(ctx, *row->UserID);
    KM_TRY(unlessMissing(user));
    if (!user || user->Status != kActive) return base::Fail(Invalid());
    p.Kind = authn::kKindUser;
    p.UserID = user->ID;
    p.Role = user->OrgRole;
    p.Name = user->Email;
    KM_ASSIGN_OR_RETURN(p.Manager, isManager(ctx, q, row->OrgID, p));
  } else if (row->SupportAccessID) {
    // A superadmin's support session: the organisation's own status does
    // not stop it, only the access's end or expiry does.
    auto access = Store.Instance().GetSupportAccess(ctx, *row->SupportAccessID);
    KM_TRY(unlessMissing(access));
    if (!access || access->EndedAt || access->ExpiresAt < now) return base::Fail(Invalid());
    p.Kind = authn::kKindSupport;
    p.SuperadminID = access->SuperadminID;
    p.SupportAccessID = access->ID;
    p.Role = authz::Role("admin");
    p.Name = access->SuperadminName;
  } else {
    return base::Fail(Invalid());
  }

  if (touchDue(row->LastSeenAt, now)) {
    touchCredential(Store, *limitClock_, ctx, [&](store::Tx& tx) {
      return tx.Org(row->OrgID).TouchUserSession(ctx, {.LastSeenAt = now, .OrgID = row->OrgID, .ID = row->ID});
    });
  }
  return p;
}

Result<authn::Principal> Service::ResolveBearer(const base::Context& ctx, std::string_view token,
                                                std::string_view client_ip, BearerRow* row) {
  const secrets::TokenKind kind = secrets::KindOf(token);
  if (!kind.complete || (kind.kind != "sa" && kind.kind != "pat")) return base::Fail(Invalid());
  const std::int64_t now = ms(Store.Now());
  auto t = secrets::ParseToken(token, kind.kind);
  if (!t) return base::Fail(MalformedToken());

  authn::Principal p;
  p.IP = std::string(client_ip);
  if (kind.kind == "sa") {
    auto account = Store.Auth().GetServiceAccountForAuth(ctx, t->id);
    KM_TRY(unlessMissing(account));
    if (!account || !account->TokenHash || !secrets::VerifySecret(t->secret, *account->TokenHash) ||
        account->ExpiresAt < now || account->OrgStatus != kActive) {
      return base::Fail(Invalid());
    }
    if (row != nullptr) *row = BearerRow{account->ExpiresAt, account->LastUsedAt};
    if (touchDue(account->LastUsedAt, now)) {
      touchCredential(Store, *limitClock_, ctx, [&](store::Tx& tx) {
        return tx.Org(account->OrgID)
            .TouchServiceAccount(ctx, {.LastUsedAt = now, .OrgID = account->OrgID, .ID = account->ID});
      });
    }
    p.Kind = authn::kKindServiceAccount;
    p.OrgID = account->OrgID;
    p.Role = account->OrgRole;
    p.ServiceAccountID = account->ID;
    p.Name = account->Name;
    return p;
  }

  auto pat = Store.Auth().GetAccessTokenForAuth(ctx, t->id);
  KM_TRY(unlessMissing(pat));
  if (!pat || !pat->TokenHash || !secrets::VerifySecret(t->secret, *pat->TokenHash) || pat->ExpiresAt < now ||
      pat->OrgStatus != kActive) {
    return base::Fail(Invalid());
  }
  const store::OrgQ q = Store.Org(pat->OrgID);
  auto user = q.GetUser(ctx, pat->UserID);
  KM_TRY(unlessMissing(user));
  if (!user || user->Status != kActive) return base::Fail(Invalid());
  if (row != nullptr) *row = BearerRow{pat->ExpiresAt, pat->LastUsedAt};
  if (touchDue(pat->LastUsedAt, now)) {
    touchCredential(Store, *limitClock_, ctx, [&](store::Tx& tx) {
      return tx.Org(pat->OrgID).TouchAccessToken(ctx, {.LastUsedAt = now, .OrgID = pat->OrgID, .ID = pat->ID});
    });
  }
  p.Kind = authn::kKindUser;
  p.OrgID = pat->OrgID;
  p.Role = user->OrgRole;
  p.UserID = user->ID;
  p.AccessTokenID = pat->ID;
  p.Name = user->Email;
  KM_ASSIGN_OR_RETURN(p.Manager, isManager(ctx, q, pat->OrgID, p));
  return p;
}

Result<std::optional<authn::Principal>> Service::DevicePrincipal(const base::Context& ctx, std::string_view org_id,
                                                                 std::string_view device_id,
                                                                 std::string_view client_ip) {
  const store::OrgQ q = Store.Org(org_id);  // aborts on an empty id
  KM_ASSIGN_OR_RETURN(sqlcgen::GetDeviceRow row, notFound(q.GetDevice(ctx, device_id), "device"));
  ownedDevice owned = deviceOf(std::move(row));
  if (!owned.Device.OwnerUserID) return std::optional<authn::Principal>();
  // The view's state already refuses a suspended owner ("owner_suspended")
  // before the owner is read below.
  const DeviceView view = deviceView(owned.Device, owned.OwnerEmail, owned.OwnerName, owned.OwnerStatus,
                                     owned.OwnerRole);
  if (view.State != kActive) return base::Fail(ErrForbidden("device_inactive", "this device is not active"));
  auto org = Store.Instance().GetOrg(ctx, org_id);
  if (!org || org->Status != kActive) {
    return base::Fail(ErrForbidden("org_suspended", "the organization is suspended"));
  }
  auto owner = q.GetUser(ctx, *owned.Device.OwnerUserID);
  if (!owner || owner->Status != kActive) {
    return base::Fail(ErrForbidden("account_suspended", "the account is suspended"));
  }
  authn::Principal p;
  p.Kind = authn::kKindUser;
  p.OrgID = std::string(org_id);
  p.Role = owner->OrgRole;
  p.UserID = owner->ID;
  p.Name = owner->Email;
  p.IP = std::string(client_ip);
  KM_ASSIGN_OR_RETURN(p.Manager, isManager(ctx, q, org_id, p));
  return std::optional<authn::Principal>(std::move(p));
}

Status Service::Logout(const base::Context& ctx, const authn::Principal& p) {
  if (p.SessionID.empty()) return base::Ok();
  return Store.Write(ctx, [&](store::Tx& tx) {
    return tx.Org(p.OrgID).RevokeUserSession(
        ctx, {.RevokedAt = tx.NowMillis(), .OrgID = p.OrgID, .ID = p.SessionID});
  });
}

Result<bool> Service::checkPassword(std::string_view password, std::string_view hash) {
  passwordChecks_.fetch_add(1, std::memory_order_relaxed);
  return secrets::CheckPassword(password, hash);
}

void Service::checkNoAccount(std::string_view password) {
  bool made_now = false;
  std::call_once(dummyPasswordOnce_, [&] {
    dummyPasswordHash_ = secrets::DummyHash(passwordCost_);
    made_now = true;
  });
  if (made_now) {
    // Hashing at the dummy's cost was this sign-in's check.
    passwordChecks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  base::IgnoreFailure(checkPassword(password, dummyPasswordHash_), "the answer is 401 anyway");
}

}  // namespace kestramar::core
