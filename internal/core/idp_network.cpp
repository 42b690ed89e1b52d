#include "internal/core/idp_network.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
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
#include "platform/http/stream_ref.h"
#include "platform/netip/netip.h"
#include "platform/oidc/oidc.h"
#include "platform/openssl/trust_store.h"

namespace kestramar::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::Fail;
using base::Result;

constexpr std::chrono::seconds kRequestTimeout{15};
constexpr std::chrono::seconds kHandshakeTimeout{10};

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

// The TLS layer borrows the connection: `Held` keeps it, so the timers can close it.
using BorrowedRef = http::StreamRef<http::ByteStream*>;

template <class Stream>
asio::awaitable<Result<oidc::Response>> RoundTrip(Stream& s, const oidc::Request& r, const Target& t) {
  beast::http::request<beast::http::string_body> req;
  req.method_string(r.method);
  req.target(t.path);
  req.version(11);
  const bool default_port = (t.scheme == "https" && t.port == 443) || (t.scheme == "http" && t.port == 80);
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  req.set(beast::http::field::host, default_port ? host : fmt::format("{}:{}", host, t.port));
  req.set(beast::http::field::connection, "close");
  for (const auto& [k, v] : r.headers) req.set(k, v);
  req.body() = r.body;
  req.prepare_payload();
  auto [wec, wn] = co_await beast::http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Fail(fmt::format("write: {}", wec.message()));
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(8 << 20);
  auto [rec, rn] = co_await beast::http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(fmt::format("read: {}", rec.message()));
  auto& res = parser.get();
  oidc::Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  co_return out;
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
    std::shared_ptr<X509_STORE> store;
    if (t.scheme == "https") {
      KM_ASSIGN_OR_RETURN(auto pool, svc_.orgRoots(ctx, org_));
      store = std::shared_ptr<X509_STORE>(pool.release(), X509_STORE_free);
    }
    KM_ASSIGN_OR_RETURN(http::ByteStreamPtr stream, (*dial)(ctx, org_, resource_, t.port));
    auto held = std::make_shared<Held>();
    held->stream = std::move(stream);
    auto ex = held->stream->get_executor();
    auto promise = std::make_shared<std::promise<Result<oidc::Response>>>();
    auto future = promise->get_future();
    asio::co_spawn(
        ex,
        [held, r, t, store]() -> asio::awaitable<Result<oidc::Response>> {
          Result<oidc::Response> out = Fail("no answer");
          if (!store) {
            out = co_await RoundTrip(*held->stream, r, t);
          } else {
            asio::ssl::context tls(asio::ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
            X509_STORE_up_ref(store.get());
            SSL_CTX_set_cert_store(tls.native_handle(), store.get());
            tls.set_verify_mode(asio::ssl::verify_peer);
            asio::ssl::stream<BorrowedRef> s(BorrowedRef(held->stream.get()), tls);
            X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
            if (netip::Addr::Parse(t.host)) {
              X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
            } else {
              SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str());
              X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
            }
            asio::steady_timer limit(held->stream->get_executor(), kHandshakeTimeout);
            limit.async_wait([held](boost::system::error_code ec) {
              if (!ec) held->stream->Close();
            });
            auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            limit.cancel();
            if (hec) {
              out = Fail(fmt::format("tls handshake: {}", hec.message()));
            } else {
              out = co_await RoundTrip(s, r, t);
            }
          }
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

Result<RootPool> Service::orgRoots(const base::Context& ctx, std::string_view org_id) {
  std::vector<std::string> pems = TrustRoots;
  auto ca = Store.Org(org_id).GetOrgCA(ctx);
  if (ca) {
    pems.push_back(std::move(ca->CertPEM));
  } else if (!ca.error().Is(db::kNoRows)) {
    return base::Wrap(ca, "org roots");
  }
  KM_ASSIGN_OR_RETURN(openssl::X509StorePtr store, openssl::NewTrustStore(pems));
  return RootPool(store.release(), X509_STORE_free);
}

}  // namespace kestramar::core
