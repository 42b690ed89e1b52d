// External exits: the input check, save, delete, listing and the tunnel
// stack registration of the exit's gateway device.

#include "internal/core/external_exits.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/proto.h"
#include "internal/core/addresses.h"
#include "internal/core/core.h"
#include "internal/core/device_names.h"
#include "internal/core/devices.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/ownership.h"
#include "internal/core/vpn_exits.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/abort.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

// The catalogue scan resolves this name from its definition, so it must remain a name, an equals
// sign and a literal.
constexpr std::string_view kExternalExitKind = "external exit";

// Registration gives this one answer both for an unknown exit and for an exit of another gateway,
// so the caller cannot tell the two apart.
base::Failure notGateway() {
  return controlproto::ToFailure(
      {std::string(controlproto::kNotGateway), std::string(controlproto::kMsgNotExitGateway)});
}

// Creation and renaming share this mapping, so a name clash reads the same on both paths.
base::Failure nameTaken(const base::Failure& f) {
  return uniqueErr(f, "device_name_taken", "another device has this name");
}

}  // namespace

// Text that does not parse is dropped without an error. The result can be shorter than the input,
// so positions in the two lists need not correspond.
std::vector<netip::Addr> parseAddrList(const std::vector<std::string>& texts) {
  std::vector<netip::Addr> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    if (auto a = netip::Addr::Parse(text)) out.push_back(*a);
  }
  return out;
}

// Saving seals and registration opens with this binding, so both must pass the same exit id. A
// change to its parts would leave stored configurations sealed under the old binding.
std::string externalExitSealBinding(std::string_view exit_id) {
  return secrets::SealBinding("external_exits", "config_enc", exit_id);
}

// Besides checking, this trims Name in place and fills network and owner from the gateway. The
// save reads those fields afterwards, so it must call this first.
base::Status ExternalExitInput::check(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                      bool creating) {
  static_cast<void>(org_id);  // the scope `q` is already bound to it
  // Both are results of the check. Clearing them keeps values of an earlier call from surviving
  // when the same input is checked again.
  network.clear();
  owner.clear();
  Name = std::string(unicode::TrimSpace(Name));
  // A name that sanitizeName would alter is refused, not stored in altered form. Outer blanks are
  // gone by now and do not count against it.
  if (sanitizeName(Name) != Name) {
    return base::Fail(
        ErrBadRequest("invalid_device_name", "name", "use lowercase letters, digits and dashes (max. 55)"));
  }
  // This comes before the gateway is read, so of two bad inputs the configuration is the one
  // reported.
  KM_TRY(validateExitConfig(Type, Config, creating));
  // Any failure to read the gateway, like a device of another kind, is
  // the same refusal.
  auto gateway = q.GetDevice(ctx, GatewayID);
  if (!gateway || (gateway->Kind != kStationaryUser && gateway->Kind != kStationaryNetwork)) {
    return base::Fail(ErrBadRequest("invalid_gateway", "gatewayId", "the gateway must be a stationary device"));
  }
  // The exit takes over the gateway's network or, failing that, its owner, never both. A gateway
  // with network n1 and owner u1 gives network n1 and an empty owner; an empty network id counts
  // as none.
  if (gateway->NetworkID && !gateway->NetworkID->empty()) {
    network = *gateway->NetworkID;
  } else {
    owner = gateway->OwnerUserID.value_or("");
  }
  // A gateway that has not reported capabilities yet is accepted.
  const std::vector<std::string> caps = JSONStrings(gateway->HostCapabilities);
  if (!caps.empty() && std::find(caps.begin(), caps.end(), "exit") == caps.end()) {
    return base::Fail(
        ErrBadRequest("gateway_cannot_exit", "gatewayId", "this gateway cannot run exits (Linux only)"));
  }
  return base::Ok();
}

Result<std::vector<ExternalExitView>> Service::ListExternalExits(const base::Context& ctx,
                                                                 const authn::Principal& p) {
  requireOrg(p.OrgID);
  const auto q = Store.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto rows, q.ListExternalExits(ctx));
  std::vector<ExternalExitView> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    ExternalExitView v;
    v.ID = std::move(row.DeviceID);
    v.Name = std::move(row.Name);
    v.GatewayID = std::move(row.GatewayDeviceID);
    // A gateway that cannot be read leaves its name empty and does not fail the listing. This is
    // one look-up per exit.
    if (auto gateway = q.GetDevice(ctx, v.GatewayID)) v.GatewayName = std::move(gateway->Name);
    v.Type = std::move(row.Type);
    v.IPv4 = std::move(row.IPv4);
    v.IPv6 = std::move(row.IPv6);
    // A null and an empty key both mean unregistered, the state an exit returns to when its
    // gateway changes.
    v.Registered = row.NodeKey.has_value() && !row.NodeKey->empty();
    if (row.LastSeenAt) v.LastSeen = FromMs(*row.LastSeenAt);
    v.CreatedAt = FromMs(row.CreatedAt);
    v.UpdatedAt = FromMs(row.UpdatedAt);
    out.push_back(std::move(v));
  }
  return out;
}

