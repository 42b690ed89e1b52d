#include "internal/api/convert_mesh.h"

#include <cstdint>

#include "internal/api/convert.h"
#include "internal/core/core.h"
#include "internal/policy/posture.h"

#ifndef KM_RELEASE_VERSION
#error "KM_RELEASE_VERSION is set by the build"
#endif

namespace kestramar::api {

std::string_view releaseVersion() { return KM_RELEASE_VERSION; }

namespace {

template <class E>
std::vector<E> enumList(const std::vector<std::string>& texts) {
  std::vector<E> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(std::string_view(t));
  return out;
}

std::vector<std::string> textList(const auto& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.value());
  return out;
}

template <class E>
std::optional<std::string> enumText(const std::optional<E>& v) {
  if (!v) return std::nullopt;
  return v->value();
}

}  // namespace

// ---- Devices and registrations.

apigen::WireGuardFlagConfig wireGuardFlagJSON(const core::WireGuardFlagConfig& c) {
  apigen::WireGuardFlagConfig out;
  out.Endpoint = strPtr(c.Endpoint);
  if (c.MaxDevices != 0) out.MaxDevices = c.MaxDevices;
  if (c.Port != 0) out.Port = c.Port;
  return out;
}

apigen::Device deviceJSON(core::DeviceView v) {
  apigen::Device d;
  d.ActiveFlags = enumList<apigen::DeviceFlag>(v.ActiveFlags);
  d.AgentOutdated = policy::Outdated(v.AgentVersion, releaseVersion());
  d.AgentVersion = std::move(v.AgentVersion);
  d.Approved = v.Approved;
  d.Blocked = v.Blocked;
  d.CanManage = v.CanManage;
  d.Capabilities = std::move(v.Capabilities);
  d.CreatedAt = v.CreatedAt;
  d.Endpoints = std::move(v.Endpoints);
  d.Ephemeral = v.Ephemeral;
  for (const auto& f : v.Flags) {
    if (f == "exit") d.ExitAllowLan = v.ExitAllowLAN;
  }
  d.Flags = enumList<apigen::DeviceFlag>(v.Flags);
  d.HomeRelay = v.HomeRelay;
  d.Hostname = std::move(v.Hostname);
  d.Id = std::move(v.ID);
  d.InstanceGateway = strPtr(v.InstanceGateway);
  d.InstanceVpn = strPtr(v.InstanceVPN);
  d.Ipv4 = std::move(v.IPv4);
  d.Ipv6 = std::move(v.IPv6);
  d.KeyExpiry = v.KeyExpiry;
  d.Kind = apigen::DeviceKind(std::move(v.Kind));
  d.LastSeenAt = v.LastSeenAt;
  d.Name = std::move(v.Name);
  if (v.Network)
    d.Network = apigen::NetworkRef{.Id = std::move(v.Network->ID), .Name = std::move(v.Network->Name)};
  d.Online = v.Online;
  d.Os = std::move(v.OS);
  d.OsVersion = std::move(v.OSVersion);
  d.OwnerEmail = strPtr(v.OwnerEmail);
  d.OwnerName = strPtr(v.OwnerName);
  d.OwnerUserId = strPtr(v.OwnerUserID);
  d.State = apigen::DeviceState(std::move(v.State));
  if (!v.WireGuard.empty()) d.Wireguard = apigen::WireGuardPlatform(std::move(v.WireGuard));
  if (v.WireGuardFlag) d.WireguardFlag = wireGuardFlagJSON(*v.WireGuardFlag);
  return d;
}

apigen::DeviceRegistration registrationJSON(const core::PendingRegistration& reg) {
  return apigen::DeviceRegistration{.ExpiresAt = reg.ExpiresAt,
                                    .Hostname = reg.Hostname,
                                    .OrgSlug = reg.OrgSlug,
                                    .Os = reg.OS,
                                    .Stationary = reg.Stationary,
                                    .UserCode = reg.UserCode};
}

core::DeviceUpdate fromDeviceUpdate(const apigen::DeviceUpdate& in) {
  core::DeviceUpdate u;
  u.Name = in.Name;
  u.Kind = enumText(in.Kind);
  u.Approved = in.Approved;
  u.Blocked = in.Blocked;
  u.KeyExpiryDisabled = in.KeyExpiryDisabled;
  if (in.Flags) u.Flags = textList(*in.Flags);
  u.NetworkID = in.NetworkId;
  u.ExitAllowLAN = in.ExitAllowLan;
  if (in.Wireguard) {
    u.WireGuard = core::WireGuardFlagConfig{};
    u.WireGuard->Port = deref(in.Wireguard->Port);
    u.WireGuard->Endpoint = deref(in.Wireguard->Endpoint);
    u.WireGuard->MaxDevices = deref(in.Wireguard->MaxDevices);
  }
  return u;
}

