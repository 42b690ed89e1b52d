// VPN exits on instance gateways: input check, save and delete.

#include "internal/core/vpn_exits.h"

#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/events/events.h"
#include "internal/extexit/config.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/unicode/unicode.h"

namespace kestramar::core {

namespace {

constexpr std::string_view kVPNExitKind = "vpn exit";
constexpr std::string_view kTargetSharedVPNExit = "shared_vpn_exit";

// Ties the sealed bytes to table, column and row id. Opening them takes a binding built from the
// same three values, so an id has to be settled before its configuration is sealed.
std::string vpnExitBinding(std::string_view id) { return secrets::SealBinding("shared_vpn_exits", "config_enc", id); }

// Leaves out the sealed configuration, so callers of the service don't receive it with the view.
// The values are positional and must follow the field order of SharedVPNExitView.
SharedVPNExitView vpnExitView(sqlcgen::SharedVpnExit row) {
  return {std::move(row.ID),     std::move(row.GatewayID), std::move(row.Name),
          std::move(row.Type),   FromMs(row.CreatedAt),    FromMs(row.UpdatedAt)};
}

}  // namespace

base::Status validateExitConfig(const std::string& type, const std::optional<std::string>& config, bool creating) {
  // The match is exact, so "WireGuard" is refused. The type has to be known before the
  // configuration, because it selects the checker below.
  if (type != "wireguard" && type != "openvpn") {
    return base::Fail(ErrBadRequest("invalid_external_exit_type", "type", "type must be wireguard or openvpn"));
  }
  // Asks whether a configuration was given, not whether it has content. An empty string passes
  // here and goes on to the checker.
  if (creating && !config) {
    return base::Fail(ErrBadRequest("invalid_external_exit_config", "config", "a configuration is required"));
  }
  if (config) {
    // The checker's message is an argument to "{}" and not the format itself, so braces in it are
    // not read as placeholders.
    if (auto st = extexit::Check(type, *config); !st) {
      return base::Fail(ErrBadRequest("invalid_external_exit_config", "config", "{}", st.error().message()));
    }
  }
  return base::Ok();
}

base::Status SharedVPNExitInput::validate(bool creating) {
  Name = std::string(unicode::TrimSpace(Name));
  // Measured in bytes after trimming, so a name in a multi-byte script reaches the limit with
  // fewer than 64 characters.
  if (Name.empty() || Name.size() > kMaxVPNExitNameBytes) {
    return base::Fail(ErrBadRequest("invalid_name", "name", "a name has 1–64 characters"));
  }
  return validateExitConfig(Type, Config, creating);
}

// An empty vpn_exit_id means create, any other value means update. The gateway check, the row, the
// event and the audit record share one write transaction, and the returned view is read after it.
Result<SharedVPNExitView> Service::SaveSharedVPNExit(const base::Context& ctx, std::string_view gateway_id,
                                                     std::string_view vpn_exit_id, const audit::Actor& actor,
                                                     SharedVPNExitInput in) {
  const bool creating = vpn_exit_id.empty();
  // Has to run before the transaction: it trims the name in place, and the row and the audit
  // record below use the trimmed value.
  KM_TRY(in.validate(creating));
  // Chosen up front because the seal, the row, the audit record and the final read all need the
  // same id.
  const std::string id = creating ? secrets::NewID() : std::string(vpn_exit_id);
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Instance();
    const std::int64_t now = tx.NowMillis();
    KM_ASSIGN_OR_RETURN(const auto gateway, notFound(q.GetSharedGateway(ctx, gateway_id), "gateway"));
    // Applies to updates as well, so an existing exit cannot be edited while its gateway has the
    // exit role turned off.
    if (gateway.ExitEnabled == 0) {
      return base::Fail(
          ErrBadRequest("gateway_not_exit", "gatewayId", "turn on the exit role of the gateway first"));
    }
    db::Bytes sealed;
    // Stays empty only on an update without a configuration, since validate refuses a create
    // without one. The update branch then fills it from the stored row.
    if (in.Config) sealed = tx.Box().Seal(*in.Config, vpnExitBinding(id));
    if (creating) {
      auto created = q.CreateSharedVPNExit(ctx, {.ID = id,
                                                 .GatewayID = std::string(gateway_id),
                                                 .Name = in.Name,
                                                 .Type = in.Type,
                                                 .ConfigEnc = sealed,
                                                 .CreatedAt = now});
      if (!created) return base::Fail(uniqueErr(created.error(), "vpn_exit_exists", "a VPN exit with this name exists"));
    } else {
      auto row = q.GetSharedVPNExit(ctx, id);
      if (!row) return base::Fail(notFound(row.error(), kVPNExitKind));
      // An exit of another gateway gets the same answer as an unknown id.
      if (row->GatewayID != gateway_id) return base::Fail(ErrNotFound(kVPNExitKind));
      if (!in.Config) {
        // Keeping the stored configuration under a new type would leave, say, a WireGuard text in
        // an OpenVPN row.
        if (in.Type != row->Type) {
          return base::Fail(
              ErrBadRequest("invalid_external_exit_config", "config", "a new type needs a new configuration"));
        }
        // The bytes can be carried over as they are, because the binding depends on the id and not
        // on the name.
        sealed = row->ConfigEnc;
      }
      auto updated = q.UpdateSharedVPNExit(
          ctx, {.Name = in.Name, .Type = in.Type, .ConfigEnc = sealed, .UpdatedAt = now, .ID = id});
      if (!updated) return base::Fail(uniqueErr(updated.error(), "vpn_exit_exists", "a VPN exit with this name exists"));
    }
    emitGatewayChanged(ctx, tx, gateway_id);
    // config_changed says whether a configuration was sent, even one equal to the stored text. The
    // text itself stays out of the record.
    return audit::Instance(ctx, tx, actor, creating ? "shared_vpn_exit.create" : "shared_vpn_exit.update",
                           kTargetSharedVPNExit, id,
                           audit::Details{{"gateway_id", std::string(gateway_id)},
                                          {"name", in.Name},
                                          {"type", in.Type},
                                          {"config_changed", in.Config.has_value()}});
  }));
  KM_ASSIGN_OR_RETURN(auto row, Store.Instance().GetSharedVPNExit(ctx, id));
  return vpnExitView(std::move(row));
}

