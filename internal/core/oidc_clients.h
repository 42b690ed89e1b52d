#pragma once
// The applications of an organisation that sign its users in through the
// organisation's own OpenID Connect provider: their settings and the
// validation of them, the views the console shows, and the runtime view
// through which the provider reads a client with its sign-in policy.
//
// A client is "confidential" (a secret of kind "ocs" bound to its row id;
// only the verifier is stored) or "public" (no secret). Who may sign in is
// decided by the client's subjects and device check, or, for a client
// linked to an app resource, by that resource's access rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/ownership.h"
#include "internal/db/sqlcgen/oidc.h"
#include "internal/policy/oidc.h"
#include "internal/store/store.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::core {

// The optional claims a client receives; stored as JSON in the client row.
struct OIDCClaimMapping {
  bool Email = false;       // "email"
  bool Name = false;        // "name"
  bool Groups = false;      // "groups"
  std::string GroupsClaim;  // "groupsClaim", left out when empty ("groups" then)

  friend bool operator==(const OIDCClaimMapping&, const OIDCClaimMapping&) = default;
};
std::string oidcClaimMappingJSON(const OIDCClaimMapping& m);
// A text that is not such a JSON object gives the empty mapping.
OIDCClaimMapping parseOIDCClaimMapping(std::string_view json);

struct OIDCClientInput {
  std::string Name;
  std::string Type;  // "confidential" or "public"
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> PostLogoutRedirectURIs;
  std::string BackchannelLogoutURI;
  std::vector<std::string> Scopes;
  OIDCClaimMapping Claims;
  bool SilentLogin = false;
  bool RequireFreshInteractive = false;
  bool NonceOptional = false;
  std::optional<std::int64_t> MaxSessionAgeS;
  std::string DeviceCheckID;
  std::string SigningAlg;  // "RS256" or "ES256"
  std::int64_t IDTokenTTLS = 0;
  std::int64_t AccessTokenTTLS = 0;
  std::int64_t RefreshTokenTTLS = 0;
  std::vector<SubjectRef> Subjects;
  std::string ResourceID;

  // Normalises the input in place (trims, fills defaults, sorts scopes)
  // and checks it rule by rule; the first failing rule is the 400 error.
  base::Status validate(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id, bool creating);

  friend bool operator==(const OIDCClientInput&, const OIDCClientInput&) = default;
};

struct OIDCClientView {
  OIDCClientInput Input;  // normalised
  std::string ID;         // row id
  std::string ClientID;   // public client id
  std::string Issuer;
  std::string ResourceName;
  std::vector<SubjectView> SubjectViews;  // in the order of Input.Subjects
  std::int64_t ActiveSessions = 0;
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
};

// The client as the provider reads it.
struct OIDCClientRuntime {
  sqlcgen::OidcClient Row;
  OIDCClientInput Input;

  policy::OIDCClient Policy() const;
};

// The sign-in policy of a client's settings.
policy::OIDCClient OIDCClientPolicy(const OIDCClientInput& in);

// The trimmed URI when it is absolute, has no fragment, and uses http or
// https with a host (other schemes, which need no host, only when
// `other_schemes`); else 400 invalid_uri on `field`.
base::Result<std::string> validURI(std::string_view field, std::string_view text, bool other_schemes);

// The settings of a stored client, with its subjects and resource link
// picked from the organisation's rows.
OIDCClientInput oidcClientInput(const sqlcgen::OidcClient& row, const std::vector<sqlcgen::OidcClientSubject>& subjects,
                                const std::vector<sqlcgen::OidcClientResource>& links);

// Whether `secret` is the secret of the confidential client `row`: a
// public client, a client without a secret, a malformed secret, one bound
// to another row and a wrong one are all false.
bool oidcClientSecretMatches(const sqlcgen::OidcClient& row, std::string_view secret);

// The kind of client secrets and the name and associated data of the
// instance's OIDC crypto key.
inline constexpr std::string_view kOIDCClientSecretKind = "ocs";
inline constexpr std::string_view kOIDCCryptoKeyName = "oidc_crypto_key";

}  // namespace kestramar::core
