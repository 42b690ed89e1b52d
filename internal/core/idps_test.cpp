#include "internal/core/idps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_config.h"
#include "internal/core/testing.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"

namespace kestramar::core {
namespace {

using ::testing::ElementsAre;
using testing::Must;

IdpInput Valid() {
  IdpInput in;
  in.Name = "Corp SSO";
  in.Preset = "generic";
  in.Issuer = "https://sso.corp.test";
  in.ClientID = "client-1";
  in.Scopes = {"openid", "email"};
  in.RolesClaimFormat = "string_array";
  in.RolesClaimPath = "groups";
  in.Enabled = true;
  return in;
}

TEST(IdpValidate, ChecksInOrderAndNormalises) {
  struct Case {
    std::string name;
    std::function<void(IdpInput&)> edit;
    std::string code;   // empty: valid
    std::string field;  // of the refusal
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [](IdpInput&) {}, "", "", ""},
      {"blank name", [](IdpInput& in) { in.Name = "  "; }, "invalid_name", "name", "name is required"},
      {"empty preset", [](IdpInput& in) { in.Preset = ""; }, "invalid_preset", "preset", "unknown preset"},
      {"bare host", [](IdpInput& in) { in.Issuer = "sso.corp.test"; }, "invalid_issuer", "issuer",
       "issuer must be an absolute URL"},
      {"http elsewhere", [](IdpInput& in) { in.Issuer = "http://sso.corp.test"; }, "invalid_issuer", "issuer",
       "issuer must use https"},
      {"http on localhost", [](IdpInput& in) { in.Issuer = "http://localhost:8080/realms/x"; }, "", "", ""},
      {"http on 127.0.0.1", [](IdpInput& in) { in.Issuer = "http://127.0.0.1:3000"; }, "", "", ""},
      {"http on [::1]", [](IdpInput& in) { in.Issuer = "http://[::1]:3000"; }, "", "", ""},
      {"other scheme", [](IdpInput& in) { in.Issuer = "ftp://sso.corp.test"; }, "invalid_issuer", "issuer",
       "issuer must use https"},
      {"port 0", [](IdpInput& in) { in.Issuer = "https://sso.corp.test:0"; }, "invalid_issuer", "issuer",
       "issuer port must be between 1 and 65535"},
      {"port 70000", [](IdpInput& in) { in.Issuer = "https://sso.corp.test:70000"; }, "invalid_issuer", "issuer",
       "issuer port must be between 1 and 65535"},
      {"port 65535", [](IdpInput& in) { in.Issuer = "https://sso.corp.test:65535"; }, "", "", ""},
      {"blank client", [](IdpInput& in) { in.ClientID = " "; }, "invalid_client_id", "clientId",
       "client ID is required"},
      {"empty format", [](IdpInput& in) { in.RolesClaimFormat = ""; }, "invalid_claim_format", "rolesClaimFormat",
       "unknown claim format"},
      {"bad path", [](IdpInput& in) { in.RolesClaimPath = "a..b"; }, "invalid_claim_path", "rolesClaimPath", ""},
      {"blank value", [](IdpInput& in) { in.RoleMappings = {{" ", "admin"}}; }, "invalid_role_mapping",
       "roleMappings", "invalid role mapping"},
      {"unknown role", [](IdpInput& in) { in.RoleMappings = {{"ops", "boss"}}; }, "invalid_role_mapping",
       "roleMappings", "invalid role mapping"},
      {"trailing blanks are another value",
       [](IdpInput& in) { in.RoleMappings = {{"ops", "admin"}, {"ops ", "admin"}}; }, "", "", ""},
      {"same value, other role", [](IdpInput& in) { in.RoleMappings = {{"ops", "admin"}, {"ops", "user"}}; },
       "duplicate_role_mapping", "roleMappings", "value \"ops\" is mapped twice"},
      {"window 3599", [](IdpInput& in) { in.PasskeyMaxAgeS = 3599; }, "invalid_passkey_max_age",
       "passkeyMaxAgeSeconds", "the passkey window must be between one hour and one year"},
      {"window 3600", [](IdpInput& in) { in.PasskeyMaxAgeS = 3600; }, "", "", ""},
      {"window 31536000", [](IdpInput& in) { in.PasskeyMaxAgeS = 31'536'000; }, "", "", ""},
      {"window 31536001", [](IdpInput& in) { in.PasskeyMaxAgeS = 31'536'001; }, "invalid_passkey_max_age",
       "passkeyMaxAgeSeconds", "the passkey window must be between one hour and one year"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdpInput in = Valid();
    c.edit(in);
    Status st = validate(in);
    if (c.code.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    const Error* e = AsError(st.error());
    ASSERT_NE(e, nullptr) << st.error().message();
    EXPECT_EQ(e->Status, 400);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Field, c.field);
    if (!c.message.empty()) {
      EXPECT_EQ(e->Message, c.message);
    } else {
      EXPECT_FALSE(e->Message.empty());
    }
  }

  IdpInput in = Valid();
  in.Name = "  Corp  ";
  in.Issuer = " https://sso.corp.test ";
  in.Scopes = {"OpenID", "email"};
  ASSERT_TRUE(validate(in));
  EXPECT_EQ(in.Name, "Corp");
  EXPECT_EQ(in.Issuer, "https://sso.corp.test");
  EXPECT_EQ(in.Scopes, (std::vector<std::string>{"openid", "OpenID", "email"})) << "\"OpenID\" is not \"openid\"";
  EXPECT_EQ(in.PasskeyMaxAgeS, 2'592'000) << "0 is the default window";
  in.Scopes = {"email", "openid"};
  ASSERT_TRUE(validate(in));
  EXPECT_EQ(in.Scopes, (std::vector<std::string>{"email", "openid"})) << "present: left where it is";
}

TEST(IdpPresets, SevenNamedRowsThatValidate) {
  std::vector<std::string> names;
  for (const auto& p : IdpPresets()) {
    names.emplace_back(p.Name);
    IdpInput in = Valid();
    in.Preset = std::string(p.Name);
    in.RolesClaimPath = std::string(p.RolesClaimPath);
    in.RolesClaimFormat = std::string(p.RolesClaimFormat);
    EXPECT_TRUE(validate(in)) << p.Name;
    EXPECT_EQ(p.Scopes.front(), "openid") << p.Name;
  }
  EXPECT_THAT(names, ElementsAre("zitadel", "keycloak", "authentik", "entra", "okta", "google", "generic"));
}

class IdpSettingsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
  }
  std::string Create(IdpInput in = Valid()) { return Must(svc_->CreateIdp(ctx_, Owner(org_), std::move(in))).Idp.ID; }
  sqlcgen::Idp Row(const std::string& id) { return Must(svc_->GetIdp(ctx_, org_, id)).Idp; }
  std::string org_;
};

