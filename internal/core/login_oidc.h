#pragma once
// The hand-off between the local sign-in and the organisation's own OpenID
// Connect provider: the stored authorization request as the sign-in reads
// it, the sign-in that completes one, and the narrow interface through which
// the sign-in asks the provider whether a user may use a client and has it
// complete the request. The service's own implementation (oidcflow.h)
// serves unless another is installed (Service::SetOIDCSignIn, for tests).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/actor.h"
#include "internal/db/sqlcgen/records_fwd.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

struct LoginResult;

// The parameters of an authorization request, kept as a JSON object in the
// row's `request` column; members marked so are left out when empty.
struct OIDCRequest {
  std::string ClientID;                       // "clientId": the public client id
  std::string RedirectURI;                    // "redirectUri"
  std::string State;                          // "state"
  std::string Nonce;                          // "nonce"
  std::string ResponseType;                   // "responseType"
  std::string ResponseMode;                   // "responseMode", left out when empty
  std::vector<std::string> Scopes;            // "scopes"
  std::string CodeChallenge;                  // "codeChallenge"
  std::string CodeChallengeMethod;            // "codeChallengeMethod"
  std::vector<std::string> Prompt;            // "prompt", left out when empty
  std::optional<std::uint64_t> MaxAge;        // "maxAge" in seconds, left out when absent
  std::vector<std::string> ACRValues;         // "acrValues", left out when empty
  std::string LoginHint;                      // "loginHint", left out when empty
  std::string Browser;                        // "browser": browserHash of the starting browser

  friend bool operator==(const OIDCRequest&, const OIDCRequest&) = default;
};
std::string oidcRequestJSON(const OIDCRequest& r);
// The parameters of a stored text; a text that is not such an object, or a
// member of another type, leaves them all empty.
OIDCRequest decodeOIDCRequest(std::string_view json);

// One stored authorization request: its row, the parameters above, and
// what a completion set (empty until then).
struct OIDCAuthRequest : OIDCRequest {
  std::string ID;
  std::string OrgID;
  std::string ClientRowID;
  std::string UserID;
  std::string DeviceID;
  std::string Kind;
  std::string ACR;
  std::string SessionID;
  std::vector<std::string> AMR;
  base::TimePoint AuthTime{};
  base::TimePoint Created{};

  // A user completed the request.
  bool Done() const { return !UserID.empty(); }
  // Whether the browser binding of `ctx` is the one that started the
  // request: its browserHash equals the stored one, compared in constant
  // time over the whole text. False without a binding.
  bool FromBrowser(const base::Context& ctx) const;
};
// The request of a row, column by column.
OIDCAuthRequest oidcAuthRequestOf(const sqlcgen::OidcAuthRequest& row);

// Who completes a request and how.
struct OIDCLogin {
  std::string UserID;
  std::string DeviceID;  // empty for interactive sign-ins
  std::string Kind;      // "silent" or "interactive"
  std::string ACR;
  std::vector<std::string> AMR;
  base::TimePoint AuthTime{};
};
// What a sign-in in a browser (password, code, passkey, or a reused web
// session) completes a request with.
inline constexpr std::string_view kOIDCKindInteractive = "interactive";
inline constexpr std::string_view kACRInteractive = "kestramar:interactive";

// The provider's side of a sign-in that carries an authorization request.
// Both calls run inside the sign-in's write transaction.
class OIDCSignIn {
 public:
  virtual ~OIDCSignIn() = default;
  // Whether the user may use the client (its row id), judged at `now` for
  // a sign-in authenticated at `auth_time`.
  virtual base::Result<bool> oidcUserAllowed(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                             std::string_view client_row_id, std::string_view user_id,
                                             base::TimePoint auth_time, base::TimePoint now) = 0;
  // Creates the provider's session and completes the request once: 404
  // not_found ("authorization request") when it is missing or expired, 409
  // login_done when it was completed already; audits "oidc.login".
  virtual base::Status completeOIDCAuthRequestTx(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                                 std::string_view request_id, const OIDCLogin& login,
                                                 const audit::Actor& actor) = 0;
  // Inside the completion write of an upstream sign-in for the request
  // `request_id`: completes it with the user, AMR and authentication time
  // (the transaction's time when unset) when the client admits the user,
  // else sets `result.OIDCDenied` and audits "oidc.login.denied"; a request
  // missing or expired fails with LoginError "login_expired" carrying the
  // organisation's slug.
  virtual base::Status completeOIDCUpstream(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                            std::string_view request_id, LoginResult& result,
                                            const sqlcgen::User& user, const std::vector<std::string>& amr,
                                            std::optional<base::TimePoint> auth_time,
                                            std::string_view client_ip) = 0;
};

// Inside a sign-in's write, at its time: when the provider admits the user
// to the request's client, completes the request with `login`; otherwise
// audits "oidc.login.denied" (reason "not_allowed") and leaves the request
// pending. Whether the user was admitted; the provider's failures are
// returned.
base::Result<bool> completeOIDCSignIn(const base::Context& ctx, store::Tx& tx, OIDCSignIn& provider,
                                      std::string_view org_id, std::string_view request_id,
                                      std::string_view client_row_id, const OIDCLogin& login,
                                      const audit::Actor& actor);

}  // namespace kestramar::core
