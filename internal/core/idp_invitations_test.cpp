// Invitations accepted through an identity provider: the page, the start at
// a chosen provider, the bootstrap provider and what the completion makes of
// it, against an in-memory provider and the independent one on loopback.

#include "internal/core/idp_invitations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/idp_client.h"
#include "internal/core/login_testing.h"
#include "internal/core/op_peer_testing.h"
#include "internal/core/org_admin.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/events/events.h"
#include "internal/netguard/netguard.h"
#include "platform/oidc/testing/fake_provider.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using oidc::testing::FakeProvider;

// The decoded value of `key` in the query of `url`.
std::string QueryParam(const std::string& url, const std::string& key) {
  const std::string needle = key + "=";
  for (std::size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1)) {
    if (url.compare(at + 1, needle.size(), needle) != 0) continue;
    const std::size_t from = at + 1 + needle.size();
    std::string v = url.substr(from, url.find('&', from) - from), out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "";
}

class IdpInvitationTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    if (HasFatalFailure()) return;
    op_ = std::make_shared<FakeProvider>("ES256");
    svc_->IdP = std::make_unique<idp::Manager>([] { return std::string(kBootstrapURL); }, op_);
  }

  // An invitation of `org` by its owner; the token of its link.
  std::string Invite(const std::string& org, const std::string& role = "admin", bool local = false,
                     const std::string& email = "ada@corp.test") {
    const CreatedInvitation made = Must(svc_->CreateInvitation(ctx_, Owner(org), org, email, 0, role, local));
    invitation_ = made.Invitation.ID;
    return made.URL.substr(made.URL.find("/invite/") + 8);
  }
  static IdpInput Settings(const std::string& issuer = FakeProvider::kIssuer,
                           const std::string& client = FakeProvider::kClientID) {
    IdpInput in;
    in.Name = "Corp";
    in.Preset = "generic";
    in.Issuer = issuer;
    in.ClientID = client;
    in.ClientSecret = "secret";
    in.Scopes = {"openid", "email"};
    in.RolesClaimPath = "groups";
    in.RolesClaimFormat = "string_array";
    in.Enabled = true;  // ignored: a bootstrap provider starts disabled
    return in;
  }
  // The organisation's providers as "name|issuer|enabled|bound invitation".
  std::vector<std::string> Idps(const std::string& org) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT name, issuer, enabled, coalesce(bootstrap_invitation_id, '') FROM idps "
                             "WHERE org_id = ?1 ORDER BY created_at, rowid",
                             {org});
  }
  std::string OnlyIdpID(const std::string& org) {
    const auto ids = db::testing::Rows(db_->Writer(), "SELECT id FROM idps WHERE org_id = ?1", {org});
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
  }
  // The login state the start of `url` wrote.
  sqlcgen::LoginState StateOf(const std::string& url) {
    sqlcgen::LoginState row;
    Must(store().Write(ctx_, [&](store::Tx& tx) -> Status {
      KM_ASSIGN_OR_RETURN(row, tx.Auth().TakeLoginState(ctx_, stateID(QueryParam(url, "state"))));
      return base::Ok();
    }));
    return row;
  }
  // Completes the sign-in started by `url` at the in-memory provider, for
  // subject "alice".
  base::Result<LoginResult> CompleteAt(const std::string& url) {
    const std::string nonce = QueryParam(url, "nonce");
    op_->token = [this, nonce](const oidc::Request&) -> base::Result<oidc::Response> {
      boost::json::object claims{{"sub", "alice"}, {"email", "ada@corp.test"}, {"email_verified", true},
                                 {"name", "Ada"}, {"nonce", nonce}};
      return FakeProvider::JSON(200, {{"access_token", "at"},
                                      {"token_type", "Bearer"},
                                      {"id_token", op_->IDToken(claims)},
                                      {"refresh_token", "rt"}});
    };
    return svc_->CompleteLogin(ctx_, QueryParam(url, "state"), "code-1", "", kBinding, kIP, kUA);
  }

  std::shared_ptr<FakeProvider> op_;
  std::string invitation_;
};

