// POST "/stack": a gateway or device registers the keys of a hosted stack.

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"
#include "internal/controlproto/errors.h"
#include "internal/core/core.h"
#include "internal/core/devices.h"
#include "internal/core/instance_gateways.h"
#include "platform/base/offload.h"

namespace kestramar::control {

http::Task<void> ControlServer::handleStack(http::ResponseWriter& w, http::Request& r) {
  controlproto::StackRequest req;
  if (auto read = co_await readJSON(r, req); !read || req.nodeKey.IsZero()) {
    writeErr(w, log,
             controlproto::ToFailure({std::string(controlproto::kInvalidRequest),
                                      std::string(controlproto::kMsgInvalidStackRequest)}));
    co_return;
  }
  const base::Context& c = r.Context();
  auto reply = co_await base::Offload(pool(), [&]() -> base::Result<controlproto::StackResponse> {
    KM_ASSIGN_OR_RETURN(caller who, callerOf(c));
    if (who.gateway && req.kind == core::kStackEntry)
      return svc.RegisterGatewayStack(c, *who.gateway, req.ref, "", req.nodeKey, req.discoKey);
    if (who.gateway && req.kind == core::kStackSharedVPN) {
      // Without "/" this registers the organisation's entry stack.
      const auto [org, exit] = splitVPNRef(req.ref);
      return svc.RegisterGatewayStack(c, *who.gateway, org, exit, req.nodeKey, req.discoKey);
    }
    if (who.device && req.kind == core::kExternalExit)
      return svc.RegisterExternalExitStack(c, who.device->OrgID, who.device->ID, req.ref, req.nodeKey, req.discoKey);
    return base::Fail(controlproto::ToFailure(
        {std::string(controlproto::kRegistrationDenied), std::string(controlproto::kMsgMayNotDoThat)}));
  });
  if (!reply) {
    writeErr(w, log, reply.error());
    co_return;
  }
  writeJSON(w, 200, *reply);
}

}  // namespace kestramar::control
