/*
 * Stands in for the real packet layer in tests: it moves no packets, keeps what the setters and
 * commands pass in, and lets a test read it back or make chosen calls fail. RecordingFactory
 * builds one when the engine asks for a Mesh, gives the engine ownership and leaves the test a
 * plain pointer. From then on both sides share the object's public fields, with one mutex around
 * the recorded state. A test prepares answers by setting fields such as `status` or `holdPings`,
 * and plays the network by calling the stored callbacks itself.
 */
#pragma once
// Tests only: a Mesh that records what the engine asks of it. Calls that
// tests wait for bump a WatchedCount.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/dataplane/mesh.h"
#include "platform/base/event_count.h"

namespace kestramar::dataplane::testing {

class RecordingMesh final : public Mesh {
 public:
  struct Reconfigured {
    mesh::WireGuardConfig wg;
    mesh::RouterConfig router;
    mesh::DnsConfig dns;
  };

  // What Start handed over.
  MeshSetup setup;

  // Mutable so that the const Status and Count can lock it. The fields it guards are public, so a
  // test that reads them while the engine runs must hold it too.
  mutable std::mutex mu;
  std::vector<mesh::FilterSpec> filters;
  std::vector<mesh::Key> resyncs;
  std::vector<mesh::Key> handshakes;
  std::vector<Reconfigured> reconfigs;
  std::vector<mesh::RelayMap> relayMaps;
  // Each network map handed over: this node's record, the records new or
  // changed, and the keys gone; `peerRecords` the peers as they stand.
  struct NetworkMap {
    mesh::NodeRecord self;
    std::vector<mesh::NodeRecord> changed;
    std::vector<mesh::Key> removed;
  };
  std::vector<NetworkMap> networkMaps;
  std::map<mesh::Key, mesh::NodeRecord> peerRecords;
  std::vector<mesh::NodeRecord> stackSelves;
  std::map<netip::Addr, std::string> serviceAddrs;
  std::set<std::string> activeServices;
  std::optional<mesh::NodeRecord> self;
  mesh::PeerLookups lookups;
  HandOff handOff;
  bool packetsStarted = false, networkUp = false, closed = false;
  std::optional<mesh::Key> privateKey;
  // The next Reconfig fails with this when set.
  std::optional<base::Failure> reconfigFailure;
  base::EventCount resyncCount;

