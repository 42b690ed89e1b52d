#include "internal/api/convert_people.h"

#include "internal/api/convert.h"

namespace kestramar::api {

apigen::OrgSettings orgSettingsJSON(const core::OrgSettings& s) {
  apigen::OrgSettings out;
  out.AcmeEmail = s.ACMEEmail;
  out.DeviceApproval = s.DeviceApproval;
  out.DnsUpstreams = s.DNSUpstreams;
  out.DnsZones = s.DNSZones;
  out.EntryStrict = s.EntryStrict.value_or(false);
  out.HealthChecks = s.HealthChecks;
  out.IdpCheckIntervalSeconds = s.IdpCheckIntervalSeconds;
  out.InstallRootCa = s.InstallRootCA;
  out.Ipv4Range = s.IPv4Range;
  out.Ipv6Range = s.IPv6Range;
  out.MappingPoolV4 = s.MappingPoolV4;
  out.MappingPoolV6 = s.MappingPoolV6;
  out.NodeKeyTtlSeconds = s.NodeKeyTTLSeconds;
  out.RequireSecondFactor = s.RequireSecondFactor;
  out.RouteSelfApproval = s.RouteSelfApproval;
  out.SessionTtlSeconds = s.SessionTTLSeconds;
  out.VirtualPoolV4 = s.VirtualPoolV4;
  out.WireguardDevices = s.WireGuardDevices.value_or(false);
  return out;
}

core::OrgSettings orgSettingsInput(const apigen::OrgSettings& in) {
  core::OrgSettings s;
  s.ACMEEmail = in.AcmeEmail;
  s.DeviceApproval = in.DeviceApproval;
  s.DNSUpstreams = in.DnsUpstreams;
  s.DNSZones = in.DnsZones;
  s.EntryStrict = in.EntryStrict;
  s.HealthChecks = in.HealthChecks;
  s.IdpCheckIntervalSeconds = in.IdpCheckIntervalSeconds;
  s.InstallRootCA = in.InstallRootCa;
  s.IPv4Range = in.Ipv4Range;
  s.IPv6Range = in.Ipv6Range;
  s.MappingPoolV4 = in.MappingPoolV4;
  s.MappingPoolV6 = in.MappingPoolV6;
  s.NodeKeyTTLSeconds = in.NodeKeyTtlSeconds;
  s.RequireSecondFactor = in.RequireSecondFactor;
  s.RouteSelfApproval = in.RouteSelfApproval;
  s.SessionTTLSeconds = in.SessionTtlSeconds;
  s.VirtualPoolV4 = in.VirtualPoolV4;
  s.WireGuardDevices = in.WireguardDevices;
  return s;
}

apigen::TeamRole teamRoleJSON(const sqlcgen::TeamRole& role) {
  apigen::TeamRole out;
  out.Id = role.ID;
  out.IdpId = role.IdpID ? strPtr(*role.IdpID) : std::nullopt;
  out.IdpValue = role.IdpValue ? strPtr(*role.IdpValue) : std::nullopt;
  out.Name = role.Name;
  out.Source = apigen::TeamRoleSource{role.Source};
  out.TeamId = role.TeamID;
  return out;
}

apigen::TeamMembership teamMembershipJSON(const sqlcgen::ListTeamMembersRow& m) {
  apigen::TeamMembership out;
  out.Id = m.ID;
  out.RoleId = m.TeamRoleID ? strPtr(*m.TeamRoleID) : std::nullopt;
  out.RoleName = m.RoleName ? strPtr(*m.RoleName) : std::nullopt;
  out.Source = apigen::TeamMembershipSource{m.Source};
  out.TeamId = m.TeamID;
  out.UserEmail = m.UserEmail;
  out.UserId = m.UserID;
  out.UserName = m.UserName;
  return out;
}

}  // namespace kestramar::api