apigen::ConnectionTest connectionTestJSON(const core::ConnectionTest& t) {
  apigen::ConnectionTest out;
  out.Reachable = !t.Path.empty();
  if (out.Reachable) {
    out.Path = apigen::ConnectionTestPath(std::string_view(t.Path));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.Latency).count();
    out.LatencyMs = static_cast<float>(us) / 1000.0F;
  }
  out.Endpoint = strPtr(t.Endpoint);
  out.Relay = strPtr(t.Relay);
  if (!t.Reason.empty()) out.Reason = apigen::ConnectionTestReason(std::string_view(t.Reason));
  return out;
}

// ---- WireGuard devices.

apigen::WireGuardDevice wireGuardDeviceJSON(const core::WireGuardDevice& d) {
  apigen::WireGuardDevice out;
  out.AllowedSources = d.AllowedSources;
  out.ClientPublicKey = d.ClientPublicKey;
  out.Device = deviceJSON(d.Device);
  out.Endpoint = d.Endpoint;
  out.EndpointFamily = apigen::WireGuardEndpointFamily(std::string_view(d.EndpointFamily));
  out.Enrolling = d.Enrolling;
  out.Gateway = apigen::WireGuardGatewayRef{.Hosting = d.Gateway.Hosting,
                                            .Id = d.Gateway.ID,
                                            .Instance = d.Gateway.Instance,
                                            .Name = d.Gateway.Name};
  out.IssuedAt = d.IssuedAt;
  out.Kind = apigen::WireGuardDeviceKind(std::string_view(d.Kind));
  out.Lan = strPtr(d.LAN);
  out.LanAddress = strPtr(d.LANAddress);
  if (d.Leg) {
    apigen::WireGuardLeg leg;
    if (d.Leg->Leg.endpoint.IsValid()) leg.Endpoint = d.Leg->Leg.endpoint.ToString();
    if (d.Leg->Leg.lastHandshake != base::TimePoint{}) leg.LastHandshake = d.Leg->Leg.lastHandshake;
    leg.ReportedAt = d.Leg->ReportedAt;
    leg.RxBytes = d.Leg->Leg.rxBytes;
    leg.TxBytes = d.Leg->Leg.txBytes;
    out.Leg = std::move(leg);
  }
  out.ListenerPublicKey = d.ListenerPublicKey;
  out.OutOfDate = d.OutOfDate;
  out.OwnKey = d.OwnKey;
  out.PickupUntil = d.PickupUntil;
  out.Platform = apigen::WireGuardPlatform(std::string_view(d.Platform));
  return out;
}

apigen::WireGuardConfig wireGuardConfigJSON(const core::WireGuardConfig& c) {
  apigen::WireGuardConfig out;
  out.Conf = c.Conf;
  if (c.ExpiresAt != base::TimePoint{}) out.ExpiresAt = c.ExpiresAt;
  out.Filename = c.Filename;
  out.Platform = apigen::WireGuardPlatform(std::string_view(c.Platform));
  out.ProfileUrl = strPtr(c.ProfileURL);
  return out;
}

apigen::WireGuardGateway wireGuardGatewayJSON(const core::WireGuardGateway& g) {
  return apigen::WireGuardGateway{
      .Builtin = g.Builtin, .Full = g.Full, .Id = g.ID, .Instance = g.Instance, .Name = g.Name};
}

core::WireGuardDeviceInput fromWireGuardDevice(const apigen::WireGuardDeviceInput& in) {
  core::WireGuardDeviceInput out;
  out.Name = deref(in.Name);
  out.Platform = in.Platform.value();
  out.GatewayID = deref(in.GatewayId);
  out.LANAddress = deref(in.LanAddress);
  out.LAN = deref(in.Lan);
  out.AllowedSources = nonNilStrings(in.AllowedSources);
  out.EndpointFamily = enumText(in.EndpointFamily).value_or("");
  out.ClientPublicKey = deref(in.ClientPublicKey);
  return out;
}

core::WireGuardDeviceUpdate fromWireGuardDeviceUpdate(const apigen::WireGuardDeviceUpdate& in) {
  core::WireGuardDeviceUpdate out;
  out.Name = in.Name;
  out.GatewayID = in.GatewayId;
  out.LANAddress = in.LanAddress;
  out.LAN = in.Lan;
  out.AllowedSources = in.AllowedSources;
  out.EndpointFamily = enumText(in.EndpointFamily);
  return out;
}

