// The traversal socket's discovery on one core: Probes sealed and opened
// per second (the receiver finding the sender by key id among many peers),
// and the memory an idle peer costs with 10,000 peers in the network map.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include "platform/base/clock.h"
#include "platform/mesh/disco.h"
#include "platform/mesh/discovery.h"
#include "platform/mesh/traversal_socket.h"

namespace {

using namespace kestramar;
using namespace kestramar::mesh;

Key RandomKey() {
  Key k;
  randombytes_buf(k.data(), k.size());
  return k;
}

NodeRecord Peer(const Key& node, const Key& disco_public, int i) {
  NodeRecord r;
  r.node_key = node;
  r.disco_key = disco_public;
  r.name = "peer" + std::to_string(i) + ".";
  r.endpoints = {netip::AddrPort(netip::Addr::V4(198, 51, 100, static_cast<std::uint8_t>(i % 250 + 1)), 41641),
                 *netip::AddrPort::Parse("[2001:db8::" + std::to_string(i % 9000 + 1) + "]:41641")};
  r.home_relay = 1;
  return r;
}

// One sender, a receiver that knows it among `range(0)` peers.
void BM_SealOpenProbe(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  Metrics ms, mr;
  const Key sender_priv = RandomKey(), receiver_priv = RandomKey();
  Discovery sender(sender_priv, ms), receiver(receiver_priv, mr);
  const Key sender_node = RandomKey(), receiver_node = RandomKey();
  NodeRecord to_receiver = Peer(receiver_node, receiver.DiscoPublic(), 0);
  sender.SetPeers(std::span(&to_receiver, 1));
  std::vector<NodeRecord> peers;
  for (int i = 0; i < state.range(0) - 1; ++i) peers.push_back(Peer(RandomKey(), disco::PublicOf(RandomKey()), i));
  peers.push_back(Peer(sender_node, sender.DiscoPublic(), 0));
  receiver.SetPeers(peers);
  std::string plain;
  disco::AppendProbe(plain, disco::RandomTxId(), sender_node);
  std::string datagram;
  const std::span<const std::uint8_t> p(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  for (auto _ : state) {
    datagram.clear();
    sender.Seal(receiver_node, p, datagram);
    auto in = receiver.Open(std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()));
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_SealOpenProbe)->Arg(1)->Arg(10000);

// Heap in use after the map is applied, less before, per peer.
void BM_IdlePeerMemory(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const int n = static_cast<int>(state.range(0));
  std::vector<NodeRecord> peers;
  for (int i = 0; i < n; ++i) peers.push_back(Peer(RandomKey(), disco::PublicOf(RandomKey()), i));
  NodeRecord self;
  self.node_key = RandomKey();
  boost::asio::io_context io;
  base::SystemClock clock;
  double per_peer = 0;
  for (auto _ : state) {
    TraversalOptions o;
    o.disco_private = RandomKey();
    o.executor = io.get_executor();
    o.clock = &clock;
    auto sock = TraversalSocket::New(std::move(o));
    malloc_trim(0);
    const auto before = mallinfo2().uordblks;
    (*sock)->SetNetworkMap(self, peers);
    const auto after = mallinfo2().uordblks;
    per_peer = static_cast<double>(after - before) / n;
    (*sock)->Close();
  }
  state.counters["bytes_per_idle_peer"] = per_peer;
}
BENCHMARK(BM_IdlePeerMemory)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
