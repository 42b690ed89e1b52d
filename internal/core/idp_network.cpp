#include "internal/core/idp_network.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <future>

#include <fmt/format.h>

#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/idp_client.h"
#include "internal/core/ownership.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/idps.h"
#include "internal/db/sqlcgen/queries.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"
#include "platform/http/tls_client.h"
#include "platform/http/transport.h"
#include "platform/netip/netip.h"
#include "platform/oidc/oidc.h"

namespace kestramar::core {
namespace {

namespace asio = boost::asio;
using base::Fail;
using base::Result;

constexpr std::chrono::seconds kRequestTimeout{15};
constexpr std::chrono::seconds kHandshakeTimeout{10};
// The longest answer body taken.
constexpr std::size_t kBodyLimit = 8 << 20;

struct Target {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::uint16_t port = 0;
  bool known = false;  // the port was explicit and in range, or the scheme's default
  std::string path;    // the request target
};

// Parses an absolute URL; an explicit port above 65535 gives 65535 with
// known = false.
std::optional<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Target t;
  t.scheme = base::ToLower(std::string(u->scheme()));
  t.host = std::string(u->host_address());
  if (t.host.empty()) return std::nullopt;
  if (u->has_port()) {
    const std::string_view p = u->port();
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > 65535)) {
      t.port = 65535;
    } else if (ec == std::errc() && end == p.data() + p.size() && v != 0) {
      t.port = static_cast<std::uint16_t>(v);
      t.known = true;
    }
  } else if (t.scheme == "http") {
    t.port = 80;
    t.known = true;
  } else if (t.scheme == "https") {
    t.port = 443;
    t.known = true;
  }
  t.path = std::string(u->encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

struct Held {
  http::ByteStreamPtr stream;
};

// The connection `Held` keeps, lent to the layers above it (TLS, the
// transport), so that the timers can close it whoever uses it. The loan
// keeps the connection: a layer may close it after the exchange has ended.
class lentStream final : public http::ByteStream {
 public:
  explicit lentStream(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  executor_type get_executor() override { return s().get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s().AsyncReadSome(b, std::move(h)); }
  void AsyncWriteSome(asio::const_buffer b, IoHandler h) override { s().AsyncWriteSome(b, std::move(h)); }
  void AsyncWaitRead(WaitHandler h) override { s().AsyncWaitRead(std::move(h)); }
  void AsyncShutdownWrite(WaitHandler h) override { s().AsyncShutdownWrite(std::move(h)); }
  void KeepBuffers(bool keep) override { s().KeepBuffers(keep); }
  void Close() override { s().Close(); }
  std::string RemoteAddress() const override { return held_->stream->RemoteAddress(); }
  std::string LocalAddress() const override { return held_->stream->LocalAddress(); }
  int SocketHandle() const override { return held_->stream->SocketHandle(); }

 private:
  http::ByteStream& s() { return *held_->stream; }
  std::shared_ptr<Held> held_;
};

// The dialler of a transport that sends one request over a connection
// opened before: it hands that connection over once.
http::Task<Result<http::ByteStreamPtr>> handOver(std::shared_ptr<http::ByteStreamPtr> conn) {
  if (!*conn) co_return Fail("mesh: the connection is in use");
  http::ByteStreamPtr out = std::move(*conn);
  co_return out;
}

// The request as the transport sends it: the target's host and port as
// the authority, the Host header without the scheme's default port, the
// body by its length (none for a body-less GET or HEAD), and the
// connection closed after the answer.
http::OutboundRequest outbound(const oidc::Request& r, const Target& t) {
  http::OutboundRequest req;
  req.method = r.method;
  req.target = t.path;
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  req.authority = fmt::format("{}:{}", host, t.port);
  const bool default_port = (t.scheme == "https" && t.port == 443) || (t.scheme == "http" && t.port == 80);
  req.host = default_port ? host : req.authority;
  for (const auto& [k, v] : r.headers) req.headers.Set(k, v);
  req.headers.Set("Connection", "close");
  if (!r.body.empty() || (r.method != "GET" && r.method != "HEAD")) {
    req.content_length = r.body.size();
    auto rest = std::make_shared<std::string_view>();
    auto body = std::make_shared<const std::string>(r.body);
    *rest = *body;
    req.body = [rest, body](char* buf, std::size_t size) -> http::Task<Result<std::size_t>> {
      const std::size_t n = std::min(size, rest->size());
      std::copy_n(rest->data(), n, buf);
      rest->remove_prefix(n);
      co_return n;
    };
  }
  return req;
}

// The answer with its whole body, at most kBodyLimit bytes.
http::Task<Result<oidc::Response>> readAnswer(http::InboundResponse& res) {
  oidc::Response out;
  out.status = res.status;
  for (const auto& [k, v] : res.headers) out.headers.emplace_back(k, v);
  if (!res.has_body) co_return out;
  char buf[16 * 1024];
  for (;;) {
    auto n = co_await res.ReadSome(buf, sizeof buf);
    if (!n) co_return Fail(n.error().Wrap("read"));
    if (*n == 0) break;
    if (out.body.size() + *n > kBodyLimit) co_return Fail("read: body limit exceeded");
    out.body.append(buf, *n);
  }
  co_return out;
}

// One exchange over the connection `held` keeps, on its executor: the TLS
// handshake first when `tls` is given (within kHandshakeTimeout), then the
// request through a transport of its own that keeps no connection.
http::Task<Result<oidc::Response>> exchange(std::shared_ptr<Held> held, base::Context ctx, oidc::Request r, Target t,
                                            std::shared_ptr<http::TlsClientConfig> tls) {
  http::ByteStreamPtr conn(new lentStream(held));
  if (tls) {
    asio::steady_timer limit(held->stream->get_executor(), kHandshakeTimeout);
    limit.async_wait([held](boost::system::error_code ec) {
      if (!ec) held->stream->Close();
    });
    auto secured = co_await http::TlsClientStream(*tls, std::move(conn), t.host);
    limit.cancel();
    if (!secured) co_return Fail(secured.error().Wrap("tls handshake"));
    conn = std::move(*secured);
  }
  auto once = std::make_shared<http::ByteStreamPtr>(std::move(conn));
  http::Transport transport({.dial = [once](base::Context, std::string, std::string) { return handOver(once); },
                             .max_idle_per_host = 0});
  http::OutboundRequest req = outbound(r, t);
  auto res = co_await transport.RoundTrip(ctx, std::move(req));
  if (!res) co_return Fail(res.error());
  auto answer = co_await readAnswer(**res);
  co_return answer;
}

// The client of one provider bound to a network resource.
class MeshHTTP final : public oidc::HTTPClient {
 public:
  MeshHTTP(Service& svc, Target target, std::string org, std::string resource,
           std::shared_ptr<const oidc::HTTPClient> direct)
      : svc_(svc), target_(std::move(target)), org_(std::move(org)), resource_(std::move(resource)),
        direct_(std::move(direct)) {}

  Result<oidc::Response> Do(const base::Context& ctx, const oidc::Request& r) const override {
    auto t = ParseTarget(r.url);
    if (!t) return Fail(fmt::format("{}: invalid URL", r.method));
    if (t->host != target_.host || t->port != target_.port) return direct_->Do(ctx, r);
    auto res = Mesh(ctx, r, *t);
    if (!res) return base::Wrap(res, fmt::format("{} {}://{}:{}", r.method, t->scheme, t->host, t->port));
    return res;
  }

 private:
  Result<oidc::Response> Mesh(const base::Context& ctx, const oidc::Request& r, const Target& t) const {
    auto dial = svc_.Dialer();
    if (!dial) return Fail(ErrConflict("no_builtin_gateway", "the server runs no built-in gateway"));
    std::shared_ptr<http::TlsClientConfig> tls;
    if (t.scheme == "https") {
      KM_ASSIGN_OR_RETURN(tls, svc_.orgRoots(ctx, org_));
    }
    KM_ASSIGN_OR_RETURN(http::ByteStreamPtr stream, (*dial)(ctx, org_, resource_, t.port));
    auto held = std::make_shared<Held>();
    held->stream = std::move(stream);
    auto ex = held->stream->get_executor();
    auto promise = std::make_shared<std::promise<Result<oidc::Response>>>();
    auto future = promise->get_future();
    asio::co_spawn(ex,
                   [held, ctx, r, t, tls]() -> http::Task<Result<oidc::Response>> {
                     Result<oidc::Response> out = co_await exchange(held, ctx, r, t, tls);
                     // One request per connection: it is closed whatever happened.
                     held->stream->Close();
                     co_return out;
                   },
                   [promise](std::exception_ptr e, Result<oidc::Response> res) {
                     promise->set_value(e ? Result<oidc::Response>(Fail("mesh request failed")) : std::move(res));
                   });
    auto cancel = ctx.OnCancel([held, ex] { asio::post(ex, [held] { held->stream->Close(); }); });
    auto limit = kRequestTimeout;
    if (auto d = ctx.Deadline()) {
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::seconds>(d.value() - std::chrono::steady_clock::now()) +
                                  std::chrono::seconds(1));
    }
    if (future.wait_for(limit) == std::future_status::timeout) {
      asio::post(ex, [held] { held->stream->Close(); });
      future.wait();
      return Fail("request timed out");
    }
    if (auto err = ctx.Err()) return Fail(*err);
    return future.get();
  }

  Service& svc_;
  Target target_;
  std::string org_, resource_;
  std::shared_ptr<const oidc::HTTPClient> direct_;
};

}  // namespace

