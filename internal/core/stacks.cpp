// The stacks an instance gateway runs for organisations: the list a
// gateway's map carries, the device names of stacks, and the registration
// of one stack as a device of its organisation.

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "internal/audit/audit.h"
#include "internal/controlproto/errors.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/netip/netip.h"

namespace kestramar::core {

namespace {

// Counted without the "gw-" prefix, so a base name has at most 53 bytes before any number that
// gatewayStackName appends.
constexpr std::size_t kStackNameBaseBytes = 50;

// Builds a refusal with the "not serving" code. The message tells an organisation that is not
// served from a VPN exit that is gone.
base::Failure notServing(std::string_view message) {
  return controlproto::ToFailure({std::string(controlproto::kNotServing), std::string(message)});
}

// The first gate of both the list and the single decision: a gateway with only other roles, such
// as relay, has no stacks whatever its organisations are.
bool runsStacks(const sqlcgen::SharedGateway& g) {
  return g.EntryEnabled == 1 || g.ExitEnabled == 1 || g.Builtin == 1;
}

// The refs that identify a stack within its kind: "o1" for the entry stack of organisation o1,
// "o1/x1" for its stack on VPN exit x1.
std::string entryRef(std::string_view org_id) { return std::string(org_id); }
std::string vpnRef(std::string_view org_id, std::string_view vpn_exit_id) {
  return std::string(org_id) + "/" + std::string(vpn_exit_id);
}

}  // namespace

// Lowercases ASCII letters, turns each run of other bytes into one "-", trims dashes at both ends
// and cuts to the limit. In UTF-8, "Édge/West 1" loses both bytes of "É" to one leading dash,
// which is trimmed, and gives "gw-dge-west-1". Text with nothing to keep gives "gw-" alone.
std::string gatewayStackBaseName(std::string_view text) {
  std::string name;
  bool dash = false;
  for (const char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      // The dash of a replaced run is written only when a kept byte follows, so a run of any
      // length adds one. Dashes in the text itself are copied as they are: "a--b" keeps both.
      if (dash) name += '-';
      dash = false;
      name += c;
    } else {
      dash = true;
    }
  }
  if (dash) name += '-';
  // A name that is empty or all dashes yields npos here, and substr would throw on that.
  const auto first = name.find_first_not_of('-');
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && name.back() == '-') name.pop_back();
  // Cut after the trim, as the rule says: the cut may leave a "-" at the end.
  if (name.size() > kStackNameBaseBytes) name.resize(kStackNameBaseBytes);
  return "gw-" + name;
}

// Collects the served organisations of all roles into one map, then makes an entry stack for each
// and a further stack for each pair of organisation and VPN exit. A failed query fails the whole
// list, never shortens it. servesStack must give the same answer for every single key.
Result<std::vector<controlproto::HostedStack>> Service::GatewayStacks(const base::Context& ctx,
                                                                      const sqlcgen::SharedGateway& gateway) {
  std::vector<controlproto::HostedStack> out;
  if (!runsStacks(gateway)) return out;
  const auto q = Store.Instance();
  const bool all = gateway.AllOrgs == 1;
  std::vector<std::string> listed;
  if (!all) {
    KM_ASSIGN_OR_RETURN(auto rows, q.ListOrgsOfSharedGateway(ctx, gateway.ID));
    for (auto& r : rows) listed.push_back(std::move(r.ID));
    // served() searches by bisection, which needs this order.
    std::sort(listed.begin(), listed.end());
  }
  const auto served = [&](const std::string& org) {
    return all || std::binary_search(listed.begin(), listed.end(), org);
  };
  // Both role passes below fill this map, and emplace ignores an ID already present, so an
  // organisation that qualifies through two roles still gets one entry stack.
  std::map<std::string, std::string> slugs;  // organisation id -> slug
  if (gateway.ExitEnabled == 1 || gateway.Builtin == 1) {
    KM_ASSIGN_OR_RETURN(auto orgs, q.ListOrgs(ctx));
    for (auto& o : orgs) {
      if (o.Status == "active" && served(o.ID)) slugs.emplace(std::move(o.ID), std::move(o.Slug));
    }
  }
  // The entry role alone reaches just organisations with entry domains. With the exit role or the
  // built-in flag set as well, this pass may add nothing new.
  if (gateway.EntryEnabled == 1) {
    KM_ASSIGN_OR_RETURN(auto orgs, Store.Auth().ListOrgsWithEntryDomains(ctx));
    for (auto& o : orgs) {
      if (served(o.ID)) slugs.emplace(std::move(o.ID), std::move(o.Slug));
    }
  }
  // Stays empty without the exit role, so the built-in flag alone yields entry stacks only.
  std::vector<sqlcgen::ListSharedVPNExitsOfGatewayRow> exits;
  if (gateway.ExitEnabled == 1) {
    KM_ASSIGN_OR_RETURN(exits, q.ListSharedVPNExitsOfGateway(ctx, gateway.ID));
  }
  // One entry stack plus one for each exit, per organisation: 3 organisations and 2 exits make 3 *
  // (1 + 2) = 9.
  out.reserve(slugs.size() * (1 + exits.size()));
  for (const auto& [org, slug] : slugs) {
    out.push_back({std::string(kStackEntry), entryRef(org), slug, ""});
  }
  for (const auto& x : exits) {
    // Saving an exit moves its update time and so the version of every stack on it. Entry stacks
    // carry an empty version.
    const std::string version = std::to_string(x.UpdatedAt);
    for (const auto& [org, slug] : slugs) {
      out.push_back({std::string(kStackSharedVPN), vpnRef(org, x.ID), slug, version});
    }
  }
  // "entry:" sorts before "shared_vpn:"; inside each kind the refs decide.
  std::sort(out.begin(), out.end(), [](const controlproto::HostedStack& a, const controlproto::HostedStack& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.ref < b.ref;
  });
  return out;
}

