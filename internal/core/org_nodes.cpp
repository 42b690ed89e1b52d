/*
 * Checks and stores an organisation's relay nodes. Each change follows one path: input is
 * validated where there is any, a write transaction opens, the principal's rights to the device
 * are checked, the row is changed, a relays event is queued and an audit record is written. These
 * steps share the transaction, so an error returned from any of them, the audit record included,
 * undoes the change. Queries go through the principal's organisation, so a node id from another
 * organisation is treated as unknown.
 */
#include "internal/core/org_nodes.h"

#include <algorithm>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/ownership.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/events/events.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

namespace {

// One DNS label: 1 to 63 lower-case letters, digits and hyphens, with a
// letter or digit at both ends.
bool ValidLabel(std::string_view label) {
  // The empty check has to come first, since front and back below need at least one character.
  if (label.empty() || label.size() > 63) return false;
  // Upper case is refused here, so callers lower-case the text beforehand.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Checks label by label from the left. An empty name, a leading dot or "a..b" fails because one of
// the labels is empty, and so does a final dot, which validHost removes first.
bool ValidHostName(std::string_view name) {
  while (true) {
    const auto dot = name.find('.');
    // Without a dot, find gives npos and substr takes the whole rest as the last label.
    if (!ValidLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// field is the input's name as the client knows it, passed on so the error points at the right
// one.
base::Status ValidPort(std::string_view field, std::int64_t port) {
  if (port < 1 || port > 65535) {
    return base::Fail(ErrBadRequest("invalid_port", field, "port must be between 1 and 65535"));
  }
  return base::Ok();
}

constexpr std::string_view kOrgNode = "org node";

}  // namespace

base::Result<std::string> validHost(std::string_view field, std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  // Only one dot goes: " Relay.Example.COM. " ends up as "relay.example.com", while "a.." keeps a
  // dot and is refused. The empty check protects back() when the value was only spaces.
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string host = base::ToLower(trimmed);
  // An address is tried first because an IPv6 address has colons, which no label allows.
  if (netip::Addr::Parse(host) || ValidHostName(host)) return host;
  return base::Fail(
      ErrBadRequest("invalid_hostname", field, "{} is not a valid hostname or IP address", base::Quote(host)));
}

// Create and update take their input by value, so the changes made here reach the database without
// touching the caller's copy.
base::Status OrgNodeInput::validate() {
  Region = std::string(base::TrimSpace(Region));
  if (Region.empty()) return base::Fail(ErrBadRequest("invalid_region", "region", "region is required"));
  // validHost returns a string of its own, so it is fine to assign over the text it was reading.
  KM_ASSIGN_OR_RETURN(PublicHostname, validHost("publicHostname", PublicHostname));
  KM_TRY(ValidPort("relayPort", RelayPort));
  return ValidPort("stunPort", STUNPort);
}

base::Status requireOrgNodeOwner(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                 std::string_view id) {
  auto node = q.GetOrgNode(ctx, id);
  if (!node) {
    // Only a missing row passes. Callers therefore have to check the affected row count and report
    // not found; other database errors stop here.
    if (node.error().Is(db::kNoRows)) return base::Ok();
    return base::Fail(node.error());
  }
  return requireDeviceOwner(ctx, q, p, node->DeviceID);
}

Result<std::vector<sqlcgen::ListOrgNodesRow>> Service::ListOrgNodes(const base::Context& ctx,
                                                                    const authn::Principal& p) {
  return Store.Org(p.OrgID).ListOrgNodes(ctx);
}

Result<sqlcgen::GetOrgNodeRow> Service::CreateOrgNode(const base::Context& ctx, const authn::Principal& p,
                                                      OrgNodeInput input) {
  // Done before the transaction opens, so bad input costs no write.
  KM_TRY(input.validate());
  const std::string org = p.OrgID;
  sqlcgen::GetOrgNodeRow out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Looked up before the rights check, so an unknown device is reported as a bad deviceId field.
    auto device = q.GetDevice(ctx, input.DeviceID);
    if (!device) {
      if (device.error().Is(db::kNoRows)) {
        return base::Fail(ErrBadRequest("invalid_device", "deviceId", "unknown device"));
      }
      return base::Fail(device.error());
    }
    KM_TRY(requireDeviceOwner(ctx, q, p, device->ID));
    KM_ASSIGN_OR_RETURN(auto flags, q.ListFlagsOfDevice(ctx, device->ID));
    // Read in the same transaction as the insert, so the decision and the new row belong together.
    // A device without flags fails too.
    if (std::none_of(flags.begin(), flags.end(), [](const auto& f) { return f.Flag == "entry"; })) {
      return base::Fail(ErrBadRequest("entry_flag_required", "deviceId", "the device needs the entry flag"));
    }
    // The next id lies above the highest in use: ids freed below it are
    // not handed out again, so a node's region never changes meaning.
    KM_ASSIGN_OR_RETURN(auto region_id, q.NextOrgRegionID(ctx));
    // Ids run from 900 to 999, which makes 100. With 999 in use the next would be 1000, and
    // creation stops. The test is on the id, not on a count of nodes.
    if (region_id > kLastOrgRegionID) {
      return base::Fail(ErrConflict("too_many_org_nodes", "an organization can have at most 100 nodes"));
    }
    const std::string id = secrets::NewID();
    // uniqueErr is given the code and message to report when the device already has a node.
    KM_TRY(uniqueErr(q.CreateOrgNode(ctx, {.ID = id,
                                           .OrgID = "",
                                           .DeviceID = device->ID,
                                           .RelayEnabled = input.RelayEnabled ? 1 : 0,
                                           .EntryEnabled = input.EntryEnabled ? 1 : 0,
                                           .RegionID = region_id,
                                           .Region = input.Region,
                                           .PublicHostname = input.PublicHostname,
                                           .RelayPort = input.RelayPort,
                                           .STUNPort = input.STUNPort,
                                           .CreatedAt = tx.NowMillis(),
                                           .UpdatedAt = tx.NowMillis()}),
                     "org_node_exists", "this device is already an org node"));
    // Read back within the transaction, where the new row is already visible, to return it in the
    // same shape as other reads.
    KM_ASSIGN_OR_RETURN(out, q.GetOrgNode(ctx, id));
    tx.Emit(events::kRelays, org, "");
    // The audit status is the transaction's result, so no node is created without its record.
    return audit::Org(ctx, tx, org, p.Actor(), "org_node.create", "org_node", id,
                      {{"device", device->Name}, {"region", input.Region}, {"hostname", input.PublicHostname}});
  }));
  return out;
}

// Works like create, but input.DeviceID is ignored and the region id is left out of the update, so
// both stay as first assigned.
Result<sqlcgen::GetOrgNodeRow> Service::UpdateOrgNode(const base::Context& ctx, const authn::Principal& p,
                                                      std::string_view id, OrgNodeInput input) {
  KM_TRY(input.validate());
  const std::string org = p.OrgID;
  sqlcgen::GetOrgNodeRow out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    KM_TRY(requireOrgNodeOwner(ctx, q, p, id));
    KM_ASSIGN_OR_RETURN(auto changed, q.UpdateOrgNode(ctx, {.RelayEnabled = input.RelayEnabled ? 1 : 0,
                                                            .EntryEnabled = input.EntryEnabled ? 1 : 0,
                                                            .Region = input.Region,
                                                            .PublicHostname = input.PublicHostname,
                                                            .RelayPort = input.RelayPort,
                                                            .STUNPort = input.STUNPort,
                                                            .UpdatedAt = tx.NowMillis(),
                                                            .OrgID = "",
                                                            .ID = std::string(id)}));
    // This is where an unknown id ends up, after passing the rights check above. Returning here
    // also keeps the event and the audit record from being written.
    if (changed == 0) return base::Fail(ErrNotFound(kOrgNode));
    KM_ASSIGN_OR_RETURN(out, q.GetOrgNode(ctx, id));
    tx.Emit(events::kRelays, org, "");
    return audit::Org(ctx, tx, org, p.Actor(), "org_node.update", "org_node", id,
                      {{"region", input.Region}, {"relay", input.RelayEnabled}, {"entry", input.EntryEnabled}});
  }));
  return out;
}

Status Service::DeleteOrgNode(const base::Context& ctx, const authn::Principal& p, std::string_view id) {
  const std::string org = p.OrgID;
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org);
    // Has to run before the delete: it finds the device through the node's row, and once that is
    // gone it would let anyone pass.
    KM_TRY(requireOrgNodeOwner(ctx, q, p, id));
    KM_ASSIGN_OR_RETURN(auto deleted, q.DeleteOrgNode(ctx, id));
    // Nothing deleted means the id is unknown in this organisation, so no event or audit record
    // follows.
    if (deleted == 0) return base::Fail(ErrNotFound(kOrgNode));
    tx.Emit(events::kRelays, org, "");
    return audit::Org(ctx, tx, org, p.Actor(), "org_node.delete", "org_node", id);
  });
}

}  // namespace kestramar::core
