#pragma once
// Organisation relay nodes: stationary devices of an organisation's mesh,
// carrying the "entry" flag, that serve a relay region of their own (ids
// 900 to 999, assigned once) under a public host name, and may be offered
// as entry targets. The operations are members of Service (core.h); every
// change queues one "relays" event with an empty object id.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/authn/authn.h"
#include "internal/db/sqlcgen/networks.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
}  // namespace kestramar::store

namespace kestramar::core {

// The region ids of organisation relay nodes; the ones below are the
// instance's own.
inline constexpr std::int64_t kFirstOrgRegionID = 900;
inline constexpr std::int64_t kLastOrgRegionID = 999;

// A host name or IP address at which something is reached: trimmed, one
// trailing "." dropped, lower-cased; then an IPv4 or IPv6 address, or
// dot-separated labels of 1 to 63 letters, digits and inner hyphens (one
// label is enough). Returns that normalised text (an address as written,
// not rewritten), else 400 invalid_hostname on `field`.
base::Result<std::string> validHost(std::string_view field, std::string_view value);

struct OrgNodeInput {
  std::string DeviceID;  // not used on update: a node stays on its device
  bool RelayEnabled = false;
  bool EntryEnabled = false;
  std::string Region;          // the region's display name
  std::string PublicHostname;  // host name or address of the node
  std::int64_t RelayPort = 0;
  std::int64_t STUNPort = 0;

  // Checks region, host name, relay port and STUN port in that order,
  // stopping at the first failure; trims Region and normalises
  // PublicHostname in place.
  base::Status validate();
};

// `p` may change org node `id`: the rights of its device
// (requireDeviceOwner). An unknown node passes: the change that follows
// finds no row.
base::Status requireOrgNodeOwner(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                 std::string_view id);

}  // namespace kestramar::core
