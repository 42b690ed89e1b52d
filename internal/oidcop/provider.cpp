/*
 * Runs an OpenID Connect provider for each organisation, under /o/ plus its slug. serve works out
 * the claimed client, and op handles the protocol paths once admission has put the organisation in
 * the request's context; the login path is answered here. login tries a silent device sign-in,
 * then a web session, then sends the browser to the console or an upstream identity provider, and
 * a completed request goes back to the callback URL. Reads shared between requests sit in kept
 * under a generation number, which must be taken before the read it covers.
 */
#include "internal/oidcop/provider.h"

#include <algorithm>

#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/login.h"
#include "internal/core/oidc_provider.h"
#include "internal/core/oidcflow.h"
#include "internal/core/signin_cookies.h"
#include "internal/core/web_sessions.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/events/events.h"
#include "internal/oidcop/storage.h"
#include "internal/policy/oidc.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/http/cookies.h"
#include "platform/oidc/provider.h"

namespace kestramar::oidcop {
namespace {

const base::ContextKey<Device> deviceKey;

constexpr std::string_view kAuthorizePath = "/oauth/authorize";
constexpr std::string_view kLoginPath = "/oauth/login";
constexpr std::string_view kTokenPath = "/oauth/token";

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Answers 303, which makes a browser follow with GET even after a POST. no-store keeps the
// redirect, whose URL can carry the id of one sign-in request, out of caches.
void redirect(http::ResponseWriter& w, std::string_view to) {
  w.Header().Set("Location", to);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
}

// The clock function holds svc by reference, so the service must outlive the provider built from
// this config.
oidc::Config frameworkConfig(std::string crypto_key, core::Service& svc) {
  oidc::Config c;
  c.Now = [&svc] { return svc.Store.Now(); };
  c.CryptoKey = std::move(crypto_key);
  c.CodeMethodS256 = true;
  c.AuthMethodPost = true;
  c.AuthMethodPrivateKeyJWT = false;
  c.GrantTypeRefreshToken = true;
  c.RequestObjectSupported = false;
  c.SupportedClaims = {"sub",   "aud", "exp", "iat",  "iss",     "auth_time", "nonce", "acr",          "amr",
                       "sid",   "at_hash", "c_hash", "name", "preferred_username", "email", "email_verified",
                       "groups"};
  c.SupportedScopes = {"openid", "profile", "email", "groups", "offline_access"};
  c.BackChannelLogoutSupported = true;
  c.BackChannelLogoutSessionSupported = true;
  // These have no leading slash, unlike the path constants at the top, which are compared with the
  // request path. Moving the authorization or token endpoint means changing both places, or serve
  // no longer recognises it.
  c.Paths = {.Authorization = "oauth/authorize",
             .Token = "oauth/token",
             .Userinfo = "oauth/userinfo",
             .Revocation = "oauth/revoke",
             .EndSession = "oauth/end_session",
             .Keys = "oauth/keys",
             .Introspection = "oauth/introspect",
             .DeviceAuthorization = "oauth/device_authorization"};
  return c;
}

// The organisation of the slug when it is active.
std::optional<org> activeOrg(const Provider& p, const base::Context& ctx, std::string_view slug) {
  // Loaded before the row is read. If a change lands in between, the row is filed under the old
  // number, say 7, while later calls ask for 8; loading it after the read could file an outdated
  // row as current.
  const std::uint64_t generation = p.kept->changes.load();
  if (auto found = p.kept->orgs.Find(slug, generation, {})) return *found;
  auto row = p.svc.Store.Instance().GetOrgBySlug(ctx, slug);
  // A failed read and an inactive organisation both give nullopt and are not kept, so the next
  // request asks the store again.
  if (!row || row->Status != "active") return std::nullopt;
  org o{row->ID, row->Slug};
  p.kept->orgs.Keep(std::string(slug), generation, {}, o);
  return o;
}

// The kept answers of one request under the organisation path `prefix`,
// checked against the write generation and public URL taken when the
// request began, before its admission read the organisation: a kept
// answer was made for an organisation that was active, and stays only
// while no write (a suspension, a key rotation, a token revoked) has
// happened since, and a token's answer no longer than the token.
class keptBodies final : public oidc::KeptBodies {
 public:
  keptBodies(const Provider& p, std::string_view prefix, std::uint64_t generation, std::string url)
      : p_(p), prefix_(prefix), generation_(generation), url_(std::move(url)) {}
  // The organisation path is part of the key, so equal keys of two organisations do not meet. An
  // answer whose expiry is at 1000 ms is still given at 1000 and refused at 1001; one without an
  // expiry depends on generation and URL alone.
  std::shared_ptr<const std::string> Find(std::string_view key) const override {
    auto found = p_.kept->bodies.Find(prefix_ + std::string(key), generation_, url_);
    if (!found) return nullptr;
    // As the token's own check: refused once its expiry has passed.
    if (found->until && base::UnixMillis(p_.svc.Store.Now()) > base::UnixMillis(*found->until)) return nullptr;
    // The returned pointer shares ownership of the whole kept entry while pointing at its body, so
    // the text stays alive without a copy even if the entry is dropped meanwhile.
    return std::shared_ptr<const std::string>(found, &found->body);
  }
  // Files the body under the generation from the start of the request, not the present one, so a
  // write made while the answer was computed leaves it under an outdated number.
  void Keep(std::string_view key, std::string body, std::optional<base::TimePoint> until) override {
    p_.kept->bodies.Keep(prefix_ + std::string(key), generation_, url_, {std::move(body), until});
  }

