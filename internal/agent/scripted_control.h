#pragma once
// A control server whose routes an agent test scripts: the real control
// channel over loopback TLS, with the test's own handler behind it. Mixed
// into a fixture: `class T : public WithScriptedControl<AgentTest>`.

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/agent_fixture.h"
#include "internal/control/peer_testing.h"
#include "internal/control/server.h"
#include "platform/http/runtime.h"

namespace kestramar::agent {

template <class Base>
class WithScriptedControl : public Base {
 protected:
  // Serves `routes` behind the control channel under a listener named
  // `name`; `front`, when given, wraps what the listener serves (to count
  // requests, say).
  void StartScripted(http::Handler routes, const std::string& name,
                     std::function<http::Handler(http::Handler)> front = nullptr) {
    srv_ = std::make_unique<control::Server>(rt_.io(), priv_, std::move(routes), base::Logger(), root_, srvClock_);
    http::Handler served = srv_->Handler();
    if (front) served = front(std::move(served));
    ASSERT_NO_FATAL_FAILURE(tls_.Serve(rt_.io(), std::move(served), name));
    ca_ = ReadAll(tls_.CAFile());
  }
  // Ends the server; the agent using it must be closed first.
  void StopScripted() {
    srv_.reset();
    tls_.Close();
    root_.Cancel();
  }

  http::Runtime rt_{2, 1};
  base::SystemClock srvClock_;
  base::Context root_ = base::Context::Background().WithCancel();
  controlproto::MachinePrivate priv_ = controlproto::NewMachinePrivate();
  std::unique_ptr<control::Server> srv_;
  control::LoopbackTLS tls_;
  std::string ca_;
};

}  // namespace kestramar::agent