TEST_F(IdpInvitationTest, InfoAndAcceptanceAtAnEnabledProvider) {
  InsertIdp(zulu_.ID, "zz-on", true);
  InsertIdp(zulu_.ID, "off", false);
  const std::string on = Must(svc_->CreateIdp(ctx_, Owner(zulu_.ID), Settings())).Idp.ID;  // "Corp"
  const std::string token = Invite(zulu_.ID);
  // The last millisecond of the invitation still counts.
  Exec("UPDATE invitations SET expires_at = ?1 WHERE id = ?2", {std::to_string(now_ms_.load()), invitation_});
  const InvitationView info = Must(svc_->InvitationInfo(ctx_, token));
  EXPECT_EQ(info.Invitation.ID, invitation_);
  EXPECT_EQ(info.Org.Slug, "zulu");
  ASSERT_EQ(info.Idps.size(), 2u);
  EXPECT_EQ(info.Idps[0].ID, on) << "by name";
  EXPECT_EQ(info.Idps[1].ID, "zz-on");
  EXPECT_FALSE(info.NeedsIdp);

  const std::string url = Must(svc_->AcceptInvitation(Browser(), token, on));
  EXPECT_TRUE(url.starts_with("https://op.test/")) << url;
  EXPECT_EQ(QueryParam(url, "login_hint"), "ada@corp.test");
  const sqlcgen::LoginState ls = StateOf(url);
  EXPECT_EQ(ls.Purpose, "invitation");
  EXPECT_EQ(ls.InvitationID.value_or(""), invitation_);
  EXPECT_EQ(ls.IdpID, on);
  EXPECT_EQ(ls.ReturnTo, "");
  EXPECT_FALSE(ls.RefID.has_value());
}