 private:
  const Provider& p_;
  const std::string prefix_;
  const std::uint64_t generation_;
  const std::string url_;
};

}  // namespace

base::Context WithDevice(const base::Context& ctx, Device device) { return ctx.WithValue(deviceKey, std::move(device)); }
// Null when the context carries no device, which login tests before using it.
const Device* DeviceOf(const base::Context& ctx) { return ctx.Value(deviceKey); }

// The issuer follows the organisation in the context: slug acme gives the public URL plus /o/acme.
// Before admission there is no organisation and the result ends in /o/.
std::string issuerOf(core::Service& svc, const base::Context& ctx) {
  const org* o = orgOf(ctx);
  return svc.PublicURL() + "/o/" + (o ? o->Slug : std::string());
}

// kept is held by shared pointer so that the bus subscription made in New can own it too, without
// keeping the provider itself alive.
Provider::Provider(core::Service& s, Snapshot snap, base::Logger l)
    : svc(s), snapshot(std::move(snap)), log(std::move(l)), kept(std::make_shared<keptReads>()) {}

base::Result<std::shared_ptr<const Provider>> New(const base::Context& ctx, core::Service& svc, Snapshot snapshot,
                                                  const base::Logger& log) {
  KM_ASSIGN_OR_RETURN(std::string key, svc.OIDCProvider().OIDCCryptoKey(ctx));
  std::shared_ptr<Provider> p(new Provider(svc, std::move(snapshot), log.Component("oidc")));
  // After the commit of a change of an organisation (status, slug,
  // deletion with its clients) or of a client (settings, secret, deletion),
  // so that a read begun before it is not kept.
  svc.Store.Bus.Subscribe([kept = p->kept](const events::Event&) { kept->changes.fetch_add(1); },
                          {events::kOrgChanged, events::kOrgDeleted, events::kOrgOIDCClients});
  core::Service* s = &svc;
  // The storage is built from the provider, so that object must exist first and op is filled in
  // afterwards. The issuer is worked out per context, which lets one framework provider serve many
  // organisations. On failure the error is returned and p is dropped.
  auto op = oidc::Provider::New(frameworkConfig(std::move(key), svc), std::make_shared<storage>(*p),
                                [s](const base::Context& c) { return issuerOf(*s, c); });
  if (!op) return base::Fail(op.error().Wrap("oidc provider"));
  p->op = std::move(*op);
  return std::shared_ptr<const Provider>(std::move(p));
}

// Ok means that policy still allows the session; otherwise the failure carries the policy's
// reason. Without a policy snapshot the check fails rather than passes.
base::Status Provider::checkSession(const base::Context& ctx, const std::string& org_id,
                                   const sqlcgen::OidcSession& session) const {
  if (!snapshot) return base::Fail("no policy snapshot");
  KM_ASSIGN_OR_RETURN(const policy::Snapshot snap, snapshot(ctx, org_id));
  if (!snap) return base::Fail("no policy snapshot");
  const std::uint64_t generation = kept->changes.load();
  // The newline keeps the two ids apart: without it, organisation ab with client c and
  // organisation a with client bc would share one entry.
  const std::string key = org_id + "\n" + session.ClientID;
  std::shared_ptr<const core::OIDCClientRuntime> client = kept->runtimes.Find(key, generation, {});
  if (!client) {
    KM_ASSIGN_OR_RETURN(core::OIDCClientRuntime read,
                        svc.OIDCProvider().OIDCClientByID(ctx, org_id, session.ClientID));
    // Copied for use below before the original is moved into the kept reads.
    client = std::make_shared<const core::OIDCClientRuntime>(read);
    kept->runtimes.Keep(key, generation, {}, std::move(read));
  }
  const std::string reason =
      policy::OIDCSessionValid(*snap, client->Policy(), session.UserID, session.DeviceID.value_or(""), svc.Store.Now());
  if (reason.empty()) return base::Ok();
  // Runs over the snapshot's sessions, not just this one. A failure is only logged, because the
  // session at hand is refused either way.
  if (auto st = svc.OIDCProvider().RevokeInvalidOIDCSessions(ctx, *snap); !st) {
    log.Warn("revoking invalid oidc sessions", {{"org", org_id}, {"err", st.error()}});
  }
  return base::Fail(reason);
}

// The request id is escaped because it becomes a query value; the slug goes into the path as it
// stands.
std::string Provider::callbackURL(std::string_view slug, std::string_view request_id) const {
  return svc.PublicURL() + "/o/" + std::string(slug) + "/oauth/authorize/callback?id=" + core::queryEscape(request_id);
}

// Gives the client id a token request claims, without checking any secret, or an empty string when
// there is none. A Basic header takes precedence over the form, and a malformed one yields empty
// instead of falling back to the form's client_id.
std::string requestClient(const http::Request& r, std::string_view form) {
  if (r.Method() != "POST" || !r.Path().ends_with(kTokenPath)) return "";
  const std::string_view auth = r.Header().Get("Authorization");
  if (auth.size() > 6 && base::ToLower(auth.substr(0, 6)) == "basic ") {
    auto decoded = base::Base64Decode(base::TrimSpace(auth.substr(6)));
    if (!decoded) return "";
    // The split is at the first colon and the id is decoded after it, so an id may itself contain
    // an encoded colon: app%3A1:s gives app:1.
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return "";
    auto user = http::DecodeQueryComponent(std::string_view(*decoded).substr(0, colon));
    return user ? *user : "";
  }
  auto fields = oidc::ParseForm(form);
  if (!fields) return "";
  return oidc::FieldValue(*fields, "client_id").value_or("");
}

http::Handler Provider::Handler() const {
  // The handler owns a reference to the provider, so the provider lives as long as the handler
  // does. This needs the provider to be held by a shared pointer, as New returns it.
  return [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    return self->serve(w, r);
  };
}

http::Task<void> Provider::serve(http::ResponseWriter& w, http::Request& r) const {
  const std::string slug(r.PathValue("slug"));
  const std::string prefix = "/o/" + slug;
  // Taken before anything of the request is read.
  keptBodies bodies(*this, prefix, svc.Store.DB.WriteGeneration(), svc.PublicURL());
  const std::string_view path = r.Path();
  const bool is_login = path == prefix + std::string(kLoginPath);
  const bool sets_browser = is_login || path == prefix + std::string(kAuthorizePath);
  // The organisation is read on the worker, in the same call as the
  // request's first storage work (oidc::Admission); an unknown or inactive
  // one answers 404 before anything else.
  auto admit = [this, slug, sets_browser](http::ResponseWriter& w, http::Request& r) {
    std::optional<org> o = activeOrg(*this, r.Context(), slug);
    if (!o) {
      http::WriteNotFound(w);
      return false;
    }
    // The organisation goes into the context first, so that the browser step and what follows
    // already see it.
    r.SetContext(withOrg(r.Context(), std::move(*o)));
    if (sets_browser) r.SetContext(core::Browser(w, r));
    return true;
  };
  // Paths other than login and authorize just take over a browser binding the request already
  // carries; an empty one is not put in the context.
  if (!sets_browser) {
    if (std::string binding = core::BrowserBinding(r); !binding.empty()) {
      r.SetContext(core::WithBrowser(r.Context(), std::move(binding)));
    }
  }
  if (is_login) {
    auto ran = co_await r.RunBlocking([&] {
      if (!admit(w, r)) return;
      // orgOf cannot be null here, since admit has just returned true.
      login(w, r, orgOf(r.Context())->ID, slug);
    });
    // The work may not run at all during shutdown; the header check avoids a second answer.
    if (!ran && !w.HeaderWritten()) http::WriteError(w, 503, "server shutting down");
    co_return;
  }
  std::optional<std::string> body;
  // The token body is read here because the client id may be in the form. It is then handed on to
  // op; for other requests body stays empty.
  if (r.Method() == "POST" && path.ends_with(kTokenPath)) {
    auto read = co_await r.ReadBody();
    if (!read) {
      // The organisation still comes first.
      bool admitted = false;
      auto ran = co_await r.RunBlocking([&] { admitted = admit(w, r); });
      if (!ran && !w.HeaderWritten()) http::WriteError(w, 503, "server shutting down");
      // Only an admitted request gets the body error. Otherwise the 404 or the 503 has already
      // been written.
      if (admitted) http::WriteBodyFailure(w, read.error());
      co_return;
    }
    body = std::move(*read);
  }
  if (std::string client_id = requestClient(r, body.value_or("")); !client_id.empty()) {
    r.SetContext(withClient(r.Context(), std::move(client_id)));
  }
  // With slug acme, /o/acme/oauth/token becomes /oauth/token. A path that does not start with the
  // prefix is passed whole.
  std::string rel = path.starts_with(prefix) ? std::string(path.substr(prefix.size())) : std::string(path);
  // bodies is passed by pointer and lives in this coroutine's frame, so Serve has to be awaited
  // here rather than returned or detached.
  co_await op->Serve(w, r, std::move(rel), std::move(body), std::move(admit), &bodies);
}

void Provider::login(http::ResponseWriter& w, http::Request& r, const std::string& org_id,
                     const std::string& slug) const {
  const base::Context& ctx = r.Context();
  const std::string id = r.QueryValue("id").value_or("");
  auto loaded = svc.OIDCProvider().GetOIDCAuthRequest(ctx, org_id, id);
  if (!loaded) return redirect(w, "/login-error?error=login_expired");
  const authRequest request(std::move(*loaded));
  const core::OIDCAuthRequest& req = request.request();
  // Checked before the finished state, so a browser that did not start the request is not sent to
  // its callback.
  if (!request.FromBrowser(ctx)) return redirect(w, "/login-error?error=login_browser");
  if (req.Done()) return redirect(w, callbackURL(slug, req.ID));
  // Reports the failure through op as a protocol error on this request, while the redirects to
  // /login-error above serve cases where the request is missing or belongs to another browser.
  auto deny = [&](std::string code, std::string description = {}) {
    op->AuthRequestError(w, r, request, oidc::ProtocolFailure(std::move(code), std::move(description)), 303);
  };
  if (r.QueryValue("error") == "access_denied") return deny("access_denied", "the user may not use this application");
  // The client's row alone decides whether a fresh sign-in is needed; its
  // subjects and resource link are read only for a device's silent one.
  auto row = clientRowByID(*this, ctx, req.ClientRowID);
  if (!row) return deny("invalid_client");
  // Any one of these rules out both the silent and the session path: the client's setting, the
  // interactive ACR, prompt login, or a max age of 0. A max age of 300 does not; it is passed on
  // as a limit for reusing a session.
  const bool fresh = core::oidcClientInput(*row, {}, {}).RequireFreshInteractive ||
                     contains(req.ACRValues, core::kACRInteractive) || contains(req.Prompt, "login") ||
                     (req.MaxAge && *req.MaxAge == 0);
  if (!fresh) {
    const Device* device = DeviceOf(ctx);
    // A device of another organisation is ignored, and the web session is tried next.
    if (device && device->OrgID == org_id) {
      auto rt = svc.OIDCProvider().oidcClientRuntime(ctx, svc.Store.Org(org_id), org_id, *row);
      if (!rt) return deny("invalid_client");
      // Three outcomes: an error ends the request, an empty string means the sign-in is complete,
      // and a non-empty reason means policy declined, so login goes on to the web session.
      auto reason = silent(ctx, org_id, slug, request, *rt, *device);
      if (!reason) return op->AuthRequestError(w, r, request, reason.error(), 303);
      if (reason->empty()) return redirect(w, callbackURL(slug, req.ID));
      log.Debug("no silent login", {{"org", org_id}, {"client", rt->Row.ID}, {"reason", *reason}});
    }
    std::optional<std::int64_t> max_age;
    if (req.MaxAge) max_age = static_cast<std::int64_t>(*req.MaxAge);
    auto reuse = svc.ReuseWebSession(ctx, org_id, req.ID, http::CookieValue(r, core::kSessionCookie), max_age);
    if (!reuse) return deny("server_error");
    if (reuse->Denied) return deny("access_denied", "the user may not use this application");
    if (reuse->Reused) return redirect(w, callbackURL(slug, req.ID));
  }
  // Placed after the silent and session paths because those need no interaction. From here on the
  // user would have to act, which prompt none forbids.
  if (contains(req.Prompt, "none")) return deny("login_required");
  const std::string console = "/o/" + slug + "/login?authRequest=" + core::queryEscape(req.ID);
  const std::string idp = r.QueryValue("idp").value_or("");
  if (idp.empty()) {
    auto methods = svc.LoginMethods(ctx, org_id);
    if (!methods) return deny("server_error");
    // The console is needed when there is something to choose or a local form to show. With at
    // most one identity provider and no local method or passkey, the browser goes straight
    // upstream with idp left empty.
    if (methods->Local || methods->Passkeys || methods->Idps.size() > 1) return redirect(w, console);
  }
  auto url = svc.OIDCProvider().BeginOIDCUpstream(ctx, org_id, req.ID, idp, req.LoginHint, fresh);
  if (!url) {
    const core::Error* e = core::AsError(url.error());
    // The upstream step can still ask for a choice, which the console offers; other failures go
    // back to the client as server_error.
    if (e && e->Code == "choose_idp") return redirect(w, console);
    return deny("server_error", "the identity provider is not available");
  }
  redirect(w, *url);
}

base::Result<std::string> Provider::silent(const base::Context& ctx, const std::string& org_id, std::string_view,
                                           const authRequest& request, const core::OIDCClientRuntime& client,
                                           const Device& device) const {
  auto snap = snapshot ? snapshot(ctx, org_id) : base::Result<policy::Snapshot>(base::Fail("no policy snapshot"));
  if (!snap || !*snap) return base::Fail(oidc::ProtocolFailure("server_error"));
  // One reading of the clock serves both the policy verdict and the recorded login, so the two
  // cannot disagree about the time.
  const base::TimePoint now = svc.Store.Now();
  const policy::SilentResult verdict = policy::SilentLogin(**snap, client.Policy(), device.DeviceID, now);
  // A declined verdict is a normal result, not an error, and nothing has been stored at this
  // point.
  if (!verdict.reason.empty()) return verdict.reason;
  const core::OIDCLogin login{verdict.user_id,
                              device.DeviceID,
                              std::string(core::kOIDCKindSilent),
                              std::string(core::kACRDevice),
                              {std::string(core::kAMRDevice)},
                              now};
  // Must succeed before the empty string is returned, because login then redirects to the callback
  // as for a completed request.
  KM_TRY(svc.OIDCProvider().CompleteOIDCAuthRequest(ctx, org_id, request.GetID(), login,
                                                    audit::Actor{"user", verdict.user_id, "", "", ""}));
  return std::string();
}

}  // namespace kestramar::oidcop
