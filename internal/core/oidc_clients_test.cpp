/*
 * Runs the administration of OIDC clients through the provider service against a test database and
 * checks the returned views and errors, and also the rows, audit records and events left behind.
 * The fixture makes one organisation with a user, a team, a device check and two resources; its
 * helpers save and authenticate through the service but read rows and counts straight from the
 * tables. Database, audit trail and event list are shared by all steps of a test and keep growing,
 * so a test takes counts or clears the events just before the step it measures.
 */
#include "internal/core/oidc_clients.h"

#include <regex>
#include <thread>

#include "internal/core/device_checks.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/secrets/tokens.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

using testing::AuditIs;
using testing::Must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture for the tests below. Save, Create and Auth act on org_ only, so a test that needs a
// second organisation has to call the service itself.
class OIDCClientsTest : public testing::DomainTest {
 protected:
  // The organisation comes first because everything after it is made under its id.
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    alice_ = MakeUser(org_);
    team_ = MakeTeam(org_, "Eng", {"lead"});
    DeviceCheckInput disk;
    disk.Name = "disk";
    disk.RequireDiskEncryption = true;
    check_ = MakeDeviceCheck(org_, disk).ID;
    // The resources are written as plain rows with fixed ids, so the cases can name them as
    // literals. This one is of kind "app", which a client may be linked to.
    Exec("INSERT INTO resources (id, org_id, name, kind, host_device_id, created_at, updated_at) "
         "VALUES ('app-1', ?1, 'Wiki', 'app', ?2, 1, 1)",
         {org_, MakeDevice(org_, testing::DeviceSpec::Person())});
    // The counterpart that a client may not be linked to: a subnet, which has a gateway device and
    // a cidr where the app has a host device.
    Exec("INSERT INTO resources (id, org_id, name, kind, gateway_device_id, cidr, created_at, updated_at) "
         "VALUES ('net-1', ?1, 'Lab', 'subnet', ?2, '10.0.0.0/24', 1, 1)",
         {org_, MakeDevice(org_, testing::DeviceSpec::Person())});
    // Must stay last: tests compare the whole event list, so nothing published while the fixture
    // was built may remain in it.
    events_.Clear();
  }

  // The smallest input that passes on creation. Type, scopes, algorithm and lifetimes stay unset
  // so that validation fills them. A name can be used once per organisation, so a test that makes
  // a second client passes another one.
  static OIDCClientInput Valid(std::string name = "Portal") {
    OIDCClientInput in;
    in.Name = std::move(name);
    in.RedirectURIs = {"https://portal.example.test/cb"};
    return in;
  }
  // An empty id creates a client, any other id updates that row. The pair holds the plain secret
  // and the view; the secret is "" when the save made none.
  base::Result<std::pair<std::string, OIDCClientView>> Save(OIDCClientInput in, const std::string& id = "") {
    return svc_->OIDCProvider().SaveOIDCClient(ctx_, Owner(org_), id, std::move(in));
  }
  // For inputs that are expected to pass; a test of a refusal calls Save and looks at the error.
  std::pair<std::string, OIDCClientView> Create(OIDCClientInput in) { return Must(Save(std::move(in))); }
  Status Auth(const std::string& client_id, const std::string& secret) {
    return svc_->OIDCProvider().AuthenticateOIDCClient(ctx_, org_, client_id, secret);
  }
  // Reads one client past the service. `columns` goes into the SQL as it stands, so expressions
  // work too: "type, secret_hash IS NULL" gives "public|1". A missing row gives "".
  std::string Row(const std::string& id, const std::string& columns) {
    auto rows = db::testing::Rows(db_->Writer(), "SELECT " + columns + " FROM oidc_clients WHERE id = ?1", {id});
    return rows.empty() ? "" : rows[0];
  }
  // The count comes back as text, hence comparisons with "0" and std::stoi for sums. `table` may
  // carry a WHERE clause, as the session count does. count(*) yields a row even for an empty
  // table, so index 0 exists.
  std::string Count(const std::string& table) {
    return db::testing::Rows(db_->Writer(), "SELECT count(*) FROM " + table, {})[0];
  }

  std::string org_, alice_, check_;
  MadeTeam team_;
};