Result<ExternalExitView> Service::getExternalExit(const base::Context& ctx, const authn::Principal& p,
                                                  std::string_view id) {
  // Filtering the full list means that a single exit is built by the same code as a listed one, at
  // the cost of reading all exits of the organisation.
  KM_ASSIGN_OR_RETURN(auto all, ListExternalExits(ctx, p));
  for (auto& v : all) {
    // v refers to an element of the list, so without the move the view would be copied.
    if (v.ID == id) return std::move(v);
  }
  return base::Fail(ErrNotFound(kExternalExitKind));
}

// An empty id means create. The check, the ownership tests, the rows, the events and the audit
// entry all run in one write transaction; the returned view is read after it.
Result<ExternalExitView> Service::SaveExternalExit(const base::Context& ctx, const authn::Principal& p,
                                                   std::string_view id_in, ExternalExitInput in) {
  const bool creating = id_in.empty();
  // The id is fixed before the transaction because the sealing, both rows, the events, the audit
  // entry and the final read all use it.
  const std::string id = creating ? secrets::NewID() : std::string(id_in);
  const std::string org = p.OrgID;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    requireOrg(org);
    const auto q = tx.Org(org);
    const std::int64_t now = tx.NowMillis();
    KM_TRY(in.check(ctx, q, org, creating));
    // An update repeats this test for the stored gateway below, so moving an exit needs rights to
    // the old gateway as well as the new one.
    KM_TRY(requireDeviceOwner(ctx, q, p, in.GatewayID));
    std::optional<sqlcgen::ExternalExit> stored;
    if (!creating) {
      // A missing row is not refused here. It leaves stored empty, and the update branch turns
      // that into the 404; other read failures end the save.
      auto row = q.GetExternalExit(ctx, id);
      if (row) {
        KM_TRY(requireDeviceOwner(ctx, q, p, row->GatewayDeviceID));
        stored = std::move(*row);
      } else if (!row.error().Is(db::kNoRows)) {
        return base::Fail(row.error());
      }
    }
    // Stays empty when an update brings no configuration, until the stored one is carried over
    // below.
    db::Bytes sealed;
    if (in.Config) sealed = tx.Box().Seal(*in.Config, externalExitSealBinding(id));

    if (creating) {
      KM_ASSIGN_OR_RETURN(const DeviceAddrs addrs, allocateAddrs(ctx, tx, org));
      // An exit is a device row and an external exit row under the same id. The device goes first,
      // so a name clash is answered before the second row is written.
      sqlcgen::CreateDeviceParams d;
      d.ID = id;
      d.OrgID = org;
      d.Name = in.Name;
      d.Kind = std::string(kExternalExit);
      d.NetworkID = nullStr(in.network);
      d.OwnerUserID = in.network.empty() ? nullStr(in.owner) : std::nullopt;
      d.IPv4 = addrs.IPv4.ToString();
      d.IPv6 = addrs.IPv6.ToString();
      d.HostCapabilities = "[]";
      // The exit needs no approval of its own: it starts approved, with the acting principal
      // recorded as the approver.
      d.Approved = 1;
      d.ApprovedBy = p.Actor().ID;
      d.CreatedAt = now;
      d.UpdatedAt = now;
      if (auto st = q.CreateDevice(ctx, d); !st) return base::Fail(nameTaken(st.error()));
      KM_TRY(q.CreateExternalExit(ctx, {.OrgID = org,
                                        .DeviceID = id,
                                        .GatewayDeviceID = in.GatewayID,
                                        .Type = in.Type,
                                        .ConfigEnc = sealed,
                                        .CreatedAt = now}));
    } else {
      if (!stored) return base::Fail(ErrNotFound(kExternalExitKind));
      KM_ASSIGN_OR_RETURN(const auto device, notFound(q.GetDevice(ctx, id), kExternalExitKind));
      // Without a new configuration the sealed bytes are kept as they are, and their binding still
      // fits because the exit id does not change. They were written for the stored type, so a
      // change of type cannot keep them.
      if (!in.Config) {
        if (in.Type != stored->Type) {
          return base::Fail(
              ErrBadRequest("invalid_external_exit_config", "config", "a new type needs a new configuration"));
        }
        sealed = stored->ConfigEnc;
      }
      if (device.Name != in.Name) {
        auto renamed = q.UpdateDeviceName(ctx, {.Name = in.Name, .UpdatedAt = now, .OrgID = org, .ID = id});
        if (!renamed) return base::Fail(nameTaken(renamed.error()));
      }
      // Null and empty compare as equal here. The values come from the gateway's present state, so
      // a save can move the exit to another network or owner even when the gateway stays the same.
      if (device.NetworkID.value_or("") != in.network || device.OwnerUserID.value_or("") != in.owner) {
        KM_TRY(q.SetExternalExitOwner(ctx, {.NetworkID = nullStr(in.network),
                                            .OwnerUserID = nullStr(in.owner),
                                            .UpdatedAt = now,
                                            .OrgID = org,
                                            .ID = id}));
      }
      KM_TRY(q.UpdateExternalExit(ctx, {.GatewayDeviceID = in.GatewayID,
                                        .Type = in.Type,
                                        .ConfigEnc = sealed,
                                        .UpdatedAt = now,
                                        .OrgID = org,
                                        .DeviceID = id}));
      if (stored->GatewayDeviceID != in.GatewayID) {
        // The old gateway's stack keys mean nothing to the new one: the
        // exit is unregistered until the new gateway registers it.
        KM_TRY(q.SetExternalExitKeys(
            ctx, {.NodeKey = std::nullopt, .DiscoKey = "", .UpdatedAt = now, .OrgID = org, .ID = id}));
        // The events below name only the exit and the new gateway. A move from g1 to g2 thus
        // reports g1, the exit and g2.
        tx.Emit(events::kOrgDevice, org, stored->GatewayDeviceID);
      }
    }
    tx.Emit(events::kOrgDevice, org, id);
    tx.Emit(events::kOrgDevice, org, in.GatewayID);
    // The audit write belongs to the transaction, so its failure fails the save. It records
    // whether a configuration was given, not its text.
    return audit::Org(ctx, tx, org, p.Actor(), creating ? "external_exit.create" : "external_exit.update", "device",
                      id,
                      audit::Details{{"name", in.Name},
                                     {"type", in.Type},
                                     {"gateway_id", in.GatewayID},
                                     {"network_id", in.network},
                                     {"config_changed", in.Config.has_value()}});
  }));
  // The save has succeeded by now, so an error from this read does not undo it.
  return getExternalExit(ctx, p, id);
}

