#include "internal/controlclient/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "internal/controlclient/close_on_cancel.h"
#include "internal/controlclient/proxy.h"
#include "platform/base/await_on.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/tls_client.h"
#include "platform/ws/ws.h"

namespace kestramar::controlclient {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string DefaultPort(bool secure) { return secure ? "443" : "80"; }

}  // namespace

HTTPClient::HTTPClient(HTTPOptions options) : o_(std::move(options)) {}
HTTPClient::~HTTPClient() = default;

base::Result<HTTPClient::Target> HTTPClient::ParseURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail("parse URL " + base::Quote(url) + ": " + u.error().message());
  Target t;
  const std::string scheme(u->scheme());
  if (scheme == "https" || scheme == "wss") {
    t.secure = true;
  } else if (scheme != "http" && scheme != "ws") {
    return base::Fail("URL " + base::Quote(url) + ": unsupported scheme");
  }
  t.host = std::string(u->encoded_host());
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = std::string(u->host_address());
  if (t.host.empty()) return base::Fail("URL " + base::Quote(url) + ": missing host");
  const std::string port = u->has_port() ? std::string(u->port()) : DefaultPort(t.secure);
  t.hostport = (u->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host) + ":" + port;
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

base::Result<std::shared_ptr<http::TlsClientConfig>> HTTPClient::tls() {
  std::lock_guard lk(tls_mu_);
  if (!tls_) {
    KM_ASSIGN_OR_RETURN(tls_, http::TlsClientConfig::New(o_.extra_roots_pem));
  }
  return tls_;
}

http::Task<base::Result<http::ByteStreamPtr>> HTTPClient::Connect(base::Context ctx, const Target& t) {
  const bool secure = t.secure && !o_.in_process;
  std::optional<ProxyURL> proxy;
  if (o_.use_env_proxy && !o_.in_process) {
    auto p = ProxyFor(EnvProxy(), t.secure, t.host);
    if (!p) co_return base::Fail(p.error());
    proxy = std::move(*p);
  }
  const std::string dial_to = proxy ? proxy->hostport : t.hostport;
  base::Result<http::ByteStreamPtr> raw = base::Fail("no dial");
  if (o_.dial) {
    raw = co_await o_.dial(ctx, "tcp", dial_to);
  } else {
    raw = co_await http::DialHost(co_await asio::this_coro::executor, ctx, dial_to);
  }
  if (!raw) co_return base::Fail(raw.error());
  http::ByteStreamPtr s = std::move(*raw);
  closeOnCancel guard(ctx, s.get());
  if (proxy) {
    auto tunnelled = co_await ProxyConnect(std::move(s), *proxy, t.hostport);
    if (!tunnelled) co_return base::Fail(tunnelled.error());
    s = std::move(*tunnelled);
  }
  if (secure) {
    auto cfg = tls();
    if (!cfg) co_return base::Fail(cfg.error());
    http::ByteStream* below = s.get();
    closeOnCancel tls_guard(ctx, below);
    auto wrapped = co_await http::TlsClientStream(**cfg, std::move(s), t.host);
    if (!wrapped) co_return base::Fail(ctx.Err().value_or(wrapped.error()));
    s = std::move(*wrapped);
  }
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  co_return s;
}

http::Task<base::Result<GetResponse>> HTTPClient::Get(base::Context ctx, std::string url, std::size_t limit) {
  // The connection is this call's alone: it runs on a strand of its own,
  // whatever executor the caller is on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await base::AwaitOn(strand, get(std::move(ctx), std::move(url), limit));
}

http::Task<base::Result<GetResponse>> HTTPClient::get(base::Context ctx, std::string url, std::size_t limit) {
  auto parsed = ParseURL(url);
  if (!parsed) co_return base::Fail(parsed.error());
  const Target t = std::move(*parsed);
  auto conn = co_await Connect(ctx, t);
  if (!conn) co_return base::Fail(conn.error());
  http::ByteStreamPtr s = std::move(*conn);
  closeOnCancel guard(ctx, s.get());
  std::string req = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.hostport +
                    "\r\nUser-Agent: kestramar-node\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::Fail(ctx.Err().value_or(base::Failure("GET " + url + ": " + wec.message())));
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(limit);
  auto [rec, rn] = co_await beast::http::async_read(*s, buf, parser, asio::as_tuple(asio::use_awaitable));
  s->Close();
  if (rec) co_return base::Fail(ctx.Err().value_or(base::Failure("GET " + url + ": " + rec.message())));
  auto& msg = parser.get();
  GetResponse r;
  r.status = static_cast<int>(msg.result_int());
  r.reason = std::string(msg.reason());
  for (const auto& f : msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  co_return r;
}

http::Task<base::Result<http::ByteStreamPtr>> HTTPClient::Upgrade(
    base::Context ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::size_t read_limit) {
  auto parsed = ParseURL(url);
  if (!parsed) co_return base::Fail(parsed.error());
  const Target t = std::move(*parsed);
  auto conn = co_await Connect(ctx, t);
  if (!conn) co_return base::Fail(conn.error());
  http::ByteStream* below = conn->get();
  closeOnCancel guard(ctx, below);
  auto ws = co_await ws::Handshake(std::move(*conn), t.hostport, t.target, std::move(headers), read_limit);
  if (!ws) co_return base::Fail(ctx.Err().value_or(ws.error()));
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  co_return std::move(*ws);
}

}  // namespace kestramar::controlclient