// Every rule of the validation, in order: its code, field and message, the
// first failing rule winning, and the normal form of what passes.
TEST_F(OIDCClientsTest, ValidationRulesInOrder) {
  using In = OIDCClientInput;
  // One row of the table: `change` turns a valid input into the case, `want` is compared as a
  // whole, and `stored` looks at the saved view, so it matters only for cases that pass.
  struct Case {
    const char* name;
    std::function<void(In&)> change;
    Error want;  // Status 0: saved
    std::function<void(const OIDCClientView&)> stored = nullptr;
  };
  const Error ok{};
  // Takes the field before the message so the rows read well, while Error itself wants status,
  // code, message, field.
  auto bad = [](const char* code, const char* field, std::string message) {
    return Error{400, code, std::move(message), field};
  };
  // Shared by ID and access tokens: 5m0s is 300 seconds and 24h0m0s is 86400, the two edges tried
  // below with 299, 300, 86400 and 86401. Refresh tokens have a higher upper limit, 2160h or
  // 7776000 seconds, and so their own message.
  const std::string ttl_msg = "lifetime must be between 5m0s and 24h0m0s";
  const std::vector<Case> cases = {
      {"blank name", [](In& in) { in.Name = "  "; }, bad("invalid_name", "name", "name must be 1-100 characters")},
      {"101 characters", [](In& in) { in.Name = std::string(101, 'n'); },
       bad("invalid_name", "name", "name must be 1-100 characters")},
      {"100 characters of two bytes", [](In& in) {
         // Each round adds one two-byte UTF-8 character, 200 bytes in all. That this passes shows
         // the limit of 100 counts characters, not bytes.
         in.Name.clear();
         for (int i = 0; i < 100; ++i) in.Name += "\xC3\xA9";
       }, ok},
      {"name beats type", [](In& in) { in.Name = ""; in.Type = "web"; },
       bad("invalid_name", "name", "name must be 1-100 characters")},
      {"unknown type", [](In& in) { in.Type = "web"; },
       bad("invalid_client_type", "type", "type must be confidential or public")},
      {"no redirect URI", [](In& in) { in.RedirectURIs.clear(); },
       bad("redirect_uri_required", "redirectUris", "at least one redirect URI is required")},
      {"upper-case scheme kept as typed, trimmed", [](In& in) { in.RedirectURIs = {" HTTPS://Portal.example.test/cb "}; },
       ok, [](const OIDCClientView& v) { EXPECT_THAT(v.Input.RedirectURIs, ElementsAre("HTTPS://Portal.example.test/cb")); }},
      {"own scheme, public", [](In& in) { in.Type = "public"; in.RedirectURIs = {"com.example.app:/cb"}; }, ok},
      {"own scheme, confidential", [](In& in) { in.RedirectURIs = {"com.example.app:/cb"}; },
       bad("invalid_uri", "redirectUris", R"("com.example.app:/cb" must use http or https)")},
      {"fragment", [](In& in) { in.RedirectURIs = {"https://portal.example.test/cb#x"}; },
       bad("invalid_uri", "redirectUris", R"("https://portal.example.test/cb#x" is not an absolute URI without fragment)")},
      {"relative", [](In& in) { in.RedirectURIs = {"/cb"}; },
       bad("invalid_uri", "redirectUris", R"("/cb" is not an absolute URI without fragment)")},
      {"no host", [](In& in) { in.RedirectURIs = {"https:/cb"}; },
       bad("invalid_uri", "redirectUris", R"("https:/cb" has no host)")},
      {"post-logout own scheme, confidential", [](In& in) { in.PostLogoutRedirectURIs = {"com.example.app:/out"}; },
       bad("invalid_uri", "postLogoutRedirectUris", R"("com.example.app:/out" must use http or https)")},
      {"back-channel own scheme, even public", [](In& in) {
         // The type has to be public here: for a confidential client the redirect URI would
         // already fail, and the back-channel rule would not be reached.
         in.Type = "public";
         in.RedirectURIs = {"com.example.app:/cb"};
         in.BackchannelLogoutURI = "com.example.app:/bc";
       }, bad("invalid_uri", "backchannelLogoutUri", R"("com.example.app:/bc" must use http or https)")},
      {"duplicate scopes", [](In& in) { in.Scopes = {"profile", "openid", "profile"}; }, ok,
       [](const OIDCClientView& v) { EXPECT_THAT(v.Input.Scopes, ElementsAre("openid", "profile")); }},
      {"default scopes", [](In& in) { in.Scopes.clear(); }, ok,
       [](const OIDCClientView& v) { EXPECT_THAT(v.Input.Scopes, ElementsAre("email", "groups", "openid", "profile")); }},
      {"unknown scope first", [](In& in) { in.Scopes = {"profile", "admin", "root"}; },
       bad("invalid_scope", "scopes", R"(unknown scope "admin")")},
      {"no openid", [](In& in) { in.Scopes = {"profile", "email"}; },
       bad("invalid_scope", "scopes", "the scope openid is required")},
      {"scope beats lifetime", [](In& in) { in.Scopes = {"x"}; in.IDTokenTTLS = 1; },
       bad("invalid_scope", "scopes", R"(unknown scope "x")")},
      {"64-byte groups claim", [](In& in) { in.Claims.GroupsClaim = std::string(64, 'g'); }, ok},
      {"65-byte groups claim", [](In& in) { in.Claims.GroupsClaim = std::string(65, 'g'); },
       bad("invalid_claim", "claims", "invalid groups claim name")},
      {"groups claim with a quote", [](In& in) { in.Claims.GroupsClaim = "a\"b"; },
       bad("invalid_claim", "claims", "invalid groups claim name")},
      {"session age 59", [](In& in) { in.MaxSessionAgeS = 59; },
       bad("invalid_max_session_age", "maxSessionAgeS", "the maximum session age must be at least 60 seconds")},
      {"session age 60", [](In& in) { in.MaxSessionAgeS = 60; }, ok},
      {"HS256", [](In& in) { in.SigningAlg = "HS256"; },
       bad("invalid_signing_alg", "signingAlg", "signing algorithm must be RS256 or ES256")},
      {"ID token 299", [](In& in) { in.IDTokenTTLS = 299; }, bad("invalid_token_ttl", "idTokenTtlS", ttl_msg)},
      {"ID token 300, access 86400", [](In& in) { in.IDTokenTTLS = 300; in.AccessTokenTTLS = 86400; }, ok},
      {"access 86401", [](In& in) { in.AccessTokenTTLS = 86401; }, bad("invalid_token_ttl", "accessTokenTtlS", ttl_msg)},
      {"defaults", [](In&) {}, ok, [](const OIDCClientView& v) {
         // None of these was set by the input. A zero lifetime means "use the default", one hour
         // for ID and access tokens and 30 days for refresh tokens, whereas a small value such as
         // 299 is an error.
         EXPECT_EQ(v.Input.Type, "confidential");
         EXPECT_EQ(v.Input.SigningAlg, "RS256");
         EXPECT_EQ(v.Input.IDTokenTTLS, 3600);
         EXPECT_EQ(v.Input.AccessTokenTTLS, 3600);
         EXPECT_EQ(v.Input.RefreshTokenTTLS, 2592000);
       }},
      {"refresh 7776000", [](In& in) { in.RefreshTokenTTLS = 7776000; }, ok},
      {"refresh 7776001", [](In& in) { in.RefreshTokenTTLS = 7776001; },
       bad("invalid_token_ttl", "refreshTokenTtlS", "lifetime must be between 5m0s and 2160h0m0s")},
      {"unknown device check", [](In& in) { in.DeviceCheckID = "nope"; },
       bad("invalid_device_check", "deviceCheckId", "unknown device check")},
      {"subject of another type", [](In& in) { in.Subjects = {{"group", "g"}}; },
       bad("invalid_subject", "subjects", "subject type must be user, team or team_role")},
      {"unknown user", [](In& in) { in.Subjects = {{"user", "nobody"}}; },
       bad("invalid_subject", "subjects", "unknown user")},
      {"subnet resource", [](In& in) { in.ResourceID = "net-1"; },
       bad("invalid_resource", "resourceId", "sign-in belongs to apps")},
      {"app with a subject", [this](In& in) { in.ResourceID = "app-1"; in.Subjects = {{"user", alice_}}; },
       bad("client_access_from_app", "subjects", "a client of a resource takes subjects and posture from the resource's rules")},
      {"app with a device check", [this](In& in) { in.ResourceID = "app-1"; in.DeviceCheckID = check_; },
       bad("client_access_from_app", "subjects", "a client of a resource takes subjects and posture from the resource's rules")},
      {"app alone", [](In& in) { in.ResourceID = "app-1"; }, ok,
       [](const OIDCClientView& v) { EXPECT_EQ(v.ResourceName, "Wiki"); }},
  };
  // Clients of passing cases stay in the database, so each case gets a name of its own ("client
  // 1", "client 2", ...); with a shared name the second passing case would end in 409 name_taken.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OIDCClientInput in = Valid("client " + std::to_string(++n));
    // Runs after the numbered name is set, so that the name cases can replace it.
    c.change(in);
    auto saved = Save(in);
    if (c.want.Status == 0) {
      // Fatal, because the next line reads the saved value, which a failed save does not have. A
      // wrong error below is not fatal, and the remaining cases still run.
      ASSERT_TRUE(saved) << saved.error().message();
      if (c.stored) c.stored(saved->second);
    } else {
      EXPECT_EQ(ErrorOf(saved), c.want);
    }
  }
}

// Follows one client from confidential to public and back. The steps build on each other: each
// secret obtained is tried again after the next change to show whether it still works.
TEST_F(OIDCClientsTest, SecretsFollowTheTypeAndAuthenticateOnlyTheirClient) {
  auto [secret, v] = Create(Valid());
  // The kind "ocs", then 32 hex digits for the row the secret is bound to, then 52 characters of
  // lower-case base32 as the secret part.
  const std::regex shape("kmr_ocs_([0-9a-f]{32})_([a-z2-7]{52})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(secret, m, shape)) << secret;
  std::string hex_id = v.ID;
  // The row id is written with dashes, the secret carries it without them.
  std::erase(hex_id, '-');
  EXPECT_EQ(m[1].str(), hex_id);
  // The hash covers only the secret part, not the prefix or the id. hex() writes upper-case
  // digits, so lower() brings them to the form HexEncode gives.
  EXPECT_EQ(Row(v.ID, "lower(hex(secret_hash))"), base::HexEncode(secrets::HashSecret(m[2].str())))
      << "only the verifier is stored";
  EXPECT_EQ(v.Input.Type, "confidential");
  EXPECT_EQ(v.ClientID.size(), 24u);
  EXPECT_EQ(v.Issuer, "https://access.example.test/o/acme");
  // Exactly one event, and it names the row id, not the public client id.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.oidc_clients " + org_ + " " + v.ID));
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "oidc_client.create", .actor = Owner(org_).Actor(), .target_type = "oidc_client",
                       .target_id = v.ID,
                       .details = R"({"name":"Portal","type":"confidential","redirect_uris":["https://portal.example.test/cb"],)"
                                  R"("silent_login":false,"require_fresh_interactive":false,"nonce_optional":false,"resource_id":""})"}));
  Must(Auth(v.ClientID, secret));

  // Another client's well-formed secret, a malformed or empty one: 401.
  auto [other_secret, other] = Create(Valid("Other"));
  // The same error for an unknown client, a malformed secret and a wrong one, so the answer does
  // not tell which it was.
  const Error refused{401, "invalid_client", "invalid client credentials", ""};
  // The last entry keeps the right row id and changes only the final character, "a" to "b" and
  // anything else to "a". It stays well-formed, so only the comparison with the stored verifier
  // can refuse it.
  for (const std::string& presented : {other_secret, std::string("kmr_ocs_nope"), std::string(""),
                                       secret.substr(0, secret.size() - 1) + (secret.back() == 'a' ? "b" : "a")}) {
    EXPECT_EQ(ErrorOf(Auth(v.ClientID, presented)), refused) << presented;
  }
  EXPECT_EQ(ErrorOf(Auth("no-such-client", secret)), refused);

  // An update without a type keeps the secret.
  auto kept = Must(Save(Valid(), v.ID));
  EXPECT_EQ(kept.first, "");
  Must(Auth(v.ClientID, secret));

  // To public: no secret; a public client never authenticates.
  OIDCClientInput pub = Valid();
  pub.Type = "public";
  auto made_public = Must(Save(pub, v.ID));
  EXPECT_EQ(made_public.first, "");
  // The change of type also clears the stored verifier, so the old secret has nothing left to
  // match.
  EXPECT_EQ(Row(v.ID, "type, secret_hash IS NULL"), "public|1");
  EXPECT_EQ(ErrorOf(Auth(v.ClientID, secret)), refused);

  // Rotating a public client's secret: 400 and nothing changes.
  const std::string before = Row(v.ID, "updated_at, secret_hash IS NULL");
  // With the row read above and the emptied event list, this covers the three places where a
  // refused rotation could leave a trace.
  const auto audits = AuditRecords(org_).size();
  events_.Clear();
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().RotateOIDCClientSecret(ctx_, Owner(org_), v.ID)),
            (Error{400, "public_client", "public clients have no secret", ""}));
  EXPECT_EQ(Row(v.ID, "updated_at, secret_hash IS NULL"), before);
  EXPECT_EQ(AuditRecords(org_).size(), audits);
  EXPECT_THAT(events_.Lines(), IsEmpty());

  // Back to confidential: a new secret; rotating replaces it.
  OIDCClientInput conf = Valid();
  conf.Type = "confidential";
  auto back = Must(Save(conf, v.ID));
  // Fatal, since the steps below authenticate with this secret. The former one cannot return: its
  // verifier went when the client became public.
  ASSERT_NE(back.first, "");
  Must(Auth(v.ClientID, back.first));
  const std::string rotated = Must(svc_->OIDCProvider().RotateOIDCClientSecret(ctx_, Owner(org_), v.ID));
  // The new secret works at once and the replaced one is refused from then on; there is no time in
  // which both are accepted.
  Must(Auth(v.ClientID, rotated));
  EXPECT_EQ(ErrorOf(Auth(v.ClientID, back.first)), refused);
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "oidc_client.rotate_secret", .target_id = v.ID,
                                                  .details = R"({"name":"Portal"})"}));

  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().RotateOIDCClientSecret(ctx_, Owner(org_), "missing")),
            (Error{404, "not_found", "OIDC client not found", ""}));
}