Status Service::DeleteExternalExit(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    requireOrg(org);
    const auto q = tx.Org(org);
    // The row is read before the deletion because it names the gateway, which decides who may
    // delete the exit and is told of the change.
    KM_ASSIGN_OR_RETURN(const auto row, notFound(q.GetExternalExit(ctx, id), kExternalExitKind));
    KM_TRY(requireDeviceOwner(ctx, q, p, row.GatewayDeviceID));
    tx.Emit(events::kOrgDevice, org, row.GatewayDeviceID);
    return deleteDeviceTx(ctx, tx, org, id, p.Actor(), "");
  });
}

Result<controlproto::StackResponse> Service::RegisterExternalExitStack(const base::Context& ctx,
                                                                       std::string_view org_id,
                                                                       std::string_view device_id,
                                                                       std::string_view exit_id,
                                                                       const controlproto::NodeKey& node,
                                                                       const controlproto::DiscoKey& disco) {
  const std::string node_key = node.String();
  const std::string disco_key = disco.String();
  controlproto::StackResponse out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // Starts from an empty response, so nothing from an earlier run of the closure can remain.
    out = {};
    requireOrg(org_id);
    const auto q = tx.Org(org_id);
    auto exit = q.GetExternalExit(ctx, exit_id);
    if (!exit) {
      if (!exit.error().Is(db::kNoRows)) return base::Fail(exit.error());
      return base::Fail(notGateway());
    }
    // The stored gateway counts, so after a move the old gateway can no longer register the exit
    // or fetch its configuration.
    if (exit->GatewayDeviceID != device_id) return base::Fail(notGateway());
    KM_ASSIGN_OR_RETURN(const auto device, q.GetDevice(ctx, exit_id));
    // A failed look-up counts as not held; the write below still meets
    // the uniqueness of node keys.
    if (auto holder = tx.Auth().GetDeviceByNodeKey(ctx, node_key);
        holder && (holder->ID != device.ID || holder->OrgID != device.OrgID)) {
      // Reached when the key belongs to another device or another organisation. The exit's own key
      // passes, so a gateway may register the same stack repeatedly.
      return base::Fail(controlproto::ToFailure(ErrNodeKeyInUse()));
    }
    // With both keys unchanged nothing is written or announced, yet the gateway still receives the
    // addresses and the configuration.
    if (device.NodeKey.value_or("") != node_key || device.DiscoKey != disco_key) {
      auto set = q.SetExternalExitKeys(ctx, {.NodeKey = node_key,
                                             .DiscoKey = disco_key,
                                             .UpdatedAt = tx.NowMillis(),
                                             .OrgID = std::string(org_id),
                                             .ID = device.ID});
      if (!set) {
        // A clash that the look-up did not show becomes the same code with a different message;
        // other failures pass as they are.
        if (set.error().message().find("UNIQUE") == std::string::npos) return base::Fail(set.error());
        return base::Fail(controlproto::ToFailure(
            {std::string(controlproto::kNodeKeyInUse), std::string(controlproto::kMsgNodeKeyInUse)}));
      }
      tx.Emit(events::kOrgDevice, org_id, device.ID);
    }
    // The configuration is opened only after the gateway and key checks have passed, under the
    // binding it was sealed with.
    KM_ASSIGN_OR_RETURN(std::string config,
                        tx.Box().Open(exit->ConfigEnc.value_or(""), externalExitSealBinding(device.ID)));
    out.id = device.ID;
    out.addresses = parseAddrList({device.IPv4, device.IPv6});
    out.externalExit = controlproto::ExternalExitConfig{exit->Type, std::move(config)};
    return base::Ok();
  }));
  return out;
}

}  // namespace kestramar::core
