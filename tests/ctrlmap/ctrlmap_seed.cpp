// Prepares a data directory as a new user would before the nodes connect:
// an organisation with its owner and a network, a reusable pre-auth key of
// that network, two machines enrolled with the key ("host-a", serving the
// resource "web", and "newcomer"), and a rule that lets the newcomer reach
// the resource. Prints "name=value" lines: auth_key, then host_machine and
// newcomer_machine (machine private keys, hex) and host_node (the host's
// node key, text), so that a peer can speak as those machines, then org
// (the organisation's id) and owner_token (a personal access token of its
// owner) for the REST API.
//
//   km-ctrlmap-seed <data dir> <master key, base64> <public URL>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/controlproto/keys.h"
#include "internal/core/access_rules.h"
#include "internal/core/access_tokens.h"
#include "internal/core/auth_keys.h"
#include "internal/core/core.h"
#include "internal/core/networks.h"
#include "internal/core/registration.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"
#include "tests/common/seeded_service.h"

namespace {

using namespace kestramar;

struct Seeded {
  std::string auth_key, host_machine, newcomer_machine, host_node, org, owner_token;
};

struct enrolled {
  std::string machine;  // private key, hex
  std::string node;     // node key, text
  std::string device;
};

// Registers a fresh machine with the pre-auth key, as its agent would.
base::Result<enrolled> Enroll(const base::Context& ctx, core::Service& svc, store::Store& st,
                              const std::string& auth_key, const std::string& hostname) {
  const controlproto::MachinePrivate machine = controlproto::NewMachinePrivate();
  core::RegisterInput reg;
  reg.Machine = machine.Public();
  reg.Req.version = 1;
  reg.Req.nodeKey = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  reg.Req.hostinfo.hostname = hostname;
  reg.Req.authKey = auth_key;
  reg.IP = "127.0.0.1";
  KM_TRY(svc.Register(ctx, reg));
  KM_ASSIGN_OR_RETURN(auto device, st.Auth().GetDeviceByMachineKey(ctx, machine.Public().String()));
  const auto& b = machine.bytes();
  return enrolled{base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())),
                  reg.Req.nodeKey.String(), device.ID};
}

base::Result<Seeded> Seed(const base::Context& ctx, core::Service& svc, store::Store& st) {
  KM_ASSIGN_OR_RETURN(const testutil::SeededOwner owner, testutil::SeedOwner(ctx, svc, st, "acme"));
  KM_ASSIGN_OR_RETURN(auto network, svc.CreateNetwork(ctx, owner.principal, "lab", "", std::nullopt));
  core::AuthKeyInput key;
  key.Description = "nodes";
  key.Reusable = true;
  key.ExpiresAt = store::SystemNow() + std::chrono::hours(24);
  key.NetworkID = network.ID;
  KM_ASSIGN_OR_RETURN(auto issued, svc.CreateAuthKey(ctx, owner.principal, key));
  KM_ASSIGN_OR_RETURN(const enrolled host, Enroll(ctx, svc, st, issued.Token, "host-a"));
  KM_ASSIGN_OR_RETURN(const enrolled newcomer, Enroll(ctx, svc, st, issued.Token, "newcomer"));

  core::ResourceInput web;
  web.Name = "web";
  web.HostDeviceID = host.device;
  web.Ports = {core::PortSpec{.Protocol = "tcp", .From = 8080, .Mode = "raw"}};
  KM_ASSIGN_OR_RETURN(auto resource, svc.CreateResource(ctx, owner.principal, web));
  // Nodes of a network are named in rules one by one ("everyone" opens an
  // app only through its public names, never through the mesh).
  core::AccessRuleInput rule;
  rule.Subject = {"device", newcomer.device};
  rule.ResourceID = resource.ID;
  KM_TRY(svc.CreateAccessRule(ctx, owner.principal, rule));
  KM_ASSIGN_OR_RETURN(auto token, svc.CreateAccessToken(ctx, owner.principal, "seed",
                                                         store::SystemNow() + std::chrono::hours(24)));
  return Seeded{issued.Token, host.machine, newcomer.machine, host.node, owner.org, token.Token};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: km-ctrlmap-seed <data dir> <master key> <public URL>\n");
    return 2;
  }
  Seeded out;
  auto st = testutil::WithService(argv[1], argv[2], argv[3],
                                  [&](const base::Context& ctx, core::Service& svc, store::Store& s) -> base::Status {
                                    KM_ASSIGN_OR_RETURN(out, Seed(ctx, svc, s));
                                    return base::Ok();
                                  });
  if (!st) {
    std::fprintf(stderr, "km-ctrlmap-seed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("auth_key=%s\nhost_machine=%s\nnewcomer_machine=%s\nhost_node=%s\norg=%s\nowner_token=%s\n",
              out.auth_key.c_str(), out.host_machine.c_str(), out.newcomer_machine.c_str(), out.host_node.c_str(),
              out.org.c_str(), out.owner_token.c_str());
  return 0;
}
