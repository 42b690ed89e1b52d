// The map stream of an instance gateway: its own node, its relay, its
// hosted stacks and WireGuard devices, rebuilt from the store on each pass.

#include "internal/control/gateway_map.h"

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"
#include "internal/core/core.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/offload.h"

namespace kestramar::control {

namespace {
constexpr std::string_view kSharedGatewayKind = "shared_gateway";
constexpr std::string_view kSharedNamespace = "shared";
}  // namespace

// One pass: nothing when the gateway is gone, disabled or re-enrolled
// (another machine key), or its stacks or WireGuard devices cannot be read.
std::optional<controlproto::Netmap> buildGatewayMap(ControlServer& s, const base::Context& c,
                                                    const sqlcgen::SharedGateway& opened,
                                                    const controlproto::NodeKey& node) {
  auto g = s.st.Instance().GetSharedGateway(c, opened.ID);
  if (!g || g->Status != "active" || g->MachineKey != opened.MachineKey) return std::nullopt;
  controlproto::Netmap nm;
  nm.self.id = g->ID;
  nm.self.name = g->Name;
  nm.self.kind = std::string(kSharedGatewayKind);
  nm.self.nodeKey = node;
  nm.status.state = "active";
  if (g->RelayEnabled == 1) {
    nm.services.relay = controlproto::RelayService{
        .regionId = g->RegionID, .hostName = g->Hostname, .relayPort = g->RelayPort, .stunPort = g->STUNPort};
  }
  if (g->EntryEnabled == 1 || g->ExitEnabled == 1 || g->Builtin == 1) {
    auto stacks = s.svc.GatewayStacks(c, *g);
    if (!stacks) {
      s.log.Warn("gateway stacks", {{"gateway", g->ID}, {"err", stacks.error()}});
      return std::nullopt;
    }
    nm.services.stacks = std::move(*stacks);
    nm.relays.regions = s.sharedRegions("");
  }
  auto wg = s.svc.GatewayWireGuard(c, *g);
  if (!wg) {
    s.log.Warn("gateway WireGuard devices", {{"gateway", g->ID}, {"err", wg.error()}});
    return std::nullopt;
  }
  nm.services.wireguard = std::move(*wg);
  if (g->EntryEnabled == 1) {
    controlproto::EntryService entry;
    entry.namespace_ = std::string(kSharedNamespace);
    if (auto settings = s.st.Instance().GetInstanceSettings(c)) entry.acmeEmail = settings->ACMEEmail;
    nm.services.entry = std::move(entry);
  }
  return nm;
}

http::Task<void> ControlServer::serveGatewayMap(http::ResponseWriter& w, http::Request& r,
                                                const sqlcgen::SharedGateway& gateway,
                                                const controlproto::MapRequest& req) {
  const base::Context& c = r.Context();
  auto live = co_await base::Offload(pool(), [&] { return svc.UpdateSharedGatewayLive(c, gateway.ID, req.nodeKey, req.hostinfo); });
  if (!live) {
    writeErr(w, log, live.error());
    co_return;
  }
  // A named builder: the stream outlives no temporary of this expression.
  const mapBuilder build = [this, g = gateway, node = req.nodeKey](const base::Context& pass) {
    return buildGatewayMap(*this, pass, g, node);
  };
  co_await serveNodeMap(w, r, build);
}

}  // namespace kestramar::control
