// The local API's routes, replies, dial upgrade and server.

#include "internal/agent/local.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <charconv>
#include <future>

#include "internal/localapi/error.h"
#include "platform/http/byte_stream.h"
#include "platform/http/router.h"
#include "platform/http/splice.h"

namespace kestramar::agent {

namespace asio = boost::asio;

namespace {

// Serves the local API: routes decode a request, call the agent through localOps and turn the
// result into a JSON reply. serveLocal puts the peer's user id into each connection's context, and
// Routes checks it before a route's own code runs. Replies mostly pass through writeLocal, which
// picks the HTTP status from the error code; a code not listed here becomes 500. The dial route
// differs: it takes the connection over from the server and copies bytes until either side ends.
int StatusOf(std::string_view code) {
  if (code == localapi::kForbidden) return 403;
  if (code == localapi::kNotFound) return 404;
  if (code == localapi::kBadRequest) return 400;
  if (code == localapi::kNeedsLogin) return 409;
  return 500;
}

// Wraps the code in a Failure so that writeLocal can find it again with AsError and derive the
// status from it.
void WriteError(http::ResponseWriter& w, std::string_view code, std::string message) {
  base::Failure f = localapi::ToFailure(localapi::Error{std::string(code), std::move(message)});
  writeLocal(w, nullptr, &f);
}

// Success has no body to send and is answered 204.
void WriteStatus(http::ResponseWriter& w, const base::Status& st) {
  if (!st) {
    writeLocal(w, nullptr, &st.error());
  } else {
    writeLocal(w, nullptr, nullptr);
  }
}

template <class T>
void WriteResult(http::ResponseWriter& w, const base::Result<T>& r) {
  if (!r) {
    writeLocal(w, nullptr, &r.error());
    return;
  }
  const std::string body = localapi::ToJSON(*r);
  writeLocal(w, &body, nullptr);
}

// The body decoded as T, at most `limit` bytes; on failure answers 400 with
// the decoder's message and gives nothing.
template <class T>
http::Task<std::optional<T>> ReadJSON(http::ResponseWriter& w, http::Request& r, std::size_t limit) {
  // A body over the limit fails here and is answered 400 like malformed JSON. Whenever nothing is
  // returned the reply has already been written, so the route must simply return.
  auto body = co_await r.ReadBody(limit);
  if (!body) {
    WriteError(w, localapi::kBadRequest, body.error().message());
    co_return std::nullopt;
  }
  T v;
  if (base::Status read = localapi::FromJSON(*body, v); !read) {
    WriteError(w, localapi::kBadRequest, read.error().message());
    co_return std::nullopt;
  }
  co_return v;
}

// Closes a dialled connection that goes unused.
void Discard(packet::Conn& conn) {
  if (auto s = conn.TakeStream()) {
    // The executor is fetched before the stream is moved into the closure. Close runs on the
    // stream's own executor, and the closure keeps the stream alive until then.
    auto ex = s->get_executor();
    asio::post(ex, [s = std::move(s)]() mutable { s->Close(); });
  }
  if (auto d = conn.TakeDatagram()) d->Close();
}

// A missing parameter and an empty one look the same to the routes.
std::string Query(const http::Request& r, std::string_view name) { return r.QueryValue(name).value_or(""); }

// Copies between the caller's stream and a datagram connection: each chunk
// read from the caller is one datagram, each datagram is written whole.
http::Task<void> SpliceDatagrams(http::ByteStreamPtr caller, std::string buffered, packet::DatagramConnPtr conn) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions pass this one context to their reads and writes, so that whichever ends first
  // can stop the other.
  base::Context ctx = base::Context::Background().WithCancel();
  auto ex = caller->get_executor();
  auto up = [&]() -> http::Task<void> {
    // These bytes arrived behind the request and were read before the takeover. They go out first,
    // as one datagram, to keep the caller's order.
    if (!buffered.empty()) {
      auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffered.data()), buffered.size());
      if (base::Status sent = co_await conn->Write(ctx, span); !sent) {
        ctx.Cancel();
        caller->Close();
        co_return;
      }
    }
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto [ec, n] = co_await caller->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Bytes that arrive together with an error are still sent before the error is acted on. A
      // failed send is turned into an error code, so both cases leave through the same exit below.
      if (n > 0) {
        if (base::Status sent = co_await conn->Write(ctx, std::span(buf.data(), n)); !sent) ec = asio::error::broken_pipe;
      }
      if (ec) {
        // A datagram connection has no half-close: the caller's end ends it.
        ctx.Cancel();
        co_return;
      }
    }
  };
  auto down = [&]() -> http::Task<void> {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = co_await conn->Read(ctx, buf);
      if (!n) break;
      auto [ec, _] = co_await asio::async_write(*caller, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    ctx.Cancel();
    // Ends a read that `up` may still be waiting in; otherwise the join below would keep waiting
    // for a silent caller.
    caller->Close();
  };
  // Waits for both directions. Their lambdas refer to locals of this coroutine, and conn is closed
  // only once neither uses it any more.
  co_await (up() && down());
  caller->Close();
  conn->Close();
  (void)ex;
}

