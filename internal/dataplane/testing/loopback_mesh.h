#pragma once
// Tests and benchmarks only: real engines of one network namespace joined
// over its loopback. Each node has a real key, a mesh address and a UDP
// port on 127.0.0.1; maps name the others as online peers at those ports.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

#include "internal/dataplane/engine_impl.h"
#include "internal/dataplane/keys.h"
#include "platform/http/runtime.h"

namespace kestramar::dataplane::testing {

// A UDP port free on 127.0.0.1 at the time of the call.
inline std::uint16_t FreeLoopbackUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

struct LoopbackNode {
  std::string key = NewNodeKey().privateText;
  netip::Addr addr;
  std::uint16_t port = FreeLoopbackUdpPort();
  std::shared_ptr<Engine> e;

  explicit LoopbackNode(const char* address) : addr(netip::Addr::Parse(address).value()) {}

  controlproto::Node Record(std::vector<netip::Prefix> routes = {}) const {
    controlproto::Node n;
    n.id = addr.ToString();
    n.name = "node-" + addr.ToString();
    n.nodeKey = NodeKeyOf(key).value();
    n.discoKey = DiscoKeyOf(key).value();
    n.addresses = {addr};
    n.endpoints = {netip::AddrPort(netip::Addr::Parse("127.0.0.1").value(), port)};
    n.routes = std::move(routes);
    n.online = true;
    return n;
  }
  // Starts the engine with this node's key and port.
  base::Status Start(Options o) {
    o.ListenPort = port;
    auto started = dataplane::Start(key, std::move(o));
    if (!started) return base::Fail(started.error());
    e = *started;
    return base::Ok();
  }
  // Runs `task` on the engine's loop and waits for its result.
  template <typename T>
  T Run(base::Task<T> task) {
    return boost::asio::co_spawn(static_cast<engine*>(e.get())->runtime->io(), std::move(task),
                                 boost::asio::use_future)
        .get();
  }
};

// An active map of `self` with `peers`; the filter admits `admitted` to
// every port and protocol of the node's own address.
inline controlproto::Netmap LoopbackMap(const LoopbackNode& self, std::vector<controlproto::Node> peers,
                                        std::vector<netip::Prefix> admitted = {}) {
  controlproto::Netmap nm;
  nm.self = self.Record();
  nm.status.state = "active";
  nm.peers = std::move(peers);
  if (!admitted.empty()) {
    nm.filter.rules.push_back(
        {.srcs = std::move(admitted),
         .dsts = {{.net = netip::Prefix::Make(self.addr, self.addr.Is4() ? 32 : 128).value(), .first = 0, .last = 65535}}});
  }
  return nm;
}

}  // namespace kestramar::dataplane::testing
