#include "internal/audit/audit.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/limiter.h"
#include "internal/core/login.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/password.h"
#include "internal/secrets/random.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {
constexpr std::string_view kSetupTokenName = "setup_token";
// The passkey user handle of a new account.
constexpr std::size_t kWebAuthnUserIDBytes = 64;

base::Failure SetupDone() { return ErrConflict("setup_done", "setup has already been completed"); }
base::Failure InvalidSetupToken() { return ErrForbidden("invalid_setup_token", "invalid setup token"); }
base::Failure InvalidLogin() { return ErrUnauthorized("invalid_credentials", "invalid username or password"); }

// 400 weak_password naming `field` when the password is shorter than the
// minimum, counted in bytes.
base::Status CheckAdminPassword(std::string_view password, std::string_view field) {
  if (password.size() >= kAdminMinPasswordBytes) return base::Ok();
  return base::Fail(ErrBadRequest("weak_password", field, "password must have at least 12 characters"));
}

// The hash of an acceptable password, made before the write that stores it
// so that Argon2id does not hold the writer; empty for a password the
// write will refuse anyway.
std::string HashBeforeWrite(std::string_view password, const secrets::PasswordCost& cost) {
  return password.size() >= kAdminMinPasswordBytes ? secrets::HashPassword(password, cost) : std::string();
}

}  // namespace

Result<bool> Service::SetupRequired(const base::Context& ctx) {
  auto count = Store.Instance().CountSuperadmins(ctx);
  if (!count) return base::Fail(count.error());
  return *count == 0;
}

Result<std::string> Service::PrepareSetupToken(const base::Context& ctx) {
  auto required = SetupRequired(ctx);
  if (!required) return base::Fail(required.error());
  if (!*required) return std::string();
  const std::string token = secrets::NewToken(kSetupTokenKind).Text();
  auto written = Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_TRY(tx.Instance().DeleteInstanceSecret(ctx, std::string(kSetupTokenName)));
    const std::string sealed =
        tx.Box().Seal(token, secrets::SealBinding("instance_secrets", "value", kSetupTokenName));
    return tx.Instance().InsertInstanceSecret(
        ctx, {.Name = std::string(kSetupTokenName), .ValueEnc = sealed, .CreatedAt = tx.NowMillis()});
  });
  if (!written) return base::Fail(written.error());
  return token;
}

Result<AdminSessionResult> Service::Setup(const base::Context& ctx, std::string_view setup_token,
                                          std::string_view username, std::string_view password,
                                          std::string_view client_ip, std::string_view user_agent) {
  // Done already: answered at once, without the cost of a hash. The write
  // decides again, so that of two concurrent setups only one succeeds.
  KM_ASSIGN_OR_RETURN(const bool required, SetupRequired(ctx));
  if (!required) return base::Fail(SetupDone());
  const std::string hash = HashBeforeWrite(password, passwordCost_);
  const std::string given(base::TrimSpace(setup_token));
  AdminSessionResult out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    KM_ASSIGN_OR_RETURN(const std::int64_t admins, q.CountSuperadmins(ctx));
    if (admins > 0) return base::Fail(SetupDone());
    auto stored = q.GetInstanceSecret(ctx, std::string(kSetupTokenName));
    if (!stored) return base::Fail(stored.error().Is(db::kNoRows) ? InvalidSetupToken() : stored.error());
    if (!stored->ValueEnc) return base::Fail(InvalidSetupToken());
    auto text = tx.Box().Open(*stored->ValueEnc, secrets::SealBinding("instance_secrets", "value", kSetupTokenName));
    if (!text || !secrets::VerifySecret(given, secrets::HashSecret(*text))) return base::Fail(InvalidSetupToken());

    KM_ASSIGN_OR_RETURN(const std::string id, createSuperadmin(ctx, tx, username, password, hash));
    KM_TRY(q.DeleteInstanceSecret(ctx, std::string(kSetupTokenName)));
    KM_ASSIGN_OR_RETURN(out, newAdminSession(ctx, tx, id, kAdminStageEnroll, client_ip, user_agent));
    const audit::Actor actor{std::string(authn::kKindSuperadmin), id, std::string(username), std::string(client_ip),
                             ""};
    return audit::Instance(ctx, tx, actor, "instance.setup", "superadmin", id);
  }));
  return out;
}

