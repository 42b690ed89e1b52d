// POST "/register", "/register/wait" and "/logout": a node's enrolment
// bound to the channel's peer identity.

#include <atomic>
#include <memory>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/register_wait.h"
#include "internal/control/node_map.h"
#include "internal/control/wire_json.h"
#include "internal/controlproto/errors.h"
#include "internal/core/core.h"
#include "internal/core/registration.h"
#include "platform/base/offload.h"

namespace kestramar::control {

// How often a waiting call asks again although nothing woke it.
inline constexpr std::chrono::seconds kRegRequery{2};

http::Task<void> ControlServer::handleRegister(http::ResponseWriter& w, http::Request& r) {
  core::RegisterInput in;
  if (auto read = co_await readJSON(r, in.Req); !read) {
    writeErr(w, log, read.error());
    co_return;
  }
  // Refused before the domain service sees it: a newer agent speaks a
  // protocol this server does not know.
  if (in.Req.version > controlproto::kProtocolVersion) {
    writeErr(w, log, controlErr(controlproto::kUnsupportedVersion, controlproto::kMsgUnsupportedVersion));
    co_return;
  }
  const base::Context& c = r.Context();
  in.Machine = peerMachine(c);
  if (const peerInfo* peer = c.Value(ctxKey)) in.IP = peer->ip;
  auto reply = co_await base::Offload(pool(), [&] { return svc.Register(c, in); });
  if (!reply) {
    writeErr(w, log, reply.error());
    co_return;
  }
  writeJSON(w, 200, *reply);
}

http::Task<void> ControlServer::handleRegisterWait(http::ResponseWriter& w, http::Request& r) {
  const base::Context& c = r.Context();
  const controlproto::MachineKey machine = peerMachine(c);
  // Ticks re-query; a poke is the registration's decision or the limit.
  auto wake = co_await streamWake::open(*this, c, kRegRequery, false);
  auto limit = std::make_shared<std::atomic<bool>>(false);
  base::Timer whole = clock_->After(WaitTimeout, [limit, poke = wake->poker()] {
    limit->store(true);
    poke();
  });
  // The decision's signal, taken after the first query named the pending
  // registration.
  std::shared_ptr<regSignal> decided;
  std::string listened;
  base::Context::Registration woken;
  for (;;) {
    // One query at a time: an approved registration is answered once and
    // removed, so of two waiters only the first gets the device.
    auto status = co_await base::Offload(pool(), [&] {
      std::lock_guard lk(regStatusMu);
      return svc.RegistrationStatus(c, machine);
    });
    // The node went away: whatever the query answered, nobody reads it.
    if (c.Done()) co_return;
    if (!status) {
      writeErr(w, log, status.error());
      co_return;
    }
    if (!status->Reply) {
      // Expired or gone: nobody will decide it any more, so its channel
      // would stay forever; the other waiters find the same answer.
      if (!status->PendingID.empty()) forgetRegistration(status->PendingID);
      writeErr(w, log, status->Reply.error());
      co_return;
    }
    if (status->Reply->state != "needs_auth") {
      // A decision made before this waiter listened left the signal it
      // took behind in the table.
      if (decided) forgetRegistration(listened);
      writeJSON(w, 200, *status->Reply);
      co_return;
    }
    if (!decided) {
      // Listen first, then ask once more: a decision made between the query
      // and the listening wakes nobody, and would wait for the requery.
      listened = status->PendingID;
      decided = waitRegistration(listened);
      woken = decided->closed().OnCancel(wake->poker());
      continue;
    }
    if (co_await wake->wait() == streamWake::kDone) co_return;
    if (limit->load()) {
      writeJSON(w, 200, *status->Reply);
      co_return;
    }
  }
}

http::Task<void> ControlServer::handleLogout(http::ResponseWriter& w, http::Request& r) {
  const base::Context& c = r.Context();
  const controlproto::MachineKey machine = peerMachine(c);
  auto done = co_await base::Offload(pool(), [&]() -> base::Status {
    KM_ASSIGN_OR_RETURN(auto dev, deviceFor(c, machine));
    return svc.LogoutDevice(c, dev.OrgID, dev.ID);
  });
  if (!done) {
    writeErr(w, log, done.error());
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace kestramar::control
