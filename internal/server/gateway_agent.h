#pragma once
// The operations of the in-process agent that the built-in gateway, its
// connection routing and the health checker use. Production wraps the
// agent (agentBackend); tests script it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/config.h"
#include "internal/localapi/login.h"
#include "internal/localapi/messages.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/netip/netip.h"

namespace kestramar::server {

class gatewayAgent {
 public:
  virtual ~gatewayAgent() = default;
  // Resumes a stored login, if any.
  virtual base::Status Start() = 0;
  // Stops the node and its stacks; blocks until they ended.
  virtual void Close() = 0;
  virtual base::Task<base::Status> Login(base::Context ctx, localapi::LoginRequest req) = 0;
  virtual localapi::Status Status() = 0;
  virtual std::vector<std::string> StackRefs(std::string_view kind) = 0;
  virtual base::Task<base::Result<http::ByteStreamPtr>> StackDial(base::Context ctx, std::string key,
                                                                  netip::AddrPort dst) = 0;
  virtual base::Task<base::Result<localapi::PingResult>> StackPing(base::Context ctx, std::string key,
                                                                   netip::Addr addr) = 0;
  virtual http::Task<bool> ServeRelay(http::ResponseWriter& w, http::Request& r) = 0;
  // Takes `conn` (moving it out) only when the entry proxy serves the name.
  virtual bool ServeEntryConn(std::string_view server_name, http::Conn&& conn) = 0;
  virtual base::Task<bool> ServeEntryHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

// Builds the agent of a configuration ("state %s: %w" and the like).
using agentFactory = std::function<base::Result<std::unique_ptr<gatewayAgent>>(agent::Config cfg)>;
// The factory of real agents.
agentFactory agentBackend();

}  // namespace kestramar::server