TEST_F(IdpInvitationTest, AcceptanceRefusals) {
  InsertIdp(zulu_.ID, "on", true);
  InsertIdp(zulu_.ID, "off", false);
  InsertIdp(alpha_.ID, "elsewhere", true);
  struct Case {
    std::string name, org, idp;
    bool local;
    Error want;
  };
  const Error choose{400, "choose_idp", "choose an identity provider", "idpId"};
  for (const Case& c : {
           Case{"local invitation", zulu_.ID, "on", true,
                {400, "invitation_local", "this invitation creates a local account", ""}},
           Case{"unknown provider", zulu_.ID, "nope", false, choose},
           Case{"disabled provider", zulu_.ID, "off", false, choose},
           Case{"another organisation's provider", zulu_.ID, "elsewhere", false, choose},
           Case{"organisation without providers", gamma_.ID, "", false, choose},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(svc_->AcceptInvitation(Browser(), Invite(c.org, "user", c.local), c.idp)), c.want);
  }
  EXPECT_EQ(ErrorOf(svc_->AcceptInvitation(ctx_, Invite(zulu_.ID), "on")).Code, "no_browser");
  // Every operation gives the lookup's one 404 for an unusable token.
  const std::string used = Invite(zulu_.ID);
  Exec("UPDATE invitations SET used_at = 1 WHERE id = ?1", {invitation_});
  const Error gone{404, "not_found", "invitation not found", ""};
  for (const std::string& token : {used, std::string("kmr_inv_x")}) {
    EXPECT_EQ(ErrorOf(svc_->InvitationInfo(ctx_, token)), gone);
    EXPECT_EQ(ErrorOf(svc_->AcceptInvitation(Browser(), token, "on")), gone);
    EXPECT_EQ(ErrorOf(svc_->BootstrapInvitationIdp(Browser(), token, Settings())), gone);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM login_states"), 0);
}

TEST_F(IdpInvitationTest, BootstrapRefusalsWriteNothing) {
  InsertIdp(alpha_.ID, "on", true);
  struct Case {
    std::string name, org, role;
    bool local;
    IdpInput in;
    Error want;
  };
  IdpInput bad_issuer = Settings("ftp://op.test");
  IdpInput owner_mapping = Settings();
  owner_mapping.RoleMappings = {{"eng", "owner"}};
  const Error exists{409, "idp_exists", "this organization already has an identity provider", ""};
  const Error role{403, "role_not_allowed",
                   "only owner or admin invitations can configure the first identity provider", ""};
  for (const Case& c : {
           Case{"an enabled provider exists", alpha_.ID, "owner", false, Settings(), exists},
           Case{"local invitation", zulu_.ID, "owner", true, Settings(), exists},
           Case{"auditor", zulu_.ID, "auditor", false, Settings(), role},
           Case{"user", zulu_.ID, "user", false, Settings(), role},
           Case{"invalid settings", zulu_.ID, "admin", false, bad_issuer, ErrorOf(validIssuer("ftp://op.test"))},
           Case{"admin mapping the owner role", zulu_.ID, "admin", false, owner_mapping,
                {403, "owner_required", "only owners can map IdP values to the owner role", ""}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(svc_->BootstrapInvitationIdp(Browser(), Invite(c.org, c.role, c.local), c.in)), c.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM idps"), 1);
  EXPECT_THAT(AuditRows(zulu_.ID, "idp."), ::testing::IsEmpty());
  // An owner invitation may map the owner role.
  Must(svc_->BootstrapInvitationIdp(Browser(), Invite(zulu_.ID, "owner"), owner_mapping));
  EXPECT_EQ(Count("SELECT count(*) FROM idp_role_mappings WHERE org_role = 'owner'"), 1);
}

TEST_F(IdpInvitationTest, ASecondBootstrapReplacesTheFirstWhichIsNeverOffered) {
  const std::string token = Invite(zulu_.ID);
  const std::string first_invitation = invitation_;
  // The first attempt's start fails; its provider stays, disabled.
  IdpInput first = Settings("https://first.test");
  first.NetworkResourceID = "res-1";
  EXPECT_EQ(ErrorOf(svc_->BootstrapInvitationIdp(Browser(), token, first)).Code, "idp_unreachable");
  EXPECT_THAT(Idps(zulu_.ID), ElementsAre("Corp|https://first.test|0|" + first_invitation));
  events_.Clear();

  const std::string url = Must(svc_->BootstrapInvitationIdp(Browser(), token, Settings()));
  EXPECT_THAT(Idps(zulu_.ID), ElementsAre("Corp|" + std::string(FakeProvider::kIssuer) + "|0|" + first_invitation));
  const std::string id = OnlyIdpID(zulu_.ID);
  EXPECT_EQ(Count("SELECT count(*) FROM idps WHERE network_resource_id IS NOT NULL"), 0);
  EXPECT_THAT(events_.Lines(), ElementsAre(std::string(events::kOrgIdp) + " " + zulu_.ID + " " + id));
  EXPECT_THAT(db::testing::Rows(db_->Writer(),
                                "SELECT target_id, actor_type, actor_id = '', actor_name, "
                                "ip, details FROM audit_events WHERE org_id = ?1 AND "
                                "action = 'idp.bootstrap' ORDER BY ts, rowid",
                                {zulu_.ID}),
              ElementsAre(HasSubstr(R"(|anonymous|1|ada@corp.test||{"invitation_id":")" + first_invitation +
                                    R"(","issuer":"https://first.test","preset":"generic"})"),
                          id + R"(|anonymous|1|ada@corp.test||{"invitation_id":")" + first_invitation +
                              R"(","issuer":")" + FakeProvider::kIssuer + R"(","preset":"generic"})"));
  const sqlcgen::LoginState ls = StateOf(url);
  EXPECT_EQ(ls.IdpID, id);
  EXPECT_EQ(ls.Purpose, "invitation");
  EXPECT_EQ(ls.InvitationID.value_or(""), first_invitation);

  // Neither another invitation nor sign-in sees it.
  const std::string other = Invite(zulu_.ID);
  EXPECT_TRUE(Must(svc_->InvitationInfo(ctx_, other)).NeedsIdp);
  EXPECT_EQ(ErrorOf(svc_->AcceptInvitation(Browser(), other, id)).Code, "choose_idp");
  EXPECT_EQ(ErrorOf(svc_->StartLogin(Browser(), "zulu", id, "", "")).Code, "no_idp");
  // Another invitation's bootstrap leaves this one's provider alone.
  Must(svc_->BootstrapInvitationIdp(Browser(), other, Settings()));
  EXPECT_EQ(Count("SELECT count(*) FROM idps WHERE org_id = ?1 AND enabled = 0", {zulu_.ID}), 2);
}

TEST_F(IdpInvitationTest, CompletionEnablesTheBootstrapProviderOnlyWhenItAccepts) {
  struct Case {
    std::string name;
    std::string spoil;  // SQL run on the invitation (?1) between start and completion
    std::string refusal;
  };
  for (const Case& c : {
           Case{"accepted", "", ""},
           Case{"used meanwhile", "UPDATE invitations SET used_at = 1 WHERE id = ?1", "invitation_invalid"},
           Case{"inactive account",
                "INSERT INTO users (id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, "
                "org_role_source, created_at, updated_at) SELECT 'u-' || ?1, org_id, (SELECT id FROM idps WHERE "
                "bootstrap_invitation_id = ?1), '" +
                    std::string(FakeProvider::kIssuer) +
                    "', 'alice', 'ada@corp.test', 'Ada', 'suspended', '[]', 'user', 'local', 1, 1 "
                    "FROM invitations WHERE id = ?1",
                "account_suspended"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string org = MakeOrg("boot-" + std::to_string(++seq_)).ID;
    const std::string url = Must(svc_->BootstrapInvitationIdp(Browser(), Invite(org), Settings()));
    const std::string id = OnlyIdpID(org);
    if (!c.spoil.empty()) Exec(c.spoil, {invitation_});
    events_.Clear();
    auto r = CompleteAt(url);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      ASSERT_NE(AsLoginError(r.error()), nullptr) << r.error().message();
      EXPECT_EQ(AsLoginError(r.error())->Code, c.refusal);
      EXPECT_THAT(Idps(org), ElementsAre("Corp|" + std::string(FakeProvider::kIssuer) + "|0|" + invitation_));
      EXPECT_TRUE(events_.OfKind(events::kOrgIdp).empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->SessionToken.empty());
    EXPECT_THAT(Idps(org), ElementsAre("Corp|" + std::string(FakeProvider::kIssuer) + "|1|"));
    EXPECT_THAT(events_.Lines(), ::testing::Contains(std::string(events::kOrgIdp) + " " + org + " " + id));
    EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT org_role, org_role_source FROM users WHERE id = ?1",
                                {r->UserID}),
              std::vector<std::string>{"admin|local"});
    EXPECT_THAT(AuditActions(org), ::testing::IsSupersetOf({"idp.bootstrap", "invitation.accept"}));
  }
}

// A provider on a loopback address, which the guarded client never
// reaches, is refused on the issuer and nothing is stored.
TEST_F(IdpInvitationTest, TheGuardedClientRefusesALoopbackIssuer) {
  svc_->IdP = std::make_unique<idp::Manager>(
      [] { return std::string(kBootstrapURL); },
      idp::GuardedHTTP(std::make_shared<netguard::Client>(std::chrono::seconds(5), netguard::ClientOptions{})));
  const Error e = ErrorOf(svc_->BootstrapInvitationIdp(Browser(), Invite(zulu_.ID), Settings("http://127.0.0.1:9")));
  EXPECT_EQ(e, (Error{400, "invalid_issuer", "the address is not public", "issuer"}));
  EXPECT_TRUE(Idps(zulu_.ID).empty());
}

// As an invited administrator would: an organisation without providers,
// the independent provider set up from the invitation, the sign-in there and
// the callback.
class IdpInvitationPeerTest : public WithSharedOpPeer<IdpInvitationTest> {
 protected:
  void SetUp() override {
    WithSharedOpPeer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc_->IdP = std::make_unique<idp::Manager>([] { return std::string("https://km.test"); }, LoopbackIdpHTTP());
  }
};

TEST_F(IdpInvitationPeerTest, TheInvitedAdminSetsUpTheFirstProviderAndLandsInTheOrganisation) {
  const std::string token = Invite(zulu_.ID, "admin");
  EXPECT_TRUE(Must(svc_->InvitationInfo(ctx_, token)).NeedsIdp);
  IdpInput in = Settings(SharedOpPeer::Get().issuer(), "kestra");
  in.ClientSecret = "kestra-secret";
  in.Scopes = {"openid", "email", "profile"};
  const std::string url = Must(svc_->BootstrapInvitationIdp(Browser(), token, in));
  const std::string id = OnlyIdpID(zulu_.ID);
  const std::string callback = Must(CallbackURL(url, "alice"));
  EXPECT_TRUE(svc_->IdP->Cached(id));
  auto r = svc_->CompleteLogin(ctx_, QueryParam(callback, "state"), QueryParam(callback, "code"), "", kBinding, kIP,
                               kUA);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OrgSlug, "zulu");
  EXPECT_EQ(Must(svc_->ResolveOrgSession(ctx_, r->SessionToken, kIP)).UserID, r->UserID);
  EXPECT_EQ(db::testing::Rows(db_->Writer(), "SELECT subject, org_role, org_role_source FROM users WHERE id = ?1",
                              {r->UserID}),
            std::vector<std::string>{"alice|admin|local"});
  EXPECT_THAT(Idps(zulu_.ID), ElementsAre("Corp|" + SharedOpPeer::Get().issuer() + "|1|"));
  EXPECT_FALSE(svc_->IdP->Cached(id)) << "org.idp reached Forget";
  EXPECT_THAT(AuditActions(zulu_.ID), ::testing::IsSupersetOf({"idp.bootstrap", "invitation.accept"}));
}

}  // namespace
}  // namespace kestramar::core::testing
