// What the console needs before anyone is signed in: the instance's meta
// data, an organisation's public face and logo, the brand icons of the
// console's files, discovery of the organisation of an e-mail address, the
// start of an upstream sign-in, the invitation pages, the identity-provider
// presets and the one-time setup of the first superadmin.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/convert.h"
#include "internal/api/convert_signin.h"
#include "internal/api/cookies.h"
#include "internal/api/responses.h"
#include "internal/api/serve_call.h"
#include "internal/api/server.h"
#include "internal/api/signin_calls.h"
#include "internal/core/admin_sessions.h"
#include "internal/core/core.h"
#include "internal/db/db.h"
#include "internal/core/idps.h"
#include "internal/core/local_invitations.h"
#include "internal/core/login.h"
#include "internal/store/scopes.h"
#include "platform/http/file_server.h"

namespace kestramar::api {
namespace {

constexpr std::string_view kProductName = "Kestramar";
// KM_VERSION has to be defined by the build as a string literal; without it this line does not
// compile.
constexpr std::string_view kServerVersion = KM_VERSION;
constexpr std::string_view kIconsDir = "assets";
constexpr std::string_view kIconsPrefix = "app-icons-";
// Sent with images. An SVG opened as a page of its own could otherwise run script in the console's
// origin: the policy forbids loading anything, permits just inline styles, which SVG files often
// carry, and puts the page in a sandbox.
constexpr std::string_view kSandboxPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// AsError yields a pointer that is dereferenced at once. The error it looks into is a temporary
// that lasts until the end of this statement, so the pointer must not be kept.
void notFound(http::ResponseWriter& w, std::string_view what) { writeError(w, *core::AsError(core::ErrNotFound(what))); }

// A path value names one file of its directory: no separator, no "." or
// ".." (a "%2F" in the value arrives decoded, so this is checked here).
bool singleName(std::string_view name) {
  // "..", "a/b" and "a\b" are refused, while "a..b" passes, since dots matter only when they are
  // the whole name. The backslash is refused as well because Windows treats it as a separator.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The last file `rest` under a directory "assets/app-icons-*", in byte
// order of the directories.
std::optional<http::File> lastIcon(const http::FileSystem* icons, std::string_view rest) {
  // Without a file system there are simply no icons, and the handlers answer 404 as for an unknown
  // name.
  if (icons == nullptr) return std::nullopt;
  std::vector<std::string> dirs = icons->Entries(kIconsDir);
  // Walks from the back, so of "app-icons-a" and "app-icons-b" the second is tried first, and the
  // first serves files that the second lacks. The order is by bytes, not by number: "app-icons-10"
  // comes before "app-icons-9", so the latter wins.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (!it->starts_with(kIconsPrefix)) continue;
    auto f = icons->Open(std::string(kIconsDir) + "/" + *it + "/" + std::string(rest));
    // A directory of the requested name does not count as a find, and the search goes on in the
    // next directory.
    if (f && !f->is_dir) return f;
  }
  return std::nullopt;
}

// The headers of images that come from stored or bundled bytes.
void imageHeaders(http::ResponseWriter& w, std::string_view type, std::string_view cache) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", cache);
  w.Header().Set("Content-Security-Policy", kSandboxPolicy);
  // Keeps the browser from guessing another type out of the bytes, so an image is not treated as
  // HTML or script when its content does not match the declared type.
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

// Reads the organisation by slug on the pool; any failure is "no such
// organisation" for the public pages.
http::Task<std::optional<sqlcgen::Org>> orgBySlug(core::Service& svc, const http::Request& r, std::string_view slug) {
  auto org = co_await blocking(r, [&] { return svc.Store.Instance().GetOrgBySlug(r.Context(), slug); });
  if (!org) co_return std::nullopt;
  co_return std::move(*org);
}

}  // namespace

// A successful start is answered as JSON with status 200, not as an HTTP redirect, so the calling
// page has to go to RedirectUrl itself.
void API::redirectAnswer(http::ResponseWriter& w, const http::Request& r, const base::Result<std::string>& url) const {
  if (!url) {
    fail(w, r, url.error());
    return;
  }
  writeJSON(w, 200, apigen::RedirectResponse{.RedirectUrl = *url});
}

// Last step of a call that opens an administrator session. The token goes into the cookie alone
// and the body gets just the session's description, so page script does not receive the token from
// the answer. The cookie is a header and must be set before the body is written.
void API::adminSignedIn(http::ResponseWriter& w, const http::Request& r,
                        const base::Result<core::AdminSessionResult>& session) const {
  if (!session) {
    fail(w, r, session.error());
    return;
  }
  SetCookie(w, kAdminCookie, session->Token);
  writeJSON(w, 200, adminSessionJSON(session->Info));
}

// A kept public answer depends on the stored data and on the public URL, which GetMeta puts into
// its answer. A difference in either part of the pair therefore marks an answer as outdated.
std::pair<std::uint64_t, std::string> API::publicAnswerStamp() const {
  return {Svc->Store.DB.WriteGeneration(), Svc->PublicURL()};
}

// The three pages every sign-in screen asks for first are answered from
// the answers kept between writes (servePublic).
http::Task<void> API::GetMeta(http::ResponseWriter& w, http::Request& r) {
  // The callback returns finished JSON text, not a record, so what can be kept under the key
  // "meta" needs no encoding on the next request.
  co_await servePublic(w, r, "meta", [&]() -> base::Result<std::string> {
    KM_ASSIGN_OR_RETURN(const bool required, Svc->SetupRequired(r.Context()));
    return encodeJSON(apigen::Meta{.ProductName = std::string(kProductName),
                                   .PublicUrl = Svc->PublicURL(),
                                   .SetupRequired = required,
                                   .Version = std::string(kServerVersion)});
  });
}

http::Task<void> API::GetPublicOrg(http::ResponseWriter& w, http::Request& r, std::string slug) {
  // Both reads in one hop to the pool.
  co_await servePublic(w, r, "org:" + slug, [&]() -> base::Result<std::string> {
    auto org = Svc->Store.Instance().GetOrgBySlug(r.Context(), slug);
    // Any failure to read the organisation is answered as not found, while a failure of
    // LoginMethods below is passed on as it is. The organisation's status is part of the answer,
    // so an inactive one is still described here.
    if (!org) return base::Fail(core::ErrNotFound("org"));
    KM_ASSIGN_OR_RETURN(const core::OrgLoginMethods methods, Svc->LoginMethods(r.Context(), org->ID));
    return encodeJSON(apigen::PublicOrg{.Branding = branding(*org),
                                        .Idps = publicIdps(methods.Idps),
                                        .LocalLogin = methods.Local,
                                        .Name = org->Name,
                                        .Passkeys = methods.Passkeys,
                                        .Slug = org->Slug,
                                        .Status = apigen::OrgStatus{org->Status}});
  });
}

http::Task<void> API::GetPublicOrgLogo(http::ResponseWriter& w, http::Request& r, std::string slug) {
  auto org = co_await orgBySlug(*Svc, r, slug);
  // An unknown slug, an organisation without a logo and a logo of zero bytes get the same answer,
  // so this page does not tell whether the organisation exists.
  if (!org || !org->BrandingLogo || org->BrandingLogo->empty()) {
    notFound(w, "logo");
    co_return;
  }
  // Shared caches may hold the logo for 300 seconds, so a replaced logo can appear up to five
  // minutes late.
  imageHeaders(w, org->BrandingLogoType, "public, max-age=300");
  w.WriteHeader(200);
  w.Write(*org->BrandingLogo);
}

http::Task<void> API::GetAppIcon(http::ResponseWriter& w, http::Request& r, std::string slug) {
  (void)r;
  std::optional<http::File> f;
  // The name is checked before ".json" is added and a path is built from it. A refused name leaves
  // f empty and falls into the same 404 as a missing icon.
  if (singleName(slug)) f = lastIcon(AppIcons.get(), slug + ".json");
  apigen::BrandIcon icon;
  // A file that does not decode is treated as absent, so a damaged icon gives a 404 and not a
  // server error.
  if (!f || !apigen::DecodeJson(f->content, icon)) {
    notFound(w, "icon");
    co_return;
  }
  std::string out;
  // The file's bytes are not passed on. The icon is decoded and written anew with just H and P, so
  // other content of the file does not reach the answer.
  apigen::AppendJson(out, apigen::BrandIcon{.H = std::move(icon.H), .P = std::move(icon.P)});
  out += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "public, max-age=86400");
  w.WriteHeader(200);
  w.Write(out);
}

