#include "internal/netguard/netguard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/base/encoding.h"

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

std::string_view StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A pool of connections, resolved names and TLS sessions shared by the
// client's requests, with the locks that make it safe across threads.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[Slot(data)].unlock();
  }
  static std::size_t Slot(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kSlots ? i : 0;
  }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::mutex locks_[kSlots];
};

// What the callbacks of one request see.
struct Transfer {
  const std::function<bool(const Addr&)>* check = nullptr;
  const base::Context* ctx = nullptr;
  std::optional<AddrPort> refused;  // the last address the check refused
  Response response;
  std::size_t max_body = 0;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  auto ap = FromSockaddr(&address->addr, address->addrlen);
  if (purpose != CURLSOCKTYPE_IPCXN || !ap || !(*t->check)(ap->addr())) {
    t->refused = ap.value_or(AddrPort());
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t len = size * n;
  std::string& body = t->response.body;
  if (t->max_body != 0 && body.size() + len > t->max_body) {
    body.append(data, t->max_body - body.size());
    t->response.truncated = true;
    return 0;  // stops the transfer
  }
  body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim one): only the last one counts.
    t->response.headers.clear();
    t->response.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->response.reason = std::string(base::TrimSpace(line.substr(sp2 + 1)));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(clientp);
  return t->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::string Response::Header(std::string_view name) const {
  std::string want = base::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) return v;
  }
  return {};
}

std::string Response::StatusText() const {
  std::string_view phrase = reason.empty() ? StandardReason(status) : std::string_view(reason);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

struct Client::Impl {
  std::chrono::milliseconds limit;
  std::function<bool(const Addr&)> check;
  mutable std::mutex mu;
  std::shared_ptr<Share> share;

  std::shared_ptr<Share> CurrentShare() const {
    std::lock_guard lock(mu);
    return share;
  }
};

Client::Client(std::chrono::milliseconds limit, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->limit = limit;
  impl_->check = options.address_check_for_tests ? std::move(options.address_check_for_tests)
                                                 : std::function<bool(const Addr&)>(&Public);
  impl_->share = std::make_shared<Share>();
}

Client::~Client() = default;

void Client::CloseIdleConnections() {
  auto fresh = std::make_shared<Share>();
  std::lock_guard lock(impl_->mu);
  impl_->share.swap(fresh);
  // The old pool closes its connections once the last request using it ends.
}

Result<Response> Client::Get(const base::Context& ctx, std::string_view url) const {
  Request r;
  r.url = std::string(url);
  return Do(ctx, r);
}

Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  KM_ASSIGN_OR_RETURN(std::string origin, Origin(request.url));
  const std::string what = fmt::format("{} {}", request.method, origin);
  if (auto err = ctx.Err()) return Fail(err->Wrap(what));

  auto timeout = impl_->limit;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Fail(Failure::Of(base::kDeadlineExceeded).Wrap(what));
    timeout = std::min(timeout, left);
  }

  // The pool is held for as long as the handle lives, and released after it.
  std::shared_ptr<Share> share = impl_->CurrentShare();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(fmt::format("{}: out of memory", what));
  CURL* h = easy.get();

  Transfer t;
  t.check = &impl_->check;
  t.ctx = &ctx;
  t.max_body = request.max_body_bytes;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Fail(fmt::format("{}: out of memory", what));
    headers.release();
    headers.reset(next);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share->handle());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // No proxy from the environment or anywhere else.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_WRITE_ERROR && t.response.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_COULDNT_CONNECT && t.refused) {
      return Fail(Failure::Of(kNotPublic).Wrap(fmt::format("connect {}", t.refused->ToString())).Wrap(what));
    }
    if (auto err = ctx.Err(); err && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
      return Fail(err->Wrap(what));
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Failure(std::move(detail)).Wrap(what));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace kestramar::netguard
