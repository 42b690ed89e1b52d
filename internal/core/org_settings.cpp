#include "internal/core/org_settings.h"

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/store/scopes.h"

namespace kestramar::core {

Result<OrgSettings> Service::GetOrgSettings(const base::Context& ctx, std::string_view org_id) {
  auto q = Store.Org(org_id);
  KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting row, notFound(q.GetOrgSettings(ctx), "org settings"));
  KM_ASSIGN_OR_RETURN(const std::vector<sqlcgen::DnsZone> zones, q.ListDNSZones(ctx));
  OrgSettings s;
  s.IPv4Range = row.IPv4Range;
  s.IPv6Range = row.IPv6Range;
  s.MappingPoolV4 = row.MappingPoolV4;
  s.MappingPoolV6 = row.MappingPoolV6;
  s.VirtualPoolV4 = row.VirtualPoolV4;
  s.DNSZones.reserve(zones.size());
  for (const auto& z : zones) s.DNSZones.push_back(z.Zone);
  // An empty column or JSON null holds no upstreams; anything else that is
  // not a list of texts is worth a warning.
  std::string problem;
  s.DNSUpstreams = JSONStrings(row.DNSUpstreams, &problem);
  if (!problem.empty() && !row.DNSUpstreams.empty() && row.DNSUpstreams != "null") {
    Log.Warn("the DNS upstreams of an organisation cannot be read; it has none",
             {{"org", org_id}, {"err", problem}});
  }
  s.DeviceApproval = row.DeviceApproval == 1;
  s.RouteSelfApproval = row.RouteSelfApproval == 1;
  s.IdpCheckIntervalSeconds = row.IdpCheckIntervalS;
  s.SessionTTLSeconds = row.SessionTTLS;
  s.NodeKeyTTLSeconds = row.NodeKeyTTLS;
  s.InstallRootCA = row.InstallRootCA == 1;
  s.ACMEEmail = row.ACMEEmail;
  s.RequireSecondFactor = row.RequireSecondFactor == 1;
  s.HealthChecks = row.HealthChecks == 1;
  s.WireGuardDevices = row.WireguardDevices == 1;
  s.EntryStrict = row.EntryStrict == 1;
  return s;
}

}  // namespace kestramar::core
