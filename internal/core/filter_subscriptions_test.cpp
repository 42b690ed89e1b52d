/*
 * Tests who a filter list can be made to apply to, and the personal block and allow rules of a
 * user. Each test starts from one organisation with an admin, a user, a team and a list, calls the
 * service as one of these principals, and compares the returned views, the events and the audit
 * records. Refused calls are checked as closely as successful ones: they must name the right error
 * and leave no event. The cascade test looks at the tables directly, since the rows there vanish
 * without a call that names them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/dns.h"
#include "internal/core/filter_lists.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;

class FilterSubscriptionTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    // The organisation comes first because the helpers below, List() among them, work on org_.
    org_ = MakeOrg("acme-co").ID;
    admin_ = Admin(org_);
    user_ = MakeUser(org_);
    team_ = MakeTeam(org_, "ops").id;
    list_ = List("Ads");
    // Drops the events of the set-up, so that a test can compare the full list of events with its
    // own calls.
    events_.Clear();
  }
  // A list row written directly: no download is involved here.
  std::string List(const std::string& name, const std::string& org = "") {
    // The id is derived from the name alone, "Ads" giving "fl-Ads", so a name can be used only
    // once in a test, even across organisations.
    const std::string id = "fl-" + name;
    Exec("INSERT INTO filter_lists (id, org_id, name, url, format, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 'https://lists.example/x', 'domains', 1, 1)",
         {id, org.empty() ? org_ : org, name});
    return id;
  }
  // Gives an empty string for success, so an unexpected success shows up as a mismatch and does
  // not reach ErrorOf.
  std::string Code(const Result<FilterSubscriptionView>& r) { return r ? "" : ErrorOf(r).Code; }
  // The organisation's audit records of this area, in order.
  std::vector<AuditRecord> Audits() {
    std::vector<AuditRecord> out;
    // The audit log of the organisation can hold records of other areas; the two prefixes keep
    // those out of the exact comparisons.
    for (auto& r : AuditRecords(org_)) {
      if (r.action.starts_with("filter_subscription.") || r.action.starts_with("dns_rule.")) out.push_back(r);
    }
    return out;
  }

  std::string org_, user_, team_, list_;
  authn::Principal admin_;
};

TEST_F(FilterSubscriptionTest, CreateListDelete) {
  // Passes a team and a user along with the scope "org" to show that they are dropped and not
  // refused.
  const auto org_wide = Must(svc_->DNS().CreateFilterSubscription(
      ctx_, admin_, {.FilterListID = list_, .Scope = "org", .TeamID = team_, .UserID = user_}));
  EXPECT_EQ(org_wide.TeamID, "");  // dropped for the scope
  EXPECT_EQ(org_wide.UserID, "");
  EXPECT_EQ(org_wide.FilterListName, "Ads");
  EXPECT_EQ(org_wide.CreatedAt, FromMs(now_ms_));
  const auto by_team = Must(svc_->DNS().CreateFilterSubscription(ctx_, admin_, {.FilterListID = list_, .Scope = "team", .TeamID = team_}));
  EXPECT_EQ(by_team.TeamName, "ops");
  const auto by_user = Must(svc_->DNS().CreateFilterSubscription(ctx_, admin_, {.FilterListID = list_, .Scope = "user", .UserID = user_}));
  EXPECT_EQ(by_user.UserEmail, user_ + "@example.test");
  // The same list, scope and team a second time. The same list under another scope was accepted
  // just above, so it is the combination that has to be unique.
  EXPECT_EQ(Code(svc_->DNS().CreateFilterSubscription(ctx_, admin_, {.FilterListID = list_, .Scope = "team", .TeamID = team_})),
            "subscription_exists");

  const auto all = Must(svc_->DNS().ListFilterSubscriptions(ctx_, admin_));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Scope, "org");  // by list name, then scope
  EXPECT_EQ(all[1].Scope, "team");
  EXPECT_EQ(all[2].Scope, "user");

  Must(svc_->DNS().DeleteFilterSubscription(ctx_, admin_, by_team.ID));
  EXPECT_EQ(ErrorOf(svc_->DNS().DeleteFilterSubscription(ctx_, admin_, by_team.ID)),
            (Error{404, "not_found", "subscription not found", ""}));
  // Three creates and one delete give four lines. The refused duplicate and the second delete of
  // the same subscription must add none.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"org.dns " + org_ + " " + org_wide.ID,
                                                       "org.dns " + org_ + " " + by_team.ID,
                                                       "org.dns " + org_ + " " + by_user.ID,
                                                       "org.dns " + org_ + " " + by_team.ID}));
  // The details show the ids as stored: null for the team and user passed with the scope "org",
  // although the views return empty strings for them.
  EXPECT_THAT(Audits(),
              ElementsAre(AuditIs({.action = "filter_subscription.create", .target_type = "filter_subscription",
                                   .target_id = org_wide.ID,
                                   .details = R"({"filter_list_id":")" + list_ +
                                              R"(","scope":"org","team_id":null,"user_id":null})"}),
                          AuditIs({.action = "filter_subscription.create",
                                   .details = R"({"filter_list_id":")" + list_ + R"(","scope":"team","team_id":")" +
                                              team_ + R"(","user_id":null})"}),
                          AuditIs({.action = "filter_subscription.create"}),
                          AuditIs({.action = "filter_subscription.delete", .target_id = by_team.ID,
                                   .details = R"({"filter_list_id":")" + list_ + R"(","scope":"team"})"})));
}

TEST_F(FilterSubscriptionTest, RefusedInputs) {
  // A team and a list that do exist, but in another organisation. They must be answered exactly
  // like ids that exist nowhere.
  const std::string other_org = MakeOrg("other-co").ID;
  const std::string foreign_team = MakeTeam(other_org, "theirs").id;
  const std::string foreign_list = List("Theirs", other_org);
  struct Case {
    FilterSubscriptionInput in;
    Error want;
  } cases[] = {
      {{.FilterListID = "nope", .Scope = "org"}, {400, "invalid_filter_list", "unknown filter list", "filterListId"}},
      {{.FilterListID = foreign_list, .Scope = "org"}, {400, "invalid_filter_list", "unknown filter list", "filterListId"}},
      {{.FilterListID = list_, .Scope = "Org"}, {400, "invalid_scope", "scope must be org, team or user", "scope"}},
      {{.FilterListID = list_, .Scope = "team", .TeamID = foreign_team}, {400, "invalid_team", "unknown team", "teamId"}},
      {{.FilterListID = list_, .Scope = "team"}, {400, "invalid_team", "unknown team", "teamId"}},
      {{.FilterListID = list_, .Scope = "user", .UserID = "nobody"}, {400, "invalid_user", "unknown user", "userId"}},
  };
  for (const Case& c : cases) {
    // Compares the whole error, including the field name, which tells a form which input to mark.
    EXPECT_EQ(ErrorOf(svc_->DNS().CreateFilterSubscription(ctx_, admin_, c.in)), c.want) << c.in.FilterListID << " " << c.in.Scope;
  }
  EXPECT_TRUE(events_.OfKind(events::kOrgDNS).empty());
}

TEST_F(FilterSubscriptionTest, CascadesWithTeamUserAndList) {
  const std::string second = List("Second");
  // Two lists with three scopes each make six subscriptions, so each deletion below has rows of
  // both lists, or of several scopes, to act on.
  for (const std::string& l : {list_, second}) {
    Must(svc_->DNS().CreateFilterSubscription(ctx_, admin_, {.FilterListID = l, .Scope = "team", .TeamID = team_}));
    Must(svc_->DNS().CreateFilterSubscription(ctx_, admin_, {.FilterListID = l, .Scope = "user", .UserID = user_}));
    Must(svc_->DNS().CreateFilterSubscription(ctx_, admin_, {.FilterListID = l, .Scope = "org"}));
  }
  // Gives the user a personal rule, so that the deletion of the user row has a rule to take along.
  Must(svc_->DNS().CreateMyDNSRule(ctx_, User(org_, user_), "ads.example", "block"));
  Must(svc_->DeleteTeam(ctx_, Owner(org_), team_));
  EXPECT_EQ(Count("SELECT count(*) FROM filter_list_subscriptions WHERE team_id IS NOT NULL"), 0);
  // Users are deleted by status; the row itself goes with its organisation
  // or a purge, and takes its subscriptions and rules along.
  Exec("DELETE FROM users WHERE id = ?1", {user_});
  EXPECT_EQ(Count("SELECT count(*) FROM filter_list_subscriptions WHERE user_id IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM dns_rules"), 0);
  Must(svc_->DNS().DeleteFilterList(ctx_, admin_, list_));
  EXPECT_EQ(Count("SELECT count(*) FROM filter_list_subscriptions WHERE filter_list_id = ?1", {list_}), 0);
  // Of the six, two went with the team and two with the user, and one of the two left went with
  // the list. The organisation-wide subscription of the second list remains.
  EXPECT_EQ(Count("SELECT count(*) FROM filter_list_subscriptions"), 1);
}

TEST_F(FilterSubscriptionTest, PersonalRules) {
  const auto me = User(org_, user_);
  now_ms_ = 1'700'000'123'456;
  // The stored pattern is the normalised one: spaces and the final dot are removed and the letters
  // lowered, while the leading "*." stays.
  const DNSRuleView rule = Must(svc_->DNS().CreateMyDNSRule(ctx_, me, " *.Ads.Example. ", "block"));
  EXPECT_EQ(rule.Pattern, "*.ads.example");
  EXPECT_EQ(rule.Action, "block");
  EXPECT_EQ(rule.CreatedAt, FromMs(now_ms_));  // the transaction's time
  now_ms_ += 5000;
  // Another spelling of the same pattern with the opposite action. The conflict is found on the
  // normalised pattern, and the action does not count, so a user cannot both block and allow one
  // pattern.
  EXPECT_EQ(ErrorOf(svc_->DNS().CreateMyDNSRule(ctx_, me, "*.ADS.example", "allow")),
            (Error{409, "rule_exists", "you already have a rule for this pattern", ""}));
  EXPECT_EQ(ErrorOf(svc_->DNS().CreateMyDNSRule(ctx_, me, "ok.example", "Allow")).Code, "invalid_action");
  // The two dots in a row leave an empty label, which makes the pattern invalid.
  const Error bad = ErrorOf(svc_->DNS().CreateMyDNSRule(ctx_, me, "bad..example", "block"));
  EXPECT_EQ(bad.Code, "invalid_pattern");
  EXPECT_EQ(bad.Field, "pattern");
  // Rules belong to a user, so a service account is refused for listing as well as for creating,
  // and does not get an empty list.
  EXPECT_EQ(ErrorOf(svc_->DNS().CreateMyDNSRule(ctx_, ServiceAccount(org_), "x.example", "block")),
            (Error{403, "users_only", "only users have DNS rules", ""}));
  EXPECT_EQ(ErrorOf(svc_->DNS().ListMyDNSRules(ctx_, ServiceAccount(org_))).Code, "users_only");

  const DNSRuleView allow = Must(svc_->DNS().CreateMyDNSRule(ctx_, me, "a.example", "allow"));
  EXPECT_EQ(Must(svc_->DNS().ListMyDNSRules(ctx_, me)), (std::vector<DNSRuleView>{rule, allow}));
  // A colleague in the same organisation gets not_found for a rule that exists, and the rule
  // survives: its owner can still delete it below.
  const std::string other = MakeUser(org_);
  EXPECT_EQ(ErrorOf(svc_->DNS().DeleteMyDNSRule(ctx_, User(org_, other), rule.ID)),
            (Error{404, "not_found", "dns rule not found", ""}));
  EXPECT_TRUE(Must(svc_->DNS().ListMyDNSRules(ctx_, User(org_, other))).empty());
  Must(svc_->DNS().DeleteMyDNSRule(ctx_, me, rule.ID));
  EXPECT_EQ(ErrorOf(svc_->DNS().DeleteMyDNSRule(ctx_, me, rule.ID)).Code, "not_found");

  // Two creates and one delete. The refused calls in between, including the attempt by the other
  // user, must leave neither an event nor an audit record.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"org.dns " + org_ + " " + rule.ID,
                                                       "org.dns " + org_ + " " + allow.ID,
                                                       "org.dns " + org_ + " " + rule.ID}));
  EXPECT_THAT(Audits(),
              ElementsAre(AuditIs({.action = "dns_rule.create", .target_type = "dns_rule", .target_id = rule.ID,
                                   .details = R"({"pattern":"*.ads.example","action":"block"})"}),
                          AuditIs({.action = "dns_rule.create", .target_id = allow.ID}),
                          AuditIs({.action = "dns_rule.delete", .target_id = rule.ID,
                                   .details = R"({"pattern":"*.ads.example"})"})));
}

}  // namespace
}  // namespace kestramar::core::testing
