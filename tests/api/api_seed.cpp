// Prepares a data directory for the REST API black-box test: the instance,
// two organisations ("alpha" and "bravo") with an owner each and a personal
// access token of that owner, and `count` audit records in alpha. Prints
// one "name=value" line each: alpha_org, alpha_user, alpha_token,
// bravo_token. Given a user name and a password, also a superadmin with
// them and no second factor yet.
//
//   km-api-seed <data dir> <master key, base64> <public URL> <count> [<admin> <password>]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/audit/audit.h"
#include "internal/authn/authn.h"
#include "internal/core/access_tokens.h"
#include "internal/core/core.h"
#include "internal/core/instance_settings.h"
#include "internal/db/sqlcgen/audit.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/password.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/superadmins.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

struct Owner {
  std::string org, user, token;
};

base::Result<Owner> MakeOwner(const base::Context& ctx, core::Service& svc, store::Store& st, const std::string& slug) {
  KM_ASSIGN_OR_RETURN(const testutil::SeededOwner seeded, testutil::SeedOwner(ctx, svc, st, slug));
  KM_ASSIGN_OR_RETURN(auto issued, svc.CreateAccessToken(ctx, seeded.principal, "black-box",
                                                         store::SystemNow() + std::chrono::hours(24)));
  return Owner{seeded.org, seeded.user, issued.Token};
}

base::Status Seed(const std::string& dir, const std::string& key, const std::string& url, int count,
                  const std::string& admin = "", const std::string& admin_password = "") {
  return testutil::WithService(dir, key, url, [&](const base::Context& ctx, core::Service& svc,
                                                  store::Store& st) -> base::Status {
    KM_ASSIGN_OR_RETURN(const Owner alpha, MakeOwner(ctx, svc, st, "alpha"));
    KM_ASSIGN_OR_RETURN(const Owner bravo, MakeOwner(ctx, svc, st, "bravo"));
    if (!admin.empty()) {
      KM_TRY(svc.CreateSuperadmin(ctx, authn::Principal{.Kind = "system", .Name = "seed"}, admin, admin_password));
    }
    // One record a second up to now, as a log that grew over time has them
    // (records of one millisecond tie and are ordered by id).
    KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
      const audit::Actor actor{"user", alpha.user, "Owner alpha", "192.0.2.1"};
      for (int i = 0; i < count; ++i) {
        KM_TRY(tx.Org(alpha.org).InsertAuditEvent(ctx, {.ID = secrets::NewID(),
                                                         .OrgID = alpha.org,
                                                         .Ts = tx.NowMillis() - 1000 * (count - i),
                                                         .ActorType = actor.Type,
                                                         .ActorID = actor.ID,
                                                         .ActorName = actor.Name,
                                                         .Action = "seed.event",
                                                         .TargetType = "seed",
                                                         .TargetID = std::to_string(i),
                                                         .Details = audit::EncodeDetails(actor, {{"n", i}}),
                                                         .IP = actor.IP}));
      }
      return base::Ok();
    }));
    std::printf("alpha_org=%s\nalpha_user=%s\nalpha_token=%s\nbravo_token=%s\n", alpha.org.c_str(),
                alpha.user.c_str(), alpha.token.c_str(), bravo.token.c_str());
    // With KM_SEED_OWNER_PASSWORD: alpha's owner signs in with it, and a
    // plain member "member@alpha.test" (printed as alpha_member) exists.
    if (const char* password = std::getenv("KM_SEED_OWNER_PASSWORD")) {
      const std::string member = secrets::NewID();
      KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
        auto q = tx.Org(alpha.org);
        KM_TRY(q.SetUserPassword(ctx, {.PasswordHash = secrets::HashPassword(password),
                                       .UpdatedAt = tx.NowMillis(), .OrgID = alpha.org, .ID = alpha.user}));
        return q.CreateUser(ctx, {.ID = member, .OrgID = alpha.org, .IdpID = std::nullopt, .Issuer = "",
                                  .Subject = member, .Email = "member@alpha.test", .Name = "Member",
                                  .Status = "active", .IdpValues = "[]", .OrgRole = "user",
                                  .OrgRoleSource = "local", .CreatedAt = tx.NowMillis(),
                                  .UpdatedAt = tx.NowMillis()});
      }));
      std::printf("alpha_member=%s\n", member.c_str());
    }
    // With KM_SEED_BRAVO_PASSWORD: bravo's owner signs in with it.
    if (const char* password = std::getenv("KM_SEED_BRAVO_PASSWORD")) {
      KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
        return tx.Org(bravo.org).SetUserPassword(ctx, {.PasswordHash = secrets::HashPassword(password),
                                                       .UpdatedAt = tx.NowMillis(), .OrgID = bravo.org, .ID = bravo.user});
      }));
    }
    // With KM_SEED_EXTERNAL_RESOLVER ("host:port"): the instance's only
    // external resolver.
    if (const char* resolver = std::getenv("KM_SEED_EXTERNAL_RESOLVER")) {
      const auto current = svc.InstanceSettings(ctx);
      core::UpdateInstanceSettingsInput in{.PublicURL = current->PublicURL, .ACMEEmail = current->ACMEEmail,
                                           .ExternalResolvers = {resolver}, .OrgDefaults = current->OrgDefaults,
                                           .Replication = current->Replication, .KeepReplicationSecret = true};
      KM_TRY(svc.UpdateInstanceSettings(ctx, audit::Actor{"system", "seed", "seed", ""}, in));
    }
    return base::Ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: km-api-seed <data dir> <master key> <public URL> <count> [<admin> <password>]\n");
    return 2;
  }
  auto st = argc == 7 ? Seed(argv[1], argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6])
                      : Seed(argv[1], argv[2], argv[3], std::atoi(argv[4]));
  if (!st) {
    std::fprintf(stderr, "km-api-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
