#pragma once
// Fixture of the superadmin tests: accounts with a real password hash,
// TOTP sealed as the service seals it, passkey rows, and sessions made by
// the service's own session helper in any stage.

#include <string>
#include <vector>

#include "internal/core/admin_factors.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/login_testing.h"
#include "internal/db/dbtx.h"

namespace kestramar::core::testing {

class AdminTest : public SignInTest {
 protected:
  static constexpr const char* kPassword = "root password 1";

  void SetUp() override {
    SignInTest::SetUp();
    if (HasFatalFailure()) return;
    audit_base_ = InstanceAuditRecords().size();
  }

  // The instance audit records written since SetUp (the organisations of
  // the sign-in fixture left out), oldest first; their actions.
  std::vector<AuditRecord> AdminAudit() {
    std::vector<AuditRecord> all = InstanceAuditRecords();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(audit_base_));
    return all;
  }
  std::vector<std::string> AdminAuditActions() {
    std::vector<std::string> out;
    for (const AuditRecord& r : AdminAudit()) out.push_back(r.action);
    return out;
  }

  // An account named `username` with kPassword; TOTP on with kSecret when
  // asked, and `passkeys` passkey rows.
  std::string MakeAdmin(const std::string& username, bool totp = false, int passkeys = 0) {
    const std::string id = SeedSuperadmin(username);
    Exec("UPDATE superadmins SET password_hash = ?1 WHERE id = ?2", {HashOf(kPassword), id});
    if (totp) EnableAdminTOTP(id);
    for (int i = 0; i < passkeys; ++i) AddPasskey(id);
    return id;
  }
  void EnableAdminTOTP(const std::string& id) {
    Exec("UPDATE superadmins SET totp_secret_enc = ?1, totp_enabled_at = ?2 WHERE id = ?3",
         {db::ToBlobValue(store().Box.Seal(kSecret, adminTOTPSealBinding(id))), now_ms_.load(), id});
  }
  // A passkey row of the account; the credential need not decode.
  std::string AddPasskey(const std::string& admin, const std::string& credential = "{}") {
    const int n = ++seq_;
    const std::string id = "pk-" + std::to_string(n);
    Exec("INSERT INTO superadmin_passkeys (id, superadmin_id, name, credential_id, credential, created_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
         {id, admin, "key " + std::to_string(n), db::ToBlobValue(std::string("cred-") + std::to_string(n)),
          credential, now_ms_.load() + n});
    return id;
  }

  // A session of the account in `stage`, made by the service's helper, and
  // the principal its token resolves to.
  struct AdminSignIn {
    std::string token;
    authn::Principal p;
  };
  AdminSignIn SessionOf(const std::string& admin, std::string_view stage) {
    AdminSessionResult r;
    Must(store().Write(ctx_, [&](store::Tx& tx) -> Status {
      KM_ASSIGN_OR_RETURN(r, svc_->newAdminSession(ctx_, tx, admin, stage, kIP, kUA));
      return base::Ok();
    }));
    return {r.Token, Must(svc_->ResolveAdminSession(ctx_, r.Token, kIP))};
  }
  // "stage|created|last seen|expires" of a session, or nothing when gone.
  std::vector<std::string> SessionRow(const std::string& id) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT stage, created_at, last_seen_at, expires_at FROM superadmin_sessions "
                             "WHERE id = ?1",
                             {id});
  }
  std::int64_t SessionsOf(const std::string& admin) {
    return Count("SELECT count(*) FROM superadmin_sessions WHERE superadmin_id = ?1", {admin});
  }
  static std::string Row(std::string_view stage, std::int64_t created, std::int64_t seen, std::int64_t expires) {
    return std::string(stage) + "|" + std::to_string(created) + "|" + std::to_string(seen) + "|" +
           std::to_string(expires);
  }
  // The instance audit actor of the account as the session principal
  // writes it.
  static audit::Actor AdminActor(const std::string& id, const std::string& name) {
    return {"superadmin", id, name, kIP, ""};
  }

  std::size_t audit_base_ = 0;
};

}  // namespace kestramar::core::testing