  mesh::Key DiscoPublic() const override { return disco_public; }
  mesh::Metrics& Metrics() override { return metrics; }
  void SetHandOff(HandOff hook) override {
    std::lock_guard lock(mu);
    handOff = std::move(hook);
  }
  void StartPackets() override {
    std::lock_guard lock(mu);
    packetsStarted = true;
  }
  void InstallFilter(mesh::FilterSpec spec) override {
    std::lock_guard lock(mu);
    filters.push_back(std::move(spec));
  }
  // The table of masquerade records is dropped; only the two own addresses can be checked
  // afterwards.
  void SetMasquerade(netip::Addr own4, netip::Addr own6, netip::PrefixTable<mesh::MasqRecord>) override {
    std::lock_guard lock(mu);
    masq4 = own4;
    masq6 = own6;
  }
  void SetLookups(mesh::PeerLookups l) override {
    std::lock_guard lock(mu);
    lookups = std::move(l);
  }
  void SetSelf(mesh::NodeRecord s) override {
    std::lock_guard lock(mu);
    self = std::move(s);
  }
  // The count goes up after the key is stored and the lock released, so a test woken by
  // `resyncCount` finds the key in `resyncs`.
  base::Status Resync(const mesh::Key& k) override {
    {
      std::lock_guard lock(mu);
      resyncs.push_back(k);
    }
    resyncCount.Add();
    return base::Ok();
  }
  base::Status ForceHandshake(const mesh::Key& k) override {
    std::lock_guard lock(mu);
    handshakes.push_back(k);
    return base::Ok();
  }
  base::Status Reconfig(const mesh::WireGuardConfig& wg, const mesh::RouterConfig& router,
                        const mesh::DnsConfig& dns) override {
    std::lock_guard lock(mu);
    // A planned failure serves one call and leaves no entry: with it set, two calls give one
    // failure and then one element in `reconfigs`. The reset is needed because an optional stays
    // engaged after its value is moved out.
    if (reconfigFailure) {
      auto f = std::move(*reconfigFailure);
      reconfigFailure.reset();
      return base::Fail(std::move(f));
    }
    reconfigs.push_back({wg, router, dns});
    return base::Ok();
  }
  // The callback is dropped, so changing `status` notifies nobody; the new value shows at the next
  // Status call.
  void SetStatusCallback(std::function<void()>) override {}
  mesh::EngineStatus Status() const override {
    std::lock_guard lock(mu);
    return status;
  }
  // Fails at once unless `holdPings` is set, in which case the callback waits in `pings` for the
  // test to run. `done` is called with the lock released, since it may call back into this object
  // and `mu` is not recursive.
  void Ping(const netip::Addr& addr, mesh::EnginePing type, std::size_t size, mesh::EnginePingCallback done) override {
    std::unique_lock lock(mu);
    if (!holdPings) {
      lock.unlock();
      done(base::Fail("no pings in the recording mesh"));
      return;
    }
    pings.push_back({addr, type, size, std::move(done)});
    lock.unlock();
    pingCount.Add();
  }
  base::Status SetPrivateKey(const mesh::Key& k) override {
    std::lock_guard lock(mu);
    privateKey = k;
    return base::Ok();
  }
  void SetRelayMap(mesh::RelayMap map) override {
    std::lock_guard lock(mu);
    relayMaps.push_back(std::move(map));
  }
  void SetNetworkUp(bool up) override {
    std::lock_guard lock(mu);
    networkUp = up;
  }
  void UpdateNetworkMap(const mesh::NodeRecord& s, std::span<const mesh::NodeRecord* const> changed,
                        std::span<const mesh::Key> removed) override {
    std::lock_guard lock(mu);
    // Copies the records and keys, as the spans and pointers belong to the caller and need not
    // outlive the call.
    NetworkMap m{s, {}, {removed.begin(), removed.end()}};
    for (const auto* rec : changed) {
      m.changed.push_back(*rec);
      peerRecords[rec->node_key] = *rec;
    }
    // Removals come after the changes, so a key present in both ends up absent from `peerRecords`.
    for (const auto& k : removed) peerRecords.erase(k);
    networkMaps.push_back(std::move(m));
  }
  void SetNetInfoCallback(std::function<void(const mesh::NetInfo&)> fn) override {
    std::lock_guard lock(mu);
    onNetInfo = std::move(fn);
  }
  void SetEndpointsCallback(std::function<void(const std::vector<netip::AddrPort>&)> fn) override {
    std::lock_guard lock(mu);
    onEndpoints = std::move(fn);
  }
  void SetFlowHandlers(mesh::EngineStack::TcpFlowHandler tcp, mesh::EngineStack::UdpFlowHandler udp) override {
    std::lock_guard lock(mu);
    tcpFlows = std::move(tcp);
    udpFlows = std::move(udp);
  }
  void SetServiceAddrs(std::map<netip::Addr, std::string> addrs) override {
    std::lock_guard lock(mu);
    serviceAddrs = std::move(addrs);
  }
  void SetActiveServices(std::set<std::string> services) override {
    std::lock_guard lock(mu);
    activeServices = std::move(services);
  }
  base::Status SetStackNetworkMap(mesh::NodeRecord s, mesh::Key) override {
    std::lock_guard lock(mu);
    stackSelves.push_back(std::move(s));
    return base::Ok();
  }
  base::Task<base::Result<packet::Conn>> Dial(base::Context, std::string, netip::AddrPort) override {
    co_return base::Fail("no dials in the recording mesh");
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }

  // Takes one of this object's containers by reference and reads its size under the lock. The
  // caller must not hold `mu` already.
  std::size_t Count(const auto& v) const {
    std::lock_guard lock(mu);
    return v.size();
  }

  mesh::Key disco_public{};
  mesh::Metrics metrics;
  netip::Addr masq4, masq6;
  mesh::EngineStack::TcpFlowHandler tcpFlows;
  mesh::EngineStack::UdpFlowHandler udpFlows;

  // Status, pings and the traversal socket's reports.
  struct PingCall {
    netip::Addr addr;
    mesh::EnginePing type;
    std::size_t size;
    mesh::EnginePingCallback done;
  };
  mesh::EngineStatus status;  // what Status returns
  bool holdPings = false;     // keep pings for the test to answer instead of failing them
  std::vector<PingCall> pings;
  // Counts held pings only; a ping that fails at once changes neither this nor `pings`.
  base::EventCount pingCount;
  std::function<void(const mesh::NetInfo&)> onNetInfo;
  std::function<void(const std::vector<netip::AddrPort>&)> onEndpoints;
};

// A factory that hands out `mesh` (kept by the test) and records the setup.
inline MeshFactory RecordingFactory(RecordingMesh*& out) {
  // `out` is captured by reference, so the test's pointer variable must outlive the factory. Each
  // call overwrites it, and the pointer dangles once the owner of the returned Mesh destroys it.
  return [&out](MeshSetup s) -> base::Result<std::unique_ptr<Mesh>> {
    auto m = std::make_unique<RecordingMesh>();
    m->setup.listenPort = s.listenPort;
    m->setup.discoPrivate = s.discoPrivate;
    m->setup.debug = s.debug;
    m->setup.device = std::move(s.device);
    m->setup.router = std::move(s.router);
    m->disco_public = {};
    // Must come before the move below, which leaves `m` empty.
    out = m.get();
    return std::unique_ptr<Mesh>(std::move(m));
  };
}

}  // namespace kestramar::dataplane::testing
