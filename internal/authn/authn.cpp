/*
 * Decides what a principal may do, describes it for the audit log and carries it in a request
 * context. IsOrg gates the permission checks, which read the role and, for managers, the network
 * manager set as well. Actor maps the principal's kind to the record that the audit writer stores.
 * The free functions accept a null pointer and treat it as an anonymous actor without permissions.
 */
#include "internal/authn/authn.h"

#include <algorithm>

namespace kestramar::authn {
namespace {

// Two keys of the same type, so one context can hold both principals without one replacing the
// other.
const base::ContextKey<Principal> kRequestPrincipal;
const base::ContextKey<Principal> kDevicePrincipal;

bool Contains(const std::vector<authz::Permission>& list, const authz::Permission& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

bool Principal::IsOrg() const {
  return !OrgID.empty() && (Kind == kKindUser || Kind == kKindSupport || Kind == kKindServiceAccount);
}

bool Principal::OrgWide(const authz::Permission& permission) const {
  return IsOrg() && Contains(Role.Permissions(), permission);
}

bool Principal::Can(const authz::Permission& permission) const {
  if (!IsOrg()) return false;
  return Contains(Role.Permissions(), permission) ||
         (Manager && Contains(authz::NetworkManagerPermissions(), permission));
}

std::vector<authz::Permission> Principal::Permissions() const {
  std::vector<authz::Permission> out = Role.Permissions();
  if (IsOrg() && Manager) {
    for (const auto& p : authz::NetworkManagerPermissions()) {
      // A permission the role already has is not added twice; the role's own come first.
      if (!Contains(out, p)) out.push_back(p);
    }
  }
  return out;
}

audit::Actor Principal::Actor() const {
  if (Kind == kKindUser) return {"user", UserID, Name, IP, ""};
  // Support carries the access id, which EncodeDetails writes under "support_access_id"; the
  // superadmin kind below leaves it empty.
  if (Kind == kKindSupport) return {"superadmin", SuperadminID, Name, IP, SupportAccessID};
  if (Kind == kKindSuperadmin) return {"superadmin", SuperadminID, Name, IP, ""};
  if (Kind == kKindServiceAccount) return {"service_account", ServiceAccountID, Name, IP, ""};
  return {"anonymous", "", "", IP, ""};
}

bool IsOrg(const Principal* p) { return p && p->IsOrg(); }
bool Can(const Principal* p, const authz::Permission& permission) { return p && p->Can(permission); }
audit::Actor ActorOf(const Principal* p) { return p ? p->Actor() : audit::Actor{"anonymous", "", "", "", ""}; }

base::Context With(const base::Context& ctx, Principal principal) {
  return ctx.WithValue(kRequestPrincipal, std::move(principal));
}
const Principal* FromContext(const base::Context& ctx) { return ctx.Value(kRequestPrincipal); }
base::Context WithDevice(const base::Context& ctx, Principal principal) {
  return ctx.WithValue(kDevicePrincipal, std::move(principal));
}
const Principal* ViaDevice(const base::Context& ctx) { return ctx.Value(kDevicePrincipal); }

}  // namespace kestramar::authn
