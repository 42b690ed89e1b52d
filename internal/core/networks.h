#pragma once
// Networks: named places of an organisation (an office, a home lab, a cloud
// account) that group its servers, gateways and VPN exits there, the
// pre-auth keys that enrol devices into them, and through the devices the
// resources and routes behind them. Each network has a list of managers:
// users, teams and team roles with the same rights (see ownership.h).
//
// The operations themselves are members of Service (core.h); this header
// holds their records and the steps other areas reuse.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/authn/authn.h"
#include "internal/core/ownership.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/networks.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace kestramar::store {
class OrgQ;
class Tx;
}  // namespace kestramar::store

namespace kestramar::core {

// A network as shown: its row, its managers in the order they were named
// (empty when there are none), and whether the caller may change it.
struct NetworkView : sqlcgen::GetNetworkRow {
  std::vector<SubjectView> Managers;
  bool CanManage = false;
};

// One network with its devices, ordered by name.
struct NetworkDetails {
  NetworkView Network;
  std::vector<sqlcgen::ListDevicesOfNetworkRow> Devices;
};

// The managers a create or update names. Absent and empty differ: on
// creation absent makes the creating user the one manager and empty names
// none; on update absent keeps the list and empty clears it.
using ManagerList = std::optional<std::vector<SubjectRef>>;

// Network id -> its managers as shown, each list in naming order. One read
// of every manager row of the organisation.
using ManagersByNetwork = std::unordered_map<std::string, std::vector<SubjectView>, TextHash, std::equal_to<>>;
base::Result<ManagersByNetwork> networkManagers(const base::Context& ctx, const store::OrgQ& q);

// The views of `rows` in the given order, for `p`: one Ownership and one
// read of the managers, whatever the number of rows.
base::Result<std::vector<NetworkView>> networkViews(const base::Context& ctx, const store::OrgQ& q,
                                                    const authn::Principal& p,
                                                    std::vector<sqlcgen::GetNetworkRow> rows);
base::Result<NetworkView> networkView(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                      sqlcgen::GetNetworkRow row);

// Replaces every manager of network `network_id` with `subjects`, inside
// the caller's write. A (type, id) pair given twice is written once; each
// subject must pass checkSubject (field "managers"). Returns the written
// subjects as "type:id", in input order, for the audit record.
base::Result<std::vector<std::string>> setManagers(const base::Context& ctx, store::Tx& tx, std::string_view org_id,
                                                   std::string_view network_id,
                                                   const std::vector<SubjectRef>& subjects);

// Moves `device` into network `network_id`, between networks, or out of
// networks ("") inside the caller's write; the device change calls it and
// checks the right to change the device itself. Moving to where the device
// is writes and queues nothing. Only stationary devices belong to a
// network, and a server always does; the target must exist (else 400
// invalid_network) and `p` must manage it. VPN exits hosted by the device
// follow it: into its network, or out of networks to its owner. Queues
// "org.networks" for the old network, then for the new one. On success
// `device` carries the new network.
base::Status setDeviceNetwork(const base::Context& ctx, store::Tx& tx, const authn::Principal& p,
                              std::string_view network_id, sqlcgen::GetDeviceRow& device);

}  // namespace kestramar::core
