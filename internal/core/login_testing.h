#pragma once
// Fixture of the local sign-in tests: three organisations, local accounts
// with real password hashes, browser bindings, authorization requests of
// the organisation's provider, a recording stand-in of the provider's side
// of a sign-in, and TOTP codes from oathtool at fixed instants.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/browser.h"
#include "internal/core/ceremony.h"
#include "internal/core/login.h"
#include "internal/core/login_oidc.h"
#include "internal/core/login_upstream.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/core/testing.h"
#include "internal/core/totp.h"
#include "internal/secrets/password.h"

namespace kestramar::core::testing {

// The TOTP code of base32 `secret` at Unix second `unix_s`, from oathtool.
inline std::string Code(const std::string& secret, std::int64_t unix_s) {
  int status = 0;
  std::string out = ShellOutput("oathtool --totp -b --now=@" + std::to_string(unix_s) + " " + secret, &status);
  EXPECT_EQ(status, 0) << "oathtool failed: " << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The provider's side of a sign-in, answering as the test says and
// recording every call.
class RecordingOIDCSignIn final : public OIDCSignIn {
 public:
  struct Call {
    std::string op;         // "allowed", "complete" or "upstream"
    std::string org_id;
    std::string ref;        // the client row id, or the request id
    std::string user_id;
    std::int64_t auth_ms = 0;
    std::int64_t now_ms = 0;  // "allowed" only
    std::vector<std::string> amr;  // "complete" only
    audit::Actor actor;            // "complete" only
  };

  // What the calls answer; set before the sign-in runs.
  bool allowed = true;
  base::Status completion = base::Ok();
  // completeOIDCUpstream: refuses the application when `allowed` is false,
  // or fails with `completion`.

  base::Result<bool> oidcUserAllowed(const base::Context&, const store::OrgQ&, std::string_view org_id,
                                     std::string_view client_row_id, std::string_view user_id,
                                     base::TimePoint auth_time, base::TimePoint now) override {
    Record({"allowed", std::string(org_id), std::string(client_row_id), std::string(user_id), ms(auth_time),
            ms(now), {}, {}});
    return allowed;
  }
  base::Status completeOIDCAuthRequestTx(const base::Context&, store::Tx&, std::string_view org_id,
                                         std::string_view request_id, const OIDCLogin& login,
                                         const audit::Actor& actor) override {
    Record({"complete", std::string(org_id), std::string(request_id), login.UserID, ms(login.AuthTime), 0,
            login.AMR, actor});
    return completion;
  }
  base::Status completeOIDCUpstream(const base::Context&, store::Tx&, std::string_view org_id,
                                    std::string_view request_id, LoginResult& result, const sqlcgen::User& user,
                                    const std::vector<std::string>& amr, std::optional<base::TimePoint> auth_time,
                                    std::string_view client_ip) override {
    Record({"upstream", std::string(org_id), std::string(request_id), user.ID, auth_time ? ms(*auth_time) : 0, 0, amr,
            audit::Actor{"user", user.ID, user.Email, std::string(client_ip), ""}});
    if (!completion) return completion;
    result.OIDCDenied = !allowed;
    return base::Ok();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

class SignInTest : public DomainTest {
 protected:
  static constexpr const char* kIP = "198.51.100.7";
  static constexpr const char* kUA = "Mozilla/5.0 (sign-in test)";
  static constexpr const char* kBinding = "browser-binding-1";
  // A fixed TOTP secret (20 bytes in base32).
  static constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    svc_->SetOIDCSignIn(oidc_);
    // Names sort otherwise than slugs: "zulu" comes first by name.
    zulu_ = MakeOrg("zulu", "Alpha Works");
    alpha_ = MakeOrg("alpha", "Beta Labs");
    gamma_ = MakeOrg("gamma", "Gamma Corp");
  }

  // The browser's context, and its ceremony id.
  base::Context Browser(const std::string& binding = kBinding) const { return WithBrowser(ctx_, binding); }
  static std::string CeremonyOf(const std::string& binding = kBinding) {
    return ceremonyID(kCeremonyBrowser, binding);
  }

  // The Argon2id hash of `password`, made once per process per password.
  static std::string HashOf(const std::string& password) {
    static std::mutex mu;
    static std::map<std::string, std::string> hashes;
    std::lock_guard lock(mu);
    auto [it, made] = hashes.try_emplace(password);
    if (made) it->second = secrets::HashPassword(password, kTestPasswordCost);
    return it->second;
  }
  // A local account of `org` with `email` (as given) and `password`.
  std::string MakeLocalUser(const std::string& org, const std::string& email, const std::string& password,
                            const std::string& role = "user") {
    const std::string id = MakeUser(org, role);
    Exec("UPDATE users SET email = ?1, password_hash = ?2 WHERE id = ?3", {email, HashOf(password), id});
    return id;
  }
  void RequireSecondFactor(const std::string& org) {
    Exec("UPDATE org_settings SET require_second_factor = 1 WHERE org_id = ?1", {org});
  }
  // Turns TOTP on for the user with kSecret, sealed as the service seals it.
  void EnableTOTPFor(const std::string& org, const std::string& user) {
    Exec("UPDATE users SET totp_secret_enc = ?1, totp_enabled_at = 1 WHERE org_id = ?2 AND id = ?3",
         {db::ToBlobValue(store().Box.Seal(kSecret, totpSealBinding(user))), org, user});
  }
  // The store's now in Unix seconds.
  std::int64_t NowS() const { return now_ms_.load() / 1000; }

  // A pending authorization request of `org`'s test client started in the
  // browser `binding`, expiring at `expires_ms` (10 minutes from now when 0).
  std::string SeedAuthRequest(const std::string& org, const std::string& binding = kBinding,
                              std::int64_t expires_ms = 0) {
    const std::string client = TestOIDCClient(org);
    const std::string id = "areq-" + std::to_string(++seq_) + " x/y";  // escaping shows in redirects
    OIDCRequest r;
    r.ClientID = client;
    r.State = "s";
    r.Browser = browserHash(binding);
    Exec("INSERT INTO oidc_auth_requests (id, org_id, client_id, request, created_at, expires_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
         {id, org, client, oidcRequestJSON(r), now_ms_.load(), expires_ms ? expires_ms : now_ms_ + 600'000});
    return id;
  }

  // "ip|user agent|created|last seen|expires|auth time|amr|revoked" of the
  // user's web sessions, oldest first.
  std::vector<std::string> WebSessionsOf(const std::string& org, const std::string& user) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT ip, user_agent, created_at, last_seen_at, expires_at, auth_time, amr, "
                             "coalesce(revoked_at, '') FROM user_sessions WHERE org_id = ?1 AND user_id = ?2 "
                             "ORDER BY created_at, rowid",
                             {org, user});
  }
  std::int64_t CeremonyRows() { return Count("SELECT count(*) FROM login_ceremonies"); }

  std::shared_ptr<RecordingOIDCSignIn> oidc_ = std::make_shared<RecordingOIDCSignIn>();
  sqlcgen::Org zulu_, alpha_, gamma_;
};

}  // namespace kestramar::core::testing
