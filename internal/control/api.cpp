// GET "/api/...": a node's program reads the REST API through the control
// channel. The channel's proven identity is the only credential: the
// request is handed over with the device's principal and without any of
// the headers the node sent.

#include <optional>
#include <string>

#include "internal/authn/authn.h"
#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"
#include "internal/core/core.h"
#include "platform/base/offload.h"

namespace kestramar::control {

http::Task<void> ControlServer::handleAPI(http::ResponseWriter& w, http::Request& r) {
  if (!API) {
    http::WriteNotFound(w);
    co_return;
  }
  const base::Context& c = r.Context();
  const peerInfo* peer = c.Value(ctxKey);
  const std::string ip = peer ? peer->ip : std::string();
  auto principal = co_await base::Offload(pool(), [&]() -> base::Result<std::optional<authn::Principal>> {
    KM_ASSIGN_OR_RETURN(auto dev, connDeviceFor(c));
    return svc.DevicePrincipal(c, dev.second, dev.first, ip);
  });
  if (!principal) {
    writeErr(w, log, principal.error());
    co_return;
  }
  std::string body;
  if (r.HasBody()) {
    auto read = co_await r.ReadBody(kMaxBody);
    if (!read) {
      http::WriteBodyFailure(w, read.error());
      co_return;
    }
    body = std::move(*read);
  }
  // A clone with no header at all: no cookie, authorisation or CSRF
  // header of the node reaches the REST API.
  http::Request clone(r.Method(), r.Target(), http::Headers{}, std::move(body));
  clone.SetProto(r.Proto());
  clone.SetHost(r.Host());
  clone.SetPool(r.Pool());
  clone.SetBodyLimit(r.BodyLimit());
  clone.SetRemoteAddr(ip.find(':') == std::string::npos ? ip + ":0" : "[" + ip + "]:0");
  // A device without owner is handed over without principal: the REST API
  // answers it as an unauthenticated caller.
  clone.SetContext(*principal ? authn::WithDevice(c, std::move(**principal)) : c);
  co_await API(w, clone);
}

}  // namespace kestramar::control