Result<std::string> Service::createSuperadmin(const base::Context& ctx, store::Tx& tx, std::string_view username,
                                              std::string_view password, std::string_view password_hash) {
  KM_TRY(CheckAdminPassword(password, "password"));
  const store::InstanceQ q = tx.Instance();
  auto existing = q.GetSuperadminByUsername(ctx, username);
  if (existing) return base::Fail(ErrConflict("username_taken", "username already exists"));
  if (!existing.error().Is(db::kNoRows)) return base::Fail(existing.error());
  const std::string id = secrets::NewID();
  const std::int64_t now = tx.NowMillis();
  KM_TRY(uniqueErr(q.CreateSuperadmin(ctx, {.ID = id,
                                            .Username = std::string(username),
                                            .PasswordHash = std::string(password_hash),
                                            .WebAuthnUserID = secrets::RandomBytes(kWebAuthnUserIDBytes),
                                            .CreatedAt = now,
                                            .UpdatedAt = now}),
                   "username_taken", "username already exists"));
  return id;
}

Result<AdminSessionResult> Service::AdminLogin(const base::Context& ctx, std::string_view username,
                                               std::string_view password, std::string_view client_ip,
                                               std::string_view user_agent) {
  // Every attempt counts. The address alone is consulted only once the
  // address with the user name has admitted the attempt.
  const base::TimePoint at = limitClock_->Now();
  if (!limiters_.adminLimiter.allow(adminLoginKey(client_ip, username), at) ||
      !limiters_.adminLimiter.allow(adminAddrKey(client_ip), at)) {
    return base::Fail(Error{429, "rate_limited", "too many login attempts, try again later", ""}.ToFailure());
  }
  auto account = Store.Instance().GetSuperadminByUsername(ctx, username);
  if (!account) {
    // As long as a real check, and no trace of the name.
    checkNoAccount(password);
    return base::Fail(InvalidLogin());
  }
  auto match = checkPassword(password, account->PasswordHash);
  if (!match || !*match) {
    base::IgnoreFailure(Store.Write(ctx,
                                    [&](store::Tx& tx) {
                                      return audit::Instance(ctx, tx, {"anonymous", "", "", std::string(client_ip), ""},
                                                             "superadmin.login.failed", "superadmin", account->ID);
                                    }),
                        "a lost record of a failed sign-in does not change its answer");
    return base::Fail(InvalidLogin());
  }
  AdminSessionResult out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const auto passkeys, tx.Instance().ListPasskeys(ctx, account->ID));
    const bool has_factor = account->TOTPEnabledAt.has_value() || !passkeys.empty();
    KM_ASSIGN_OR_RETURN(out, newAdminSession(ctx, tx, account->ID, has_factor ? kAdminStageMFA : kAdminStageEnroll,
                                             client_ip, user_agent));
    return base::Ok();
  }));
  return out;
}

Result<sqlcgen::Superadmin> Service::CreateSuperadmin(const base::Context& ctx, const authn::Principal& p,
                                                      std::string_view username, std::string_view password) {
  const std::string hash = HashBeforeWrite(password, passwordCost_);
  sqlcgen::Superadmin out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    KM_ASSIGN_OR_RETURN(const std::string id, createSuperadmin(ctx, tx, username, password, hash));
    KM_ASSIGN_OR_RETURN(out, tx.Instance().GetSuperadmin(ctx, id));
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.create", "superadmin", id,
                           {{"username", std::string(username)}});
  }));
  return out;
}

Status Service::DeleteSuperadmin(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account, notFound(q.GetSuperadmin(ctx, id), "superadmin"));
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted, q.DeleteSuperadmin(ctx, id));
    if (deleted == 0) return base::Fail(ErrNotFound("superadmin"));
    // Counted after the deletion, which the failure rolls back.
    KM_ASSIGN_OR_RETURN(const std::int64_t guarded, q.CountSuperadminsWithSecondFactor(ctx));
    if (guarded == 0) {
      return base::Fail(
          ErrConflict("last_superadmin", "at least one superadmin with a second factor must remain"));
    }
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.delete", "superadmin", account.ID,
                           {{"username", account.Username}});
  });
}

Status Service::AdminChangePassword(const base::Context& ctx, const authn::Principal& p,
                                    std::string_view current_password, std::string_view new_password) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::Superadmin account,
                      notFound(Store.Instance().GetSuperadmin(ctx, p.SuperadminID), "superadmin"));
  auto match = checkPassword(current_password, account.PasswordHash);
  if (!match || !*match) return base::Fail(ErrUnauthorized("invalid_credentials", "current password is wrong"));
  KM_TRY(CheckAdminPassword(new_password, "newPassword"));
  const std::string hash = hashPassword(new_password);
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::InstanceQ q = tx.Instance();
    KM_TRY(q.UpdateSuperadminPassword(ctx, {.PasswordHash = hash, .UpdatedAt = tx.NowMillis(), .ID = account.ID}));
    KM_TRY(q.DeleteOtherAdminSessions(ctx, {.SuperadminID = account.ID, .KeepID = p.SessionID}));
    return audit::Instance(ctx, tx, p.Actor(), "superadmin.password.change", "superadmin", account.ID);
  });
}

}  // namespace kestramar::core
