// POST "/dns" and "/exit/lookup", and the exit-name mapping the control
// server installs into the mesh DNS answerer: devices resolve names through
// their control channel, and the gateways of internet resources learn which
// name each mapped address stands for.

#include <random>

#include "internal/control/callers.h"
#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"
#include "internal/control/worker_wait.h"
#include "internal/controlproto/errors.h"
#include "internal/core/core.h"
#include "internal/core/name_mappings.h"
#include "internal/dnssrv/server.h"
#include "internal/policy/exits.h"
#include "platform/base/offload.h"
#include "platform/dns/message.h"

namespace kestramar::control {

namespace {
// The largest DNS message a device may send.
constexpr std::size_t kMaxDNSMessage = 65'535;

using deviceIDs = std::pair<std::string, std::string>;

std::optional<deviceIDs> cachedDevice(const base::Context& c) {
  connDevice* dev = connDeviceOf(c);
  return dev ? dev->Known(false) : std::nullopt;
}

base::Failure invalidDNS() { return controlErr(controlproto::kInvalidRequest, controlproto::kMsgInvalidDNSMessage); }

// Parses a body that was read; false when the read failed or the bytes are
// no DNS message.
bool parseQuery(const base::Result<std::string>& body, dns::Message& query) {
  return body && dns::Parse(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), query);
}

// The snapshot no longer holds the connection's device: the next request
// looks it up again, since the device may be gone for good.
void forgetIfGone(const base::Context& c, const policy::OrgState& snap, std::string_view device_id) {
  if (snap.FindDevice(device_id)) return;
  if (connDevice* cached = connDeviceOf(c)) cached->Forget();
}

void writeReply(http::ResponseWriter& w, const base::Logger& log, const dns::Message& reply) {
  std::vector<std::uint8_t> wire;
  if (auto packed = dns::Pack(reply, wire); !packed) {
    writeErr(w, log, packed.error().Wrap("control: pack DNS reply"));
    return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
}

std::uint16_t randomID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}
}  // namespace

base::Result<deviceIDs> ControlServer::connDeviceFor(const base::Context& c) {
  if (auto cached = cachedDevice(c)) return std::move(*cached);
  KM_ASSIGN_OR_RETURN(auto dev, deviceFor(c, peerMachine(c)));
  if (connDevice* cached = connDeviceOf(c)) cached->Remember(dev.ID, dev.OrgID, false);
  return deviceIDs{dev.ID, dev.OrgID};
}

http::Task<base::Result<deviceIDs>> ControlServer::deviceOfConn(const base::Context& c) {
  if (auto cached = cachedDevice(c)) co_return std::move(*cached);
  co_return co_await base::Offload(pool(), [&] { return connDeviceFor(c); });
}

// The organisation's published snapshot once its worker has loaded.
http::Task<base::Result<policy::Snapshot>> ControlServer::loadedOrg(const base::Context& c,
                                                                    const std::string& org_id) {
  std::shared_ptr<orgMap> w = org(org_id);
  if (policy::Snapshot snap = w->snapshot()) co_return snap;
  auto st = co_await awaitLoaded(*w, c);
  if (!st) co_return base::Fail(std::move(st).error());
  policy::Snapshot snap = w->snapshot();
  if (!snap) co_return base::Fail("control: organisation " + org_id + " has no snapshot");
  co_return snap;
}

http::Task<void> ControlServer::handleDNS(http::ResponseWriter& w, http::Request& r) {
  const base::Context& c = r.Context();
  // The body when the step below took it but could not answer.
  std::optional<base::Result<std::string>> body;
  // Most queries come on a connection whose device is known, for a loaded
  // organisation, with the body held whole, and are answered from the
  // policy or the cache: those are answered here, in a plain function,
  // without a wait, without the coroutines of the device and snapshot
  // look-ups, the body read and the answer, and with the messages on the
  // stack rather than in this coroutine's frame, which stays small enough
  // for the network thread's cache of frames.
  auto answered_now = [&] {
    std::optional<deviceIDs> dev = cachedDevice(c);
    if (!dev) return false;
    const std::shared_ptr<orgMap> om = orgIfLoaded(dev->second);
    const policy::Snapshot snap = om ? om->snapshot() : nullptr;
    if (!snap) return false;
    body = r.ReadBodyNow(kMaxDNSMessage);
    if (!body) return false;
    dns::Message query;
    if (!parseQuery(*body, query)) {
      writeErr(w, log, invalidDNS());
      return true;
    }
    const auto& [device_id, org_id] = *dev;
    dns::Message reply;
    if (!dns_->AnswerNow(c, *snap, org_id, device_id, query, st.Now(), reply)) return false;
    forgetIfGone(c, *snap, device_id);
    writeReply(w, log, reply);
    return true;
  };
  if (answered_now()) co_return;
  // The rest: the look-ups that may wait, and the answers that do (a name
  // mapped through an exit, a query for the upstream resolvers).
  auto later = [this](http::ResponseWriter& w, http::Request& r,
                      std::optional<base::Result<std::string>> body) -> http::Task<void> {
    const base::Context& c = r.Context();
    auto dev = co_await deviceOfConn(c);
    if (!dev) {
      writeErr(w, log, dev.error());
      co_return;
    }
    if (!body) body = co_await r.ReadBody(kMaxDNSMessage);
    dns::Message query;
    if (!parseQuery(*body, query)) {
      writeErr(w, log, invalidDNS());
      co_return;
    }
    const auto& [device_id, org_id] = *dev;
    auto snap = co_await loadedOrg(c, org_id);
    if (!snap) {
      writeErr(w, log, snap.error());
      co_return;
    }
    forgetIfGone(c, **snap, device_id);
    dns::Message reply;
    co_await dns_->Answer(c, **snap, org_id, device_id, query, st.Now(), reply);
    writeReply(w, log, reply);
  };
  co_await later(w, r, std::move(body));
}

