#include "internal/control/sim_node.h"

#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/http/h2_client.h"
#include "platform/ws/ws.h"

namespace kestramar::control {

namespace {
controlproto::NodeKey randomNodeKey() {
  return controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
}
}  // namespace

simNode::simNode(simOptions o, std::unique_ptr<http::H2Client> h2) : o_(std::move(o)), h2_(std::move(h2)) {}

simNode::~simNode() { close(); }

http::Task<base::Result<std::unique_ptr<simNode>>> simNode::connect(http::ByteStreamPtr stream, simOptions o) {
  if (o.node.IsZero()) o.node = randomNodeKey();
  std::vector<std::pair<std::string, std::string>> headers;
  if (!o.os.empty()) headers.emplace_back("Kestramar-OS", o.os);
  auto ws = co_await ws::Handshake(std::move(stream), "control.test", "/ctrl/v1", std::move(headers));
  if (!ws) co_return base::Fail(ws.error().Wrap("sim node: websocket"));
  auto conn = co_await ctrlnoise::Client(base::Context::Background(), std::move(*ws), o.machine, o.server,
                                         ctrlnoise::HandshakeOptions{.clock = o.clock});
  if (!conn) co_return base::Fail(conn.error().Wrap("sim node: noise"));
  auto h2 = std::make_unique<http::H2Client>(http::ByteStreamPtr((*conn).release()));
  co_return std::unique_ptr<simNode>(new simNode(std::move(o), std::move(h2)));
}

http::Task<base::Result<simReply>> simNode::call(std::string path, std::string body) {
  auto resp = co_await h2_->Request("POST", std::move(path), "control.test", {}, std::move(body));
  if (!resp) co_return base::Fail(resp.error());
  auto text = co_await resp->body->ReadAll();
  if (!text) co_return base::Fail(text.error());
  co_return simReply{resp->status, std::move(*text)};
}

http::Task<base::Result<simReply>> simNode::registerWith(std::string auth_key, std::string hostname) {
  controlproto::RegisterRequest req;
  req.version = controlproto::kProtocolVersion;
  req.nodeKey = o_.node;
  req.hostinfo.hostname = std::move(hostname);
  req.authKey = std::move(auth_key);
  co_return co_await call("/register", controlproto::ToJSON(req));
}

std::string simNode::mapBody(const std::vector<std::string>& endpoints) const {
  controlproto::MapRequest req;
  req.version = controlproto::kProtocolVersion;
  req.nodeKey = o_.node;
  for (const auto& e : endpoints)
    if (auto ap = netip::AddrPort::Parse(e)) req.endpoints.push_back(*ap);
  return controlproto::ToJSON(req);
}

http::Task<base::Result<int>> simNode::openMap(std::string body) {
  body_.reset();
  map_.reset();
  auto resp = co_await h2_->Request("POST", "/map", "control.test", {}, std::move(body));
  if (!resp) co_return base::Fail(resp.error());
  if (resp->status != 200) {
    auto text = co_await resp->body->ReadAll();
    failed_ = text ? std::move(*text) : std::string();
    co_return resp->status;
  }
  body_ = std::move(resp->body);
  dec_ = std::make_unique<controlproto::StreamDecoder>();
  streamBytes_ = 0;
  co_return 200;
}

http::Task<base::Result<controlproto::MapResponse>> simNode::next() {
  if (!body_) co_return base::Fail("sim node: no map stream");
  controlproto::MapResponse m;
  for (;;) {
    auto got = dec_->Next(m);
    if (!got) co_return base::Fail(got.error());
    if (*got) break;
    auto chunk = co_await body_->Next();
    if (!chunk) co_return base::Fail(chunk.error());
    if (chunk->empty()) co_return base::Fail(controlproto::kEndOfStream);
    streamBytes_ += chunk->size();
    if (auto fed = dec_->Feed(*chunk); !fed) co_return base::Fail(fed.error());
  }
  arrivals_.push_back({m.seq, m.keepAlive, std::chrono::steady_clock::now()});
  if (!m.keepAlive) {
    auto applied = controlproto::Apply(map_ ? &*map_ : nullptr, m);
    if (!applied) co_return base::Fail("sim node: a delta without a map");
    map_ = std::move(*applied);
  }
  co_return m;
}

void simNode::close() {
  body_.reset();
  if (h2_) h2_->Close();
}

}  // namespace kestramar::control
