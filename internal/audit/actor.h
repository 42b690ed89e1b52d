#pragma once
// Who did an audited action.

#include <string>

namespace kestramar::audit {

struct Actor {
  std::string Type;  // "user", "service_account", "superadmin", "system", "scim" or "anonymous"
  std::string ID;
  std::string Name;
  std::string IP;
  std::string SupportAccessID;  // set when a superadmin acted through support access

  friend bool operator==(const Actor&, const Actor&) = default;
};

// Background work: type and name "system", no id, address or support access.
inline Actor SystemActor() { return Actor{"system", "", "system", "", ""}; }

}  // namespace kestramar::audit