namespace {

// A token character of RFC 9110 section 5.6.2.
bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string attachmentDisposition(std::string_view filename) {
  std::string name;
  name.reserve(filename.size());
  for (const char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) continue;
    name.push_back(ch);
  }
  bool token = !name.empty();
  for (const char ch : name) token = token && tokenChar(static_cast<unsigned char>(ch));
  std::string out = "attachment; filename=";
  if (token) return out + name;
  out.push_back('"');
  for (const char ch : name) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// ---- Networks, pre-auth keys and organisation nodes.

apigen::SubjectView subjectJSON(const core::SubjectView& s) {
  return apigen::SubjectView{
      .Id = s.ID, .Name = s.Name, .Type = apigen::SubjectType(std::string_view(s.Type))};
}

std::vector<apigen::SubjectView> subjectsJSON(const std::vector<core::SubjectView>& list) {
  std::vector<apigen::SubjectView> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(subjectJSON(s));
  return out;
}

std::vector<core::SubjectRef> fromSubjects(const std::vector<apigen::Subject>& list) {
  std::vector<core::SubjectRef> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(core::SubjectRef{.Type = s.Type.value(), .ID = s.Id});
  return out;
}

apigen::Network networkJSON(const core::NetworkView& v) {
  return apigen::Network{.CanManage = v.CanManage,
                         .CreatedAt = base::FromUnixMillis(v.CreatedAt),
                         .Description = v.Description,
                         .DeviceCount = v.DeviceCount,
                         .Id = v.ID,
                         .Managers = subjectsJSON(v.Managers),
                         .Name = v.Name};
}

apigen::NetworkDetail networkDetailJSON(const core::NetworkDetails& d,
                                        const std::function<bool(const std::string&)>& online) {
  apigen::Network n = networkJSON(d.Network);
  apigen::NetworkDetail out{.CanManage = n.CanManage,
                            .CreatedAt = n.CreatedAt,
                            .Description = std::move(n.Description),
                            .DeviceCount = n.DeviceCount,
                            .Devices = {},
                            .Id = std::move(n.Id),
                            .Managers = std::move(n.Managers),
                            .Name = std::move(n.Name)};
  out.Devices.reserve(d.Devices.size());
  for (const auto& dev : d.Devices) {
    out.Devices.push_back(apigen::NetworkDevice{.DeviceId = dev.ID,
                                                .Ipv4 = dev.IPv4,
                                                .Kind = apigen::DeviceKind(std::string_view(dev.Kind)),
                                                .Name = dev.Name,
                                                .Online = online ? online(dev.ID) : false});
  }
  return out;
}

std::optional<std::vector<core::SubjectRef>> networkInput(const apigen::NetworkInput& in) {
  if (!in.Managers) return std::nullopt;
  return fromSubjects(*in.Managers);
}

std::string authKeyStatus(const core::AuthKeyView& k, base::TimePoint now) {
  if (k.RevokedAt) return "revoked";
  if (base::UnixMillis(now) >= k.ExpiresAt) return "expired";
  if (k.Reusable == 1 || k.UseCount <= 0) return "active";
  return "used";
}

apigen::AuthKey authKeyJSON(const core::AuthKeyView& k, base::TimePoint now) {
  apigen::AuthKey out;
  out.CreatedAt = base::FromUnixMillis(k.CreatedAt);
  out.Description = k.Description;
  out.Ephemeral = k.Ephemeral == 1;
  out.ExpiresAt = base::FromUnixMillis(k.ExpiresAt);
  out.Flags = enumList<apigen::DeviceFlag>(core::JSONStrings(k.RequestedFlags));
  out.Id = k.ID;
  out.LastUsedAt = timePtr(k.LastUsedAt);
  out.Network = apigen::NetworkRef{.Id = k.NetworkID, .Name = k.NetworkName};
  out.Reusable = k.Reusable == 1;
  out.RevokedAt = timePtr(k.RevokedAt);
  out.Status = apigen::AuthKeyStatus(authKeyStatus(k, now));
  out.UseCount = k.UseCount;
  return out;
}

core::AuthKeyInput fromAuthKeyCreate(const apigen::AuthKeyCreate& in) {
  return core::AuthKeyInput{.Description = in.Description,
                            .Reusable = in.Reusable,
                            .Ephemeral = in.Ephemeral,
                            .ExpiresAt = in.ExpiresAt,
                            .Flags = textList(in.Flags),
                            .NetworkID = in.NetworkId};
}

core::OrgNodeInput orgNodeInput(const apigen::OrgNodeInput& in) {
  return core::OrgNodeInput{.DeviceID = in.DeviceId,
                            .RelayEnabled = in.RelayEnabled,
                            .EntryEnabled = in.EntryEnabled,
                            .Region = in.Region,
                            .PublicHostname = in.PublicHostname,
                            .RelayPort = in.RelayPort,
                            .STUNPort = in.StunPort};
}

}  // namespace kestramar::api