// A refused save has to leave no client, subject, audit record or event, whether it was a create
// or an update.
TEST_F(OIDCClientsTest, ADuplicateNameLeavesNothingOfItsWrite) {
  OIDCClientInput first = Valid();
  first.Subjects = {{"user", alice_}};
  Create(first);
  // Taken with one client and one subject stored, as the base for the sums at the end.
  const std::string clients = Count("oidc_clients"), subjects = Count("oidc_client_subjects");
  const auto audits = AuditRecords(org_).size();
  events_.Clear();
  // The spaces are trimmed before names are compared, so this collides with "Portal".
  OIDCClientInput again = Valid("  Portal ");
  // Another subject than the first client's, so a subject row left by a refused save would change
  // the count.
  again.Subjects = {{"team", team_.id}};
  EXPECT_EQ(ErrorOf(Save(again)), (Error{409, "name_taken", "an OIDC client with this name exists", ""}));
  auto [_, other] = Create(Valid("Other"));
  // Making "Other" published an event of its own, which must not be taken for one of the refused
  // update.
  events_.Clear();
  EXPECT_EQ(ErrorOf(Save(again, other.ID)), (Error{409, "name_taken", "an OIDC client with this name exists", ""}));
  // The one added client is "Other", so 1 becomes 2. It has no subjects, which is why the subject
  // count stays the same, and it accounts for the one added audit record.
  EXPECT_EQ(Count("oidc_clients"), std::to_string(std::stoi(clients) + 1));
  EXPECT_EQ(Count("oidc_client_subjects"), subjects);
  EXPECT_EQ(AuditRecords(org_).size(), audits + 1);
  EXPECT_THAT(events_.Lines(), IsEmpty());
}