http::Task<void> API::GetSelfhstIcon(http::ResponseWriter& w, http::Request& r, std::string file) {
  (void)r;
  std::optional<http::File> f;
  // The slash in "selfhst/" is added here, after the check, which is why singleName can refuse a
  // slash in the caller's part.
  if (singleName(file)) f = lastIcon(AppIcons.get(), "selfhst/" + file);
  if (!f) {
    notFound(w, "icon");
    co_return;
  }
  // The type follows the name, not the content, and the test is case-sensitive: "a.svg" is sent as
  // SVG, and "a.SVG" or "a.png" as WebP.
  imageHeaders(w, file.ends_with(".svg") ? "image/svg+xml" : "image/webp", "public, max-age=86400");
  w.WriteHeader(200);
  w.Write(f->content);
}

http::Task<void> API::DiscoverOrg(http::ResponseWriter& w, http::Request& r) {
  apigen::DiscoverRequest in;
  if (auto st = co_await decode(r, in); !st) {
    fail(w, r, st.error());
    co_return;
  }
  std::string email = in.Email.address();
  std::transform(email.begin(), email.end(), email.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  const auto at = email.find('@');
  if (at == std::string::npos) {
    notFound(w, "org");
    co_return;
  }
  const std::string domain = email.substr(at + 1);
  auto org = co_await blocking(
      r, [&] { return Svc->Store.Instance().FindOrgByVerifiedEmailDomain(r.Context(), domain); });
  // A failed read, an unclaimed domain and an organisation that is not active are answered alike,
  // so the caller learns nothing about why there is no match.
  if (!org || org->Status != "active") {
    notFound(w, "org");
    co_return;
  }
  writeJSON(w, 200, apigen::DiscoverResponse{.Slug = org->Slug});
}

http::Task<void> API::StartLogin(http::ResponseWriter& w, http::Request& r) {
  co_await publicStep<apigen::StartLoginRequest>(
      w, r, kBindBrowser,
      [this](const base::Context& ctx, const apigen::StartLoginRequest& in, std::string_view, std::string_view) {
        // Absent fields become empty strings, so the service sees no difference between a missing
        // provider and an empty one. The last two callback parameters are not needed for this step
        // and stay unnamed.
        return Svc->StartLogin(ctx, in.Slug, in.IdpId.value_or(""), in.Email.value_or(""),
                               in.ReturnTo.value_or(""));
      },
      [&](const base::Result<std::string>& url) { redirectAnswer(w, r, url); });
}

http::Task<void> API::GetInvitationInfo(http::ResponseWriter& w, http::Request& r, std::string token) {
  auto v = co_await blocking(r, [&] { return Svc->InvitationInfo(r.Context(), token); });
  if (!v) {
    fail(w, r, v.error());
    co_return;
  }
  // Local is stored as a number and only 1 counts. For a local invitation NeedsIdp is answered
  // false even if the service reports true, so the page does not ask for a provider that will not
  // be used.
  const bool local = v->Invitation.Local == 1;
  writeJSON(w, 200,
            apigen::InvitationInfo{.Branding = branding(v->Org),
                                   .Email = v->Invitation.Email,
                                   .ExpiresAt = core::FromMs(v->Invitation.ExpiresAt),
                                   .Idps = publicIdps(v->Idps),
                                   .Local = local,
                                   .NeedsIdp = v->NeedsIdp && !local,
                                   .OrgName = v->Org.Name,
                                   .OrgRole = apigen::OrgRole{v->Invitation.OrgRole},
                                   .OrgSlug = v->Org.Slug});
}

http::Task<void> API::BootstrapInvitationIdp(http::ResponseWriter& w, http::Request& r, std::string token) {
  co_await publicStep<apigen::IdpInput>(
      w, r, kBindBrowser,
      [&](const base::Context& ctx, const apigen::IdpInput& in, std::string_view, std::string_view) {
        // The provider input goes through the same idpInput as for a signed-in administrator. Here
        // the invitation token from the path takes the place of a principal; it is a by-value
        // parameter, so the captured reference stays valid while the step is awaited.
        return Svc->BootstrapInvitationIdp(ctx, token, idpInput(in));
      },
      [&](const base::Result<std::string>& url) { redirectAnswer(w, r, url); });
}

http::Task<void> API::AcceptInvitation(http::ResponseWriter& w, http::Request& r, std::string token) {
  co_await publicStep<apigen::AcceptInvitationRequest>(
      w, r, kBindBrowser,
      [&](const base::Context& ctx, const apigen::AcceptInvitationRequest& in, std::string_view, std::string_view) {
        // Gives back the address of the provider's sign-in, so accepting continues there, and the
        // answer is the same redirect record as for StartLogin.
        return Svc->AcceptInvitation(ctx, token, in.IdpId);
      },
      [&](const base::Result<std::string>& url) { redirectAnswer(w, r, url); });
}

http::Task<void> API::ListIdpPresets(http::ResponseWriter& w, http::Request& r) {
  (void)r;
  std::vector<apigen::IdpPreset> out;
  // The presets come from the program itself, so no database is read and no caller is needed. The
  // fields are copied into owned strings because the answer's record holds strings of its own.
  for (const core::IdpPreset& p : core::IdpPresets()) {
    out.push_back(apigen::IdpPreset{.IssuerHint = std::string(p.IssuerHint),
                                    .Label = std::string(p.Label),
                                    .Name = apigen::IdpPresetName{std::string(p.Name)},
                                    .Notes = std::string(p.NotesKey),
                                    .RolesClaimFormat = apigen::ClaimFormat{std::string(p.RolesClaimFormat)},
                                    .RolesClaimPath = std::string(p.RolesClaimPath),
                                    .Scopes = std::vector<std::string>(p.Scopes.begin(), p.Scopes.end())});
  }
  writeJSON(w, 200, out);
  // Nothing is awaited in this handler, so this statement is what makes the function a coroutine;
  // without it, a body that returns no task would be left.
  co_return;
}

http::Task<void> API::Setup(http::ResponseWriter& w, http::Request& r) {
  // The visitor's address and browser name are used here, unlike in the steps above, because Setup
  // opens a session at once. It ends in adminSignedIn, so the first superadmin leaves this call
  // with the cookie set and need not sign in again.
  co_await publicStep<apigen::SetupRequest>(
      w, r, kNoBrowser,
      [this](const base::Context& ctx, const apigen::SetupRequest& in, std::string_view ip, std::string_view ua) {
        return Svc->Setup(ctx, in.SetupToken, in.Username, in.Password, ip, ua);
      },
      [&](const base::Result<core::AdminSessionResult>& session) { adminSignedIn(w, r, session); });
}

}  // namespace kestramar::api
