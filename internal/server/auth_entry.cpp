#include "internal/server/auth_entry.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>

#include "internal/authn/authn.h"
#include "internal/core/certificates.h"
#include "internal/core/core.h"
#include "internal/core/helpers.h"
#include "internal/core/signin_cookies.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/policy/exits.h"
#include "internal/store/scopes.h"
#include "platform/http/client_address.h"
#include "platform/http/cookies.h"

namespace kestramar::server {
namespace {

constexpr std::string_view kEntryInvalid = "/login-error?error=entry_invalid";

void redirect(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

}  // namespace

std::string encodeQuery(std::vector<std::pair<std::string_view, std::string_view>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += core::queryEscape(name);
    out += '=';
    // Unreserved characters stand and every other byte is percent-encoded,
    // but a blank is written "+", as query forms write it.
    const std::string escaped = core::queryEscape(value);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += escaped[i];
      }
    }
  }
  return out;
}

http::Handler authEntry(core::Service& svc, const EntryAccess* access, base::Logger log) {
  // Compiled once, shared by every request.
  auto state_pattern = std::make_shared<const std::regex>("^[A-Za-z0-9_-]{16,128}$", std::regex::optimize);
  return http::Blocking([&svc, access, log, state_pattern](http::ResponseWriter& w, http::Request& r) {
    const std::string domain = policy::NormalizeName(r.QueryValue("domain").value_or(""));
    const std::string state = r.QueryValue("state").value_or("");
    if (!std::regex_match(state, *state_pattern)) return redirect(w, std::string(kEntryInvalid));

    const base::Context& ctx = r.Context();
    auto dom = svc.Store.Auth().GetVerifiedExternalDomain(ctx, domain);
    if (!dom) return redirect(w, std::string(kEntryInvalid));
    auto org = svc.Store.Instance().GetOrg(ctx, dom->OrgID);
    if (!org) return redirect(w, std::string(kEntryInvalid));

    std::optional<authn::Principal> session;
    if (const std::string token = http::CookieValue(r, core::kSessionCookie); !token.empty()) {
      auto p = svc.ResolveOrgSession(ctx, token, http::ClientAddress(r));
      if (p) session = std::move(*p);
    }
    if (!session || session->Kind != authn::kKindUser || session->OrgID != org->ID) {
      const std::string back = "/auth/entry?" + encodeQuery({{"domain", domain}, {"state", state}});
      return redirect(w, "/o/" + org->Slug + "/login?" + encodeQuery({{"returnTo", back}}));
    }

    base::Result<bool> allowed = (access != nullptr && *access)
                                     ? (*access)(ctx, org->ID, session->UserID, dom->ID)
                                     : base::Result<bool>(base::Fail("the control server's access check is not installed"));
    if (!allowed) {
      log.Error("entry access", {{"err", allowed.error()}});
      return http::WriteError(w, 500, "internal error");
    }
    if (!*allowed) return redirect(w, "/o/" + org->Slug + "/forbidden?" + encodeQuery({{"domain", domain}}));

    auto code = svc.Certificates().IssueEntryCode(ctx, org->ID, session->UserID, dom->ID);
    if (!code) {
      log.Error("issue entry code", {{"err", code.error()}});
      return http::WriteError(w, 500, "internal error");
    }
    w.Header().Set("Cache-Control", "no-store");
    redirect(w, "https://" + domain + "/.kestramar/callback?" + encodeQuery({{"code", *code}, {"state", state}}));
  });
}

}  // namespace kestramar::server