base::Task<base::Result<dnssrv::MappedAddrs>> ControlServer::mapName(base::Context c, std::string org_id,
                                                                     std::string app_id, std::string name) {
  auto mapped = co_await base::Offload(pool(), [&] { return svc.MapName(c, org_id, app_id, name); });
  if (!mapped) co_return base::Fail(std::move(mapped).error());
  if (std::shared_ptr<orgMap> w = orgIfLoaded(org_id)) {
    policy::Snapshot snap = w->snapshot();
    const policy::App* app = snap ? snap->FindApp(app_id) : nullptr;
    if (app) {
      std::vector<std::string> gateways;
      for (const std::string* id : {&app->GatewayDevice, &app->Failover}) {
        const policy::Device* d = id->empty() ? nullptr : snap->FindDevice(*id);
        // Stacks of instance gateways ask with "/exit/lookup" instead.
        if (d && d->Kind != policy::DeviceKind::kGatewayStack) gateways.push_back(*id);
      }
      if (!gateways.empty()) {
        const netip::Addr addrs[] = {mapped->IPv4, mapped->IPv6};
        w->tellExitName(gateways, policy::NormalizeName(name), addrs, now());
      }
    }
  }
  co_return dnssrv::MappedAddrs{mapped->IPv4, mapped->IPv6};
}

base::Task<base::Result<std::vector<netip::Addr>>> ControlServer::resolveFor(base::Context c, std::string org_id,
                                                                             std::string device_id,
                                                                             std::string name, bool v4_first) {
  auto snap = co_await loadedOrg(c, org_id);
  if (!snap) co_return base::Fail(std::move(snap).error());
  const std::uint16_t order[2] = {v4_first ? dns::kTypeA : dns::kTypeAAAA, v4_first ? dns::kTypeAAAA : dns::kTypeA};
  std::vector<netip::Addr> out;
  for (std::uint16_t type : order) {
    dns::Message q;
    q.id = randomID();
    q.rd = true;
    dns::Question& question = q.question.Add();
    question.name = dns::Fqdn(name);
    question.type = type;
    question.klass = dns::kClassIN;
    dns::Record& opt = q.additional.Add();
    opt.name = ".";
    opt.type = dns::kTypeOPT;
    opt.rdata.opt.udp_size = dnssrv::kDefaultPayload;
    dns::Option& no_map = opt.rdata.opt.options.Add();
    no_map.code = dnssrv::kOptNoMapping;
    no_map.data = std::string(1, '\x01');
    dns::Message reply;
    co_await dns_->Answer(c, **snap, org_id, device_id, q, st.Now(), reply);
    for (const dns::Record& rec : reply.answer) {
      if (rec.type == dns::kTypeA) {
        out.push_back(netip::Addr::V4({rec.rdata.ip[0], rec.rdata.ip[1], rec.rdata.ip[2], rec.rdata.ip[3]}));
      } else if (rec.type == dns::kTypeAAAA) {
        out.push_back(netip::Addr::V6(rec.rdata.ip).Unmap());
      }
    }
    if (!out.empty()) break;
  }
  co_return out;
}

http::Task<void> ControlServer::handleExitLookup(http::ResponseWriter& w, http::Request& r) {
  controlproto::ExitLookupRequest req;
  if (auto read = co_await readJSON(r, req); !read || !req.addr.IsValid()) {
    writeErr(w, log, controlErr(controlproto::kInvalidRequest, controlproto::kMsgInvalidAddress));
    co_return;
  }
  const base::Context& c = r.Context();
  auto found = co_await base::Offload(pool(), [&]() -> base::Result<std::pair<deviceIDs, std::string>> {
    deviceIDs who;
    if (!req.stack.empty()) {
      KM_ASSIGN_OR_RETURN(stackRef ref, stackOfRequest(c, req.stack, controlproto::NodeKey{}));
      who = {ref.deviceID, ref.orgID};
    } else {
      KM_ASSIGN_OR_RETURN(deviceIDs own, connDeviceFor(c));
      who = std::move(own);
    }
    KM_ASSIGN_OR_RETURN(std::string name, svc.LookupMapping(c, who.second, who.first, req.addr));
    return std::pair{std::move(who), std::move(name)};
  });
  if (!found) {
    writeErr(w, log, found.error());
    co_return;
  }
  controlproto::ExitLookupResponse reply;
  reply.name = found->second;
  if (req.resolve) {
    const bool v4 = req.addr.Is4() || req.addr.Is4In6();
    auto addrs = co_await resolveFor(c, found->first.second, found->first.first, reply.name, v4);
    if (!addrs) {
      writeErr(w, log, addrs.error());
      co_return;
    }
    reply.addrs = std::move(*addrs);
  }
  writeJSON(w, 200, reply);
}

}  // namespace kestramar::control