// Decides for one organisation and exit what GatewayStacks would list, without building the list;
// an empty vpn_exit_id asks for the entry stack. Unknown organisations and exits are a plain
// false, while other database errors are passed on. A change of the rules here needs the same
// change there.
Result<bool> Service::servesStack(const base::Context& ctx, const sqlcgen::SharedGateway& gateway,
                                  std::string_view org_id, std::string_view vpn_exit_id) {
  if (!runsStacks(gateway)) return false;
  const auto q = Store.Instance();
  if (gateway.AllOrgs != 1) {
    KM_ASSIGN_OR_RETURN(const auto rows, q.ListOrgsOfSharedGateway(ctx, gateway.ID));
    if (std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.ID == org_id; })) return false;
  }
  auto org = q.GetOrg(ctx, org_id);
  if (!org) {
    if (org.error().Is(db::kNoRows)) return false;
    return base::Fail(org.error());
  }
  // Checked before the roles, so an organisation that is not active gets no stack of either kind.
  if (org->Status != "active") return false;
  if (!vpn_exit_id.empty()) {
    // The built-in flag does not help here: stacks of VPN exits need the exit role itself.
    if (gateway.ExitEnabled != 1) return false;
    auto exit = q.GetSharedVPNExit(ctx, vpn_exit_id);
    if (!exit) {
      if (exit.error().Is(db::kNoRows)) return false;
      return base::Fail(exit.error());
    }
    // An exit belongs to one gateway; an ID that exists but hangs on another gateway is refused
    // like an unknown one.
    return exit->GatewayID == gateway.ID;
  }
  if (gateway.ExitEnabled == 1 || gateway.Builtin == 1) return true;
  // Entry role only: the organisation needs a verified external domain.
  KM_ASSIGN_OR_RETURN(const auto domains, Store.Org(org_id).ListDomains(ctx));
  return std::any_of(domains.begin(), domains.end(), [](const sqlcgen::ListDomainsRow& d) {
    // A domain without a verification status counts as not verified.
    return d.Kind == "external" && d.VerificationStatus.value_or("") == "verified";
  });
}

// Tries "gw-edge", then "gw-edge-2", "gw-edge-3" and so on until the query finds no holder. The
// caller passes the queries of its write transaction, so the lookup and the insert that uses the
// name belong to one transaction.
Result<std::string> Service::gatewayStackName(const base::Context& ctx, const store::OrgQ& q, std::string_view org_id,
                                              std::string_view name_base, std::string_view device_id) {
  const std::string first = gatewayStackBaseName(name_base);
  std::string name = first;
  for (int n = 2;; ++n) {
    KM_ASSIGN_OR_RETURN(const std::int64_t taken,
                        q.DeviceNameTaken(ctx, {.OrgID = std::string(org_id), .Name = name,
                                                .ID = std::string(device_id)}));
    if (taken == 0) return name;
    // Built from the first name, not the last one tried, which would grow into "gw-edge-2-3".
    name = first + "-" + std::to_string(n);
  }
}

