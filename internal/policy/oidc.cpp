// OIDC sign-in verdicts from the snapshot's rules, device checks and
// session ages.

#include "internal/policy/oidc.h"

#include <algorithm>

#include "internal/policy/entry.h"
#include "internal/policy/posture.h"

namespace kestramar::policy {
namespace {

// The cast truncates the sum's offset to TimePoint's own tick, which keeps the result a TimePoint.
TimePoint Plus(TimePoint t, Duration d) { return t + std::chrono::duration_cast<TimePoint::duration>(d); }

// A missing user, a suspended user and a suspended organisation all give false.
bool ActiveUser(const OrgState& o, std::string_view user_id) {
  const User* u = o.FindUser(user_id);
  return u && u->Active && o.org().Active;
}

}  // namespace

// The first rule that admits the user ends the walk with an empty string, even if earlier rules
// refused. Until then `reason` keeps the strongest refusal: session age replaces whatever is
// there, posture replaces only not_allowed. It does not read Active itself; the callers here go
// through ActiveUser first.
std::string appSignIn(const OrgState& o, std::string_view app_id, std::string_view user_id,
                      const Device* device, TimePoint now) {
  const User* user = o.FindUser(user_id);
  std::optional<TimePoint> scratch;  // change moments are not wanted here
  std::string_view reason = kNotAllowed;
  for (const AccessRule& r : o.access_rules()) {
    if (r.AppID != app_id || !ruleTimely(r, now, scratch) || !coversUser(o, user_id, r.Subject)) continue;
    // The limit is strict: a sign-in at 11:00 with a one hour age passes at 11:59:59 and fails at
    // 12:00. A user without a recorded sign-in fails too.
    if (r.MaxSessionAge > Duration::zero() &&
        (!user || !user->LastLogin || !(Plus(*user->LastLogin, r.MaxSessionAge) > now))) {
      reason = kSessionAge;
      continue;
    }
    if (r.DeviceCheckID.empty()) return {};
    const DeviceCheck* check = o.device_checks().Find(r.DeviceCheckID);
    // No device, or a check id that is not found, counts as a failed check.
    if (device && check && Satisfied(*check, *device)) return {};
    if (reason == kNotAllowed) reason = kPosture;
  }
  return std::string(reason);
}

bool OIDCUserAllowed(const OrgState& o, const OIDCClient& c, std::string_view user_id, TimePoint now) {
  if (!ActiveUser(o, user_id)) return false;
  // With no device at hand, rules that name a device check cannot admit.
  if (!c.App.empty()) return appSignIn(o, c.App, user_id, nullptr, now).empty();
  return std::any_of(c.Subjects.begin(), c.Subjects.end(),
                     [&](const Subject& s) { return coversUser(o, user_id, s); });
}

std::string oidcDevice(const OrgState& o, const OIDCClient& c, const Device& d, TimePoint now) {
  if (!o.usable(d, now)) return std::string(kDeviceInactive);
  if (!c.App.empty()) {
    // Checked here because this path calls appSignIn directly and not through OIDCUserAllowed.
    if (!ActiveUser(o, d.OwnerUserID)) return std::string(kNotAllowed);
    return appSignIn(o, c.App, d.OwnerUserID, &d, now);
  }
  if (!OIDCUserAllowed(o, c, d.OwnerUserID, now)) return std::string(kNotAllowed);
  if (!c.Posture.empty()) {
    const DeviceCheck* check = o.device_checks().Find(c.Posture);
    if (!check || !Satisfied(*check, d)) return std::string(kPosture);
  }
  return {};
}

SilentResult SilentLogin(const OrgState& o, const OIDCClient& c, std::string_view device_id, TimePoint now) {
  auto no = [](std::string_view why) { return SilentResult{{}, std::string(why)}; };
  if (!c.Silent) return no(kSilentLoginOff);
  const Device* d = o.FindDevice(device_id);
  if (!d) return no(kDeviceUnknown);
  // Without an owner there is nobody to sign in.
  if (d->OwnerUserID.empty()) return no(kTeamDevice);
  if (d->WireGuard == "network") return no(kHomeNetwork);
  if (std::string why = oidcDevice(o, c, *d, now); !why.empty()) return SilentResult{{}, std::move(why)};
  if (c.MaxSessionAge > Duration::zero()) {
    const User* u = o.FindUser(d->OwnerUserID);
    // Exactly the maximum age since the last sign-in still passes.
    if (!u || !u->LastLogin || now - *u->LastLogin > c.MaxSessionAge) return no(kSessionAge);
  }
  return SilentResult{d->OwnerUserID, {}};
}

std::string OIDCSessionValid(const OrgState& o, const OIDCClient& c, std::string_view user_id,
                             std::string_view device_id, TimePoint now) {
  const User* u = o.FindUser(user_id);
  if (!u || !u->Active) return std::string(kUserInactive);
  if (device_id.empty()) return OIDCUserAllowed(o, c, user_id, now) ? std::string() : std::string(kNotAllowed);
  const Device* d = o.FindDevice(device_id);
  // Another user's device gets the same reason as one that does not exist.
  if (!d || d->OwnerUserID != user_id) return std::string(kDeviceUnknown);
  if (d->WireGuard == "network") return std::string(kHomeNetwork);
  return oidcDevice(o, c, *d, now);
}

}  // namespace kestramar::policy
