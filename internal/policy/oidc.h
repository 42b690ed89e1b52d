#pragma once
// Verdicts of the organisation's own OpenID Connect provider: who may sign
// in to a client, whether a mesh device may sign its owner in silently, and
// whether an existing session still holds. A verdict is a reason code: empty
// means yes, any other text says why not and is stored with revocations.

#include <string>
#include <string_view>
#include <vector>

#include "internal/policy/policy.h"

namespace kestramar::policy {

// The sign-in policy of one OIDC client.
struct OIDCClient {
  bool Silent = false;
  // Zero or less: none; else the longest time since the user's last
  // sign-in for which silent sign-in is allowed.
  Duration MaxSessionAge{0};
  // A device check that the user's device must pass; read only without App.
  std::string Posture;
  // Who may sign in when the client is not bound to an application.
  std::vector<Subject> Subjects;
  // When set, that application's access rules decide.
  std::string App;
};

// The reason codes.
inline constexpr std::string_view kSilentLoginOff = "silent_login_off";
inline constexpr std::string_view kDeviceUnknown = "device_unknown";
inline constexpr std::string_view kTeamDevice = "team_device";
inline constexpr std::string_view kHomeNetwork = "home_network";
inline constexpr std::string_view kDeviceInactive = "device_inactive";
inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kSessionAge = "session_age";
inline constexpr std::string_view kPosture = "posture";
inline constexpr std::string_view kUserInactive = "user_inactive";

bool OIDCUserAllowed(const OrgState& o, const OIDCClient& c, std::string_view user_id, TimePoint now);

// Whether the application's access rules admit the user (and, for rules
// with a device check, the device; `device` may be null).
std::string appSignIn(const OrgState& o, std::string_view app_id, std::string_view user_id,
                      const Device* device, TimePoint now);

struct SilentResult {
  std::string user_id;  // on success
  std::string reason;   // empty on success
};
SilentResult SilentLogin(const OrgState& o, const OIDCClient& c, std::string_view device_id, TimePoint now);

// An empty device id stands for a session opened in a browser.
std::string OIDCSessionValid(const OrgState& o, const OIDCClient& c, std::string_view user_id,
                             std::string_view device_id, TimePoint now);

std::string oidcDevice(const OrgState& o, const OIDCClient& c, const Device& d, TimePoint now);

}  // namespace kestramar::policy