// Refuses in a fixed order: unknown exit or wrong gateway, then still in use. The events and the
// delete follow in the same transaction.
Status Service::DeleteSharedVPNExit(const base::Context& ctx, std::string_view gateway_id,
                                    std::string_view vpn_exit_id, const audit::Actor& actor) {
  return Store.Write(ctx, [&](store::Tx& tx) -> Status {
    const auto q = tx.Instance();
    auto row = q.GetSharedVPNExit(ctx, vpn_exit_id);
    if (!row) return base::Fail(notFound(row.error(), kVPNExitKind));
    if (row->GatewayID != gateway_id) return base::Fail(ErrNotFound(kVPNExitKind));
    const auto lookups = tx.Auth();
    const std::optional<std::string> exit_id{std::string(vpn_exit_id)};
    KM_ASSIGN_OR_RETURN(const std::int64_t in_use, lookups.CountResourcesOnVPNExit(ctx, exit_id));
    if (in_use > 0) {
      return base::Fail(
          ErrConflict("vpn_exit_in_use", "{} resources of organizations go through this VPN exit", in_use));
    }
    // Announced before the delete: the stack devices go with the row.
    KM_ASSIGN_OR_RETURN(const auto stacks, lookups.ListVPNExitStacks(ctx, exit_id));
    for (const auto& s : stacks) tx.Emit(events::kOrgDevice, s.OrgID, s.ID);
    // Also has to precede the delete. It announces the stacks of the gateway, so those on this
    // exit are announced a second time.
    emitGatewayChanged(ctx, tx, gateway_id);
    KM_ASSIGN_OR_RETURN(const std::int64_t deleted, q.DeleteSharedVPNExit(ctx, vpn_exit_id));
    if (deleted == 0) return base::Fail(ErrNotFound(kVPNExitKind));
    // The name comes from the row read at the start, as it can no longer be looked up here.
    return audit::Instance(ctx, tx, actor, "shared_vpn_exit.delete", kTargetSharedVPNExit, vpn_exit_id,
                           audit::Details{{"gateway_id", std::string(gateway_id)}, {"name", row->Name}});
  });
}

}  // namespace kestramar::core