TEST_F(IdpSettingsTest, CreateStoresAuditsAndEmits) {
  IdpInput in = Valid();
  in.ClientSecret = "s3cret";
  in.RoleMappings = {{"ops", "admin"}, {"eng", "user"}};
  events_.Clear();
  const IdpView v = Must(svc_->CreateIdp(ctx_, Owner(org_), in));
  EXPECT_EQ(v.Idp.Scopes, R"(["openid","email"])");
  EXPECT_EQ(v.Idp.PasskeyMaxAgeS, 2'592'000);
  EXPECT_EQ(v.Idp.Enabled, 1);
  ASSERT_EQ(v.RoleMappings.size(), 2u);
  EXPECT_EQ(v.RoleMappings[0].Value, "eng") << "ordered by value";
  EXPECT_EQ(Must(store().Box.Open(*v.Idp.ClientSecretEnc, idpSecretBinding(v.Idp.ID))), "s3cret");
  EXPECT_THAT(events_.Kinds(), ElementsAre(events::kOrgIdp));
  EXPECT_THAT(AuditRows(org_, "idp."),
              ElementsAre("idp.create|user|owner-1|idp|" + v.Idp.ID +
                          R"(|{"issuer":"https://sso.corp.test","name":"Corp SSO","network_resource":"","preset":"generic"})"));
  EXPECT_EQ(Must(svc_->ListIdps(ctx_, org_)).size(), 1u);
  EXPECT_EQ(ErrorOf(svc_->GetIdp(ctx_, org_, "nope")).Message, "identity provider not found");
}

TEST_F(IdpSettingsTest, OwnerMappingsNeedAnOwnerOrSupport) {
  const std::string kOnlyOwnersMap = "only owners can map IdP values to the owner role";
  const std::string kOnlyOwnersRemove = "only owners can remove owner mappings";
  struct Case {
    std::string caller;  // "owner", "support", "admin"
    bool has_owner_mapping;
    std::string input;  // "kept", "dropped", "added"
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"owner", true, "kept", ""},        {"owner", true, "dropped", ""},        {"owner", false, "added", ""},
      {"support", true, "kept", ""},      {"support", true, "dropped", ""},      {"support", false, "added", ""},
      {"admin", true, "kept", kOnlyOwnersMap}, {"admin", true, "dropped", kOnlyOwnersRemove},
      {"admin", false, "added", kOnlyOwnersMap}, {"admin", false, "kept", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + (c.has_owner_mapping ? " with" : " without") + " an owner mapping, " + c.input);
    IdpInput in = Valid();
    in.RoleMappings = {{"ops", "admin"}};
    if (c.has_owner_mapping) in.RoleMappings.push_back({"boss", "owner"});
    const std::string id = Create(in);
    const authn::Principal who = c.caller == "owner" ? Owner(org_) : c.caller == "support" ? Support(org_) : Admin(org_);
    IdpInput next = in;
    next.RoleMappings[0].OrgRole = "auditor";  // a non-owner change every time
    if (c.input == "dropped") next.RoleMappings.pop_back();
    if (c.input == "added") next.RoleMappings.push_back({"boss", "owner"});
    auto r = svc_->UpdateIdp(ctx_, who, id, next);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      const Error e = ErrorOf(r);
      EXPECT_EQ(e.Status, 403);
      EXPECT_EQ(e.Code, "owner_required");
      EXPECT_EQ(e.Message, c.refusal);
      EXPECT_EQ(Must(svc_->GetIdp(ctx_, org_, id)).RoleMappings.size(), in.RoleMappings.size()) << "unchanged";
    }
  }
  const Error on_create = ErrorOf(svc_->CreateIdp(ctx_, Admin(org_), [] {
    IdpInput in = Valid();
    in.RoleMappings = {{"boss", "owner"}};
    return in;
  }()));
  EXPECT_EQ(on_create.Message, kOnlyOwnersMap);
}

