/*
 * Connects to a relay region and moves on to its next node when one goes down without having come
 * up. ClientRelayConnector returns a function that drops nodes without an address, builds a
 * RegionLink and connects it. The link owns one relay::Client at a time; the client's state
 * reports arrive in OnState, which may start a thread to swap it. mu_ guards the members that
 * change, and clients are closed with it released, because their callbacks take it.
 */
#include "platform/mesh/relay_link.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "platform/relay/client.h"

namespace kestramar::mesh {

namespace {

struct LinkSettings {
  boost::asio::any_io_executor executor;
  // Kept as a pointer, so the clock must outlive the connector and its links.
  const base::Clock* clock;
  http::DialFunc dial;
  std::string app;
  LogFunc log;
};

// A connection to one region: its nodes in order, the next one tried when
// a node could not be reached at all. A switch closes the old client on a
// thread of its own, since a client cannot be closed from its callbacks.
class RegionLink final : public RelayLink {
 public:
  RegionLink(LinkSettings settings, RelayRegion region, Key node_private, RelayLinkEvents events)
      : s_(std::move(settings)), region_(std::move(region)), private_(node_private), events_(std::move(events)) {}
  ~RegionLink() override { Close(); }

  base::Status Connect() {
    std::lock_guard lock(mu_);
    return ConnectLocked();
  }

  void Send(const Key& destination, std::string_view datagram) override {
    std::lock_guard lock(mu_);
    // During a switch client_ is null and the datagram is dropped.
    if (client_) client_->Send(destination, datagram);
  }
  bool Up() const override {
    std::lock_guard lock(mu_);
    return client_ && client_->Up();
  }
  void Close() override {
    std::unique_ptr<relay::Client> client;
    std::thread switcher;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      client = std::move(client_);
      switcher = std::move(switcher_);
    }
    // Joined with mu_ released, since the thread needs it to finish. closed_ is already set, so
    // the thread starts no new client.
    if (switcher.joinable()) switcher.join();
    // Outside the lock: the client's last callbacks take it.
    if (client) client->Close();
  }

 private:
  // Needs mu_ held and index_ within a non-empty node list. The on_state callback takes mu_ too,
  // so it must not run on this thread during Start or Connect.
  base::Status ConnectLocked() {
    const RelayMapNode& node = region_.nodes[index_];
    relay::ClientOptions o;
    o.private_key = private_;
    o.node = relay::RelayNode{node.host_name, node.ipv4, node.ipv6, node.relay_port, node.cert_name};
    o.dial = s_.dial;
    o.clock = s_.clock;
    o.app = s_.app;
    o.executor = s_.executor;
    o.on_datagram = events_.on_datagram;
    o.on_absent = [f = events_.on_absent](const Key& key, relay::AbsentReason) {
      if (f) f(key);
    };
    // Numbers this client, so that a late report from the one before it can neither trigger a
    // switch nor set ever_up_.
    const std::uint64_t generation = ++generation_;
    o.on_state = [this, generation, name = node.name](bool up, const std::string& cause) {
      if (s_.log) s_.log(up ? fmt::format("relay {}: connected", name)
                            : fmt::format("relay {}: disconnected: {}", name, cause));
      // Called before OnState takes mu_, so the handler can itself call Up or Send.
      if (events_.on_state) events_.on_state(up);
      OnState(generation, up);
    };
    auto client = relay::Client::New(std::move(o));
    if (!client) return base::Fail(client.error());
    if (auto st = (*client)->Start(base::Context::Background()); !st) return st;
    (*client)->Connect();
    client_ = std::move(*client);
    ever_up_ = false;
    return base::Ok();
  }

  void OnState(std::uint64_t generation, bool up) {
    std::lock_guard lock(mu_);
    if (closed_ || generation != generation_) return;
    if (up) {
      ever_up_ = true;
      return;
    }
    // A node that never answered: the next one, once, while no switch runs.
    if (ever_up_ || region_.nodes.size() < 2 || switching_) return;
    switching_ = true;
    // Assigning over a joinable std::thread would terminate the process. With switching_ false and
    // mu_ held, the earlier thread is past its last locked step.
    if (switcher_.joinable()) switcher_.detach();
    switcher_ = std::thread([this] {
      std::unique_ptr<relay::Client> old;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          switching_ = false;
          return;
        }
        old = std::move(client_);
      }
      old->Close();
      std::lock_guard lock(mu_);
      switching_ = false;
      // Close may have run while the old client was ending.
      if (closed_) return;
      // Wraps round: with three nodes the index goes 0, 1, 2, then 0 again.
      index_ = (index_ + 1) % region_.nodes.size();
      if (auto st = ConnectLocked(); !st && s_.log) s_.log(fmt::format("relay region {}: {}", region_.id, st.error().message()));
    });
  }

  LinkSettings s_;
  RelayRegion region_;
  Key private_;
  RelayLinkEvents events_;
  mutable std::mutex mu_;
  std::unique_ptr<relay::Client> client_;
  std::size_t index_ = 0;
  std::uint64_t generation_ = 0;
  bool ever_up_ = false;
  bool switching_ = false;
  bool closed_ = false;
  std::thread switcher_;
};

}  // namespace

RelayConnector ClientRelayConnector(boost::asio::any_io_executor executor, const base::Clock& clock,
                                    http::DialFunc dial, std::string app, LogFunc log) {
  LinkSettings settings{executor, &clock, dial, app, log};
  return [settings](const RelayRegion& region, const Key& node_private,
                    RelayLinkEvents events) -> base::Result<std::unique_ptr<RelayLink>> {
    RelayRegion usable = region;
    // A host name alone is enough to keep a node.
    std::erase_if(usable.nodes, [](const RelayMapNode& n) { return n.ipv4.empty() && n.ipv6.empty() && n.host_name.empty(); });
    if (usable.nodes.empty()) return base::Fail(fmt::format("relay region {}: no node with an address", region.id));
    auto link = std::make_unique<RegionLink>(settings, std::move(usable), node_private, std::move(events));
    if (auto st = link->Connect(); !st) return base::Fail(st.error());
    return std::unique_ptr<RelayLink>(std::move(link));
  };
}

}  // namespace kestramar::mesh