// Saves a client with every kind of subject and compares the view from the save, the listing and
// both runtime lookups, which must all give the same settings.
TEST_F(OIDCClientsTest, ListingViewsAndTheRuntimeView) {
  OIDCClientInput in = Valid();
  in.Subjects = {{"user", alice_}, {"team", team_.id}, {"team_role", team_.roles.at("lead")}};
  in.DeviceCheckID = check_;
  in.SilentLogin = true;
  in.MaxSessionAgeS = 900;
  auto [_, v] = Create(in);
  // Subjects keep the order of the input and get a readable label: the user's email, the team's
  // name, or team and role joined by " / ".
  EXPECT_THAT(v.SubjectViews,
              ElementsAre(SubjectView{"user", alice_, alice_ + "@example.test"}, SubjectView{"team", team_.id, "Eng"},
                          SubjectView{"team_role", team_.roles.at("lead"), "Eng / lead"}));
  // Sessions: one active, one expired but not yet deleted, one revoked.
  sqlcgen::Queries q(db_->Writer());
  // Expiry is in milliseconds around the test's current time: a minute ahead for two sessions, one
  // millisecond past for the other. Of the three rows only "s-live" may be counted.
  for (const auto& [id, expires] : {std::pair{"s-live", now_ms_ + 60'000}, std::pair{"s-expired", now_ms_ - 1},
                                    std::pair{"s-revoked", now_ms_ + 60'000}}) {
    Must(q.CreateOIDCSession(ctx_, {.ID = id, .OrgID = org_, .UserID = alice_, .DeviceID = std::nullopt,
                                    .ClientID = v.ID, .Kind = "interactive", .Amr = "[]", .Acr = "", .AuthTime = 1,
                                    .CreatedAt = 1, .ExpiresAt = expires}));
  }
  // The insert above sets no revocation, so the third session is revoked here while its expiry
  // still lies ahead.
  Exec("UPDATE oidc_sessions SET revoked_at = 1 WHERE id = 's-revoked'");
  const auto listed = Must(svc_->OIDCProvider().ListOIDCClients(ctx_, Auditor(org_)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ActiveSessions, 1);
  // Compares the whole input, so the subjects read back from their rows must also be in the order
  // they were saved.
  EXPECT_EQ(listed[0].Input, v.Input);
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().getOIDCClientView(ctx_, Auditor(org_), "missing")),
            (Error{404, "not_found", "OIDC client not found", ""}));

  // Sign-in requests name the public client id, so this lookup takes ClientID; OIDCClientByID
  // further down takes the row id and must give the same settings.
  const auto rt = Must(svc_->OIDCProvider().OIDCClientByClientID(ctx_, org_, v.ClientID));
  EXPECT_EQ(rt.Row.ID, v.ID);
  EXPECT_EQ(rt.Input, v.Input);
  const policy::OIDCClient pol = rt.Policy();
  EXPECT_TRUE(pol.Silent);
  EXPECT_EQ(pol.MaxSessionAge, std::chrono::seconds(900));
  // The policy carries the id of the device check, not its rules.
  EXPECT_EQ(pol.Posture, check_);
  // Fatal, because the lines below index into the list. Each policy subject carries its id in the
  // field for its type: user, team or role.
  ASSERT_EQ(pol.Subjects.size(), 3u);
  EXPECT_EQ(pol.Subjects[0].UserID, alice_);
  EXPECT_EQ(pol.Subjects[1].TeamID, team_.id);
  EXPECT_EQ(pol.Subjects[2].RoleID, team_.roles.at("lead"));
  EXPECT_EQ(Must(svc_->OIDCProvider().OIDCClientByID(ctx_, org_, v.ID)).Input, v.Input);
  EXPECT_EQ(ErrorOf(svc_->OIDCProvider().OIDCClientByClientID(ctx_, org_, "missing")),
            (Error{404, "not_found", "OIDC client not found", ""}));

  // Deleting takes the sessions with it, without revocations or logouts.
  events_.Clear();
  Must(svc_->OIDCProvider().DeleteOIDCClient(ctx_, Owner(org_), v.ID));
  // Counts without regard to state, so the expired and the revoked session must be gone as well.
  EXPECT_EQ(Count("oidc_sessions WHERE client_id = '" + v.ID + "'"), "0");
  EXPECT_EQ(Count("oidc_client_subjects"), "0");
  // A single event for the client and none for its sessions.
  EXPECT_THAT(events_.Lines(), ElementsAre("org.oidc_clients " + org_ + " " + v.ID));
  EXPECT_THAT(hooks_.CallsOf("logout"), IsEmpty());
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "oidc_client.delete", .details = R"({"name":"Portal"})"}));
}

