#pragma once
// The upstream identity providers an organisation configures: the preset
// table, the settings given to create or update one and their validation,
// and what the operations of Service (core.h) return.
//
// The issuer of a provider is fixed while it has users who are not
// deleted, since users are identified by issuer and subject.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/idps.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::oidc {
class HTTPClient;
}

namespace kestramar::store {
class OrgQ;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

// One preset of the console's provider form. The issuer hint shows the
// form of the provider's issuer URL with placeholders.
struct IdpPreset {
  std::string_view Name;
  std::string_view Label;
  std::string_view IssuerHint;
  std::vector<std::string_view> Scopes;
  std::string_view RolesClaimPath;
  std::string_view RolesClaimFormat;
  std::string_view NotesKey;
};
// The seven presets, served as they are to the console.
const std::vector<IdpPreset>& IdpPresets();

struct RoleMapping {
  std::string Value;    // kept as given: matching is exact
  std::string OrgRole;  // "user", "auditor", "admin" or "owner"
  friend bool operator==(const RoleMapping&, const RoleMapping&) = default;
};

// The settings of a provider as given to create or update it.
struct IdpInput {
  std::string Name;
  std::string Preset;
  std::string Issuer;
  std::string ClientID;
  // Absent keeps the stored secret on update; empty removes it; any other
  // text replaces it.
  std::optional<std::string> ClientSecret;
  std::vector<std::string> Scopes;
  std::string RolesClaimPath;
  std::string RolesClaimFormat;
  bool Enabled = false;
  std::vector<RoleMapping> RoleMappings;
  bool Passkeys = false;
  std::int64_t PasskeyMaxAgeS = 0;  // 0: the default window
  std::string NetworkResourceID;    // empty: none
};

// A stored provider with its role mappings (ordered by value).
struct IdpView {
  sqlcgen::Idp Idp;
  std::vector<sqlcgen::IdpRoleMapping> RoleMappings;
};

// The passkey window: its default and its bounds, in seconds.
inline constexpr std::int64_t kDefaultPasskeyMaxAgeS = 2'592'000;
inline constexpr std::int64_t kMinPasskeyMaxAgeS = 3'600;
inline constexpr std::int64_t kMaxPasskeyMaxAgeS = 31'536'000;

// Checks the settings in their fixed order and normalises them in place
// (name and issuer trimmed, "openid" put first when missing, a window of 0
// made the default); the first refusal is a 400 naming the field.
base::Status validate(IdpInput& in);
// 400 invalid_issuer unless an absolute https URL, or http on localhost or
// a loopback address, with a port (when given) from 1 to 65535.
base::Status validIssuer(std::string_view issuer);
// 400 invalid_issuer with the guard's reason ("the address is not public")
// when the issuer's host is an address, or "localhost", that the
// identity-provider client `http` would never connect to: every sign-in
// would fail. Providers reached over the mesh (a network resource given)
// are checked by their own rule instead; names are checked at connect time.
base::Status reachableIssuer(const oidc::HTTPClient* http, const IdpInput& in);
// 403 owner_required when a mapping gives "owner" and the caller is
// neither an owner nor a support access.
base::Status ownerOnlyMapping(const authn::Principal& p, const std::vector<RoleMapping>& mappings);
// Whether the caller may map values to "owner".
bool mayMapOwner(const authn::Principal& p);

// Inside the caller's write, at its time: a new provider of `org_id` from
// validated settings (the secret sealed when given and not empty), its
// role mappings, and "org.idp" queued; the new id. The network resource is
// the caller's to store.
base::Result<std::string> insertIdp(const base::Context& ctx, store::Tx& tx, std::string_view org_id, bool enabled,
                                    std::optional<std::string> bootstrap_invitation_id, const IdpInput& in);
// Replaces the provider's role mappings with `mappings`, in their order.
base::Status writeRoleMappings(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                               std::string_view idp_id, const std::vector<RoleMapping>& mappings);

}  // namespace kestramar::core