// The dial upgrade: checks the request, dials, answers 101 and splices.
http::Task<void> serveDial(localOps& ops, http::ResponseWriter& w, http::Request& r) {
  const std::string port_text = Query(r, "port");
  unsigned port = 0;
  // from_chars stops at the first character that does not fit, hence the comparison with the end
  // of the text: "80x" parses as 80 but is refused. "70000" fits an unsigned and is caught by the
  // range check, and "-1" does not parse at all.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      r.Header().Get("Upgrade") != kDialUpgrade) {
    WriteError(w, localapi::kBadRequest, "invalid dial request");
    co_return;
  }
  // The limit covers the dial alone. The context is cancelled as soon as Dial returns, so a
  // connection that Dial hands back must not depend on it.
  base::Context dial_ctx = r.Context().WithTimeout(kDialLimit, ops.Clock());
  auto conn = co_await ops.Dial(dial_ctx, Query(r, "network"), Query(r, "host"), static_cast<std::uint16_t>(port));
  dial_ctx.Cancel();
  if (!conn) {
    writeLocal(w, nullptr, &conn.error());
    co_return;
  }
  // Taken over only after the dial succeeded, so that a failed dial can still be answered with an
  // ordinary status and JSON error.
  auto taken = w.Hijack();
  if (!taken) {
    // Nothing went out yet: the caller gets the failure in place of the 101.
    Discard(*conn);
    WriteError(w, localapi::kFailed, "cannot hijack");
    co_return;
  }
  // The 101 goes out by hand: the connection is no longer the server's.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ";
  head += kDialUpgrade;
  head += "\r\n\r\n";
  auto [wec, _] =
      co_await asio::async_write(*taken->stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  // No error reply is possible any more, so both ends are just closed.
  if (wec) {
    taken->stream->Close();
    Discard(*conn);
    co_return;
  }
  // Whatever the server had read beyond the request goes along in `buffered`; dropping it would
  // lose the caller's first bytes.
  if (conn->IsStream()) {
    co_await http::Splice(std::move(taken->stream), conn->TakeStream(), std::move(taken->buffered));
  } else {
    co_await SpliceDatagrams(std::move(taken->stream), std::move(taken->buffered), conn->TakeDatagram());
  }
}

// The handler of a route: `who` says which callers pass.
enum class Who { kAny, kChange };

// Joins the operations with the access check. Each handler holds its own copy, and the copies
// share `ops`, which thus lives as long as any handler does.
struct Routes {
  std::shared_ptr<localOps> ops;

  bool Allowed(http::ResponseWriter& w, const http::Request& r, Who who) const {
    // Preferences are asked for on each guarded request, so a new operator counts from the next
    // request on. After a false return the 403 is already written.
    if (who == Who::kAny || mayChange(r, ops->OwnUID(), ops->Prefs())) return true;
    WriteError(w, localapi::kForbidden, std::string(kPermissionDenied));
    return false;
  }

  http::Handler Route(Who who, std::function<http::Task<void>(localOps&, http::ResponseWriter&, http::Request&)> fn) const {
    // The check comes before fn, so a refused caller's body is never read by the route. The
    // captures live in the handler object, not in the coroutine, so the handler must outlive the
    // tasks it returns.
    return [self = *this, who, fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      if (!self.Allowed(w, r, who)) co_return;
      co_await fn(*self.ops, w, r);
    };
  }
};

// Large enough that every route reads its own limit and answers 400
// beyond it (the router would answer 413 first).
constexpr http::RouteOptions kTakesBody{.max_body_bytes = 2 * kLargeBody};

}  // namespace

// The value is put there by serveLocal's conn_context hook. With none, both privileged and
// mayChange refuse.
std::optional<std::uint32_t> callerUID(const http::Request& r) {
  if (const auto* uid = r.Context().Value(kLocalUID)) return *uid;
  return std::nullopt;
}

bool privileged(const http::Request& r, std::uint32_t own) {
  const auto uid = callerUID(r);
  return uid && (*uid == 0 || *uid == own);
}

