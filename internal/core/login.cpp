#include "internal/core/login.h"

#include <algorithm>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/limiter.h"
#include "internal/core/return_to.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/secrets/password.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {
namespace {

constexpr std::string_view kActiveStatus = "active";
constexpr std::string_view kSuspended = "suspended";

}  // namespace

base::Failure ErrTooManyAttempts() { return Error{429, "rate_limited", "too many attempts", ""}.ToFailure(); }
base::Failure ErrInvalidCredentials() { return ErrUnauthorized("invalid_credentials", "wrong e-mail or password"); }

std::string orgHomePath(std::string_view slug) { return "/o/" + std::string(slug) + "/"; }
std::string oidcCallbackPath(std::string_view slug, std::string_view request_id) {
  return "/o/" + std::string(slug) + "/oauth/authorize/callback?id=" + queryEscape(request_id);
}
std::string oidcDeniedPath(std::string_view slug, std::string_view request_id) {
  return "/o/" + std::string(slug) + "/oauth/login?id=" + queryEscape(request_id) + "&error=access_denied";
}

std::string normEmail(std::string_view email) { return unicode::ToLower(unicode::TrimSpace(email)); }

Result<LoginStep> Service::LoginPassword(const base::Context& ctx, std::string_view client_ip,
                                         std::string_view user_agent, const LoginPasswordInput& in) {
  KM_ASSIGN_OR_RETURN(const std::string id, browserCeremonyID(ctx));
  const std::string email = normEmail(in.Email);
  const base::TimePoint now = limitClock_->Now();
  const std::string addr_key = loginAddrKey(client_ip);
  const std::string addr_email_key = loginAddrEmailKey(client_ip, email);
  const std::string email_key = loginEmailKey(email);
  if (limiters_.loginAddrLimiter.full(addr_key, now) || limiters_.loginAddrEmailLimiter.full(addr_email_key, now) ||
      limiters_.loginEmailLimiter.full(email_key, now)) {
    return base::Fail(ErrTooManyAttempts());
  }

  KM_ASSIGN_OR_RETURN(const auto rows, Store.Auth().ListLocalAccountsForLogin(ctx, email));
  // Every row the slug keeps is checked, also after a match, so that the
  // answer takes as long whichever account matches.
  std::vector<const sqlcgen::ListLocalAccountsForLoginRow*> matches;
  int checked = 0;
  for (const auto& row : rows) {
    if (!in.Slug.empty() && row.OrgSlug != in.Slug) continue;
    ++checked;
    auto match = checkPassword(in.Password, row.PasswordHash.value_or(""));
    if (match && *match) matches.push_back(&row);  // an unreadable hash is no match
  }
  // No check at all would answer faster than one and tell that the e-mail
  // holds accounts elsewhere: one check against the dummy hash stands in.
  if (checked == 0) checkNoAccount(in.Password);
  if (matches.empty()) {
    limiters_.loginAddrLimiter.allow(addr_key, now);
    limiters_.loginAddrEmailLimiter.allow(addr_email_key, now);
    limiters_.loginEmailLimiter.allow(email_key, now);
    return base::Fail(ErrInvalidCredentials());
  }

  ceremony c;
  c.Slug = in.Slug;
  c.ReturnTo = SafeReturnTo(in.ReturnTo);
  c.AuthRequest = in.AuthRequest;
  if (matches.size() == 1) {
    c.OrgID = matches.front()->OrgID;
    c.UserID = matches.front()->ID;
    return afterPassword(ctx, id, std::move(c), client_ip, user_agent);
  }
  LoginStep step;
  step.Step = std::string(kStepChooseOrg);
  c.Stage = std::string(kStageChooseOrg);
  for (const auto* m : matches) {
    c.Candidates.push_back({m->OrgID, m->ID});
    step.Orgs.push_back({m->OrgSlug, m->OrgName});
  }
  KM_TRY(putCeremony(ctx, id, c));
  return step;
}

Result<LoginStep> Service::LoginChooseOrg(const base::Context& ctx, std::string_view slug, std::string_view client_ip,
                                          std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const std::string id, browserCeremonyID(ctx));
  KM_ASSIGN_OR_RETURN(ceremony c, loadCeremony(ctx, id));
  if (c.Stage != kStageChooseOrg) return base::Fail(ErrForbidden("wrong_stage", "no organization to choose"));
  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, notFound(Store.Instance().GetOrgBySlug(ctx, slug), "org"));
  const auto chosen = std::find_if(c.Candidates.begin(), c.Candidates.end(),
                                   [&](const ceremonyCandidate& k) { return k.OrgID == org.ID; });
  if (chosen == c.Candidates.end()) return base::Fail(ErrNotFound("org"));
  c.OrgID = chosen->OrgID;
  c.UserID = chosen->UserID;
  c.Candidates.clear();
  return afterPassword(ctx, id, std::move(c), client_ip, user_agent);
}

Result<LoginStep> Service::afterPassword(const base::Context& ctx, std::string_view ceremony_id, ceremony c,
                                         std::string_view client_ip, std::string_view user_agent) {
  const store::OrgQ q = Store.Org(c.OrgID);
  auto user = q.GetUser(ctx, c.UserID);
  if (!user) {
    if (user.error().Is(db::kNoRows)) return base::Fail(ErrInvalidCredentials());
    return base::Fail(user.error());
  }
  KM_TRY(loginAllowed(ctx, Store.Instance(), c.OrgID, *user));
  KM_ASSIGN_OR_RETURN(std::vector<std::string> factors, accountFactors(ctx, q, c.OrgID, *user));
  if (!factors.empty()) {
    c.Stage = std::string(kStageSecondFactor);
    KM_TRY(putCeremony(ctx, ceremony_id, c));
    LoginStep step;
    step.Step = std::string(kStepSecondFactor);
    step.Methods = std::move(factors);
    return step;
  }
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
  if (settings.RequireSecondFactor == 1) {
    c.Stage = std::string(kStageEnroll);
    KM_TRY(putCeremony(ctx, ceremony_id, c));
    LoginStep step;
    step.Step = std::string(kStepEnroll);
    return step;
  }
  return finishLogin(ctx, ceremony_id, c, kMethodPassword, client_ip, user_agent);
}

Status Service::loginAllowed(const base::Context& ctx, const store::InstanceQ& q, std::string_view org_id,
                             const sqlcgen::User& user) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, notFound(q.GetOrg(ctx, org_id), "org"));
  if (org.Status != kActiveStatus) return base::Fail(ErrForbidden("org_suspended", "this organization is suspended"));
  if (user.Status == kActiveStatus) return base::Ok();
  if (user.Status == kSuspended) return base::Fail(ErrForbidden("account_suspended", "this account is suspended"));
  return base::Fail(ErrForbidden("account_deleted", "this account has been removed"));
}

Result<std::vector<std::string>> Service::accountFactors(const base::Context& ctx, const store::OrgQ& q,
                                                         std::string_view, const sqlcgen::User& user) {
  std::vector<std::string> factors;
  if (user.TOTPEnabledAt) factors.emplace_back(kFactorTOTP);
  KM_ASSIGN_OR_RETURN(const std::int64_t passkeys, q.CountUserPasskeys(ctx, user.ID));
  if (passkeys > 0) factors.emplace_back(kFactorPasskey);
  return factors;
}

}  // namespace kestramar::core
