// POST "/map" of devices and hosted stacks: the stream of a node's maps,
// online state while it is open, the throttled last-seen write at its end,
// and the exit names told through it.

#include "internal/control/map_stream.h"

#include <optional>
#include <shared_mutex>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/node_map.h"
#include "internal/control/wire_json.h"
#include "internal/control/worker_wait.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/stream.h"
#include "internal/core/core.h"
#include "platform/base/offload.h"

namespace kestramar::control {

// ---- The exit-name queue.

void mapStream::tell(const std::string& name, std::span<const netip::Addr> addrs, base::TimePoint now) {
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    for (const netip::Addr& a : addrs) {
      if (auto it = told_.find(a); it != told_.end() && it->second.name == name && now - it->second.at < kToldFresh)
        continue;
      if (pending_.size() >= kMaxPendingNames) break;
      if (told_.size() > kMaxToldNames) told_.clear();
      told_[a] = toldName{name, now};
      pending_.push_back(controlproto::ExitName{a, name});
      queued = true;
    }
  }
  if (queued) notify();
}

void mapStream::sent(const controlproto::Netmap& map) {
  std::string key = map.ExitNamesKey();
  std::lock_guard lk(mu_);
  if (key == key_) return;
  key_ = std::move(key);
  pending_.clear();
  told_.clear();
}

std::vector<controlproto::ExitName> mapStream::takeNames() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, {});
}

// ---- The routes.

namespace {
// Writes one message and sends it; false once the node is gone.
http::Task<bool> sendMessage(controlproto::StreamWriter& out, http::ResponseWriter& w,
                             const controlproto::MapResponse& m) {
  if (!out.Write(m)) co_return false;
  co_return static_cast<bool>(co_await w.FlushAsync());
}
}  // namespace

std::chrono::milliseconds ControlServer::keepAliveFor(const base::Context& c) const {
  const peerInfo* p = c.Value(ctxKey);
  return p && p->mobile ? MobileKeepAlive : KeepAlive;
}

http::Task<void> ControlServer::handleMap(http::ResponseWriter& w, http::Request& r) {
  controlproto::MapRequest req;
  if (auto read = co_await readJSON(r, req); !read) {
    writeErr(w, log, read.error());
    co_return;
  }
  if (!req.stack.empty()) {
    co_await serveStackMap(w, r, req);
    co_return;
  }
  const base::Context& c = r.Context();
  const controlproto::MachineKey machine = peerMachine(c);
  std::optional<sqlcgen::GetDeviceByMachineKeyRow> device;
  auto found = co_await base::Offload(pool(), [&]() -> base::Result<std::optional<sqlcgen::SharedGateway>> {
    KM_ASSIGN_OR_RETURN(auto gw, gatewayOf(c));
    if (gw) return gw;
    KM_ASSIGN_OR_RETURN(auto dev, deviceFor(c, machine));
    if (dev.NodeKey.value_or("") != req.nodeKey.String())
      return base::Fail(controlErr(controlproto::kNotRegistered, controlproto::kMsgNodeKeyChanged));
    KM_TRY(storeLive(c, dev.OrgID, dev.ID, &req.hostinfo, req.homeRelay, req.discoKey, req.endpoints, true, &dev));
    device = std::move(dev);
    return std::optional<sqlcgen::SharedGateway>{};
  });
  if (!found) {
    writeErr(w, log, found.error());
    co_return;
  }
  if (*found) {
    if ((*found)->Status != "active") {
      writeErr(w, log, controlErr(controlproto::kNotRegistered, controlproto::kMsgGatewayDisabled));
      co_return;
    }
    // The gateway's stacks each hold a map stream on this channel.
    w.RaiseStreamLimit(kGatewayChannelStreams);
    co_await serveGatewayMap(w, r, **found, req);
    co_return;
  }
  co_await streamMap(w, r, device->OrgID, device->ID, device->Ephemeral != 0);
}

http::Task<void> ControlServer::serveStackMap(http::ResponseWriter& w, http::Request& r,
                                              const controlproto::MapRequest& req) {
  const base::Context& c = r.Context();
  auto target = co_await base::Offload(pool(), [&]() -> base::Result<stackRef> {
    KM_ASSIGN_OR_RETURN(stackRef ref, stackOfRequest(c, req.stack, req.nodeKey));
    KM_TRY(storeLive(c, ref.orgID, ref.deviceID, nullptr, req.homeRelay, req.discoKey, req.endpoints, true));
    return ref;
  });
  if (!target) {
    writeErr(w, log, target.error());
    co_return;
  }
  co_await streamMap(w, r, target->orgID, target->deviceID, false);
}

base::Result<stackRef> ControlServer::stackOfRequest(const base::Context& c, std::string_view stack,
                                                     const controlproto::NodeKey& key) {
  KM_ASSIGN_OR_RETURN(caller who, callerOf(c));
  return stackTarget(c, who.gateway ? &*who.gateway : nullptr, who.device ? &*who.device : nullptr, stack, key);
}