bool mayChange(const http::Request& r, std::uint32_t own, const localapi::Prefs& prefs) {
  if (privileged(r, own)) return true;
  const auto uid = callerUID(r);
  // The id is widened to 64 bits before the comparison, so 4294967295 stays that number and cannot
  // match an Operator of -1.
  return uid && prefs.Operator != 0 && static_cast<std::int64_t>(*uid) == prefs.Operator;
}

void writeLocal(http::ResponseWriter& w, const std::string* json, const base::Failure* err) {
  w.Header().Set("Content-Type", "application/json");
  if (err != nullptr) {
    // A failure without a localapi::Error gives null here. `failed` then stands in with the
    // general code and the failure's own text, and is answered 500. A failure wins over `json` if
    // both are given.
    const localapi::Error* e = localapi::AsError(*err);
    const localapi::Error failed{std::string(localapi::kFailed), err->message()};
    if (e == nullptr) e = &failed;
    w.WriteHeader(StatusOf(e->Code));
    w.Write(localapi::ToJSON(*e));
    return;
  }
  if (json != nullptr) {
    w.WriteHeader(200);
    w.Write(*json);
    w.Write("\n");
    return;
  }
  w.WriteHeader(204);
}

http::Handler localHandler(std::shared_ptr<localOps> ops) {
  auto router = std::make_shared<http::Router>();
  const Routes rt{ops};
  const std::string p(kLocalPrefix);
  using W = http::ResponseWriter;
  using R = http::Request;

  router->Get(p + "status", rt.Route(Who::kAny, [](localOps& o, W& w, R&) -> http::Task<void> {
    const std::string body = localapi::ToJSON(o.Status());
    writeLocal(w, &body, nullptr);
    co_return;
  }));
  router->Post(p + "login", rt.Route(Who::kChange, [](localOps& o, W& w, R& r) -> http::Task<void> {
    auto req = co_await ReadJSON<localapi::LoginRequest>(w, r, kLargeBody);
    if (!req) co_return;
    LoginResult res = co_await o.Login(r.Context(), std::move(*req));
    if (!res.status) {
      writeLocal(w, nullptr, &res.status.error());
      co_return;
    }
    // Without a response from Login the current state is reported. Status() is called in either
    // case, since value_or's argument is evaluated first.
    localapi::LoginResponse reply = res.response.value_or(localapi::LoginResponse{o.Status().State});
    const std::string body = localapi::ToJSON(reply);
    writeLocal(w, &body, nullptr);
  }), kTakesBody);
  router->Post(p + "login/wait", rt.Route(Who::kAny, [](localOps& o, W& w, R& r) -> http::Task<void> {
    // No time limit is set here: the wait is bound to the request's context only. It changes
    // nothing, so any caller may wait.
    base::Status waited = co_await o.WaitLogin(r.Context());
    if (!waited) {
      writeLocal(w, nullptr, &waited.error());
      co_return;
    }
    const std::string body = localapi::ToJSON(o.Status());
    writeLocal(w, &body, nullptr);
  }));
  router->Post(p + "up", rt.Route(Who::kChange, [](localOps& o, W& w, R&) -> http::Task<void> {
    WriteStatus(w, o.Up());
    co_return;
  }));
  router->Post(p + "down", rt.Route(Who::kChange, [](localOps& o, W& w, R&) -> http::Task<void> {
    WriteStatus(w, co_await o.Down());
  }));
  router->Post(p + "logout", rt.Route(Who::kChange, [](localOps& o, W& w, R& r) -> http::Task<void> {
    WriteStatus(w, co_await o.Logout(r.Context()));
  }));
  router->Post(p + "ping", rt.Route(Who::kAny, [](localOps& o, W& w, R& r) -> http::Task<void> {
    auto req = co_await ReadJSON<localapi::PingRequest>(w, r, kSmallBody);
    if (!req) co_return;
    // The clock starts after the body has been read, so a slow sender does not use up the ping's
    // ten seconds.
    base::Context ctx = r.Context().WithTimeout(kPingLimit, o.Clock());
    auto res = co_await o.Ping(ctx, std::move(req->Target));
    ctx.Cancel();
    WriteResult(w, res);
  }), kTakesBody);
  router->Get(p + "whois", rt.Route(Who::kAny, [](localOps& o, W& w, R& r) -> http::Task<void> {
    auto addr = netip::Addr::Parse(Query(r, "addr"));
    if (!addr) {
      WriteError(w, localapi::kBadRequest, "invalid addr");
      co_return;
    }
    WriteResult(w, o.WhoIs(*addr));
  }));
  router->Get(p + "prefs", rt.Route(Who::kAny, [](localOps& o, W& w, R&) -> http::Task<void> {
    const std::string body = localapi::ToJSON(o.Prefs());
    writeLocal(w, &body, nullptr);
    co_return;
  }));
  router->Post(p + "prefs", rt.Route(Who::kChange, [](localOps& o, W& w, R& r) -> http::Task<void> {
    auto req = co_await ReadJSON<localapi::Prefs>(w, r, kLargeBody);
    if (!req) co_return;
    // The operator may change preferences but not pass the role on. If user 1000 is the operator,
    // a body naming 1000 is accepted and one naming 1001 or 0 is answered 403; root and the
    // agent's own user may name anyone.
    if (!privileged(r, o.OwnUID()) && req->Operator != o.Prefs().Operator) {
      WriteError(w, localapi::kForbidden, std::string(kOnlyRootChoosesOperator));
      co_return;
    }
    WriteStatus(w, o.SetPrefs(std::move(*req)));
  }), kTakesBody);
  // Needs the right to change state although it changes none itself. It reads no body, so the
  // router's default limit is left alone.
  router->Post(p + "dial", rt.Route(Who::kChange, [](localOps& o, W& w, R& r) -> http::Task<void> {
    co_await serveDial(o, w, r);
  }));
  router->Get(p + "internet", rt.Route(Who::kAny, [](localOps& o, W& w, R&) -> http::Task<void> {
    WriteResult(w, o.Internet());
    co_return;
  }));
  // Reading the same path is open to all callers; only setting the exit is guarded.
  router->Post(p + "internet", rt.Route(Who::kChange, [](localOps& o, W& w, R& r) -> http::Task<void> {
    auto req = co_await ReadJSON<localapi::InternetRequest>(w, r, kSmallBody);
    if (!req) co_return;
    WriteResult(w, o.SetInternet(std::move(req->Exit)));
  }), kTakesBody);
  router->Get(p + "api", rt.Route(Who::kAny, [](localOps& o, W& w, R& r) -> http::Task<void> {
    base::Context ctx = r.Context().WithTimeout(kAPILimit, o.Clock());
    auto res = co_await o.API(ctx, Query(r, "path"));
    ctx.Cancel();
    if (!res) {
      writeLocal(w, nullptr, &res.error());
      co_return;
    }
    // Image bytes cannot stand in a JSON reply as they are, so they travel with their type inside
    // an APIImage. Other bodies are sent on unchanged below, labelled as JSON and without the
    // newline writeLocal adds.
    if (res->type.starts_with("image/")) {
      const std::string body = localapi::ToJSON(localapi::APIImage{res->type, std::move(res->body)});
      writeLocal(w, &body, nullptr);
      co_return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(res->body);
  }));
  router->Post(p + "dns/query", rt.Route(Who::kAny, [](localOps& o, W& w, R& r) -> http::Task<void> {
    auto req = co_await ReadJSON<localapi::DNSQueryRequest>(w, r, kSmallBody);
    if (!req) co_return;
    base::Context ctx = r.Context().WithTimeout(kDNSLimit, o.Clock());
    auto res = co_await o.DNSQuery(ctx, std::move(req->Name), std::move(req->Type));
    ctx.Cancel();
    WriteResult(w, res);
  }), kTakesBody);
  return http::AsHandler(std::move(router));
}

base::Status serveLocal(asio::io_context& io, base::Context ctx, std::unique_ptr<http::Listener> listener,
                        http::Handler handler, const base::Clock& clock) {
  http::ServerOptions opts;
  opts.handler = std::move(handler);
  opts.read_header_timeout = kLocalHeaderLimit;
  opts.clock = &clock;
  // An idle caller may keep its connection; a dial upgrade is no longer
  // the server's once taken over.
  opts.conn_context = [](base::Context c, const http::ConnInfo& info) {
    // A connection without a readable user id is still served, but its context carries no id, so
    // it only gets the routes open to anyone.
    if (auto uid = peerUID(info)) return c.WithValue(kLocalUID, *uid);
    return c;
  };
  http::Server server(io, std::move(opts));
  // The callback refers to this local, which is sound because the function does not return before
  // the callback has set it.
  std::promise<base::Status> ended;
  server.Serve(std::move(listener), [&ended](base::Status st) { ended.set_value(std::move(st)); });
  // Declared after the server and therefore destroyed before it, as the callback refers to the
  // server.
  auto stop = ctx.OnCancel([&server] { server.Close(); });
  // The calling thread sleeps here while io's threads do the serving; on one of them it could hold
  // up the very work it waits for.
  base::Status st = ended.get_future().get();
  // Looked at before `st`, because closing the server on cancellation may itself end Serve with a
  // failure, which must not be reported.
  if (ctx.Done()) return base::Ok();
  if (!st) return st;
  return base::Ok();
}

}  // namespace kestramar::agent
