#pragma once
// In-process change notifications. A write transaction queues events while it
// runs; the store publishes them here after the commit, synchronously on the
// committing task: handlers of the event's kind first, in registration order,
// then handlers of every kind.

#include <functional>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kestramar::events {

using Kind = std::string;

// The complete set of kinds.
inline constexpr const char* kOrgAccess = "org.access";
inline constexpr const char* kOrgDevice = "org.device";
inline constexpr const char* kOrgDNS = "org.dns";
inline constexpr const char* kOrgMemberships = "org.memberships";
inline constexpr const char* kOrgOIDCClients = "org.oidc_clients";
inline constexpr const char* kOrgIdp = "org.idp";
inline constexpr const char* kOrgNetworks = "org.networks";
inline constexpr const char* kOrgUser = "org.user";
inline constexpr const char* kOrgUserRevoked = "org.user.revoked";
inline constexpr const char* kOrgDeleted = "org.deleted";
inline constexpr const char* kOrgChanged = "org.changed";
inline constexpr const char* kOrgTeams = "org.teams";
inline constexpr const char* kOrgSettings = "org.settings";
inline constexpr const char* kOrgSigningKeys = "org.signing_keys";
inline constexpr const char* kOrgOIDCSessionRevoked = "org.oidc_session.revoked";
inline constexpr const char* kRelays = "relays";
inline constexpr const char* kInstanceRegistration = "instance.registration";
inline constexpr const char* kInstanceSettings = "instance.settings";

struct Event {
  std::string Kind;  // one of the kinds above
  std::string OrgID;  // empty for instance-wide events
  std::string ID;     // the changed object, where the kind uses one

  friend bool operator==(const Event&, const Event&) = default;
};

using Handler = std::function<void(const Event&)>;

class Bus {
 public:
  // With no kinds the handler receives every event, after the kind's own
  // handlers. A kind given twice gets the handler twice. Handlers stay for
  // the life of the bus.
  void Subscribe(Handler handler, std::initializer_list<Kind> kinds = {});
  void Subscribe(Handler handler, const std::vector<Kind>& kinds);
  // Calls every handler of the event, outside the lock, on this task.
  void Publish(const Event& event) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<Kind, std::vector<Handler>> subs_;
  std::vector<Handler> all_;
};

}  // namespace kestramar::events
