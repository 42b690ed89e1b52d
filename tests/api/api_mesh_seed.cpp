// Prepares a data directory for the black-box test of the mesh operations:
// organisation "alpha" with its owner (the admin) and a member, a personal
// access token of each, a pending device registration of an agent, and an
// enrolled instance gateway that hosts WireGuard devices. Prints one
// "name=value" line each: admin_token, user_token, user_id, user_code,
// gateway_id.
//
//   km-api-mesh-seed <data dir> <master key, base64> <public URL>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/authn/authn.h"
#include "internal/core/access_tokens.h"
#include "internal/core/core.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/registration.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

// A register call of machine `n` from 192.0.2.50; with a node token, the
// enrolment of a gateway.
core::RegisterInput RegisterOf(int n, const std::string& hostname, const std::string& node_token = "") {
  const auto key = [&](std::uint8_t kind) {
    controlproto::KeyBytes b{};
    b[0] = static_cast<std::uint8_t>(n);
    b[31] = kind;
    return b;
  };
  core::RegisterInput in;
  in.Machine = controlproto::MachineKey::FromBytes(key(1));
  in.Req.version = 1;
  in.Req.nodeKey = controlproto::NodeKey::FromBytes(key(2));
  in.Req.discoKey = controlproto::DiscoKey::FromBytes(key(3));
  in.Req.hostinfo.hostname = hostname;
  in.Req.hostinfo.os = "linux";
  in.Req.hostinfo.agentVersion = "0.7.3";
  in.Req.nodeToken = node_token;
  in.IP = "192.0.2.50";
  return in;
}

base::Status Seed(const std::string& dir, const std::string& key, const std::string& url) {
  return testutil::WithService(
      dir, key, url, [&](const base::Context& ctx, core::Service& svc, store::Store& st) -> base::Status {
        KM_ASSIGN_OR_RETURN(const testutil::SeededOwner owner, testutil::SeedOwner(ctx, svc, st, "alpha"));
        const auto expiry = store::SystemNow() + std::chrono::hours(24);
        KM_ASSIGN_OR_RETURN(auto admin_token,
                            svc.CreateAccessToken(ctx, owner.principal, "black-box", expiry));

        authn::Principal member = owner.principal;
        member.UserID = "user-member";
        member.Role = authz::Role("user");
        member.Name = "Member";
        KM_TRY(
            testutil::SeedUser(ctx, st, owner.org, member.UserID, "member@example.test", "Member", "user"));
        KM_ASSIGN_OR_RETURN(auto user_token, svc.CreateAccessToken(ctx, member, "black-box", expiry));

        KM_ASSIGN_OR_RETURN(const auto pending, svc.Register(ctx, RegisterOf(1, "laptop")));

        core::SharedGatewayInput gw{.Name = "Edge",
                                    .Hostname = "edge.example.test",
                                    .PublicAddresses = {"198.51.100.7"},
                                    .Relay = true,
                                    .RegionCode = "eu",
                                    .AllOrgs = true,
                                    .WireGuard = true};
        const authn::Principal root{.Kind = authn::kKindSuperadmin, .SuperadminID = "seed", .Name = "seed"};
        KM_ASSIGN_OR_RETURN(const auto made, svc.CreateSharedGateway(ctx, root.Actor(), gw));
        KM_TRY(svc.Register(ctx, RegisterOf(2, "edge", made.Token)));

        std::printf("admin_token=%s\nuser_token=%s\nuser_id=%s\nuser_code=%s\ngateway_id=%s\n",
                    admin_token.Token.c_str(), user_token.Token.c_str(), member.UserID.c_str(),
                    pending.userCode.c_str(), made.Gateway.Gateway.ID.c_str());
        return base::Ok();
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: km-api-mesh-seed <data dir> <master key> <public URL>\n");
    return 2;
  }
  if (auto st = Seed(argv[1], argv[2], argv[3]); !st) {
    std::fprintf(stderr, "km-api-mesh-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
