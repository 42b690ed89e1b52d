#include "platform/mesh/relay_link.h"

#include <fmt/format.h>

#include "platform/relay/client.h"

namespace kestramar::mesh {

namespace {

class ClientLink final : public RelayLink {
 public:
  explicit ClientLink(std::unique_ptr<relay::Client> c) : client_(std::move(c)) {}
  ~ClientLink() override { Close(); }
  void Send(const Key& destination, std::string_view datagram) override { client_->Send(destination, datagram); }
  bool Up() const override { return client_->Up(); }
  void Close() override {
    if (!closed_.exchange(true)) client_->Close();
  }

 private:
  std::unique_ptr<relay::Client> client_;
  std::atomic<bool> closed_{false};
};

}  // namespace

RelayConnector ClientRelayConnector(boost::asio::any_io_executor executor, const base::Clock& clock,
                                    http::DialFunc dial, std::string app, LogFunc log) {
  return [executor, &clock, dial, app, log](const RelayRegion& region, const Key& node_private,
                                            RelayLinkEvents events) -> base::Result<std::unique_ptr<RelayLink>> {
    const RelayMapNode* node = nullptr;
    for (const auto& n : region.nodes) {
      if (!n.ipv4.empty() || !n.ipv6.empty() || !n.host_name.empty()) {
        node = &n;
        break;
      }
    }
    if (!node) return base::Fail(fmt::format("relay region {}: no node with an address", region.id));
    relay::ClientOptions o;
    o.private_key = node_private;
    o.node = relay::RelayNode{node->host_name, node->ipv4, node->ipv6, node->relay_port, node->cert_name};
    o.dial = dial;
    o.clock = &clock;
    o.app = app;
    o.executor = executor;
    o.on_datagram = std::move(events.on_datagram);
    o.on_absent = [f = std::move(events.on_absent)](const Key& key, relay::AbsentReason) {
      if (f) f(key);
    };
    o.on_state = [f = std::move(events.on_state), log, id = region.id](bool up, const std::string& cause) {
      if (log) log(up ? fmt::format("relay region {}: connected", id)
                      : fmt::format("relay region {}: disconnected: {}", id, cause));
      if (f) f(up);
    };
    auto client = relay::Client::New(std::move(o));
    if (!client) return base::Fail(client.error());
    if (auto st = (*client)->Start(base::Context::Background()); !st) return base::Fail(st.error());
    (*client)->Connect();
    return std::unique_ptr<RelayLink>(std::make_unique<ClientLink>(std::move(*client)));
  };
}

}  // namespace kestramar::mesh
