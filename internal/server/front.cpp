#include "internal/server/front.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <exception>
#include <fmt/format.h>
#include <random>

#include "internal/server/hosts.h"
#include "platform/base/encoding.h"

namespace kestramar::server {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::Task;

std::string_view RequestID(const base::Context& ctx) {
  const std::string* id = ctx.Value(kRequestIDKey);
  return id ? std::string_view(*id) : std::string_view();
}

namespace {

std::string ProcessPrefix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// The next number of the process's request ids. Each thread takes a block
// of them from the shared counter at a time, so that threads serving
// requests side by side do not contend for one counter on every request;
// the numbers stay unique in the process.
std::uint64_t NextRequestNumber() {
  constexpr std::uint64_t kBlock = 1024;
  static std::atomic<std::uint64_t> taken{0};
  thread_local std::uint64_t next = 0, end = 0;
  if (next == end) {
    next = taken.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return ++next;
}

Task<void> WithRequestID(const Handler& next, ResponseWriter& w, Request& r) {
  static const std::string prefix = ProcessPrefix();
  std::string id(r.Header().Get("X-Request-Id"));
  if (id.empty()) {
    // The prefix, "-" and the number in at least six digits.
    constexpr std::size_t kMinDigits = 6;
    const auto number = fmt::format_int(NextRequestNumber());
    id.reserve(prefix.size() + 1 + std::max(kMinDigits, number.size()));
    id += prefix;
    id += '-';
    if (number.size() < kMinDigits) id.append(kMinDigits - number.size(), '0');
    id.append(number.data(), number.size());
  }
  r.SetContext(r.Context().WithValue(kRequestIDKey, std::move(id)));
  co_await next(w, r);
}

Task<void> Guarded(const Handler& next, const base::Logger& log, ResponseWriter& w, Request& r) {
  std::string panic;
  bool faulted = false;
  try {
    co_await next(w, r);
  } catch (const http::AbortResponse&) {
    throw;
  } catch (const std::exception& e) {
    faulted = true;
    panic = e.what();
  } catch (...) {
    faulted = true;
    panic = "unknown fault";
  }
  if (!faulted) co_return;
  log.Error("panic in handler",
            {{"path", r.Path()}, {"panic", panic}, {"request_id", std::string(RequestID(r.Context()))}});
  if (!w.HeaderWritten()) {
    w.Header().Del("Content-Length");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
  }
  w.Write("internal error\n");
}

Task<void> WithSecurityHeaders(const Handler& next, ResponseWriter& w, Request& r) {
  auto& h = w.Header();
  h.Set("Strict-Transport-Security", "max-age=31536000");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("X-Frame-Options", "DENY");
  co_await next(w, r);
}

Task<void> Split(const Handler& api, const Handler& routes, ResponseWriter& w, Request& r) {
  if (r.Path().starts_with("/api/v1/")) {
    co_await api(w, r);
  } else {
    co_await routes(w, r);
  }
}

struct Console {
  std::shared_ptr<const http::FileSystem> files;
  std::string index;
};

void ServeConsole(const Console& c, ResponseWriter& w, Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    http::WriteNotFound(w);
    return;
  }
  std::string path = http::CleanPath(r.Path()).substr(1);
  // A trailing slash counts for the reserved prefixes, so "/scim/" is
  // theirs as much as "/scim/x" is.
  std::string prefixed = path;
  if (r.Path().ends_with("/") && !prefixed.empty()) prefixed += '/';
  if (prefixed.starts_with("api/") || prefixed.starts_with("scim/") || prefixed.starts_with("auth/")) {
    http::WriteNotFound(w);
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Security-Policy", kConsolePolicy);
  if (!path.empty() && path != "index.html") {
    if (auto f = c.files->Open(path); f && !f->is_dir) {
      if (path.starts_with("assets/")) h.Set("Cache-Control", "public, max-age=31536000, immutable");
      if (path.ends_with(".svg")) h.Set("Content-Security-Policy", kSvgPolicy);
      http::ServeContent(w, r, path, *f);
      return;
    }
  }
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(c.index);
}

Task<void> ServeRedirect(const std::function<std::string()>& public_url, ResponseWriter& w, Request& r) {
  // A redirect takes no body.
  if (http::RefuseBodyOverLimit(w, r, 0)) co_return;
  auto path_and_query = RedirectPath(r.Target());
  if (!path_and_query) {
    // Pasted after the public URL, "@evil.example/" would move the host.
    http::WriteError(w, 400, "400 bad request target");
    co_return;
  }
  std::string base = public_url ? public_url() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  w.Header().Set("Location", base + *path_and_query);
  w.WriteHeader(308);
}

Task<void> ServePlain(const std::function<std::string()>& public_url, const EntryOffer& offer, const Handler& next,
                      ResponseWriter& w, Request& r) {
  if (offer) {
    std::string host(HostWithoutPort(r.Host()));
    if (!host.empty() && host.back() == '.') host.pop_back();
    host = base::ToLower(host);
    if (!ownsName(host, publicHost(public_url ? public_url() : std::string()))) {
      if (co_await offer(w, r)) co_return;
    }
  }
  co_await next(w, r);
}

}  // namespace

std::optional<std::string> RedirectPath(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute || !absolute->has_authority()) return std::nullopt;
  const std::string scheme = base::ToLower(absolute->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string path(absolute->encoded_path());
  // "http://h" and "http://h?q" name the root.
  if (path.empty()) path = "/";
  if (!path.starts_with('/')) return std::nullopt;
  if (absolute->has_query()) path += "?" + std::string(absolute->encoded_query());
  return path;
}

http::Middleware requestID() {
  return [](Handler next) -> Handler {
    auto n = std::make_shared<const Handler>(std::move(next));
    return [n](ResponseWriter& w, Request& r) { return WithRequestID(*n, w, r); };
  };
}

http::Middleware recoverer(base::Logger log) {
  return [log](Handler next) -> Handler {
    auto n = std::make_shared<const Handler>(std::move(next));
    auto l = std::make_shared<const base::Logger>(log);
    return [n, l](ResponseWriter& w, Request& r) { return Guarded(*n, *l, w, r); };
  };
}

http::Middleware securityHeaders() {
  return [](Handler next) -> Handler {
    auto n = std::make_shared<const Handler>(std::move(next));
    return [n](ResponseWriter& w, Request& r) { return WithSecurityHeaders(*n, w, r); };
  };
}

Handler spa(std::shared_ptr<const http::FileSystem> files) {
  auto c = std::make_shared<Console>();
  c->files = files ? std::move(files) : ConsoleFiles(nullptr);
  if (auto f = c->files->Open("index.html"); f && !f->is_dir) c->index = std::string(f->content);
  return http::Plain([c](ResponseWriter& w, Request& r) { ServeConsole(*c, w, r); });
}

Handler FrontHandler(const base::Logger& log, FrontComponents c) {
  auto or404 = [](Handler h) { return h ? std::move(h) : http::NotFoundHandler(); };
  auto routes = std::make_shared<http::Router>();
  routes->Get("/healthz", http::Plain([](ResponseWriter& w, Request&) { w.Write("ok"); }));
  if (c.scim) routes->Route("/scim/v2/{slug}", c.scim);
  if (c.authCallback) routes->Get("/auth/callback", c.authCallback);
  if (c.authEntry) routes->Get("/auth/entry", c.authEntry);
  Handler oidc = or404(c.oidc);
  routes->Handle("/o/{slug}/.well-known/openid-configuration", oidc);
  // The token endpoint takes form bodies.
  routes->Handle("/o/{slug}/oauth/*", oidc, http::RouteOptions{.max_body_bytes = 1 << 20});
  Handler ctrl = or404(c.ctrl);
  routes->Get("/ctrl/v1/key", ctrl);
  routes->Get("/ctrl/v1", ctrl);
  Handler relay = or404(c.serveRelay);
  for (const char* p : {"/relay", "/relay/probe", "/relay/latency-check", "/generate_204"}) routes->Handle(p, relay);
  routes->NotFound(spa(ConsoleFiles(c.console)));

  auto api = std::make_shared<const Handler>(or404(c.api));
  auto table = std::make_shared<const Handler>(http::AsHandler(routes));
  Handler split = [api, table](ResponseWriter& w, Request& r) { return Split(*api, *table, w, r); };
  return http::Chain({requestID(), recoverer(log), securityHeaders()}, std::move(split));
}

Handler redirectHTTPS(std::function<std::string()> public_url) {
  auto u = std::make_shared<const std::function<std::string()>>(std::move(public_url));
  return [u](ResponseWriter& w, Request& r) { return ServeRedirect(*u, w, r); };
}

Handler plainHTTP(std::function<std::string()> public_url, EntryOffer offer, Handler next) {
  auto u = std::make_shared<const std::function<std::string()>>(std::move(public_url));
  auto o = std::make_shared<const EntryOffer>(std::move(offer));
  auto n = std::make_shared<const Handler>(std::move(next));
  return [u, o, n](ResponseWriter& w, Request& r) { return ServePlain(*u, *o, *n, w, r); };
}

namespace {

constexpr std::string_view kPlaceholder = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestramar</title>
</head>
<body>
<p>The web console was not built into this executable: it is not part of this system's build, and the REST API under <code>/api/v1/</code> works without it.<br>
Set the instance up with the one-time setup token that the server logged at start (<code>setup_token=</code>), for example:<br>
<code>curl --cacert DATA_DIR/tls/selfsigned.crt -c jar -b jar -H 'X-Kestramar-CSRF: 1' -H 'Content-Type: application/json' -d '{"setupToken":"TOKEN","username":"admin","password":"at least 12 characters"}' https://localhost:8443/api/v1/setup</code><br>
Then enrol the superadmin's second factor with the same cookie jar: <code>POST /api/v1/instance/me/totp</code> gives a TOTP secret, <code>POST /api/v1/instance/me/totp/confirm</code> with <code>{"code":"123456"}</code> from an authenticator completes it; until then other instance calls answer "second factor required".<br>
The README at the top of the source tree walks through these steps and the next ones; the API document is in <code>internal/api/gen/openapi/</code>.</p>
</body>
</html>
)";

}  // namespace

std::shared_ptr<const http::FileSystem> ConsoleFiles(std::shared_ptr<const http::FileSystem> built) {
  if (built) {
    if (auto f = built->Open("index.html"); f && !f->is_dir) return built;
  }
  auto placeholder = std::make_shared<http::MemoryFileSystem>();
  placeholder->AddStatic("index.html", kPlaceholder);
  return placeholder;
}

}  // namespace kestramar::server
