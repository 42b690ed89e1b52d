#pragma once
// The caller of an operation, its permission tests and its audit actor.

#include <string>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/authz/authz.h"
#include "platform/base/context.h"

namespace kestramar::authn {

using Kind = std::string;
inline constexpr const char* kKindUser = "user";
inline constexpr const char* kKindSupport = "support";
inline constexpr const char* kKindServiceAccount = "service_account";
inline constexpr const char* kKindSuperadmin = "superadmin";

struct Principal {
  std::string Kind;
  std::string OrgID;
  authz::Role Role;
  std::string UserID;
  std::string AccessTokenID;
  std::string ServiceAccountID;
  std::string SupportAccessID;
  std::string SuperadminID;
  std::string AdminStage;
  std::string SessionID;
  bool Manager = false;
  std::string Name;
  std::string IP;

  // A user, support or service-account principal inside an organisation.
  bool IsOrg() const;
  // Through the role, or through the network manager set when Manager is set.
  bool Can(const authz::Permission& permission) const;
  // Through the role alone.
  bool OrgWide(const authz::Permission& permission) const;
  // A fresh list: the role's permissions, then the manager set's new ones.
  std::vector<authz::Permission> Permissions() const;
  audit::Actor Actor() const;
};

// The functions below treat a null principal as absent.
bool IsOrg(const Principal* p);
bool Can(const Principal* p, const authz::Permission& permission);
audit::Actor ActorOf(const Principal* p);

// The request's principal, as the REST API stores it after resolving credentials.
base::Context With(const base::Context& ctx, Principal principal);
const Principal* FromContext(const base::Context& ctx);
// The device principal of an API call a node made through its control channel.
base::Context WithDevice(const base::Context& ctx, Principal principal);
const Principal* ViaDevice(const base::Context& ctx);

}  // namespace kestramar::authn