// What runs once when a map stream ends, however it ends: in order, after
// the ticker has stopped and the compressor was closed. A stream may end
// after the server began closing: then nothing is left to count.
class ControlServer::streamEnd {
 public:
  streamEnd(ControlServer& srv, std::shared_ptr<orgMap> worker, std::string org_id, std::string device_id,
            bool ephemeral, std::shared_ptr<mapStream> s, base::Context stream_ctx, base::Context values)
      : anchor_(srv.anchor_),
        pool_(srv.pool()),
        worker_(std::move(worker)),
        org_(std::move(org_id)),
        device_(std::move(device_id)),
        ephemeral_(ephemeral),
        s_(std::move(s)),
        sc_(std::move(stream_ctx)),
        values_(std::move(values)) {}
  streamEnd(const streamEnd&) = delete;
  streamEnd& operator=(const streamEnd&) = delete;
  // A stream whose coroutine was dropped without finishing (its loop
  // stopped): the last-seen write goes to the server's own tasks.
  ~streamEnd() {
    if (done_) return;
    withServer([&](ControlServer& srv) {
      offline(srv);
      srv.spawn([&srv, worker = worker_, org = org_, device = device_, ephemeral = ephemeral_, values = values_] {
        srv.lastSeen(values, *worker, org, device, ephemeral);
        if (ephemeral) srv.scheduleEphemeral(org, device);
      });
    });
    sc_.Cancel();
  }

  http::Task<void> run() {
    done_ = true;
    withServer([&](ControlServer& srv) { offline(srv); });
    IgnoreFailure(co_await base::Offload(pool_,
                                         [this] {
                                           withServer([&](ControlServer& srv) {
                                             srv.lastSeen(values_, *worker_, org_, device_, ephemeral_);
                                             if (ephemeral_) srv.scheduleEphemeral(org_, device_);
                                           });
                                         }),
                  "the pool is stopping: the sweep finds the device");
    sc_.Cancel();
  }

 private:
  template <class F>
  void withServer(F fn) {
    std::shared_lock lk(anchor_->mu);
    if (anchor_->srv) fn(*anchor_->srv);
  }
  void offline(ControlServer& srv) {
    worker_->unsubscribe(device_, s_);
    srv.setOnline(org_, device_, false);
  }

  std::shared_ptr<anchor> anchor_;
  base::WorkerPool& pool_;
  std::shared_ptr<orgMap> worker_;
  std::string org_, device_;
  bool ephemeral_;
  std::shared_ptr<mapStream> s_;
  base::Context sc_;
  base::Context values_;  // the request's values, never cancelled
  bool done_ = false;
};

http::Task<void> ControlServer::streamMap(http::ResponseWriter& w, http::Request& r, const std::string& org_id,
                                          const std::string& device_id, bool ephemeral) {
  const base::Context& c = r.Context();
  std::shared_ptr<orgMap> worker = org(org_id);
  // Not on the pool: the worker's batches run there.
  auto ready = co_await awaitCurrent(*worker, c);
  if (!ready) {
    writeErr(w, log, ready.error());
    co_return;
  }
  std::optional<controlproto::StreamWriter> out = openStreamReply(w, log, controlproto::kMapContentType);
  if (!out) co_return;
  const base::Context sc = c.WithCancel();
  // Declared in reverse order of the clean-up: the ticker stops first.
  std::optional<streamEnd> end;
  auto wake = co_await streamWake::open(*this, sc, keepAliveFor(c), false);
  auto s = std::make_shared<mapStream>(wake->poker(), [sc] { sc.Cancel(); });
  // The device counts online before its first map is taken, and the worker
  // applies that before the stream subscribes: the first map shows the
  // device online, as its open stream makes it. A request that ends while
  // waiting goes straight to the clean-up.
  setOnline(org_id, device_id, true);
  end.emplace(*this, worker, org_id, device_id, ephemeral, s, sc, c.WithoutCancel());
  const bool settled = static_cast<bool>(co_await awaitCurrent(*worker, c));
  if (settled) worker->subscribe(device_id, s);

  std::shared_ptr<const controlproto::Netmap> last;
  std::uint64_t seq = 0;
  while (settled) {
    const unsigned why = co_await wake->wait();
    if (why == streamWake::kDone) break;
    if (why & streamWake::kSignal) {
      s->take();
      std::shared_ptr<const controlproto::Netmap> current = worker->netmap(device_id);
      if (!current) break;  // the device is gone
      if (auto diff = controlproto::Diff(last.get(), *current)) {
        diff->seq = ++seq;
        if (!co_await sendMessage(*out, w, *diff)) break;
        s->sent(*current);
        last = std::move(current);
      }
      if (auto names = s->takeNames(); !names.empty()) {
        controlproto::MapResponse m;
        m.seq = seq;
        m.keepAlive = true;
        m.exitNames = std::move(names);
        if (!co_await sendMessage(*out, w, m)) break;
      }
    }
    if (why & streamWake::kTick) {
      controlproto::MapResponse m;
      m.seq = seq;
      m.keepAlive = true;
      if (!co_await sendMessage(*out, w, m)) break;
    }
  }
  wake.reset();
  IgnoreFailure(out->Close(), "the node may be gone; the reply ends with the handler");
  out.reset();
  co_await end->run();
}

void ControlServer::lastSeen(const base::Context& c, orgMap& worker, const std::string& org_id,
                             const std::string& device_id, bool force) {
  if (!force && !worker.stale(device_id, now())) return;
  // A failed write is tried again at the next occasion.
  if (!svc.TouchDevice(c, org_id, device_id)) return;
  worker.seen(device_id, now());
  // The snapshot takes the time the row now holds, as a load would.
  const std::optional<base::TimePoint> t = storedLastSeen(c, org_id, device_id);
  if (!t) return;
  enqueue(org_id, changeDevice, device_id,
          [device_id, t](policy::OrgState& s) { s.PatchDevice(device_id, [&](policy::Device& d) { d.LastSeen = t; }); },
          true);
}

}  // namespace kestramar::control
