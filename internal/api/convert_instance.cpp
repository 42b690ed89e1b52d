#include "internal/api/convert_instance.h"

#include <utility>

#include "internal/api/convert.h"

namespace kestramar::api {

namespace {

apigen::OrgDefaults orgDefaultsJSON(const core::OrgDefaults& d) {
  apigen::OrgDefaults out;
  out.DnsUpstreams = d.DNSUpstreams;
  out.IdpCheckIntervalSeconds = d.IdpCheckIntervalSeconds;
  out.Ipv4Range = d.IPv4Range;
  out.MappingPoolV4 = d.MappingPoolV4;
  out.NodeKeyTtlSeconds = d.NodeKeyTTLSeconds;
  out.SessionTtlSeconds = d.SessionTTLSeconds;
  out.VirtualPoolV4 = d.VirtualPoolV4;
  return out;
}

core::OrgDefaults fromOrgDefaults(apigen::OrgDefaults in) {
  core::OrgDefaults out;
  out.IPv4Range = std::move(in.Ipv4Range);
  out.MappingPoolV4 = std::move(in.MappingPoolV4);
  out.VirtualPoolV4 = std::move(in.VirtualPoolV4);
  out.DNSUpstreams = std::move(in.DnsUpstreams);
  out.IdpCheckIntervalSeconds = in.IdpCheckIntervalSeconds;
  out.SessionTTLSeconds = in.SessionTtlSeconds;
  out.NodeKeyTTLSeconds = in.NodeKeyTtlSeconds;
  return out;
}

}  // namespace

apigen::InstanceSettings instanceSettingsJSON(const core::InstanceSettings& s) {
  apigen::InstanceSettings out;
  out.AcmeEmail = s.ACMEEmail;
  out.ExternalResolvers = s.ExternalResolvers;
  out.OrgDefaults = orgDefaultsJSON(s.OrgDefaults);
  const auto& l = s.Replication;
  out.Replication.AccessKeyId = l.AccessKeyID;
  out.Replication.Bucket = l.Bucket;
  out.Replication.Enabled = l.Enabled;
  out.Replication.Endpoint = l.Endpoint;
  out.Replication.ForcePathStyle = l.ForcePathStyle;
  out.Replication.Path = l.Path;
  out.Replication.Region = l.Region;
  out.Replication.SecretAccessKeySet = !l.SecretAccessKey.empty();
  out.PublicUrl = s.PublicURL;
  out.UpdatedAt = s.UpdatedAt;
  return out;
}

core::UpdateInstanceSettingsInput instanceSettingsInput(apigen::InstanceSettingsInput in) {
  core::UpdateInstanceSettingsInput out;
  out.PublicURL = std::move(in.PublicUrl);
  out.ACMEEmail = std::move(in.AcmeEmail);
  out.ExternalResolvers = std::move(in.ExternalResolvers);
  out.OrgDefaults = fromOrgDefaults(std::move(in.OrgDefaults));
  auto& l = in.Replication;
  out.Replication.Enabled = l.Enabled;
  out.Replication.Endpoint = std::move(l.Endpoint);
  out.Replication.Bucket = std::move(l.Bucket);
  out.Replication.Path = std::move(l.Path);
  out.Replication.Region = std::move(l.Region);
  out.Replication.AccessKeyID = std::move(l.AccessKeyId);
  out.Replication.ForcePathStyle = l.ForcePathStyle;
  out.KeepReplicationSecret = !l.SecretAccessKey.has_value();
  out.Replication.SecretAccessKey = deref(l.SecretAccessKey);
  return out;
}

apigen::BackupStatus backupStatusJSON(const backup::Status& s) {
  apigen::BackupStatus out;
  out.Enabled = s.Enabled;
  out.Running = s.Running;
  out.LastSyncAt = s.LastSyncAt;
  out.Error = strPtr(s.Error);
  return out;
}

std::optional<core::BrandingColors> fromColors(const std::optional<apigen::BrandingColors>& c) {
  if (!c) return std::nullopt;
  return core::BrandingColors{deref(c->Primary), deref(c->Accent)};
}

apigen::SharedVpnExit sharedVPNExitJSON(const core::SharedVPNExitView& v) {
  apigen::SharedVpnExit out;
  out.CreatedAt = v.CreatedAt;
  out.Id = v.ID;
  out.Name = v.Name;
  out.Type = apigen::ExternalExitType{v.Type};
  out.UpdatedAt = v.UpdatedAt;
  return out;
}

apigen::SharedGateway sharedGatewayJSON(const core::SharedGatewayView& v) {
  const auto& g = v.Gateway;
  apigen::SharedGateway out;
  out.AllOrgs = g.AllOrgs == 1;
  out.Builtin = g.Builtin == 1;
  out.CreatedAt = base::FromUnixMillis(g.CreatedAt);
  out.Entry = g.EntryEnabled == 1;
  out.Exit = g.ExitEnabled == 1;
  out.Hostname = g.Hostname;
  out.Id = g.ID;
  out.LastSeenAt = timePtr(g.LastSeenAt);
  out.Name = g.Name;
  out.Orgs.reserve(v.Orgs.size());
  for (const auto& o : v.Orgs) out.Orgs.push_back(apigen::OrgRef{o.ID, o.Name, o.Slug});
  out.PublicAddresses = core::JSONStrings(g.PublicAddresses);  // empty when unreadable
  out.Ready = v.Ready();
  out.RegionCode = g.RegionCode;
  out.RegionId = g.RegionID;
  out.Relay = g.RelayEnabled == 1;
  out.RelayPort = g.RelayPort;
  out.Stacks = v.Stacks;
  out.Status = apigen::SharedGatewayStatus{g.Status};
  out.StunPort = g.STUNPort;
  out.Version = g.Version;
  out.VpnExits.reserve(v.VPNExits.size());
  for (const auto& e : v.VPNExits) out.VpnExits.push_back(sharedVPNExitJSON(e));
  out.Wireguard = g.WireGuardEnabled == 1;
  out.WireguardDevices = v.WireGuardDevices;
  out.WireguardMaxDevices = g.WireGuardMaxDevices;
  out.WireguardPort = g.WireGuardPort;
  return out;
}

core::SharedGatewayInput sharedGatewayInput(apigen::SharedGatewayInput in) {
  core::SharedGatewayInput out;
  out.Name = std::move(in.Name);
  out.Hostname = std::move(in.Hostname);
  out.PublicAddresses = std::move(in.PublicAddresses);
  out.Relay = in.Relay;
  out.Entry = in.Entry;
  out.Exit = in.Exit;
  out.AllOrgs = in.AllOrgs;
  out.OrgIDs = nonNilStrings(in.OrgIds);
  out.RegionCode = deref(in.RegionCode);
  out.RelayPort = deref(in.RelayPort);
  out.STUNPort = deref(in.StunPort);
  out.WireGuard = in.Wireguard;
  out.WireGuardPort = int64Ptr(in.WireguardPort);
  out.WireGuardMaxDevices = int64Ptr(in.WireguardMaxDevices);
  return out;
}

core::SharedVPNExitInput sharedVPNExitInput(apigen::SharedVpnExitInput in) {
  core::SharedVPNExitInput out;
  out.Name = std::move(in.Name);
  out.Type = std::move(in.Type.mutable_value());
  out.Config = std::move(in.Config);
  return out;
}

core::ExternalExitInput fromExternalExit(apigen::ExternalExitInput in) {
  core::ExternalExitInput out;
  out.Name = std::move(in.Name);
  out.GatewayID = std::move(in.GatewayId);
  out.Type = std::move(in.Type.mutable_value());
  out.Config = std::move(in.Config);
  return out;
}

apigen::ExternalExit externalExitJSON(const core::ExternalExitView& v) {
  apigen::ExternalExit out;
  out.CreatedAt = v.CreatedAt;
  out.GatewayId = v.GatewayID;
  out.GatewayName = v.GatewayName;
  out.Id = v.ID;
  out.Ipv4 = v.IPv4;
  out.Ipv6 = v.IPv6;
  out.LastSeenAt = v.LastSeen;
  out.Name = v.Name;
  out.Registered = v.Registered;
  out.Type = apigen::ExternalExitType{v.Type};
  out.UpdatedAt = v.UpdatedAt;
  return out;
}

apigen::InstanceGateway instanceGatewayJSON(const core::InstanceGatewayView& v) {
  apigen::InstanceGateway out;
  out.Entry = v.Entry;
  out.Exit = v.Exit;
  out.ExitDeviceId = strPtr(v.ExitDeviceID);
  out.Id = v.ID;
  out.Name = v.Name;
  out.Relay = v.Relay;
  out.VpnExits.reserve(v.VPNExits.size());
  for (const auto& e : v.VPNExits) {
    out.VpnExits.push_back(apigen::InstanceVpnExit{strPtr(e.DeviceID), e.ID, e.Name, apigen::ExternalExitType{e.Type}});
  }
  out.Wireguard = v.WireGuard;
  return out;
}

apigen::EntryTarget entryTargetJSON(const core::EntryTarget& t) {
  return apigen::EntryTarget{t.Addresses, t.Hostname, apigen::EntryTargetKind{t.Kind}, t.Name};
}

apigen::SigningKey signingKeyJSON(const core::SigningKeyView& k) {
  apigen::SigningKey out;
  out.Alg = apigen::SigningKeyAlg{k.Alg};
  out.CreatedAt = k.CreatedAt;
  out.Id = k.ID;
  out.Jwk = detailsJSON(k.JWK);
  out.Status = apigen::SigningKeyStatus{k.Status};
  return out;
}

}  // namespace kestramar::api
