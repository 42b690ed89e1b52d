#include "internal/netguard/netguard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/base/encoding.h"
#include "platform/curl/curl.h"
#include "platform/curl/multi.h"
#include "platform/http/status.h"

namespace kestramar::netguard {
namespace {

using base::Fail;
using base::Failure;
using base::Result;
using netip::Addr;
using netip::AddrPort;

std::optional<AddrPort> FromSockaddr(const sockaddr* sa, unsigned len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::string_view raw(reinterpret_cast<const char*>(&in->sin_addr), 4);
    return AddrPort(Addr::FromBytes(raw), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::string_view raw(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    return AddrPort(Addr::FromBytes(raw), ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

// What the connection check of one request sees.
struct Transfer {
  const std::function<bool(const Addr&)>* check = nullptr;
  std::optional<AddrPort> refused;  // the last address the check refused
};

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  auto ap = FromSockaddr(&address->addr, address->addrlen);
  if (purpose != CURLSOCKTYPE_IPCXN || !ap || !(*t->check)(ap->addr())) {
    t->refused = ap.value_or(AddrPort());
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// "scheme://host:port" of a URL: what failures name, leaving out the path
// and query, which may carry credentials.
Result<std::string> Origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("invalid URL: out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK || v == nullptr) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  std::string scheme = base::ToLower(part(CURLUPART_SCHEME, 0));
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("invalid URL: unsupported scheme {}", base::Quote(scheme)));
  }
  return fmt::format("{}://{}:{}", scheme, part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

}  // namespace

bool Public(const Addr& addr) {
  Addr a = addr.Unmap();
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() ||
      a.IsPrivate()) {
    return false;
  }
  if (a.Is4()) {
    auto b = a.As4();
    if (b == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // 100.64.0.0/10
  }
  return true;
}

base::Status CheckPublic(const Addr& addr) {
  if (!Public(addr)) return Fail(kNotPublic);
  return base::Ok();
}

std::string Response::Header(std::string_view name) const { return curl::FirstHeader(headers, name); }

std::string Response::StatusText() const {
  std::string_view phrase = reason.empty() ? http::ReasonPhrase(status) : std::string_view(reason);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

namespace {

// Connections kept between requests, idle or busy, over every origin. A
// transfer holds one connection (HTTP/2 streams are not shared between
// threads' transfers), so this is the number of requests that run at once
// without opening a connection of their own.
constexpr long kKeptConnections = 64;
// Requests that one HTTP/2 connection of the event-loop transfers carries
// at once; the server's own limit still applies. With libcurl's default
// (100), a burst of requests to one resolver that allows more opened
// connection after connection, each with a full handshake, and closed the
// ones beyond kKeptConnections again.
constexpr long kStreamsPerConnection = 1000;
// Easy handles kept idle, each with its transfer machinery set up.
constexpr std::size_t kKeptHandles = 64;

// Multi handles per event loop for its transfers: up to one a processor
// (at most 16), each taking new transfers once kLaneFill run on the ones
// before it. A burst then has libcurl's work spread over the loop's threads
// and reaches a busy origin over one connection a lane: a resolver answers
// the streams of one connection in rounds, so that one connection for
// every request capped forwarded misses at a few thousand a second.
constexpr long kLaneFill = 32;
std::size_t Lanes() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::size_t>(std::clamp<long>(n, 1, 16));
}

// Connections, resolved names and TLS sessions pooled between requests,
// and the handles that use them. The handles go first, then the share.
struct Pool {
  curl::Share share{CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
  curl::HandlePool handles{kKeptHandles};
  // Requests that run on an event loop: handles without the share (each
  // loop's multi handle keeps its own connections, touched only from that
  // loop), kept apart from the blocking ones.
  curl::HandlePool loop_handles{kKeptHandles};
  curl::Multi multi{kKeptConnections, kStreamsPerConnection, Lanes(), kLaneFill};
};

using Roots = std::shared_ptr<X509_STORE>;

// The trust roots, read once for the client's lifetime: from `file` when
// given, else from the CA bundle and directory libcurl was built with. Null
// when none could be read: libcurl then reads its own for each new
// connection, as it does by default.
Roots LoadRoots(const std::string& file) {
  Roots store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  bool loaded = false;
  if (!file.empty()) {
    loaded = X509_STORE_load_file(store.get(), file.c_str()) == 1;
  } else {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v->cainfo) loaded = X509_STORE_load_file(store.get(), v->cainfo) == 1;
    if (v->capath) loaded = X509_STORE_load_path(store.get(), v->capath) == 1 || loaded;
  }
  ERR_clear_error();
  return loaded ? store : nullptr;
}

// The system's roots, read by the first request that needs them and shared
// by every client of the process (read-only from then on): decoding the
// bundle takes milliseconds, and a copy per client, read as each was made,
// held up the server's start once for every client.
X509_STORE* SystemRoots() {
  static const Roots roots = LoadRoots("");
  return roots.get();
}

// Each new TLS connection verifies against the roots read once, instead of
// libcurl decoding the whole bundle again for it.
CURLcode UseRoots(CURL*, void* ssl_ctx, void* roots) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
  SSL_CTX_clear_mode(static_cast<SSL_CTX*>(ssl_ctx), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace

// URLs whose origin is remembered; past this many the memory starts over.
constexpr std::size_t kKeptOrigins = 256;

struct Client::Impl {
  std::chrono::milliseconds limit;
  std::function<bool(const Addr&)> check;
  std::string ca_file;  // tests only; empty: the system's trust roots
  Roots roots;          // read from ca_file; the system's are SystemRoots
  mutable std::mutex mu;
  std::shared_ptr<Pool> pool;
  // The origins of the URLs requested so far: a client asks the same few
  // URLs again and again (a resolver's, a list's), and parsing one costs
  // more than the rest of a request's set-up.
  mutable std::mutex origins_mu;
  mutable std::unordered_map<std::string, std::string> origins;

  std::shared_ptr<Pool> CurrentPool() const {
    std::lock_guard lock(mu);
    return pool;
  }

  Result<std::string> OriginOf(const std::string& url) const {
    {
      std::lock_guard lock(origins_mu);
      if (auto it = origins.find(url); it != origins.end()) return it->second;
    }
    KM_ASSIGN_OR_RETURN(std::string origin, Origin(url));
    std::lock_guard lock(origins_mu);
    if (origins.size() >= kKeptOrigins) origins.clear();
    origins.emplace(url, origin);
    return origin;
  }
};

Client::Client(std::chrono::milliseconds limit, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  curl::GlobalInit();
  impl_->limit = limit;
  impl_->check = options.address_check_for_tests ? std::move(options.address_check_for_tests)
                                                 : std::function<bool(const Addr&)>(&Public);
  impl_->ca_file = std::move(options.ca_file_for_tests);
  if (!impl_->ca_file.empty()) impl_->roots = LoadRoots(impl_->ca_file);
  impl_->pool = std::make_shared<Pool>();
}

Client::~Client() = default;

bool Client::Admits(const Addr& addr) const { return impl_->check(addr); }

void Client::CloseIdleConnections() {
  auto fresh = std::make_shared<Pool>();
  std::lock_guard lock(impl_->mu);
  impl_->pool.swap(fresh);
  // The old pool closes its connections once the last request using it ends.
}

Result<Response> Client::Get(const base::Context& ctx, std::string_view url) const {
  Request r;
  r.url = std::string(url);
  return Do(ctx, r);
}

// One request's transfer: its handle and everything the handle's callbacks
// write to, kept in one place that does not move while the transfer runs.
struct Client::Call {
  std::shared_ptr<Pool> pool;  // held for as long as the handle lives, and released after it
  bool on_loop = false;        // the handle belongs to the pool's event-loop transfers
  std::string what;
  curl::Easy easy;
  Transfer t;
  curl::Collector collector;
  curl::HeaderList headers;

  Call(std::shared_ptr<Pool> p, bool loop, std::string w, CURL* h, std::size_t max_body)
      : pool(std::move(p)), on_loop(loop), what(std::move(w)), easy(h), collector(max_body) {}
};

Result<std::unique_ptr<Client::Call>> Client::Prepare(const base::Context& ctx, const Request& request,
                                                      bool on_loop) const {
  KM_ASSIGN_OR_RETURN(std::string origin, impl_->OriginOf(request.url));
  std::string what = fmt::format("{} {}", request.method, origin);
  if (auto err = ctx.Err()) return Fail(err->Wrap(what));
  KM_ASSIGN_OR_RETURN(auto timeout, curl::Budget(ctx, impl_->limit, what));

  std::shared_ptr<Pool> pool = impl_->CurrentPool();
  bool fresh = false;
  CURL* h = on_loop ? pool->loop_handles.Take(&fresh) : pool->handles.Take(&fresh);
  auto call = std::make_unique<Call>(pool, on_loop, std::move(what), h, request.max_body_bytes);
  curl::Easy& easy = call->easy;
  if (!easy.valid()) return Fail(fmt::format("{}: out of memory", call->what));
  call->t.check = &impl_->check;

  for (const auto& [k, v] : request.headers) {
    if (!call->headers.Add(k, v, /*keep_empty=*/true)) return Fail(fmt::format("{}: out of memory", call->what));
  }

  easy.Set(CURLOPT_URL, request.url.c_str());
  if (on_loop) {
    // Concurrent requests to one origin wait for the first connection's
    // handshake and share it when it offers HTTP/2, instead of each opening
    // one of its own. (Over plain HTTP nothing tells before the first
    // response, so they would wait for it.)
    if (call->what.find(" https://") != std::string::npos) easy.Set(CURLOPT_PIPEWAIT, 1L);
  } else if (fresh) {
    // A reused handle is still attached to its pool's share.
    easy.Set(CURLOPT_SHARE, pool->share.get());
  }
  easy.Set(CURLOPT_MAXCONNECTS, kKeptConnections);
  // Redirects are followed, each new connection going through OpenSocket.
  easy.Restrict("http,https", kMaxRedirects);
  easy.Limit(kConnectTimeout, timeout);
  if (request.accept_compressed) easy.Set(CURLOPT_ACCEPT_ENCODING, "");
  if (X509_STORE* roots = impl_->ca_file.empty() ? SystemRoots() : impl_->roots.get()) {
    easy.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    easy.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    easy.Set(CURLOPT_SSL_CTX_FUNCTION, &UseRoots);
    easy.Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots));
  } else if (!impl_->ca_file.empty()) {
    easy.Set(CURLOPT_CAINFO, impl_->ca_file.c_str());
  }
  easy.Set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  easy.Set(CURLOPT_OPENSOCKETDATA, &call->t);
  call->collector.Attach(easy);
  easy.StopWhen(ctx);
  if (!call->headers.empty()) easy.Set(CURLOPT_HTTPHEADER, call->headers.get());

  if (request.method == "HEAD") {
    easy.Set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method != "POST") easy.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      easy.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      easy.Set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  return call;
}

Result<Response> Client::Finish(Call& call, int code, const base::Context& ctx) const {
  auto rc = static_cast<CURLcode>(code);
  if (rc == CURLE_WRITE_ERROR && call.collector.truncated()) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_COULDNT_CONNECT && call.t.refused) {
      return Fail(
          Failure::Of(kNotPublic).Wrap(fmt::format("connect {}", call.t.refused->ToString())).Wrap(call.what));
    }
    return Fail(call.easy.TransferFailure(rc, ctx, call.what));
  }
  curl::Response got = call.collector.Take(call.easy);
  (call.on_loop ? call.pool->loop_handles : call.pool->handles).Give(call.easy.release());
  std::string reason = std::move(got.reason);
  const bool truncated = got.truncated;
  auto response = curl::MoveInto<Response>(std::move(got));
  response.reason = std::move(reason);
  response.truncated = truncated;
  return response;
}

Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  KM_ASSIGN_OR_RETURN(std::unique_ptr<Call> call, Prepare(ctx, request, /*on_loop=*/false));
  return Finish(*call, call->easy.Perform(), ctx);
}

base::Task<Result<Response>> Client::DoAsync(base::Context ctx, Request request) const {
  auto call = Prepare(ctx, request, /*on_loop=*/true);
  if (!call) co_return Fail(std::move(call).error());
  const CURLcode rc = co_await (*call)->pool->multi.Perform(ctx, (*call)->easy.get());
  co_return Finish(**call, rc, ctx);
}

}  // namespace kestramar::netguard
