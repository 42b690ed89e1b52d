// What internet resources need of exits and mapped blocks: the exit check of
// a device, the domain-pattern normaliser, and a fresh pair of blocks.

#include <string>
#include <utility>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/mapping_blocks.h"
#include "internal/core/org_settings_ranges.h"
#include "internal/core/resources.h"
#include "internal/core/tables.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

namespace {
// The longest DNS name in text form without its trailing dot; a leading "*." is not counted.
constexpr std::size_t kMaxPatternName = 253;
}  // namespace

// " *.Example.COM. " gives "*.example.com": the name is checked without its wildcard but returned
// with it. Stored patterns in this form can be compared as plain text.
base::Result<std::string> NormalizePattern(std::string_view pattern, std::string_view field) {
  std::string p = base::ToLower(base::TrimSpace(pattern));
  if (!p.empty() && p.back() == '.') p.pop_back();
  // A view into `p`, so `p` must not change from here until the check is done.
  std::string_view name = p;
  if (p.size() > 1 && p.starts_with("*.")) name.remove_prefix(2);
  if (name.size() > kMaxPatternName || !MatchesDNSName(name)) {
    return base::Fail(ErrBadRequest("invalid_pattern", field, "use a domain like example.com or *.example.com"));
  }
  return p;
}

// Only picks the blocks and writes nothing. They count as taken once a resource row holds them, so
// the caller should store the pair in the transaction it was picked in.
base::Result<std::pair<std::string, std::string>> allocBlocks(const base::Context& ctx, const store::OrgQ& q) {
  KM_ASSIGN_OR_RETURN(auto settings, q.GetOrgSettings(ctx));
  KM_ASSIGN_OR_RETURN(auto rows, q.ListResourceBlocks(ctx));
  std::vector<netip::Prefix> taken;
  for (const auto& row : rows) {
    // Blocks of both families go into one list, which serves both pools below. A resource without
    // a block has nulls here and takes up nothing.
    for (const auto* text : {&row.BlockV4, &row.BlockV6}) {
      if (!*text) continue;
      if (auto p = netip::Prefix::Parse(**text)) taken.push_back(*p);
    }
  }
  KM_ASSIGN_OR_RETURN(const netip::Prefix pool4, netip::Prefix::Parse(settings.MappingPoolV4));
  KM_ASSIGN_OR_RETURN(const netip::Prefix pool6, netip::Prefix::Parse(settings.MappingPoolV6));
  KM_ASSIGN_OR_RETURN(const netip::Prefix v4, allocBlock(pool4, kMappingBlockBitsV4, taken));
  KM_ASSIGN_OR_RETURN(const netip::Prefix v6, allocBlock(pool6, kMappingBlockBitsV6, taken));
  return std::pair{v4.ToString(), v6.ToString()};
}

Status Service::checkExit(const base::Context& ctx, const store::OrgQ& q, std::string_view device_id,
                          std::string_view field) {
  auto device = q.GetDevice(ctx, device_id);
  if (!device) return base::Fail(ErrBadRequest("invalid_exit", field, "unknown device"));
  if (device->Kind == kGatewayStack) {
    KM_ASSIGN_OR_RETURN(const InstanceExits exits, instanceExits(ctx, q.OrgID()));
    // The shared gateway must be named by the device and be among the exits this organisation may
    // use.
    const bool gateway = device->SharedGatewayID && exits.Gateways.contains(*device->SharedGatewayID);
    // The VPN exit is optional: null or empty passes, but one that is named must also be among the
    // organisation's exits. A permitted gateway with a foreign VPN exit is refused.
    const bool vpn = !device->SharedVPNExitID || device->SharedVPNExitID->empty() ||
                     exits.VPNExits.contains(*device->SharedVPNExitID);
    if (gateway && vpn) return base::Ok();
    return base::Fail(ErrBadRequest("invalid_exit", field, "the instance gateway is no exit for this organization"));
  }
  if (device->Kind == kExternalExit) return base::Ok();
  if (stationaryKind(device->Kind)) {
    // The presence of the "exit" flag is what counts; its value is not looked at.
    if (q.GetDeviceFlag(ctx, {.OrgID = "", .DeviceID = device->ID, .Flag = "exit"})) return base::Ok();
    return base::Fail(ErrBadRequest("exit_not_offered", field, "turn on \"Offer as exit\" on the gateway first"));
  }
  // Reached by the remaining kinds, which are neither the gateway stack, an external exit nor
  // stationary.
  return base::Fail(ErrBadRequest("invalid_exit", field, "exits are stationary devices or external exits"));
}

}  // namespace kestramar::core
