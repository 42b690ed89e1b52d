// POST "/relay/admit": the stream of node keys a relay may admit.

#include "internal/control/admit.h"

#include <algorithm>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/node_map.h"
#include "internal/control/wire_json.h"
#include "internal/control/worker_wait.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/stream.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/gateways.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/offload.h"

namespace kestramar::control {

void sortKeys(std::vector<controlproto::NodeKey>& keys) {
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::vector<controlproto::NodeKey> admittedKeys(const policy::OrgState& s, base::TimePoint t) {
  std::vector<controlproto::NodeKey> foreign = policy::ForeignPeerKeys(s, t);
  std::vector<controlproto::NodeKey> keys;
  keys.reserve(s.DeviceCount() + foreign.size());
  for (policy::DevIdx i = 0; i < s.DeviceCount(); ++i) {
    if (s.usable(i, t)) keys.push_back(s.DeviceAt(i).NodeKey);
  }
  keys.insert(keys.end(), foreign.begin(), foreign.end());
  sortKeys(keys);
  return keys;
}

admitSource sharedRelaySource(ControlServer& s, std::string gateway_id, std::string machine) {
  return [&s, id = std::move(gateway_id),
          machine = std::move(machine)](const base::Context& c) -> std::optional<std::vector<controlproto::NodeKey>> {
    auto g = s.st.Instance().GetSharedGateway(c, id);
    if (!g || g->Status != "active" || g->RelayEnabled == 0 || g->MachineKey != machine) return std::nullopt;
    auto texts = s.st.Auth().ListAdmittedNodeKeys(c, {.GatewayID = id, .Now = base::UnixMillis(s.st.Now())});
    if (!texts) {
      s.log.Warn("admitted node keys", {{"gateway", id}, {"err", texts.error()}});
      return std::nullopt;
    }
    std::vector<controlproto::NodeKey> keys;
    keys.reserve(texts->size());
    for (const auto& text : *texts) {
      if (!text) continue;
      auto key = controlproto::NodeKey::Parse(*text);
      if (key && !key->IsZero()) keys.push_back(*key);
    }
    sortKeys(keys);  // the text order is the byte order unless a text is not in lower case
    return keys;
  };
}

admitSource orgRelaySource(ControlServer& s, std::shared_ptr<orgMap> worker, std::string device_id) {
  return [&s, worker = std::move(worker),
          id = std::move(device_id)](const base::Context&) -> std::optional<std::vector<controlproto::NodeKey>> {
    policy::Snapshot snap = worker->snapshot();
    const base::TimePoint now = s.st.Now();
    if (!snap || !snap->FindDevice(id)) return std::nullopt;
    auto nm = worker->netmap(id);
    if (!nm || !nm->services.relay) return std::nullopt;
    return admittedKeys(*snap, now);
  };
}

namespace {
// Whose keys the caller may admit: an instance gateway's source, or the
// device whose organisation's source it is.
struct admitCaller {
  std::optional<admitSource> shared;
  std::string deviceID;
};

// The caller, with the organisation its source needs loaded (none for an
// instance gateway), or the failure to answer.
base::Result<orgStep<admitCaller>> admitCallerOf(ControlServer& s, const base::Context& c) {
  const controlproto::MachineKey machine = peerMachine(c);
  const std::string text = machine.String();
  auto gw = s.st.Instance().GetSharedGatewayByMachineKey(c, text);
  if (gw && gw->Status == "active") return orgStep<admitCaller>{{}, {sharedRelaySource(s, gw->ID, text), {}}};
  // A read failure is the server's own: answered 500 rather than sent on
  // to the device look-up, whose "not_registered" an agent takes as final.
  if (!gw && !gw.error().Is(db::kNoRows)) return base::Fail(gw.error().Wrap("control: gateway of machine"));
  // No gateway, or one that is not active: the machine as a device.
  KM_ASSIGN_OR_RETURN(auto dev, s.deviceFor(c, machine));
  std::string org_id = dev.OrgID;
  return orgStep<admitCaller>{std::move(org_id), {std::nullopt, std::move(dev.ID)}};
}
}  // namespace

http::Task<void> ControlServer::handleAdmit(http::ResponseWriter& w, http::Request& r) {
  const base::Context& c = r.Context();
  std::optional<std::vector<controlproto::NodeKey>> first;
  auto source = co_await offloadPastWorker(
      *this, c, [&] { return admitCallerOf(*this, c); },
      [&](admitCaller& who, const loadedWorker& org) -> base::Result<admitSource> {
        admitSource src;
        if (who.shared) {
          src = std::move(*who.shared);
        } else {
          KM_TRY(org.loaded);
          src = orgRelaySource(*this, org.worker, who.deviceID);
        }
        first = src(c);
        return src;
      });
  if (!source) {
    writeErr(w, log, source.error());
    co_return;
  }
  if (!first) {
    writeJSON(w, 403, controlproto::Error{std::string(controlproto::kNotARelay), std::string(controlproto::kMsgNotARelay)});
    co_return;
  }
  std::optional<controlproto::StreamWriter> out = openStreamReply(w, log, controlproto::kAdmitContentType);
  if (!out) co_return;
  auto wake = co_await streamWake::open(*this, c, KeepAlive);
  std::uint64_t seq = 1;
  // The list last sent lives in `sent`; a new list moves in only when it
  // differs, so comparing allocates nothing beyond the new list.
  controlproto::AdmitUpdate sent{.seq = seq, .keepAlive = false, .keys = std::move(*first)};
  auto send = [&](const controlproto::AdmitUpdate& msg) -> http::Task<bool> {
    if (!out->Write(msg)) co_return false;
    base::Status flushed = co_await w.FlushAsync();
    co_return flushed.has_value();
  };
  const bool started = co_await send(sent);
  if (started) {
    for (;;) {
      const unsigned why = co_await wake->wait();
      if (why == streamWake::kDone) break;
      if ((why & streamWake::kTick) != 0) {
        const controlproto::AdmitUpdate keep{.seq = seq, .keepAlive = true, .keys = {}};
        const bool kept = co_await send(keep);
        if (!kept) break;
      }
      auto next = co_await base::Offload(pool(), [&] { return (*source)(c); });
      if (!next || !*next) break;  // no longer a relay
      if (**next == sent.keys) continue;
      sent.seq = ++seq;
      sent.keys = std::move(**next);
      const bool sent_ok = co_await send(sent);
      if (!sent_ok) break;
    }
  }
  IgnoreFailure(out->Close(), "the reply ends with the handler");
}

}  // namespace kestramar::control
