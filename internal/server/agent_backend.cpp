// The built-in gateway's agent: the node agent of this process.

#include "internal/agent/agent.h"
#include "internal/server/gateway_agent.h"

namespace kestramar::server {

namespace {

class agentAdapter final : public gatewayAgent {
 public:
  explicit agentAdapter(std::unique_ptr<agent::Agent> a) : a_(std::move(a)) {}
  base::Status Start() override { return a_->Start(); }
  void Close() override { a_->Close(); }
  base::Task<base::Status> Login(base::Context ctx, localapi::LoginRequest req) override {
    auto login = a_->Login(std::move(ctx), std::move(req));
    agent::LoginResult r = co_await std::move(login);
    co_return r.status;
  }
  localapi::Status Status() override { return a_->Status(); }
  std::vector<std::string> StackRefs(std::string_view kind) override { return a_->StackRefs(kind); }
  base::Task<base::Result<http::ByteStreamPtr>> StackDial(base::Context ctx, std::string key,
                                                          netip::AddrPort dst) override {
    return a_->StackDial(std::move(ctx), std::move(key), dst);
  }
  base::Task<base::Result<localapi::PingResult>> StackPing(base::Context ctx, std::string key,
                                                           netip::Addr addr) override {
    return a_->StackPing(std::move(ctx), std::move(key), addr);
  }
  http::Task<bool> ServeRelay(http::ResponseWriter& w, http::Request& r) override { return a_->ServeRelay(w, r); }
  bool ServeEntryConn(std::string_view name, http::Conn&& conn) override {
    return a_->ServeEntryConn(name, std::move(conn));
  }
  base::Task<bool> ServeEntryHTTP(http::ResponseWriter& w, http::Request& r) override {
    return a_->ServeEntryHTTP(w, r);
  }

 private:
  std::unique_ptr<agent::Agent> a_;
};

}  // namespace

agentFactory agentBackend() {
  return [](agent::Config cfg) -> base::Result<std::unique_ptr<gatewayAgent>> {
    auto a = agent::Agent::New(std::move(cfg));
    if (!a) return base::Fail(a.error());
    return std::unique_ptr<gatewayAgent>(new agentAdapter(std::move(*a)));
  };
}

}  // namespace kestramar::server
