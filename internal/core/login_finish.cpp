#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/login.h"
#include "internal/core/login_oidc.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

Result<LoginStep> Service::finishLogin(const base::Context& ctx, std::string_view ceremony_id, const ceremony& c,
                                       const signInMethod& method, std::string_view client_ip,
                                       std::string_view user_agent) {
  KM_ASSIGN_OR_RETURN(const sqlcgen::Org org, notFound(Store.Instance().GetOrg(ctx, c.OrgID), "org"));
  // The authorization request is judged here only, after every factor.
  std::optional<OIDCAuthRequest> request;
  std::shared_ptr<OIDCSignIn> provider;
  if (!c.AuthRequest.empty()) {
    auto read = OIDCProvider().GetOIDCAuthRequest(ctx, c.OrgID, c.AuthRequest);
    if (!read) {
      const Error* e = AsError(read.error());
      if (e && e->Status == 404) {
        return base::Fail(ErrBadRequest("login_expired", "", "the sign-in request of the resource expired"));
      }
      return base::Fail(read.error());
    }
    if (!read->FromBrowser(ctx)) {
      return base::Fail(ErrForbidden("login_browser", "the sign-in request was started in another browser"));
    }
    request = std::move(*read);
    KM_ASSIGN_OR_RETURN(provider, oidcSignIn());
  }

  LoginStep step;
  step.Step = std::string(kStepDone);
  step.OrgSlug = org.Slug;
  const std::vector<std::string> amr = method.amr();
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const store::OrgQ q = tx.Org(c.OrgID);
    auto user = q.GetUser(ctx, c.UserID);
    if (!user) return base::Fail(user.error().Is(db::kNoRows) ? ErrInvalidCredentials() : user.error());
    KM_TRY(loginAllowed(ctx, tx.Instance(), c.OrgID, *user));
    KM_TRY(q.UpdateUserInteractiveLogin(
        ctx, {.LastLoginAt = tx.NowMillis(), .LastInteractiveAMR = jsonStr(amr), .OrgID = c.OrgID, .ID = user->ID}));
    KM_ASSIGN_OR_RETURN(step.SessionToken,
                        createUserSession(ctx, tx, c.OrgID, user->ID, client_ip, user_agent, tx.Now, amr));
    const audit::Actor actor{"user", user->ID, user->Email, std::string(client_ip), ""};
    KM_TRY(audit::Org(ctx, tx, c.OrgID, actor, "user.login", "user", user->ID,
                      {{"method", method.Name}, {"amr", audit::Value::List(amr.begin(), amr.end())}}));
    base::IgnoreFailure(tx.Auth().DeleteLoginCeremony(ctx, std::string(ceremony_id)),
                        "a ceremony left behind expires by itself");
    if (!request) {
      step.RedirectURL = c.ReturnTo.empty() ? orgHomePath(org.Slug) : c.ReturnTo;
      return base::Ok();
    }
    const OIDCLogin login{user->ID, "", std::string(kOIDCKindInteractive), std::string(kACRInteractive), amr, tx.Now};
    KM_ASSIGN_OR_RETURN(const bool allowed,
                        completeOIDCSignIn(ctx, tx, *provider, c.OrgID, request->ID, request->ClientRowID, login, actor));
    step.RedirectURL = allowed ? oidcCallbackPath(org.Slug, request->ID) : oidcDeniedPath(org.Slug, request->ID);
    return base::Ok();
  }));
  return step;
}

}  // namespace kestramar::core
