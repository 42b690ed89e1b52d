#include <algorithm>

#include "internal/audit/audit.h"
#include "internal/core/addresses.h"
#include "internal/core/core.h"
#include "internal/core/certificates.h"
#include "internal/core/errors.h"
#include "internal/core/instance_settings.h"
#include "internal/core/org_settings.h"
#include "internal/core/org_settings_ranges.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/db/sqlcgen/wireguard.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

std::string NormalizeZone(std::string_view text) {
  std::string zone = base::ToLower(base::TrimSpace(text));
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  return zone;
}

audit::Value Optional(const std::optional<bool>& v) {
  if (!v) return nullptr;
  return *v;
}

std::int64_t Flag(bool b) { return b ? 1 : 0; }

}  // namespace

bool validZone(std::string_view zone) {
  auto label_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = zone.find('.', start);
    const std::string_view label = zone.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Status OrgSettings::validate() {
  // The prefix checks trim for themselves and quote the text as given.
  AddressPlan plan;
  KM_ASSIGN_OR_RETURN(plan.IPv4Range, validatePrefix("ipv4Range", IPv4Range, true));
  KM_TRY(checkIPv4RangeSize("", plan.IPv4Range));
  KM_ASSIGN_OR_RETURN(const netip::Prefix v6, validatePrefix("ipv6Range", IPv6Range, false));
  KM_TRY(checkIPv6RangeSize("", v6));
  plan.IPv6Range = v6;
  KM_ASSIGN_OR_RETURN(plan.MappingPoolV4, validatePrefix("mappingPoolV4", MappingPoolV4, true));
  KM_ASSIGN_OR_RETURN(const netip::Prefix map6, validatePrefix("mappingPoolV6", MappingPoolV6, false));
  plan.MappingPoolV6 = map6;
  KM_TRY(checkMappingPoolSizes("", plan.MappingPoolV4, plan.MappingPoolV6));
  KM_ASSIGN_OR_RETURN(plan.VirtualPoolV4, validatePrefix("virtualPoolV4", VirtualPoolV4, true));
  KM_TRY(checkPoolOverlaps("", plan));
  KM_TRY(validateDoH("dnsUpstreams", DNSUpstreams));
  std::vector<std::string> zones;
  zones.reserve(DNSZones.size());
  for (const auto& given : DNSZones) {
    std::string zone = NormalizeZone(given);
    if (!validZone(zone)) {
      return base::Fail(ErrBadRequest("invalid_zone", "dnsZones", "{} is not a valid DNS zone", base::Quote(zone)));
    }
    zones.push_back(std::move(zone));
  }
  if (IdpCheckIntervalSeconds < 60 || SessionTTLSeconds < 300 || NodeKeyTTLSeconds < 3600) {
    return base::Fail(ErrBadRequest("invalid_duration", "", "durations are below the minimum"));
  }
  std::sort(zones.begin(), zones.end());
  zones.erase(std::unique(zones.begin(), zones.end()), zones.end());
  DNSZones = std::move(zones);
  for (std::string* text : {&IPv4Range, &IPv6Range, &MappingPoolV4, &MappingPoolV6, &VirtualPoolV4}) {
    *text = std::string(base::TrimSpace(*text));
  }
  return base::Ok();
}

Result<OrgSettings> Service::UpdateOrgSettings(const base::Context& ctx, const authn::Principal& caller,
                                               OrgSettings s) {
  KM_TRY(s.validate());
  const std::string org_id = caller.OrgID;
  if (org_id.empty()) throw base::Abort("store: empty org id");
  const audit::Actor actor = caller.Actor();
  // Parsed again after validation: the texts are canonical prefixes now.
  const netip::Prefix pool_v4 = *netip::Prefix::Parse(s.MappingPoolV4);
  const netip::Prefix pool_v6 = *netip::Prefix::Parse(s.MappingPoolV6);

  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org_id);
    const std::int64_t now = tx.NowMillis();
    KM_TRY(q.UpdateOrgSettings(ctx, {.IPv4Range = s.IPv4Range,
                                     .IPv6Range = s.IPv6Range,
                                     .MappingPoolV4 = s.MappingPoolV4,
                                     .MappingPoolV6 = s.MappingPoolV6,
                                     .VirtualPoolV4 = s.VirtualPoolV4,
                                     .DNSUpstreams = StringsJSON(s.DNSUpstreams),
                                     .DeviceApproval = Flag(s.DeviceApproval),
                                     .RouteSelfApproval = Flag(s.RouteSelfApproval),
                                     .IdpCheckIntervalS = s.IdpCheckIntervalSeconds,
                                     .SessionTTLS = s.SessionTTLSeconds,
                                     .NodeKeyTTLS = s.NodeKeyTTLSeconds,
                                     .InstallRootCA = Flag(s.InstallRootCA),
                                     .ACMEEmail = s.ACMEEmail,
                                     .RequireSecondFactor = Flag(s.RequireSecondFactor),
                                     .HealthChecks = Flag(s.HealthChecks),
                                     .UpdatedAt = now,
                                     .OrgID = org_id}));
    const pools device_pools = addrPools(s.IPv4Range, s.IPv6Range, s.MappingPoolV4, s.MappingPoolV6);
    KM_ASSIGN_OR_RETURN(const std::int64_t moved, renumberDevices(ctx, tx, org_id, device_pools));
    KM_TRY(renumberAccess(ctx, tx, org_id, s.VirtualPoolV4, device_pools));
    KM_TRY(reallocBlocks(ctx, tx, org_id, pool_v4, pool_v6));
    KM_TRY(q.DeleteDNSZones(ctx));
    for (const auto& zone : s.DNSZones) {
      KM_TRY(q.InsertDNSZone(ctx, {.ID = secrets::NewID(), .OrgID = org_id, .Zone = zone, .CreatedAt = now}));
    }
    if (s.WireGuardDevices) {
      KM_TRY(q.SetOrgWireGuardDevices(
          ctx, {.WireguardDevices = Flag(*s.WireGuardDevices), .UpdatedAt = now, .OrgID = org_id}));
    }
    if (s.EntryStrict) {
      KM_TRY(q.SetOrgEntryStrict(ctx, {.EntryStrict = Flag(*s.EntryStrict), .UpdatedAt = now, .OrgID = org_id}));
    }
    if (s.InstallRootCA) KM_TRY(certificates_->ensureCA(ctx, tx, org_id));
    tx.Emit(events::kOrgSettings, org_id, "");
    audit::Value::List zones(s.DNSZones.begin(), s.DNSZones.end());
    return audit::Org(ctx, tx, org_id, actor, "org.settings.update", "org", org_id,
                      {{"ipv4_range", s.IPv4Range},
                       {"ipv6_range", s.IPv6Range},
                       {"device_approval", s.DeviceApproval},
                       {"route_self_approval", s.RouteSelfApproval},
                       {"idp_check_interval_s", s.IdpCheckIntervalSeconds},
                       {"install_root_ca", s.InstallRootCA},
                       {"require_second_factor", s.RequireSecondFactor},
                       {"health_checks", s.HealthChecks},
                       {"dns_zones", std::move(zones)},
                       {"devices_renumbered", moved},
                       {"wireguard_devices", Optional(s.WireGuardDevices)},
                       {"entry_strict", Optional(s.EntryStrict)}});
  }));
  return GetOrgSettings(ctx, org_id);
}

}  // namespace kestramar::core
