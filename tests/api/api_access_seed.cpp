// Prepares a data directory for the access black-box test: the instance,
// organisations "alpha" and "bravo" with an owner and a personal access
// token each, a third organisation "charlie" to share with, a second admin of alpha with a token of its own, and a
// stationary device of alpha's owner to host apps. Prints one "name=value"
// line each: alpha_org, alpha_user, alpha_token, alpha_admin_token,
// alpha_device, bravo_user, bravo_token.
//
//   km-api-access-seed <data dir> <master key, base64> <public URL>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/core/access_tokens.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/secrets/ids.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

// Issues a personal access token in the name of p, valid for 24 hours from the store's clock, and
// returns only its text. An error from CreateAccessToken goes back to the caller instead of a
// token.
base::Result<std::string> TokenOf(const base::Context& ctx, core::Service& svc, const authn::Principal& p) {
  KM_ASSIGN_OR_RETURN(auto issued,
                      svc.CreateAccessToken(ctx, p, "black-box", store::SystemNow() + std::chrono::hours(24)));
  return issued.Token;
}

// Runs every step inside the callback of WithService, which supplies the context, service and
// store. The steps build on each other: organisations first, then the rows of the admin and the
// device, then the tokens, then the output. The first failing step ends the callback with its
// error, so the lines are printed in full or not at all.
base::Status Seed(const std::string& dir, const std::string& key, const std::string& url) {
  return testutil::WithService(dir, key, url, [&](const base::Context& ctx, core::Service& svc,
                                                  store::Store& st) -> base::Status {
    KM_ASSIGN_OR_RETURN(const testutil::SeededOwner alpha, testutil::SeedOwner(ctx, svc, st, "alpha"));
    KM_ASSIGN_OR_RETURN(const testutil::SeededOwner bravo, testutil::SeedOwner(ctx, svc, st, "bravo"));
    // Only the success of this call counts: charlie has to exist, but nothing later needs its
    // owner or prints its ids.
    KM_TRY(testutil::SeedOwner(ctx, svc, st, "charlie"));
    // Starts as a copy of the owner's principal, so whatever is not overwritten here, such as the
    // organisation, stays that of alpha.
    authn::Principal admin = alpha.principal;
    admin.UserID = secrets::NewID();
    admin.Role = authz::Role("admin");
    admin.Name = "Admin alpha";
    const std::string device = secrets::NewID();
    // Both rows go into one write, and it comes before the tokens because admin names a user id
    // that has no row until then.
    KM_TRY(st.Write(ctx, [&](store::Tx& tx) -> base::Status {
      // The row has to agree with the principal built above: same id, name and role. The fresh id
      // also serves as the subject.
      KM_TRY(tx.Org(alpha.org).CreateUser(ctx, {.ID = admin.UserID,
                                                .OrgID = alpha.org,
                                                .IdpID = std::nullopt,
                                                .Issuer = "",
                                                .Subject = admin.UserID,
                                                .Email = "admin@alpha.example.test",
                                                .Name = admin.Name,
                                                .Status = "active",
                                                .IdpValues = "[]",
                                                .OrgRole = "admin",
                                                .OrgRoleSource = "local",
                                                .CreatedAt = tx.NowMillis(),
                                                .UpdatedAt = tx.NowMillis()}));
      sqlcgen::CreateDeviceParams d;
      d.ID = device;
      d.OrgID = alpha.org;
      d.Name = "alpha-host";
      d.Kind = "stationary_user";
      d.OwnerUserID = alpha.user;
      d.MachineKey = "mkey:alpha-host";
      d.NodeKey = "nodekey:alpha-host";
      d.IPv4 = "100.64.0.10";
      d.IPv6 = "fd7a:115c:a1e0::10";
      d.HostCapabilities = "[]";
      // The device is stored as already approved, so no approval step has to follow.
      d.Approved = 1;
      d.ApprovedBy = "auto";
      d.CreatedAt = tx.NowMillis();
      d.UpdatedAt = tx.NowMillis();
      return tx.Org(alpha.org).CreateDevice(ctx, d);
    }));
    KM_ASSIGN_OR_RETURN(const std::string alpha_token, TokenOf(ctx, svc, alpha.principal));
    KM_ASSIGN_OR_RETURN(const std::string admin_token, TokenOf(ctx, svc, admin));
    KM_ASSIGN_OR_RETURN(const std::string bravo_token, TokenOf(ctx, svc, bravo.principal));
    std::printf("alpha_org=%s\nalpha_user=%s\nalpha_token=%s\nalpha_admin_token=%s\nalpha_device=%s\n"
                "bravo_user=%s\nbravo_token=%s\n",
                alpha.org.c_str(), alpha.user.c_str(), alpha_token.c_str(), admin_token.c_str(), device.c_str(),
                bravo.user.c_str(), bravo_token.c_str());
    return base::Ok();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name too, so 4 means three arguments. Wrong usage exits with 2 and
  // failed seeding with 1, which lets a calling script tell them apart.
  if (argc != 4) {
    std::fprintf(stderr, "usage: km-api-access-seed <data dir> <master key> <public URL>\n");
    return 2;
  }
  if (auto st = Seed(argv[1], argv[2], argv[3]); !st) {
    std::fprintf(stderr, "km-api-access-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
