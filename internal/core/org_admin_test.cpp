/*
 * Runs the e-mail domain, invitation and support access operations of svc_ against a database, a
 * scripted DNS and a settable clock. A test calls an operation as one kind of principal, then
 * compares the returned row or the exact error, and often the newest audit record as well. Tests
 * move time by adding to now_ms_, so expiry and check times are compared to the millisecond. They
 * build on what SetUp inserts, one organisation and one superadmin, and make a second organisation
 * where separation matters.
 */
#include "internal/core/org_admin.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/secrets/tokens.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One hour in milliseconds, the unit of now_ms_ and of the stored times.
constexpr std::int64_t kHour = 3'600'000;

class OrgAdminTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure inside the base SetUp ends only that function, not this one. Without this
    // test the inserts below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    // The tests expect these values back: "superadmin-1" as the inviter of an invitation, "root"
    // as the SuperadminName of a support access.
    Exec("INSERT INTO superadmins (id, username, password_hash, webauthn_user_id, created_at, updated_at) "
         "VALUES ('superadmin-1', 'root', 'x', X'01', 1, 1)");
  }
  std::string org_;
};

// ---- E-mail domains.

TEST_F(OrgAdminTest, EmailDomainsAreNormalisedAndChecked) {
  // The input has outer spaces, capitals and a trailing dot; all of them must be gone from the
  // stored name.
  const auto created = Must(svc_->CreateEmailDomain(ctx_, Admin(org_), "  Mail.Example.COM. "));
  EXPECT_EQ(created.Domain, "mail.example.com");
  EXPECT_THAT(created.TXTToken, StartsWith("kestramar-verify="));
  const std::string random = created.TXTToken.substr(std::string("kestramar-verify=").size());
  // The alphabet a-z and 2-7 has 32 letters, so each character carries 5 bits: 32 of them make 160
  // random bits.
  EXPECT_EQ(random.size(), 32u);
  EXPECT_TRUE(std::all_of(random.begin(), random.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }));
  EXPECT_FALSE(created.VerifiedAt);
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "email_domain.create", .actor = Admin(org_).Actor(),
                                                  .target_type = "email_domain", .target_id = created.ID,
                                                  .details = R"({"domain":"mail.example.com"})"}));

  // Duplicates are found on the normalised name, so writing it in another case is still a
  // conflict.
  EXPECT_EQ(ErrorOf(svc_->CreateEmailDomain(ctx_, Admin(org_), "MAIL.example.com")),
            (Error{409, "domain_exists", "domain already added", ""}));
  // `quoted` is the name as the error message shows it. That is the normalised form: "Localhost."
  // comes back lower-case and without its dot.
  struct Bad {
    std::string given;
    std::string quoted;
  };
  // In order: a single label, a digit in the last label, an underscore, a label that starts with a
  // hyphen, an empty label, and a last label of one letter.
  for (const auto& [given, quoted] : std::vector<Bad>{{"Localhost.", R"("localhost")"},
                                                      {"example.c0m", R"("example.c0m")"},
                                                      {"ex_ample.com", R"("ex_ample.com")"},
                                                      {"-a.example.com", R"("-a.example.com")"},
                                                      {"a..example.com", R"("a..example.com")"},
                                                      {"example.c", R"("example.c")"}}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(ErrorOf(svc_->CreateEmailDomain(ctx_, Admin(org_), given)),
              (Error{400, "invalid_domain", quoted + " is not a valid domain", "domain"}));
  }
}

TEST_F(OrgAdminTest, VerificationComparesTheTokenExactlyAndSticks) {
  const auto d = Must(svc_->CreateEmailDomain(ctx_, Admin(org_), "example.com"));
  std::string upper = d.TXTToken;
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The token stands in upper case and behind an unrelated record. Only the case may cause the
  // mismatch: the second answer below has the same layout with the exact token and passes.
  dns_->Answer("_kestramar-challenge.example.com.", DNSType::kTXT, {"v=spf1 -all", upper});
  auto checked = Must(svc_->VerifyEmailDomain(ctx_, Admin(org_), d.ID));
  // A token that is not found is a result, not an error: the call succeeds, records the time of
  // the check and writes an audit record with verified false.
  EXPECT_FALSE(checked.VerifiedAt);
  EXPECT_EQ(checked.LastCheckAt, now_ms_);
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "email_domain.verify", .details = R"({"domain":"example.com","verified":false})"}));

  dns_->Answer("_kestramar-challenge.example.com.", DNSType::kTXT, {"v=spf1 -all", d.TXTToken});
  // Moves the clock on and keeps the new time, so that later checks can tell the first
  // verification from a repeated one.
  const std::int64_t first = now_ms_ += 1000;
  checked = Must(svc_->VerifyEmailDomain(ctx_, Admin(org_), d.ID));
  EXPECT_EQ(checked.VerifiedAt, first);
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "email_domain.verify",
                                                  .details = R"({"domain":"example.com","verified":true})"}));

  // The record goes away: still verified, since the first time.
  dns_->Answer("_kestramar-challenge.example.com.", DNSType::kTXT, {});
  now_ms_ += 1000;
  checked = Must(svc_->VerifyEmailDomain(ctx_, Admin(org_), d.ID));
  EXPECT_EQ(checked.VerifiedAt, first);
  // The check time does move on, which shows that the call recorded a new check and still left
  // VerifiedAt alone.
  EXPECT_EQ(checked.LastCheckAt, now_ms_);

  EXPECT_EQ(ErrorOf(svc_->VerifyEmailDomain(ctx_, Admin(org_), "missing")), (Error{404, "not_found",
                                                                                   "email domain not found", ""}));
}

