#pragma once
// Conversions of the mesh's records: devices and registrations, WireGuard
// devices and their configurations, networks, pre-auth keys and
// organisation nodes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/gen/records/authkeys_networks.h"
#include "internal/api/gen/records/devices.h"
#include "internal/api/gen/records/relays.h"
#include "internal/api/gen/records/shared.h"
#include "internal/api/gen/records/wireguard.h"
#include "internal/core/auth_keys.h"
#include "internal/core/devices.h"
#include "internal/core/instance_gateways.h"
#include "internal/core/networks.h"
#include "internal/core/org_nodes.h"
#include "internal/core/ownership.h"
#include "internal/core/registration.h"
#include "internal/core/wireguard.h"
#include "internal/core/wireguard_devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "platform/base/clock.h"

namespace kestramar::api {

// The release the server was built as; agents below it are outdated.
std::string_view releaseVersion();

// ---- Devices and registrations.

apigen::WireGuardFlagConfig wireGuardFlagJSON(const core::WireGuardFlagConfig& c);
// Taken by value: a view moved in gives up its texts and lists.
apigen::Device deviceJSON(core::DeviceView v);
apigen::DeviceRegistration registrationJSON(const core::PendingRegistration& reg);
core::DeviceUpdate fromDeviceUpdate(const apigen::DeviceUpdate& in);
apigen::ConnectionTest connectionTestJSON(const core::ConnectionTest& t);

// ---- WireGuard devices.

apigen::WireGuardDevice wireGuardDeviceJSON(const core::WireGuardDevice& d);
apigen::WireGuardConfig wireGuardConfigJSON(const core::WireGuardConfig& c);
apigen::WireGuardGateway wireGuardGatewayJSON(const core::WireGuardGateway& g);
core::WireGuardDeviceInput fromWireGuardDevice(const apigen::WireGuardDeviceInput& in);
core::WireGuardDeviceUpdate fromWireGuardDeviceUpdate(const apigen::WireGuardDeviceUpdate& in);
// The value of a Content-Disposition "attachment" with the file name as
// its one parameter: a token as it is, anything else a quoted string with
// backslash escapes; control characters are dropped.
std::string attachmentDisposition(std::string_view filename);

// ---- Networks, pre-auth keys and organisation nodes.

apigen::SubjectView subjectJSON(const core::SubjectView& s);
std::vector<apigen::SubjectView> subjectsJSON(const std::vector<core::SubjectView>& list);
std::vector<core::SubjectRef> fromSubjects(const std::vector<apigen::Subject>& list);
apigen::Network networkJSON(const core::NetworkView& v);
// The detail with each device's online state from `online` (all false when
// it is empty).
apigen::NetworkDetail networkDetailJSON(const core::NetworkDetails& d,
                                        const std::function<bool(const std::string&)>& online);
// The managers of a network input: absent stays absent.
std::optional<std::vector<core::SubjectRef>> networkInput(const apigen::NetworkInput& in);
// The key's state at `now`: revoked, expired, active or used.
std::string authKeyStatus(const core::AuthKeyView& k, base::TimePoint now);
apigen::AuthKey authKeyJSON(const core::AuthKeyView& k, base::TimePoint now);
core::AuthKeyInput fromAuthKeyCreate(const apigen::AuthKeyCreate& in);
core::OrgNodeInput orgNodeInput(const apigen::OrgNodeInput& in);

// An organisation node with its device (ListOrgNodesRow, GetOrgNodeRow).
template <class Row>
apigen::OrgNode orgNodeJSON(const Row& n) {
  apigen::OrgNode out;
  out.CreatedAt = base::FromUnixMillis(n.CreatedAt);
  out.DeviceId = n.DeviceID;
  out.DeviceIpv4 = n.DeviceIPv4;
  out.DeviceName = n.DeviceName;
  out.EntryEnabled = n.EntryEnabled == 1;
  out.Id = n.ID;
  if (n.LastSeenAt) out.LastSeenAt = base::FromUnixMillis(*n.LastSeenAt);
  out.PublicHostname = n.PublicHostname;
  out.Region = n.Region;
  out.RegionId = n.RegionID;
  out.RelayEnabled = n.RelayEnabled == 1;
  out.RelayPort = n.RelayPort;
  out.RelayReady = n.RelayEnabled == 1 && !n.RelayCert.empty();
  out.StunPort = n.STUNPort;
  return out;
}

}  // namespace kestramar::api
