#include "internal/controlclient/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/controlclient/api_path.h"
#include "internal/controlclient/client_internal.h"
#include "internal/controlclient/close_on_cancel.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/ctrlnoise/ctrlnoise.h"
#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/status.h"

namespace kestramar::controlclient {

namespace asio = boost::asio;

namespace {

// Marks the failure of a caller that gave up waiting for a dial.
struct waitingForConnection {};

// Whether a request that failed on an established connection may be sent
// again although the server may have processed it. Registration (single-use
// keys and enrolment tokens) and the redemption of one-time codes would turn
// a success into a refusal: they go again only when the first send provably
// never reached the server.
bool resendable(std::string_view path, const base::Failure& f) {
  if (path == "/register" || path == "/entry/redeem") return http::NeverReachedServer(f);
  return true;
}

}  // namespace

std::string StatusLine(int status) {
  std::string_view reason = http::ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

std::optional<controlproto::Error> BodyError(std::string_view body) {
  controlproto::Error e;
  if (!controlproto::FromJSON(body, e) || e.code.empty()) return std::nullopt;
  return e;
}

http::Task<base::Failure> ReplyFailure(http::ClientResponse& resp, std::string_view path) {
  std::string body;
  if (resp.body) {
    auto read = co_await resp.body->ReadUpTo(kErrorReadLimit);
    if (read) body = std::move(read->data);
    resp.body.reset();
  }
  if (auto e = BodyError(body)) co_return ToFailure(StatusError{resp.status, controlproto::ToFailure(*e)});
  co_return ToFailure(
      StatusError{resp.status, base::Failure("control " + std::string(path) + ": " + StatusLine(resp.status))});
}

base::Failure ToFailure(StatusError e) {
  base::Failure inner = e.Err;
  return inner.Carrying(std::move(e));
}

const StatusError* AsStatusError(const base::Failure& f) { return f.Find<StatusError>(); }

bool Unavailable(const base::Failure& f) {
  const StatusError* se = AsStatusError(f);
  return se == nullptr || se->Status >= 500;
}

bool IsWaitingFailure(const base::Failure& f) { return f.Find<waitingForConnection>() != nullptr; }

http::Task<base::Result<controlproto::MachineKey>> FetchServerKey(base::Context ctx, HTTPClient& http,
                                                                  std::string server_url) {
  if (server_url.ends_with('/')) server_url.pop_back();
  auto resp = co_await http.Get(ctx, server_url + std::string(kKeyPath), kKeyReadLimit);
  if (!resp) co_return base::Fail(resp.error());
  if (resp->status != 200) co_return base::Fail("fetch server key: " + StatusLine(resp->status));
  controlproto::ServerKey key;
  if (auto st = controlproto::FromJSON(resp->body, key); !st) co_return base::Fail(st.error());
  if (key.publicKey.IsZero()) co_return base::Fail("server returned an empty key");
  co_return key.publicKey;
}

Client::Client(asio::any_io_executor executor, const base::Clock& clock, base::Logger log)
    : clock_(clock), ending_(std::make_shared<ending>()), group_(std::move(executor), std::move(log)) {}

Client::~Client() {
  Close();
  group_.Close();
  // A channel's reader and writer hold its streams (and so the channel)
  // until they have seen it end: waiting for every closed channel lets an
  // owner stop the event loop right after, with nothing left in a cycle.
  // Bounded: with its loop stopped already, nothing more can be done.
  std::unique_lock lk(ending_->mu);
  static_cast<void>(ending_->changed.wait_for(lk, std::chrono::seconds(5), [&] { return ending_->left == 0; }));
}

void Client::retire(std::shared_ptr<conn> cn) {
  if (!cn) return;
  cn->cc->Close();
  if (cn->retired.exchange(true)) return;
  {
    std::lock_guard lk(ending_->mu);
    ++ending_->left;
  }
  asio::co_spawn(
      group_.executor(),
      [](std::shared_ptr<conn> cn, std::shared_ptr<ending> e) -> http::Task<void> {
        co_await cn->cc->Ended();
        cn.reset();
        {
          std::lock_guard lk(e->mu);
          --e->left;
        }
        e->changed.notify_all();
      }(std::move(cn), ending_),
      asio::detached);
}

asio::any_io_executor Client::executor() const { return group_.executor(); }

void Client::Close() {
  std::shared_ptr<conn> cur;
  std::shared_ptr<dialing> d;
  {
    std::lock_guard lk(mu_);
    cur = std::move(cur_);
    d = std::move(dial_);
    cur_.reset();
    dial_.reset();
    failErr_.reset();
  }
  if (d) d->ctx.Cancel();
  retire(std::move(cur));
}

base::Result<std::string> Client::wsURL() const {
  auto u = boost::urls::parse_uri(Server);
  if (!u) return base::Fail("parse server URL " + base::Quote(Server) + ": " + u.error().message());
  boost::urls::url url(*u);
  if (url.scheme() == "http") {
    url.set_scheme("ws");
  } else if (url.scheme() == "https") {
    url.set_scheme("wss");
  } else {
    return base::Fail("unsupported server URL " + base::Quote(Server));
  }
  url.set_path(kChannelPath);
  return std::string(url.buffer());
}

http::Task<base::Result<std::shared_ptr<Client::conn>>> Client::dialConn(base::Context ctx) {
  auto url = wsURL();
  if (!url) co_return base::Fail(url.error());
  if (!HTTP) co_return base::Fail("dial control: no HTTP client");
  std::vector<std::pair<std::string, std::string>> headers;
  if (!OS.empty()) headers.emplace_back(std::string(kOSHeader), OS);
  auto ws = co_await HTTP->Upgrade(ctx, *url, std::move(headers), kWebSocketReadLimit);
  if (!ws) co_return base::Fail(ws.error().Wrap("dial control"));
  // The end of the dial's context closes the WebSocket, which ends a
  // handshake or set-up that waits on it.
  closeOnCancel guard(ctx, ws->get());
  auto noise = co_await ctrlnoise::Client(ctx, std::move(*ws), Machine, ServerKey,
                                          ctrlnoise::HandshakeOptions{.clock = &clock_});
  if (!noise) co_return base::Fail(ctx.Err().value_or(noise.error()).Wrap("dial control"));
  http::ClientOptions o;
  o.scheme = "http";
  o.clock = &clock_;
  o.ping_after = OS == "android" ? kPingAfterAndroid : kPingAfter;
  o.ping_timeout = kPingTimeout;
  auto cc = std::make_unique<http::H2Client>(http::ByteStreamPtr(noise->release()), std::move(o));
  auto ready = co_await cc->Ready();
  if (auto err = ctx.Err()) {
    retire(std::make_shared<conn>(std::move(cc)));
    co_return base::Fail(err->Wrap("dial control"));
  }
  if (!ready) {
    retire(std::make_shared<conn>(std::move(cc)));
    co_return base::Fail(ready.error().Wrap("dial control"));
  }
  co_return std::make_shared<conn>(std::move(cc));
}

http::Task<void> Client::runDial(std::shared_ptr<dialing> d) {
  base::Result<std::shared_ptr<conn>> r = base::Fail(kConnectionClosed);
  try {
    r = co_await dialConn(d->ctx);
  } catch (...) {
    // Ended by the task group's close: the client is going away.
    r = base::Fail(kConnectionClosed);
  }
  d->ctx.Cancel();
  std::shared_ptr<conn> discard;
  {
    std::lock_guard lk(mu_);
    if (dial_ == d) {
      dial_.reset();
      if (r) {
        cur_ = *r;
        failErr_.reset();
        d->cn = *r;
      } else {
        failErr_ = r.error();
        failedAt_ = clock_.Now();
        d->err = r.error();
      }
    } else {
      if (r) discard = *r;
      d->err = base::Failure::Of(kConnectionClosed);
    }
  }
  retire(std::move(discard));
  d->finished = true;
  d->done.cancel();
}

http::Task<base::Result<Client::gotConn>> Client::clientConn(base::Context ctx, bool forceDial) {
  std::shared_ptr<dialing> d;
  std::shared_ptr<conn> stale;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (cur_ && !cur_->cc->Err()) co_return gotConn{cur_, false};
    if (cur_) stale = std::move(cur_);
    cur_.reset();
    if (!dial_) {
      if (!forceDial && failErr_ && clock_.Now() - failedAt_ < kFailureReplay) co_return base::Fail(*failErr_);
      dial_ = std::make_shared<dialing>(group_.executor(),
                                        base::Context::Background().WithTimeout(kDialTimeout, clock_));
      start = true;
    }
    d = dial_;
  }
  retire(std::move(stale));
  if (start) {
    if (auto st = group_.Spawn("control dial", runDial(d)); !st) {
      std::lock_guard lk(mu_);
      if (dial_ == d) dial_.reset();
      d->err = base::Failure::Of(kConnectionClosed);
      d->finished = true;
    }
  }
  auto waited = co_await base::WithContext(ctx, [](std::shared_ptr<dialing> d) -> http::Task<void> {
    if (!d->finished) co_await d->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }(d));
  if (!d->finished) {
    // The caller gave up; the dial goes on for later callers.
    std::optional<base::Failure> err = ctx.Err();
    if (!err && !waited) err = waited.error();
    if (!err) co_return base::Fail(kConnectionClosed);
    co_return base::Fail(err->Wrap("waiting for the control connection").Carrying(waitingForConnection{}));
  }
  if (d->err) co_return base::Fail(*d->err);
  co_return gotConn{d->cn, true};
}

void Client::drop(const std::shared_ptr<conn>& cn) {
  {
    std::lock_guard lk(mu_);
    if (cur_ == cn) cur_.reset();
  }
  retire(cn);
}

void Client::check(const std::shared_ptr<conn>& cn) {
  if (cn->cc->Err()) {
    drop(cn);
    return;
  }
  if (!cn->cc->CanTakeRequest()) return;
  bool expected = false;
  if (!cn->probing.compare_exchange_strong(expected, true)) return;
  if (auto st = group_.Spawn("control probe", probe(cn)); !st) cn->probing = false;
}

http::Task<void> Client::probe(std::shared_ptr<conn> cn) {
  auto ctx = base::Context::Background().WithTimeout(kProbeTimeout, clock_);
  base::Result<http::ClientResponse> resp = base::Fail("probe not sent");
  try {
    resp = co_await cn->cc->Request(ctx, "GET", std::string(kProbePath), std::string(kHost), {}, {});
  } catch (...) {
    resp = base::Fail("probe ended");
  }
  ctx.Cancel();
  // Any answer at all keeps the connection.
  if (!resp) drop(cn);
  cn->probing = false;
}

http::Task<base::Result<http::ClientResponse>> Client::doRequest(base::Context ctx, std::string method,
                                                                 std::string path, std::string contentType,
                                                                 std::string body, bool forceDial) {
  bool retried = false;
  for (;;) {
    auto got = co_await clientConn(ctx, forceDial);
    if (!got) co_return base::Fail(got.error());
    http::Headers headers;
    if (!contentType.empty()) headers.Set("Content-Type", contentType);
    auto resp = co_await got->cn->cc->Request(ctx, method, path, std::string(kHost), std::move(headers), body);
    if (resp) {
      if (resp->status < 300) co_return std::move(*resp);
      co_return base::Fail(co_await ReplyFailure(*resp, path));
    }
    if (ctx.Done()) {
      check(got->cn);
      co_return base::Fail(resp.error());
    }
    drop(got->cn);
    if (got->waited || retried || !resendable(path, resp.error())) co_return base::Fail(resp.error());
    // Sent again once, on a connection dialled (or joined) for it.
    retried = true;
  }
}

http::Task<base::Result<http::ClientResponse>> Client::post(base::Context ctx, std::string path,
                                                            std::string request) {
  co_return co_await doRequest(std::move(ctx), "POST", std::move(path), "application/json", std::move(request),
                               false);
}

http::Task<base::Status> Client::call(base::Context ctx, std::string path, std::string request, Decode reply) {
  co_return co_await onStrand([](Client* self, base::Context ctx, std::string path, std::string request,
                                 Decode reply) -> http::Task<base::Status> {
    auto resp = co_await self->post(ctx, std::move(path), std::move(request));
    if (!resp) co_return base::Fail(resp.error());
    if (!reply) co_return base::Ok();
    auto body = co_await resp->body->ReadUpTo(kJSONReadLimit);
    if (!body) co_return base::Fail(body.error());
    co_return reply(body->data);
  }(this, std::move(ctx), std::move(path), std::move(request), std::move(reply)));
}

// ---- Operations ----

namespace {

template <class T>
Client::Decode into(T& out) {
  return [&out](std::string_view text) { return controlproto::FromJSON(text, out); };
}

// Reads a stream of JSON values from a reply body, chunk by chunk, handing
// each to `handler` before the next is read.
template <class T, class Handler>
http::Task<base::Status> readStream(http::ResponseBody& body, Handler& handler, std::string_view what) {
  controlproto::StreamDecoder dec;
  for (;;) {
    T value;
    auto got = dec.Next(value);
    if (!got) co_return base::Fail(got.error().Wrap(what));
    if (*got) {
      if (auto st = handler(std::move(value)); !st) co_return st;
      continue;
    }
    auto chunk = co_await body.Next();
    if (!chunk) co_return base::Fail(chunk.error().Wrap(what));
    if (chunk->empty()) {
      co_return base::Fail(dec.HasPartial() ? base::Failure("unexpected end of stream").Wrap(what)
                                            : base::Failure::Of(controlproto::kEndOfStream).Wrap(what));
    }
    if (auto fed = dec.Feed(*chunk); !fed) co_return base::Fail(fed.error().Wrap(what));
  }
}

}  // namespace

http::Task<base::Result<controlproto::RegisterResponse>> Client::Register(base::Context ctx,
                                                                           controlproto::RegisterRequest req) {
  req.version = controlproto::kProtocolVersion;
  controlproto::RegisterResponse out;
  auto st = co_await call(std::move(ctx), "/register", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

http::Task<base::Result<controlproto::RegisterResponse>> Client::WaitRegistration(base::Context ctx) {
  controlproto::RegisterResponse out;
  auto st = co_await call(std::move(ctx), "/register/wait", "{}", into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

http::Task<base::Status> Client::Report(base::Context ctx, controlproto::Report report) {
  co_return co_await call(std::move(ctx), "/report", controlproto::ToJSON(report), nullptr);
}

http::Task<base::Status> Client::Logout(base::Context ctx) {
  co_return co_await call(std::move(ctx), "/logout", "{}", nullptr);
}

http::Task<base::Status> Client::Map(base::Context ctx, controlproto::MapRequest req, MapHandler handler) {
  req.version = controlproto::kProtocolVersion;
  co_return co_await onStrand([](Client* self, base::Context ctx, std::string body,
                                 MapHandler handler) -> http::Task<base::Status> {
    auto resp = co_await self->doRequest(ctx, "POST", "/map", "application/json", std::move(body), true);
    if (!resp) co_return base::Fail(resp.error());
    // Leaving closes the body, which ends the stream.
    co_return co_await readStream<controlproto::MapResponse>(*resp->body, handler, "map stream");
  }(this, std::move(ctx), controlproto::ToJSON(req), std::move(handler)));
}

http::Task<base::Status> Client::Admit(base::Context ctx, AdmitHandler handler) {
  co_return co_await onStrand([](Client* self, base::Context ctx, AdmitHandler handler) -> http::Task<base::Status> {
    auto resp = co_await self->post(ctx, "/relay/admit", "{}");
    if (!resp) co_return base::Fail(resp.error());
    co_return co_await readStream<controlproto::AdmitUpdate>(*resp->body, handler, "admit stream");
  }(this, std::move(ctx), std::move(handler)));
}

http::Task<base::Result<std::string>> Client::DNS(base::Context ctx, std::string message) {
  co_return co_await onStrand([](Client* self, base::Context ctx,
                                 std::string message) -> http::Task<base::Result<std::string>> {
    auto resp = co_await self->doRequest(ctx, "POST", "/dns", "application/dns-message", std::move(message), false);
    if (!resp) co_return base::Fail(resp.error());
    auto body = co_await resp->body->ReadUpTo(kDNSReadLimit);
    if (!body) co_return base::Fail(body.error());
    co_return std::move(body->data);
  }(this, std::move(ctx), std::move(message)));
}

http::Task<base::Result<APIReply>> Client::API(base::Context ctx, std::string path) {
  if (!SafeAPIPath(path)) co_return base::Fail("control: not an API path: " + base::Quote(path));
  co_return co_await onStrand([](Client* self, base::Context ctx,
                                 std::string path) -> http::Task<base::Result<APIReply>> {
    auto resp = co_await self->doRequest(ctx, "GET", std::move(path), "", "", false);
    if (!resp) co_return base::Fail(resp.error());
    APIReply out;
    out.contentType = std::string(resp->headers.Get("Content-Type"));
    auto body = co_await resp->body->ReadUpTo(kAPIReadLimit);
    if (!body) co_return base::Fail(body.error());
    out.body = std::move(body->data);
    co_return out;
  }(this, std::move(ctx), std::move(path)));
}

http::Task<base::Result<Client::ExitName>> Client::ExitLookup(base::Context ctx, controlproto::Addr addr,
                                                              std::string stack, bool resolve) {
  controlproto::ExitLookupRequest req;
  req.addr = addr;
  req.stack = std::move(stack);
  req.resolve = resolve;
  controlproto::ExitLookupResponse out;
  auto st = co_await call(std::move(ctx), "/exit/lookup", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return ExitName{std::move(out.name), std::move(out.addrs)};
}

http::Task<base::Result<controlproto::StackResponse>> Client::RegisterStack(base::Context ctx,
                                                                             controlproto::StackRequest req) {
  controlproto::StackResponse out;
  auto st = co_await call(std::move(ctx), "/stack", controlproto::ToJSON(req), into(out));
  if (!st) co_return base::Fail(st.error());
  co_return out;
}

}  // namespace kestramar::controlclient