TEST_F(OrgAdminTest, AVerifiedDomainBelongsToOneOrganisation) {
  const auto other = MakeOrg("other").ID;
  const auto mine = Must(svc_->CreateEmailDomain(ctx_, Admin(org_), "example.com"));
  // Two organisations may both add a name while it is unverified. The conflict arises only when
  // the second one tries to verify it.
  const auto theirs = Must(svc_->CreateEmailDomain(ctx_, Admin(other), "Example.com"));
  // Both tokens are published, so the refusal below cannot come from a missing record, only from
  // the other organisation's earlier claim.
  dns_->Answer("_kestramar-challenge.example.com.", DNSType::kTXT, {mine.TXTToken, theirs.TXTToken});
  ASSERT_TRUE(Must(svc_->VerifyEmailDomain(ctx_, Admin(org_), mine.ID)).VerifiedAt);
  EXPECT_EQ(ErrorOf(svc_->VerifyEmailDomain(ctx_, Admin(other), theirs.ID)),
            (Error{409, "domain_claimed", "this domain is already verified by another org", ""}));
  // The refused attempt leaves no check time on the row, unlike a check that merely fails to find
  // the token.
  EXPECT_FALSE(Must(store().Org(other).GetEmailDomain(ctx_, theirs.ID)).LastCheckAt);

  // Deleting: another organisation's domain is not found; twice is 404.
  EXPECT_EQ(ErrorOf(svc_->DeleteEmailDomain(ctx_, Admin(other), mine.ID)).Status, 404);
  Must(svc_->DeleteEmailDomain(ctx_, Admin(org_), mine.ID));
  EXPECT_EQ(ErrorOf(svc_->DeleteEmailDomain(ctx_, Admin(org_), mine.ID)),
            (Error{404, "not_found", "email domain not found", ""}));
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "email_domain.delete", .target_id = mine.ID,
                                                  .details = "{}"}));
}

// ---- Invitations.