TEST_F(IdpSettingsTest, SecretIsKeptClearedOrReplaced) {
  IdpInput in = Valid();
  in.ClientSecret = "first";
  const std::string id = Create(in);
  const std::string other = Create(in);
  auto update = [&](std::optional<std::string> secret) {
    IdpInput next = Valid();
    next.ClientSecret = std::move(secret);
    Must(svc_->UpdateIdp(ctx_, Owner(org_), id, next));
    return Row(id).ClientSecretEnc;
  };
  const db::Bytes sealed = Row(id).ClientSecretEnc;
  EXPECT_EQ(update(std::nullopt), sealed) << "absent keeps the sealed value";
  const db::Bytes replaced = update("second");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Must(store().Box.Open(*replaced, idpSecretBinding(id))), "second");
  EXPECT_FALSE(store().Box.Open(*replaced, idpSecretBinding(other))) << "bound to its own provider";
  update("");
  EXPECT_EQ(Count("SELECT count(*) FROM idps WHERE id = ?1 AND client_secret_enc IS NULL", {id}), 1)
      << "empty removes it";
  EXPECT_THAT(AuditRows(org_, "idp.update").back(), ::testing::HasSubstr(R"("secret_changed":true)"));
}

TEST_F(IdpSettingsTest, IssuerIsFixedWhileUsersExist) {
  const std::string id = Create();
  const std::string user = MakeUser(org_, "user", id);
  IdpInput moved = Valid();
  moved.Issuer = "https://new.corp.test";
  const Error e = ErrorOf(svc_->UpdateIdp(ctx_, Owner(org_), id, moved));
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "issuer_in_use");
  EXPECT_TRUE(svc_->UpdateIdp(ctx_, Owner(org_), id, Valid())) << "same issuer: fine";
  SetUserStatus(org_, user, "deleted");
  EXPECT_TRUE(svc_->UpdateIdp(ctx_, Owner(org_), id, moved));
  EXPECT_EQ(Row(id).Issuer, "https://new.corp.test");
}