std::pair<std::uint16_t, bool> IssuerPort(std::string_view issuer) {
  auto t = ParseTarget(issuer);
  if (!t || !t->known) return {0, false};
  return {t->port, true};
}

Status Service::checkIdpNetwork(const base::Context& ctx, const store::OrgQ& q, const authn::Principal& p,
                                std::string_view issuer, std::string_view network_resource_id) {
  if (network_resource_id.empty()) return base::Ok();
  auto res = q.GetResource(ctx, network_resource_id);
  if (!res && !res.error().Is(db::kNoRows)) return Fail(res.error());
  if (!res || res->Kind != "app") {
    return Fail(ErrBadRequest("invalid_network_resource", "networkResourceId", "{}",
                              "the identity provider must be an app resource"));
  }
  const bool has_host = res->HostDeviceID && !res->HostDeviceID->empty();
  if (!has_host && !netip::Addr::Parse(res->HostAddress.value_or(""))) {
    return Fail(ErrBadRequest("network_resource_address", "networkResourceId", "{}",
                              "the resource needs an IP address behind its gateway"));
  }
  auto t = ParseTarget(issuer);
  const std::int64_t port = t ? t->port : 0;
  KM_ASSIGN_OR_RETURN(auto ports, q.ListPortsOfResource(ctx, network_resource_id));
  bool covered = false;
  for (const auto& rp : ports) {
    if (rp.Protocol == "tcp" && rp.Mode != "ssh" && rp.PortFrom <= port && port <= rp.PortTo) covered = true;
  }
  if (!covered) {
    return Fail(ErrBadRequest("network_resource_port", "networkResourceId", "{}",
                              "the resource has no TCP port for the issuer"));
  }
  return requireResourceOwner(ctx, q, p, network_resource_id);
}

std::shared_ptr<const oidc::HTTPClient> Service::networkHTTP(const sqlcgen::Idp& row) {
  Target t = ParseTarget(row.Issuer).value_or(Target{});
  return std::make_shared<const MeshHTTP>(*this, std::move(t), row.OrgID, row.NetworkResourceID.value_or(""),
                                          IdP->HTTPClient());
}

Result<std::shared_ptr<http::TlsClientConfig>> Service::orgRoots(const base::Context& ctx, std::string_view org_id) {
  std::string pems;
  for (const std::string& pem : TrustRoots) pems += pem + "\n";
  auto ca = Store.Org(org_id).GetOrgCA(ctx);
  if (ca) {
    pems += ca->CertPEM;
  } else if (!ca.error().Is(db::kNoRows)) {
    return base::Wrap(ca, "org roots");
  }
  return http::TlsClientConfig::New(pems);
}

}  // namespace kestramar::core