TEST_F(OrgAdminTest, InvitationRolesFollowTheCaller) {
  struct Case {
    std::string who;
    authn::Principal caller;
    std::string role;
    int status;  // 0: allowed
  };
  // The limit is not simply the caller's own role: an admin may hand out admin but not owner,
  // while an auditor and a user may not even invite a user. Support access is held below the
  // superadmin behind it, who may invite an owner.
  const std::vector<Case> cases = {
      {"owner invites owner", Owner(org_), "owner", 0},
      {"admin invites admin", Admin(org_), "admin", 0},
      {"admin invites auditor", Admin(org_), "auditor", 0},
      {"admin invites owner", Admin(org_), "owner", 403},
      {"support invites owner", Support(org_), "owner", 403},
      {"auditor invites user", Auditor(org_), "user", 403},
      {"user invites user", User(org_), "user", 403},
      {"superadmin invites owner", Superadmin(), "owner", 0},
      {"unknown role", Owner(org_), "root", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // The address is the same in each case, so an open invitation from an earlier case must not
    // block a later one.
    auto r = svc_->CreateInvitation(ctx_, c.caller, org_, "a@example.com", 0, c.role, false);
    if (c.status == 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else if (c.status == 403) {
      EXPECT_EQ(ErrorOf(r), (Error{403, "role_not_assignable", "you cannot invite with this role", ""}));
    } else {
      // The last member of Error names the request field at fault. An unknown role points at
      // orgRole, whereas a known role that the caller may not give points at no field.
      EXPECT_EQ(ErrorOf(r), (Error{400, "invalid_role", "invalid role", "orgRole"}));
    }
  }
  EXPECT_EQ(ErrorOf(svc_->CreateInvitation(ctx_, Owner(org_), org_, "nobody", 0, "user", false)),
            (Error{400, "invalid_email", "invalid e-mail address", "email"}));
  EXPECT_EQ(ErrorOf(svc_->CreateInvitation(ctx_, Superadmin(), "no-org", "a@example.com", 0, "user", false)),
            (Error{404, "not_found", "org not found", ""}));
}

TEST_F(OrgAdminTest, InvitationRowLinkAndAudit) {
  const auto made = Must(svc_->CreateInvitation(ctx_, Superadmin(), org_, " Bob@Example.COM ", 0, "owner", true));
  const auto& inv = made.Invitation;
  EXPECT_EQ(inv.Email, "bob@example.com");
  EXPECT_EQ(inv.OrgRole, "owner");
  // Zero hours selects the default of 168 hours, which is seven days. The service account's
  // invitation below asks for 5 hours and gets exactly those.
  EXPECT_EQ(inv.ExpiresAt, now_ms_ + 168 * kHour);
  EXPECT_EQ(inv.InvitedByType, "superadmin");
  EXPECT_EQ(inv.InvitedByID, "superadmin-1");
  EXPECT_EQ(inv.Local, 1);
  const std::string prefix = std::string(kBootstrapURL) + "/invite/";
  ASSERT_THAT(made.URL, StartsWith(prefix));
  // The end of the link is a token of kind "inv". Its id part names the row and its secret part
  // must match the row's hash, so this ties link and row together.
  const auto token = Must(secrets::ParseToken(made.URL.substr(prefix.size()), "inv"));
  EXPECT_EQ(token.id, inv.ID);
  EXPECT_TRUE(secrets::VerifySecret(token.secret, *inv.TokenHash));
  // A superadmin's invitation is recorded twice: in the instance log, where the details must say
  // which organisation, and in the organisation's own log, where they need not.
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "invitation.create", .target_type = "invitation", .target_id = inv.ID,
                       .details = R"({"org_id":")" + org_ + R"(","email":"bob@example.com","role":"owner","local":true})"}));
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "invitation.create", .target_id = inv.ID,
                       .details = R"({"email":"bob@example.com","role":"owner","local":true})"}));

  // An organisation member's invitation: no instance record, given hours.
  const std::size_t instance_records = InstanceAuditRecords().size();
  const auto sa = Must(svc_->CreateInvitation(ctx_, ServiceAccount(org_), org_, "c@example.com", 5, "user", false));
  EXPECT_EQ(sa.Invitation.ExpiresAt, now_ms_ + 5 * kHour);
  EXPECT_EQ(sa.Invitation.InvitedByType, "service_account");
  EXPECT_EQ(sa.Invitation.InvitedByID, "sa-1");
  EXPECT_EQ(InstanceAuditRecords().size(), instance_records);
  const auto by_support = Must(svc_->CreateInvitation(ctx_, Support(org_), org_, "d@example.com", 0, "user", false));
  // Support access is recorded as the superadmin behind it, not as a member of the organisation.
  EXPECT_EQ(by_support.Invitation.InvitedByType, "superadmin");

  // Revoking: once; a second time, or another organisation's, is 404.
  EXPECT_EQ(ErrorOf(svc_->RevokeInvitation(ctx_, Owner(MakeOrg("other").ID), inv.ID)).Status, 404);
  // This can succeed only if the other organisation's attempt above left the invitation open.
  Must(svc_->RevokeInvitation(ctx_, Owner(org_), inv.ID));
  EXPECT_EQ(ErrorOf(svc_->RevokeInvitation(ctx_, Owner(org_), inv.ID)),
            (Error{404, "not_found", "invitation not found", ""}));
  EXPECT_THAT(AuditRecords(org_).back(), AuditIs({.action = "invitation.revoke", .target_id = inv.ID}));
  // Expired but unused can still be revoked.
  now_ms_ += 6 * kHour;
  // It was made for 5 hours and the clock has moved on by 6, so it expired one hour ago.
  Must(svc_->RevokeInvitation(ctx_, Owner(org_), sa.Invitation.ID));
}

// ---- Support access.

