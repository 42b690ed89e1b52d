// Prepares a data directory for the OpenID Connect provider black-box test:
// the instance, organisation "acme" with its local owner, a confidential and
// a public client and an ES256 client that the owner may use, and a web
// session of the owner. The confidential client releases the e-mail
// address and has one post-logout URI. Prints one "name=value" line each:
// confidential_id, confidential_secret, confidential_redirect,
// confidential_logout, public_id, public_redirect, es_id, es_secret,
// es_redirect, cookie (the session cookie's value).
//
//   km-oidcop-seed <data dir> <master key, base64> <public URL>

#include <cstdio>
#include <string>

#include "internal/core/oidc_clients.h"
#include "internal/core/oidc_provider.h"
#include "internal/secrets/tokens.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

constexpr const char* kConfidentialRedirect = "https://portal.example.test/cb";
constexpr const char* kConfidentialLogout = "https://portal.example.test/bye";
constexpr const char* kPublicRedirect = "https://spa.example.test/cb";
constexpr const char* kESRedirect = "https://es.example.test/cb";

base::Result<std::pair<std::string, core::OIDCClientView>> MakeClient(const base::Context& ctx, core::Service& svc,
                                                                      const testutil::SeededOwner& owner,
                                                                      const std::string& name, const std::string& type,
                                                                      const std::string& redirect,
                                                                      core::OIDCClientInput in = {}) {
  in.Name = name;
  in.Type = type;
  in.RedirectURIs = {redirect};
  in.Subjects = {{"user", owner.user}};
  return svc.OIDCProvider().SaveOIDCClient(ctx, owner.principal, "", std::move(in));
}

base::Status Seed(const std::string& dir, const std::string& key, const std::string& url) {
  return testutil::WithService(dir, key, url, [&](const base::Context& ctx, core::Service& svc,
                                                  store::Store& st) -> base::Status {
    KM_ASSIGN_OR_RETURN(const testutil::SeededOwner owner, testutil::SeedOwner(ctx, svc, st, "acme"));
    core::OIDCClientInput portal;
    portal.Claims.Email = true;
    portal.PostLogoutRedirectURIs = {kConfidentialLogout};
    KM_ASSIGN_OR_RETURN(const auto confidential,
                        MakeClient(ctx, svc, owner, "Portal", "confidential", kConfidentialRedirect, portal));
    KM_ASSIGN_OR_RETURN(const auto spa, MakeClient(ctx, svc, owner, "SPA", "public", kPublicRedirect));
    core::OIDCClientInput es;
    es.SigningAlg = "ES256";
    KM_ASSIGN_OR_RETURN(const auto es_client, MakeClient(ctx, svc, owner, "ES", "confidential", kESRedirect, es));
    // A password sign-in of the owner an hour long, as the console's
    // sign-in leaves it.
    const secrets::Token token = secrets::NewToken("ses");
    KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
      const std::int64_t now = tx.NowMillis();
      return tx.Org(owner.org).CreateUserSession(ctx, {.ID = token.id,
                                                       .OrgID = owner.org,
                                                       .UserID = owner.user,
                                                       .SupportAccessID = std::nullopt,
                                                       .TokenHash = secrets::HashSecret(token.secret),
                                                       .IP = "127.0.0.1",
                                                       .UserAgent = "km-oidcop-seed",
                                                       .CreatedAt = now,
                                                       .LastSeenAt = now,
                                                       .ExpiresAt = now + 3'600'000,
                                                       .AuthTime = now,
                                                       .Amr = "[\"pwd\"]"});
    }));
    std::printf("confidential_id=%s\nconfidential_secret=%s\nconfidential_redirect=%s\nconfidential_logout=%s\n"
                "public_id=%s\npublic_redirect=%s\nes_id=%s\nes_secret=%s\nes_redirect=%s\ncookie=%s\n",
                confidential.second.ClientID.c_str(), confidential.first.c_str(), kConfidentialRedirect,
                kConfidentialLogout, spa.second.ClientID.c_str(), kPublicRedirect, es_client.second.ClientID.c_str(),
                es_client.first.c_str(), kESRedirect, token.Text().c_str());
    return base::Ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: km-oidcop-seed <data dir> <master key> <public URL>\n");
    return 2;
  }
  auto st = Seed(argv[1], argv[2], argv[3]);
  if (!st) {
    std::fprintf(stderr, "km-oidcop-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
