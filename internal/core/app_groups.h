#pragma once
// App groups: named, ordered sections in which the home page shows apps. An
// app is in at most one group; groups decide nothing about access, so no
// group operation queues an event.
//
// The operations are members of Service (core.h); this header holds the
// view record and the checks that need no stored rows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/authn/authn.h"
#include "internal/core/resources.h"
#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kestramar::core {

inline constexpr std::size_t kMaxGroupName = 60;

// A group as listed: its reference, the number of apps in it and when it
// was made.
struct AppGroupView {
  std::string ID;
  std::string Name;
  std::int64_t Position = 0;
  std::int64_t Apps = 0;
  base::TimePoint CreatedAt{};

  friend bool operator==(const AppGroupView&, const AppGroupView&) = default;
};

// Only principals whose organisation role holds "resources.manage" manage
// groups (a network manager's rights do not count); else 403 not_org_admin.
base::Status requireGroupAdmin(const authn::Principal& p);

// The name without surrounding white space, 1 to 60 bytes long; else 400
// invalid_name.
base::Result<std::string> validGroupName(std::string_view name);

}  // namespace kestramar::core
