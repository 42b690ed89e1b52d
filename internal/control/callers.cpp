/*
 * Works out who sent a control request and which hosted stack it may act for. The connection's
 * machine key is looked up first among the instance gateways and then, only if no gateway row
 * exists, among the devices. stackTarget then resolves a stack name on behalf of that gateway or
 * device and checks that the stack belongs to it.
 */
#include "internal/control/callers.h"

#include "internal/control/control_server.h"
#include "internal/controlproto/errors.h"
#include "internal/core/devices.h"
#include "internal/core/instance_gateways.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/devices.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"

namespace kestramar::control {

base::Failure controlErr(std::string_view code, std::string_view message) {
  return controlproto::ToFailure({std::string(code), std::string(message)});
}

namespace {
base::Failure stackNotRegistered() {
  return controlErr(controlproto::kNotRegistered, controlproto::kMsgStackNotRegistered);
}

// A missing row refuses the stack; any other read failure is the server's
// own (answered 500, which the agent retries, where "not_registered" would
// end the stack's session for good).
base::Failure lookupFailure(const base::Failure& f, std::string_view what) {
  if (f.Is(db::kNoRows)) return stackNotRegistered();
  return f.Wrap(std::string("control: ") + std::string(what));
}

// A zero key skips the comparison, for callers that name no node key. Any other key must equal the
// stored one, so a device without a stored key is refused.
bool keyMatches(const controlproto::NodeKey& key, const std::optional<std::string>& stored) {
  return key.IsZero() || (stored && *stored == key.String());
}
}  // namespace

// The result points into the caller's string and is valid only as long as that string is.
stackName splitStackName(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return {name, {}};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// A stack name "shared_vpn:o1/e2" reaches this as "o1/e2" and gives "o1" and "e2". Further slashes
// stay in the second part.
std::pair<std::string_view, std::string_view> splitVPNRef(std::string_view ref) {
  const auto slash = ref.find('/');
  if (slash == std::string_view::npos) return {ref, {}};
  return {ref.substr(0, slash), ref.substr(slash + 1)};
}

controlproto::MachineKey peerMachine(const base::Context& ctx) {
  const peerInfo* p = ctx.Value(ctxKey);
  return p ? p->machine : controlproto::MachineKey{};
}

// Has three outcomes: a gateway row whatever its status, an empty optional for "not a gateway",
// and a failure. The status is left to the caller to check.
base::Result<std::optional<sqlcgen::SharedGateway>> ControlServer::gatewayOf(const base::Context& c) {
  auto gw = st.Instance().GetSharedGatewayByMachineKey(c, peerMachine(c).String());
  if (gw) return std::optional<sqlcgen::SharedGateway>(std::move(*gw));
  // Only a missing gateway row sends the caller on as a device: a failed
  // read must not end in "not_registered", which an agent takes as final.
  if (gw.error().Is(db::kNoRows)) return std::optional<sqlcgen::SharedGateway>{};
  return base::Fail(gw.error().Wrap("control: gateway of machine"));
}

base::Result<caller> ControlServer::callerOf(const base::Context& c) {
  KM_ASSIGN_OR_RETURN(auto gw, gatewayOf(c));
  if (!gw) {
    KM_ASSIGN_OR_RETURN(auto dev, deviceFor(c, peerMachine(c)));
    return caller{std::nullopt, std::move(dev)};
  }
  // A gateway that is not active is refused here and not tried as a device.
  if (gw->Status != "active")
    return base::Fail(controlErr(controlproto::kNotRegistered, controlproto::kMsgGatewayDisabled));
  return caller{std::move(*gw), std::nullopt};
}

base::Result<stackRef> ControlServer::stackTarget(const base::Context& c, const sqlcgen::SharedGateway* gateway,
                                                  const sqlcgen::GetDeviceByMachineKeyRow* device,
                                                  std::string_view name, const controlproto::NodeKey& key) {
  const stackName n = splitStackName(name);
  if (gateway && (n.kind == core::kStackEntry || n.kind == core::kStackSharedVPN)) {
    std::string_view org = n.ref, exit;
    // For an entry stack the exit stays empty, and the query below is made with that empty exit
    // id.
    if (n.kind == core::kStackSharedVPN) std::tie(org, exit) = splitVPNRef(n.ref);
    // A ref such as "/e2" names no organisation and is refused before a store scope is opened for
    // it.
    if (org.empty()) return base::Fail(stackNotRegistered());
    auto dev = st.Org(org).GetGatewayStack(
        c, {.OrgID = std::string(org), .SharedGatewayID = gateway->ID, .SharedVPNExitID = std::string(exit)});
    if (!dev) return base::Fail(lookupFailure(dev.error(), "gateway stack"));
    if (!keyMatches(key, dev->NodeKey)) return base::Fail(stackNotRegistered());
    return stackRef{std::string(org), dev->ID};
  }
  if (device && n.kind == core::kExternalExit) {
    if (n.ref.empty()) return base::Fail(stackNotRegistered());
    const std::string exit_id(n.ref);
    auto q = st.Org(device->OrgID);
    auto exit = q.GetExternalExit(c, exit_id);
    if (!exit) return base::Fail(lookupFailure(exit.error(), "external exit"));
    // The exit must be hosted by the calling device; another device of the same organisation gets
    // the same answer as for an exit that does not exist.
    if (exit->GatewayDeviceID != device->ID) return base::Fail(stackNotRegistered());
    auto dev = q.GetDevice(c, exit_id);
    if (!dev) return base::Fail(lookupFailure(dev.error(), "external exit device"));
    if (!keyMatches(key, dev->NodeKey)) return base::Fail(stackNotRegistered());
    return stackRef{device->OrgID, exit_id};
  }
  // Reached for unknown kinds and for a known kind asked by the wrong caller, such as a device
  // naming an entry stack.
  return base::Fail(controlErr(controlproto::kRegistrationDenied, controlproto::kMsgMayNotDoThat));
}

}  // namespace kestramar::control
