/*
 * Runs SCIM enabling, disabling and URL building through the service and checks the stored
 * endpoint row, the token and the audit rows afterwards. The fixture gives the tests one
 * organisation with an enabled provider, idp-a, and a disabled one, idp-b. A returned token is
 * parsed and checked against the organisation's current row, so the tests see whether it still
 * works and not just that a call succeeded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/testing.h"
#include "internal/db/sqlcgen/scim.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"

namespace kestramar::core {
namespace {

using testing::Must;

class ScimEnableTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // organisation would be made on a half-built fixture.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    InsertIdp(org_, "idp-a");
    InsertIdp(org_, "idp-b", /*enabled=*/false);
    events_.Clear();
  }
  base::Result<sqlcgen::ScimEndpoint> Endpoint() { return store().Org(org_).GetScimEndpoint(ctx_); }
  // Whether the presented SCIM token matches the organisation's endpoint row.
  bool Accepted(const std::string& text) {
    auto token = secrets::ParseToken(text, "scim");
    auto row = Endpoint();
    // Enabling again replaces both id and secret, so both are compared. The hash is optional and
    // is tested before it is dereferenced; a row without one accepts nothing.
    return token && row && row->ID == token->id && row->TokenHash &&
           secrets::VerifySecret(token->secret, *row->TokenHash);
  }

  std::string org_;
};

TEST_F(ScimEnableTest, EnablingAgainReplacesTheTokenAndKeepsTheEndpointsHistory) {
  const auto first = Must(svc_->EnableSCIM(ctx_, Admin(org_), "idp-a"));
  EXPECT_TRUE(Accepted(first));
  const auto created = Must(Endpoint()).CreatedAt;
  EXPECT_EQ(created, now_ms_.load());
  // The endpoint syncs, and an operator has it switched off in the meantime.
  Exec("UPDATE scim_endpoints SET last_sync_at = 1234, status = 'disabled' WHERE org_id = ?1", {org_});
  // One hour forward, so a CreatedAt rewritten by the second call would differ from the first.
  now_ms_ += 3'600'000;

  // Moving to a provider that is not enabled is allowed.
  const auto second = Must(svc_->EnableSCIM(ctx_, Admin(org_), "idp-b"));
  EXPECT_NE(second, first);
  EXPECT_TRUE(Accepted(second));
  EXPECT_FALSE(Accepted(first));
  const auto row = Must(Endpoint());
  EXPECT_EQ(row.IdpID, "idp-b");
  // The second call turns the 'disabled' set above back to active, while CreatedAt and LastSyncAt
  // survive it.
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.CreatedAt, created);
  EXPECT_EQ(row.LastSyncAt, 1234);
  EXPECT_EQ(Count("SELECT count(*) FROM scim_endpoints"), 1);

  EXPECT_EQ(AuditRows(org_, "scim."), (std::vector<std::string>{"scim.enable|user|admin-1|idp|idp-a|{}",
                                                                  "scim.enable|user|admin-1|idp|idp-b|{}"}));
  EXPECT_TRUE(events_.Lines().empty());
}

TEST_F(ScimEnableTest, AnUnknownOrForeignProviderChangesNothing) {
  const auto token = Must(svc_->EnableSCIM(ctx_, Admin(org_), "idp-a"));
  const auto other = MakeOrg("other").ID;
  InsertIdp(other, "idp-other");

  // The lookup is scoped to the caller's organisation, so a foreign provider gives the same 404 as
  // one that does not exist.
  for (const char* idp : {"idp-other", "idp-missing"}) {
    SCOPED_TRACE(idp);
    EXPECT_EQ(ErrorOf(svc_->EnableSCIM(ctx_, Admin(org_), idp)),
              (Error{404, "not_found", "identity provider not found", ""}));
  }
  EXPECT_TRUE(Accepted(token));
  EXPECT_EQ(Must(Endpoint()).IdpID, "idp-a");
  EXPECT_EQ(AuditRows(org_, "scim.").size(), 1u);
}

TEST_F(ScimEnableTest, DisableRemovesTheEndpointAndIsAuditedEvenWhenOff) {
  // Nothing is enabled yet, but the call succeeds and writes the first of the three audit rows
  // expected below.
  Must(svc_->DisableSCIM(ctx_, Admin(org_)));
  const auto token = Must(svc_->EnableSCIM(ctx_, Admin(org_), "idp-a"));
  Must(svc_->DisableSCIM(ctx_, Owner(org_)));
  EXPECT_FALSE(Accepted(token));
  EXPECT_EQ(Count("SELECT count(*) FROM scim_endpoints"), 0);
  EXPECT_EQ(AuditRows(org_, "scim."),
            (std::vector<std::string>{"scim.disable|user|admin-1|org|" + org_ + "|{}",
                                      "scim.enable|user|admin-1|idp|idp-a|{}",
                                      "scim.disable|user|owner-1|org|" + org_ + "|{}"}));
}

TEST_F(ScimEnableTest, EndpointURLFollowsThePublicURL) {
  EXPECT_EQ(svc_->SCIMEndpointURL("acme"), std::string(kBootstrapURL) + "/scim/v2/acme");
}

}  // namespace
}  // namespace kestramar::core
