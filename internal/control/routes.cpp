// The inner route table of the control channel.

#include <limits>
#include <memory>

#include "internal/control/control_server.h"
#include "platform/http/router.h"

namespace kestramar::control {

// Builds the router for requests inside the control channel and stores it in mux. Each path is
// bound to a member coroutine of this server, and the router's own body limit is lifted so that
// the handlers apply theirs.
void ControlServer::routes() {
  using member = http::Task<void> (ControlServer::*)(http::ResponseWriter&, http::Request&);
  auto to = [this](member m) -> http::Handler {
    // Returns the member's task rather than awaiting it, so the coroutine keeps the server pointer
    // and not this closure. The server, w and r must outlive that task.
    return [this, m](http::ResponseWriter& w, http::Request& r) { return (this->*m)(w, r); };
  };
  // Handlers read their bodies themselves, within kMaxBody, so that one
  // too long is answered like any body that does not decode.
  const http::RouteOptions body{.max_body_bytes = std::numeric_limits<std::size_t>::max()};
  auto m = std::make_shared<http::Router>();
  m->Post("/register", to(&ControlServer::handleRegister), body)
      .Post("/register/wait", to(&ControlServer::handleRegisterWait), body)
      .Post("/map", to(&ControlServer::handleMap), body)
      .Post("/report", to(&ControlServer::handleReport), body)
      .Post("/logout", to(&ControlServer::handleLogout), body)
      .Post("/relay/admit", to(&ControlServer::handleAdmit), body)
      .Post("/dns", to(&ControlServer::handleDNS), body)
      .Post("/exit/lookup", to(&ControlServer::handleExitLookup), body)
      .Post("/stack", to(&ControlServer::handleStack), body)
      .Post("/entry/redeem", to(&ControlServer::handleEntryRedeem), body)
      .Post("/entry/check", to(&ControlServer::handleEntryCheck), body)
      .Post("/entry/storage", to(&ControlServer::handleEntryStorage), body)
      .Post("/entry/acme", to(&ControlServer::handleEntryACME), body)
      .Post("/cert", to(&ControlServer::handleCert), body)
      .Post("/assertion", to(&ControlServer::handleAssertion), body)
      .Post("/tunnel/server", to(&ControlServer::handleTunnel), body)
      .Get("/api/*", to(&ControlServer::handleAPI), body);
  // Assigned last, so mux never points to a half-filled table.
  mux = std::move(m);
}

}  // namespace kestramar::control