// Creates the stack's device on first contact, re-keys it when the node key changed, and only
// reads when the key is the stored one, so an agent can repeat the call. Everything after the
// serving check runs in one write transaction.
Result<controlproto::StackResponse> Service::RegisterGatewayStack(const base::Context& ctx,
                                                                  const sqlcgen::SharedGateway& gateway,
                                                                  std::string_view org_id,
                                                                  std::string_view vpn_exit_id,
                                                                  const controlproto::NodeKey& node,
                                                                  const controlproto::DiscoKey& disco) {
  KM_ASSIGN_OR_RETURN(const bool serves, servesStack(ctx, gateway, org_id, vpn_exit_id));
  if (!serves) return base::Fail(notServing(controlproto::kMsgNotServingOrg));

  const std::string node_key = node.String();
  const std::string disco_key = disco.String();
  controlproto::StackResponse out;
  KM_TRY(Store.Write(ctx, [&](store::Tx& tx) -> Status {
    // Starts from an empty reply, so that a repeated run of this function would not append
    // addresses to those of an earlier one.
    out = {};
    const auto q = tx.Org(org_id);
    std::string name_base = gateway.Name;
    if (!vpn_exit_id.empty()) {
      auto exit = tx.Instance().GetSharedVPNExit(ctx, vpn_exit_id);
      if (!exit) {
        if (!exit.error().Is(db::kNoRows)) return base::Fail(exit.error());
        return base::Fail(notServing(controlproto::kMsgUnknownVPNExit));
      }
      // servesStack ran before the transaction, so the exit is looked up again: it may have been
      // removed or moved to another gateway since.
      if (exit->GatewayID != gateway.ID) return base::Fail(notServing(controlproto::kMsgUnknownVPNExit));
      // The binding names table, column and row of the sealed text, and has to match the one it
      // was sealed with.
      KM_ASSIGN_OR_RETURN(std::string config,
                          Store.Box.Open(exit->ConfigEnc.value_or(""),
                                         secrets::SealBinding("shared_vpn_exits", "config_enc", exit->ID)));
      out.externalExit = controlproto::ExternalExitConfig{exit->Type, std::move(config)};
      name_base = "vpn-" + exit->Name;
    }
    auto stack = q.GetGatewayStack(ctx, {.OrgID = std::string(org_id),
                                         .SharedGatewayID = gateway.ID,
                                         .SharedVPNExitID = std::string(vpn_exit_id)});
    // No row is not an error: `stack` then stays without a value, which below means a first
    // registration.
    if (!stack && !stack.error().Is(db::kNoRows)) return base::Fail(stack.error());
    // Answers from the stored row, IPv4 first, and may be called only when `stack` has a value.
    // Text that does not parse as an address is left out.
    const auto reply_stored = [&] {
      out.id = stack->ID;
      for (const auto* text : {&stack->IPv4, &stack->IPv6}) {
        if (auto a = netip::Addr::Parse(*text)) out.addresses.push_back(*a);
      }
    };
    // The disco key is not compared: the same node key with a new disco key writes nothing and
    // emits no event.
    if (stack && stack->NodeKey == node_key) {
      reply_stored();
      return base::Ok();
    }
    auto holder = tx.Auth().GetDeviceByNodeKey(ctx, node_key);
    // A node key names one device across all organisations, so any holder other than this very
    // stack refuses the registration.
    if (holder && (!stack || holder->ID != stack->ID || holder->OrgID != stack->OrgID)) {
      return base::Fail(controlproto::ToFailure(ErrNodeKeyInUse()));
    }
    if (!holder && !holder.error().Is(db::kNoRows)) return base::Fail(holder.error());
    // Recognises a broken unique constraint by the database's message text and reports it as a
    // node key in use; other failures pass unchanged.
    const auto in_use = [](const base::Failure& f) {
      if (f.message().find("UNIQUE") == std::string::npos) return base::Fail(f);
      return base::Fail(controlproto::ToFailure(
          {std::string(controlproto::kNodeKeyInUse), std::string(controlproto::kMsgNodeKeyInUse)}));
    };

    if (!stack) {
      KM_ASSIGN_OR_RETURN(const DeviceAddrs addrs, allocateAddrs(ctx, tx, org_id));
      const std::string id = secrets::NewID();
      // The ID is made before the name because the name lookup takes it.
      KM_ASSIGN_OR_RETURN(const std::string name, gatewayStackName(ctx, q, org_id, name_base, id));
      const std::string v4 = addrs.IPv4.ToString();
      auto created = q.CreateGatewayStack(
          ctx, {.ID = id,
                .OrgID = std::string(org_id),
                .Name = name,
                .SharedGatewayID = gateway.ID,
                .SharedVPNExitID = vpn_exit_id.empty() ? std::nullopt : std::optional<std::string>(vpn_exit_id),
                .NodeKey = node_key,
                .DiscoKey = disco_key,
                .IPv4 = v4,
                .IPv6 = addrs.IPv6.ToString(),
                .CreatedAt = tx.NowMillis(),
                .UpdatedAt = tx.NowMillis()});
      if (!created) return in_use(created.error());
      tx.Emit(events::kOrgDevice, org_id, id);
      out.id = id;
      out.addresses = {addrs.IPv4, addrs.IPv6};
      // The audit result is the result of the transaction's function, so a failed record fails the
      // registration. Re-keying below writes no record.
      return audit::Org(ctx, tx, org_id, audit::Actor{"system", "", "system", "", ""}, "gateway_stack.create",
                        "device", id,
                        {{"gateway", gateway.Name}, {"vpn_exit", std::string(vpn_exit_id)}, {"ipv4", v4}});
    }
    auto updated = q.UpdateGatewayStackKeys(ctx, {.NodeKey = node_key,
                                                  .DiscoKey = disco_key,
                                                  .UpdatedAt = tx.NowMillis(),
                                                  .OrgID = std::string(org_id),
                                                  .ID = stack->ID});
    if (!updated) return in_use(updated.error());
    tx.Emit(events::kOrgDevice, org_id, stack->ID);
    // The row was read before the update, which is enough: only keys and the update time changed,
    // while ID and addresses stay.
    reply_stored();
    return base::Ok();
  }));
  return out;
}

}  // namespace kestramar::core
