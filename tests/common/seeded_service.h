#pragma once
// The domain service over a data directory, for the tools that prepare a
// directory for a black-box test before the server starts on it.

#include <filesystem>
#include <functional>
#include <string>

#include "internal/authn/authn.h"
#include "internal/controlproto/keys.h"
#include "internal/core/access_rules.h"
#include "internal/core/auth_keys.h"
#include "internal/core/core.h"
#include "internal/core/networks.h"
#include "internal/core/registration.h"
#include "internal/core/resources.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::testutil {

// Opens (and migrates) the database in `dir` with the master key (base64),
// makes sure the instance exists, runs `fn`, then closes the service and
// the database. The first failure is returned.
inline base::Status WithService(const std::string& dir, const std::string& key, const std::string& public_url,
                                const std::function<base::Status(const base::Context&, core::Service&,
                                                                 store::Store&)>& fn) {
  const base::Context ctx = base::Context::Background();
  std::filesystem::create_directories(dir);
  KM_ASSIGN_OR_RETURN(auto database, db::Open(ctx, dir));
  KM_ASSIGN_OR_RETURN(const std::string key_bytes, base::Base64Decode(key));
  KM_ASSIGN_OR_RETURN(auto box, secrets::NewBox(key_bytes, "db"));
  events::Bus bus;
  auto st = store::New(*database, box, bus);
  base::Status result = [&]() -> base::Status {
    auto svc = core::New(*st, base::Logger(), public_url);
    KM_TRY(svc->EnsureInstance(ctx));
    base::Status done = fn(ctx, *svc, *st);
    svc->Close();
    return done;
  }();
  KM_TRY(database->Close());
  return result;
}

// An active local user of the organisation with the organisation role.
inline base::Status SeedUser(const base::Context& ctx, store::Store& st, const std::string& org,
                             const std::string& id, const std::string& email, const std::string& name,
                             const std::string& role) {
  return st.Write(ctx, [&](store::Tx& tx) -> base::Status {
    return tx.Org(org).CreateUser(ctx, {.ID = id,
                                        .OrgID = org,
                                        .IdpID = std::nullopt,
                                        .Issuer = "",
                                        .Subject = id,
                                        .Email = email,
                                        .Name = name,
                                        .Status = "active",
                                        .IdpValues = "[]",
                                        .OrgRole = role,
                                        .OrgRoleSource = "local",
                                        .CreatedAt = tx.NowMillis(),
                                        .UpdatedAt = tx.NowMillis()});
  });
}

// An organisation with the slug and its local owner: the ids and the
// owner's principal (of a session named "seed").
struct SeededOwner {
  std::string org, user;
  authn::Principal principal;
};

inline base::Result<SeededOwner> SeedOwner(const base::Context& ctx, core::Service& svc, store::Store& st,
                                           const std::string& slug) {
  authn::Principal root;
  root.Kind = authn::kKindSuperadmin;
  root.SuperadminID = "seed";
  root.Name = "seed";
  KM_ASSIGN_OR_RETURN(auto org, svc.CreateOrg(ctx, root, "Org " + slug, slug));
  SeededOwner out{org.ID, "user-" + slug, {}};
  KM_TRY(SeedUser(ctx, st, org.ID, out.user, slug + "@example.test", "Owner " + slug, "owner"));
  out.principal.Kind = authn::kKindUser;
  out.principal.OrgID = org.ID;
  out.principal.Role = authz::Role("owner");
  out.principal.UserID = out.user;
  out.principal.SessionID = "seed";
  out.principal.Name = "Owner " + slug;
  return out;
}

// An organisation (`slug`) whose owner's app "web" runs on a host device
// (registered into a network of its own with a pre-auth key, named
// `hostname`) on TCP 8080 in "http" mode, open to the owner by one rule.
struct SeededWebApp {
  SeededOwner owner;
  std::string host;  // the host device's id
  core::ResourceView resource;
};

inline base::Result<SeededWebApp> SeedWebApp(const base::Context& ctx, core::Service& svc, store::Store& st,
                                             const std::string& slug, const std::string& hostname) {
  KM_ASSIGN_OR_RETURN(SeededOwner owner, SeedOwner(ctx, svc, st, slug));
  KM_ASSIGN_OR_RETURN(auto network, svc.CreateNetwork(ctx, owner.principal, "lab", "", std::nullopt));
  core::AuthKeyInput key;
  key.Description = "hosts";
  key.Reusable = true;
  key.ExpiresAt = store::SystemNow() + std::chrono::hours(24);
  key.NetworkID = network.ID;
  KM_ASSIGN_OR_RETURN(auto issued, svc.CreateAuthKey(ctx, owner.principal, key));

  core::RegisterInput reg;
  reg.Machine = controlproto::NewMachinePrivate().Public();
  reg.Req.version = 1;
  reg.Req.nodeKey = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  reg.Req.hostinfo.hostname = hostname;
  reg.Req.hostinfo.os = "linux";
  reg.Req.authKey = issued.Token;
  reg.IP = "127.0.0.1";
  KM_TRY(svc.Register(ctx, reg));
  KM_ASSIGN_OR_RETURN(auto host, st.Auth().GetDeviceByMachineKey(ctx, reg.Machine.String()));

  core::ResourceInput web;
  web.Name = "web";
  web.HostDeviceID = host.ID;
  web.Ports = {core::PortSpec{.Protocol = "tcp", .From = 8080, .Mode = "http"}};
  KM_ASSIGN_OR_RETURN(core::ResourceView resource, svc.CreateResource(ctx, owner.principal, web));
  core::AccessRuleInput rule;
  rule.Subject = {"user", owner.user};
  rule.ResourceID = resource.ID;
  KM_TRY(svc.CreateAccessRule(ctx, owner.principal, rule));
  if (resource.Ports.empty()) return base::Fail("the app was made without its port");
  return SeededWebApp{std::move(owner), host.ID, std::move(resource)};
}

}  // namespace kestramar::testutil