// The key is made on first use, so two first uses at the same moment must agree on one key; a
// stored value of the wrong length must give an error, not a key.
TEST_F(OIDCClientsTest, TheCryptoKeyIsMadeOnceAndADamagedOneIsRefused) {
  std::string a, b;
  // Each thread writes its own string, and both are read only after the joins, so the test itself
  // needs no lock.
  std::thread first([&] { a = Must(svc_->OIDCProvider().OIDCCryptoKey(ctx_)); });
  std::thread second([&] { b = Must(svc_->OIDCProvider().OIDCCryptoKey(ctx_)); });
  first.join();
  second.join();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  // Both callers may find no key at first, yet only one row may remain, and both must return the
  // key in it.
  EXPECT_EQ(Count("instance_secrets WHERE name = 'oidc_crypto_key'"), "1");
  EXPECT_EQ(Must(svc_->OIDCProvider().OIDCCryptoKey(ctx_)), a);

  // Makes room for the damaged value under the same name.
  Exec("DELETE FROM instance_secrets WHERE name = 'oidc_crypto_key'");
  // Sealed with the store's own box and the binding of table, column and name, so it opens
  // normally and the length, 31 bytes where 32 are wanted, is the only thing wrong with it.
  Must(sqlcgen::Queries(db_->Writer())
           .InsertInstanceSecret(ctx_, {.Name = "oidc_crypto_key",
                                        .ValueEnc = store().Box.Seal(std::string(31, 'k'),
                                                                     secrets::SealBinding("instance_secrets", "value",
                                                                                          "oidc_crypto_key")),
                                        .CreatedAt = 1}));
  auto damaged = svc_->OIDCProvider().OIDCCryptoKey(ctx_);
  // Fatal, since the next line reads the error, which a successful result does not have.
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "oidc crypto key: stored value has 31 bytes, want 32");
}

}  // namespace
}  // namespace kestramar::core