TEST_F(IdpSettingsTest, IssuersTheGuardedClientWouldNeverReachAreRefused) {
  const std::string kept = Create();
  struct Case {
    std::string issuer;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", true},     {"http://localhost:8080/realms/x", true},
      {"http://[::1]:3000", true},         {"https://10.1.2.3", true},
      {"https://192.168.0.10:8443", true}, {"https://100.64.0.1", true},
      {"https://[fd00::1]", true},         {"https://sso.localhost", true},
      {"https://8.8.8.8", false},          {"https://sso.corp.test", false},
  };
  for (const Case& c : cases) {
    IdpInput in = Valid();
    in.Issuer = c.issuer;
    in.Name = c.issuer;
    for (const char* op : {"create", "update"}) {
      const auto r = std::string(op) == "create" ? svc_->CreateIdp(ctx_, Owner(org_), in)
                                                 : svc_->UpdateIdp(ctx_, Owner(org_), kept, in);
      if (!c.refused) {
        EXPECT_TRUE(r) << op << " " << c.issuer;
        continue;
      }
      EXPECT_EQ(ErrorOf(r), (Error{400, "invalid_issuer", "the address is not public", "issuer"})) << op << " " << c.issuer;
    }
  }
  // A provider reached over the mesh is judged by the mesh rule instead.
  IdpInput mesh = Valid();
  mesh.Issuer = "https://10.1.2.3";
  mesh.NetworkResourceID = "no-such-resource";
  EXPECT_NE(ErrorOf(svc_->CreateIdp(ctx_, Owner(org_), mesh)).Message, "the address is not public");
}

TEST_F(IdpSettingsTest, DeleteRefusesUsersAndCascades) {
  const std::string id = Create();
  const std::string active = MakeUser(org_, "user", id);
  const std::string suspended = MakeUser(org_, "user", id);
  SetUserStatus(org_, suspended, "suspended");
  const Error in_use = ErrorOf(svc_->DeleteIdp(ctx_, Owner(org_), id));
  EXPECT_EQ(in_use.Code, "idp_in_use");
  EXPECT_EQ(in_use.Message, "delete or move the 2 users of this IdP first, or disable it");

  // Only deleted users left: they keep naming the provider, which stays.
  SetUserStatus(org_, active, "deleted");
  SetUserStatus(org_, suspended, "deleted");
  events_.Clear();
  EXPECT_EQ(ErrorOf(svc_->DeleteIdp(ctx_, Owner(org_), id)),
            (Error{409, "idp_in_use", "deleted users still refer to this IdP; disable it instead", ""}));
  EXPECT_TRUE(svc_->GetIdp(ctx_, org_, id));
  EXPECT_TRUE(events_.Kinds().empty());

  IdpInput in = Valid();
  in.RoleMappings = {{"ops", "admin"}};
  const std::string gone = Create(in);
  const auto team = MakeTeam(org_, "ops");
  IdpTeamRole(org_, team.id, "from idp", gone, "ops");
  Exec("INSERT INTO login_states (id, org_id, idp_id, purpose, code_verifier, nonce, browser_hash, created_at, "
       "expires_at) VALUES ('st', ?1, ?2, 'login', 'v', 'n', 'h', 1, 2)",
       {org_, gone});
  Exec("INSERT INTO scim_endpoints (id, org_id, idp_id, token_hash, status, created_at) "
       "VALUES ('scim-1', ?1, ?2, X'00', 'active', 1)",
       {org_, gone});
  Must(svc_->DeleteIdp(ctx_, Owner(org_), gone));
  for (const char* table : {"idp_role_mappings", "login_states", "scim_endpoints"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE idp_id = ?1", {gone}), 0) << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM team_roles WHERE idp_id = ?1", {gone}), 0);
  EXPECT_EQ(ErrorOf(svc_->DeleteIdp(ctx_, Owner(org_), gone)).Status, 404);
}

}  // namespace
}  // namespace kestramar::core
