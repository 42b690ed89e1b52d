// Prepares a data directory for the SCIM black-box test: the instance, an
// organisation with an identity provider, SCIM enabled for it, and one user
// of that provider who signed in before provisioning (so that a create can
// link it). Prints "token=<the SCIM token>" on standard output.
//
//   km-scim-seed <data dir> <master key, base64> <public URL> <slug>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/audit/actor.h"
#include "internal/authn/authn.h"
#include "internal/core/core.h"
#include "internal/db/db.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "tests/common/seeded_service.h"
#include "platform/base/encoding.h"

namespace {

using namespace kestramar;

base::Status Seed(const std::string& dir, const std::string& key, const std::string& url,
                  const std::string& slug) {
  return testutil::WithService(dir, key, url, [&](const base::Context& ctx, core::Service& service,
                                                  store::Store& store) -> base::Status {
    core::Service* svc = &service;
    store::Store* st = &store;
    authn::Principal root;
    root.Kind = "superadmin";
    root.SuperadminID = "seed";
    root.Name = "seed";
    KM_ASSIGN_OR_RETURN(auto org, svc->CreateOrg(ctx, root, "Acme", slug));
    KM_TRY(st->Write(ctx, [&](store::Tx& tx) -> base::Status {
      auto q = tx.Org(org.ID);
      KM_TRY(q.CreateIdp(ctx, {.ID = "idp-seed",
                               .OrgID = org.ID,
                               .Name = "corp",
                               .Preset = "generic",
                               .Issuer = "https://idp.example.test",
                               .ClientID = "client",
                               .ClientSecretEnc = std::nullopt,
                               .Scopes = "[\"openid\"]",
                               .RolesClaimPath = "",
                               .RolesClaimFormat = "string_array",
                               .Enabled = 1,
                               .BootstrapInvitationID = std::nullopt,
                               .CreatedAt = tx.NowMillis(),
                               .UpdatedAt = tx.NowMillis(),
                               .Passkeys = 0,
                               .PasskeyMaxAgeS = 3600}));
      return q.CreateUser(ctx, {.ID = "user-signed-in",
                                .OrgID = org.ID,
                                .IdpID = "idp-seed",
                                .Issuer = "https://idp.example.test",
                                .Subject = "sub-early",
                                .Email = "early@example.test",
                                .Name = "Early Bird",
                                .Status = "active",
                                .IdpValues = "[]",
                                .OrgRole = "user",
                                .OrgRoleSource = "idp",
                                .ScimExternalID = std::nullopt,
                                .ScimUserName = std::nullopt,
                                .CreatedAt = tx.NowMillis(),
                                .UpdatedAt = tx.NowMillis()});
    }));
    authn::Principal owner;
    owner.Kind = "user";
    owner.OrgID = org.ID;
    owner.Role = authz::Role("owner");
    owner.UserID = "seed";
    owner.Name = "seed";
    KM_ASSIGN_OR_RETURN(const std::string token, svc->EnableSCIM(ctx, owner, "idp-seed"));
    std::printf("token=%s\n", token.c_str());
    return base::Ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: km-scim-seed <data dir> <master key> <public URL> <slug>\n");
    return 2;
  }
  auto st = Seed(argv[1], argv[2], argv[3], argv[4]);
  if (!st) {
    std::fprintf(stderr, "km-scim-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
