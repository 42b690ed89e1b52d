// Prepares a data directory for the node agent's tests against the running
// server: organisation "alpha" with its owner and a member and a personal
// access token of each, a network with a reusable and a single-use pre-auth
// key, an enrolled "host-a" serving the resource "web" that the owner and
// the member may reach, and the enrolment token of a shared node (a shared
// gateway not enrolled yet). Prints one "name=value" line each:
// owner_token, member_token, auth_key, auth_key_once, node_token, host_node.
//
//   km-agent-seed <data dir> <master key, base64> <public URL>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/authn/authn.h"
#include "internal/controlproto/keys.h"
#include "internal/core/access_rules.h"
#include "internal/core/access_tokens.h"
#include "internal/core/auth_keys.h"
#include "internal/core/core.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/networks.h"
#include "internal/core/registration.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

struct Seeded {
  std::string owner_token, member_token, auth_key, auth_key_once, node_token, host_node;
};

base::Result<std::string> Key(const base::Context& ctx, core::Service& svc, const authn::Principal& owner,
                              const std::string& network, bool reusable) {
  core::AuthKeyInput key;
  key.Description = reusable ? "nodes" : "one node";
  key.Reusable = reusable;
  key.ExpiresAt = store::SystemNow() + std::chrono::hours(24);
  key.NetworkID = network;
  KM_ASSIGN_OR_RETURN(auto issued, svc.CreateAuthKey(ctx, owner, key));
  return issued.Token;
}

base::Result<Seeded> Seed(const base::Context& ctx, core::Service& svc, store::Store& st) {
  Seeded out;
  KM_ASSIGN_OR_RETURN(const testutil::SeededOwner owner, testutil::SeedOwner(ctx, svc, st, "alpha"));
  const auto expiry = store::SystemNow() + std::chrono::hours(24);
  KM_ASSIGN_OR_RETURN(auto owner_token, svc.CreateAccessToken(ctx, owner.principal, "agent tests", expiry));
  out.owner_token = owner_token.Token;

  authn::Principal member = owner.principal;
  member.UserID = "user-member";
  member.Role = authz::Role("user");
  member.Name = "Member";
  KM_TRY(testutil::SeedUser(ctx, st, owner.org, member.UserID, "member@example.test", "Member", "user"));
  KM_ASSIGN_OR_RETURN(auto member_token, svc.CreateAccessToken(ctx, member, "agent tests", expiry));
  out.member_token = member_token.Token;

  KM_ASSIGN_OR_RETURN(auto network, svc.CreateNetwork(ctx, owner.principal, "lab", "", std::nullopt));
  KM_ASSIGN_OR_RETURN(out.auth_key, Key(ctx, svc, owner.principal, network.ID, true));
  KM_ASSIGN_OR_RETURN(out.auth_key_once, Key(ctx, svc, owner.principal, network.ID, false));

  // "host-a", enrolled with the reusable key as its agent would.
  core::RegisterInput reg;
  reg.Machine = controlproto::NewMachinePrivate().Public();
  reg.Req.version = 1;
  reg.Req.nodeKey = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  reg.Req.hostinfo.hostname = "host-a";
  reg.Req.hostinfo.os = "linux";
  reg.Req.authKey = out.auth_key;
  reg.IP = "127.0.0.1";
  KM_TRY(svc.Register(ctx, reg));
  KM_ASSIGN_OR_RETURN(auto host, st.Auth().GetDeviceByMachineKey(ctx, reg.Machine.String()));
  out.host_node = reg.Req.nodeKey.String();

  core::ResourceInput web;
  web.Name = "web";
  web.HostDeviceID = host.ID;
  web.Ports = {core::PortSpec{.Protocol = "tcp", .From = 8080, .Mode = "raw"}};
  KM_ASSIGN_OR_RETURN(auto resource, svc.CreateResource(ctx, owner.principal, web));
  for (const std::string& user : {owner.user, member.UserID}) {
    core::AccessRuleInput rule;
    rule.Subject = {"user", user};
    rule.ResourceID = resource.ID;
    KM_TRY(svc.CreateAccessRule(ctx, owner.principal, rule));
  }

  const authn::Principal root{.Kind = authn::kKindSuperadmin, .SuperadminID = "seed", .Name = "seed"};
  core::SharedGatewayInput gw{.Name = "Edge",
                              .Hostname = "edge.example.test",
                              .PublicAddresses = {"198.51.100.7"},
                              .Relay = true,
                              .RegionCode = "eu",
                              .AllOrgs = true};
  KM_ASSIGN_OR_RETURN(const auto made, svc.CreateSharedGateway(ctx, root.Actor(), gw));
  out.node_token = made.Token;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: km-agent-seed <data dir> <master key> <public URL>\n");
    return 2;
  }
  Seeded out;
  auto st = testutil::WithService(argv[1], argv[2], argv[3],
                                  [&](const base::Context& ctx, core::Service& svc, store::Store& s) -> base::Status {
                                    KM_ASSIGN_OR_RETURN(out, Seed(ctx, svc, s));
                                    return base::Ok();
                                  });
  if (!st) {
    std::fprintf(stderr, "km-agent-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("owner_token=%s\nmember_token=%s\nauth_key=%s\nauth_key_once=%s\nnode_token=%s\nhost_node=%s\n",
              out.owner_token.c_str(), out.member_token.c_str(), out.auth_key.c_str(), out.auth_key_once.c_str(),
              out.node_token.c_str(), out.host_node.c_str());
  return 0;
}