TEST_F(OrgAdminTest, SupportAccessStartsWithItsSession) {
  // 302 bytes; the 300th byte begins a two-byte sequence.
  const std::string agent = std::string(299, 'a') + "\xC3\xA9" + "x";
  const auto started =
      Must(svc_->StartSupportAccess(ctx_, Superadmin(), org_, "  ticket 42  ", 0, "192.0.2.13", agent));
  const auto& a = started.Access;
  EXPECT_EQ(a.Reason, "ticket 42");
  // Zero minutes selects the default of 60, the number that the audit details below also carry.
  EXPECT_EQ(a.ExpiresAt, now_ms_ + kHour);
  EXPECT_EQ(a.StartedAt, now_ms_);
  EXPECT_EQ(a.SuperadminName, "root");
  EXPECT_EQ(a.OrgSlug, "acme");
  const auto token = Must(secrets::ParseToken(started.Token, "ses"));
  // The columns come back joined by "|", with "-" for null: the session has no user and is not
  // revoked. The cast to BLOB makes length count bytes, not characters. The 1 says that created_at
  // equals last_seen_at, and the empty place before the last "-" is amr.
  EXPECT_EQ(db::testing::Rows(db_->Writer(),
                              "SELECT org_id, coalesce(user_id, '-'), support_access_id, ip, length(CAST(user_agent AS BLOB)), "
                              "created_at = last_seen_at, expires_at, auth_time, amr, coalesce(revoked_at, '-') "
                              "FROM user_sessions WHERE id = ?1",
                              {token.id}),
            std::vector<std::string>{org_ + "|-|" + a.ID + "|192.0.2.13|299|1|" + std::to_string(a.ExpiresAt) +
                                     "|0||-"});
  // Cutting at exactly 300 bytes would keep \xC3 without its \xA9 and leave invalid UTF-8, so the
  // cut falls back to 299.
  EXPECT_EQ(db::testing::Scalar(db_->Writer(), "SELECT user_agent FROM user_sessions WHERE id = ?1", {token.id}),
            std::string(299, 'a'));
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "support.start", .target_type = "org", .target_id = org_,
                       .details = R"({"reason":"ticket 42","minutes":60})"}));
  // The two records differ in target: the instance log names the organisation, the organisation's
  // log names the access and repeats its id in the details.
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "support.start", .target_type = "support_access", .target_id = a.ID,
                       .details = R"({"reason":"ticket 42","minutes":60,"support_access_id":")" + a.ID + R"("})"}));

  const auto longer = Must(svc_->StartSupportAccess(ctx_, Superadmin(), org_, "abc", 90, "192.0.2.13", "ua"));
  EXPECT_EQ(longer.Access.ExpiresAt, now_ms_ + 90 * 60'000);

  // The length counts after trimming: "ab" is too short here, while the "abc" above was accepted.
  EXPECT_EQ(ErrorOf(svc_->StartSupportAccess(ctx_, Superadmin(), org_, "  ab  ", 0, "", "")),
            (Error{400, "reason_required", "a reason is required", "reason"}));
  EXPECT_EQ(ErrorOf(svc_->StartSupportAccess(ctx_, Superadmin(), "no-org", "reason", 0, "", "")),
            (Error{404, "not_found", "org not found", ""}));
  EXPECT_EQ(ErrorOf(svc_->StartSupportAccess(ctx_, Owner(org_), org_, "reason", 0, "", "")).Status, 403);
}

TEST_F(OrgAdminTest, EndingSupportAccessIsIdempotentAndRevokesItsSessions) {
  const auto started = Must(svc_->StartSupportAccess(ctx_, Superadmin(), org_, "ticket", 0, "192.0.2.13", "ua"));
  const std::string id = started.Access.ID;
  const std::int64_t first_end = now_ms_ += 1000;
  Must(svc_->EndSupportAccess(ctx_, Superadmin(), id));
  // Ending the access revokes its session at the same moment, so the token stops working before
  // its expiry.
  EXPECT_EQ(Count("SELECT count(*) FROM user_sessions WHERE support_access_id = ?1 AND revoked_at = ?2",
                  {id, first_end}),
            1);
  now_ms_ += 1000;
  // The second call comes a second later, so a time that was written again would differ from
  // first_end in the next two checks.
  Must(svc_->EndSupportAccess(ctx_, Superadmin(), id));
  EXPECT_EQ(Count("SELECT ended_at FROM support_accesses WHERE id = ?1", {id}), first_end);
  EXPECT_EQ(Count("SELECT revoked_at FROM user_sessions WHERE support_access_id = ?1", {id}), first_end);
  std::vector<std::string> ends;
  for (const auto& r : AuditRecords(org_)) {
    if (r.action == "support.end") ends.push_back(r.details);
  }
  // Idempotent applies to the stored times only: each successful call still leaves its own audit
  // record, here and in the instance log.
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_THAT(AuditRecords(org_).back(),
              AuditIs({.action = "support.end", .target_type = "support_access", .target_id = id,
                       .details = R"({"support_access_id":")" + id + R"("})"}));
  const auto instance = InstanceAuditActions();
  EXPECT_EQ(std::count(instance.begin(), instance.end(), "support.end"), 2);
  EXPECT_EQ(ErrorOf(svc_->EndSupportAccess(ctx_, Superadmin(), "missing")),
            (Error{404, "not_found", "support access not found", ""}));
}

}  // namespace
}  // namespace kestramar::core::testing
