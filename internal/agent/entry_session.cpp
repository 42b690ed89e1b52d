// The entry proxy's request path: routing by host, its own paths, public
// paths, the sign-in round with the server, the session cache and the
// identity headers.

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>

#include "internal/agent/entry.h"
#include "internal/controlclient/client.h"
#include "internal/controlproto/errors.h"
#include "platform/base/encoding.h"
#include "platform/http/cookies.h"
#include "platform/http/handler.h"
#include "platform/acme/cache.h"
#include "platform/acme/challenges.h"
#include "platform/acme/manager.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"

namespace kestramar::agent {

namespace {

constexpr std::string_view kCookieAttrs = "; Path=/; Secure; HttpOnly; SameSite=Lax";

// Drops fractions of a second. The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters,
// well within the buffer.
std::string httpDate(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void setSessionCookie(http::ResponseWriter& w, const std::string& token, base::TimePoint expires) {
  w.Header().Add("Set-Cookie",
                 fmt::format("{}={}; Path=/; Expires={}; Secure; HttpOnly; SameSite=Lax", kEntryCookie, token,
                             httpDate(expires)));
}
void setStateCookie(http::ResponseWriter& w, const std::string& value) {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; Secure; HttpOnly; SameSite=Lax", kStateCookie,
                                           value, kStateMaxAge.count()));
}
// A browser matches a cookie by name, host and path, so Path must stay the same as in the two
// setters or the old cookie survives.
void deleteCookie(http::ResponseWriter& w, std::string_view name) {
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax", name));
}

// 303 makes the browser fetch the target with GET whatever the method was, so a POST to the logout
// path ends in a GET of "/".
void redirect(http::ResponseWriter& w, const std::string& to) {
  w.Header().Set("Location", to);
  w.WriteHeader(303);
}

// The control code in a failure's chain, or "".
std::string controlCode(const base::Failure& f) {
  if (const auto* e = controlproto::AsError(f)) return e->code;
  return "";
}
// The server answered and turned the session or code down, so a new sign-in can help. Other
// failures lead to a 502 instead.
bool refusedSession(const base::Failure& f) {
  auto code = controlCode(f);
  return code == controlproto::kSessionInvalid || code == controlproto::kForbidden;
}
// No verdict was reached, which says nothing about the session itself: a cached entry survives
// such a failure and can serve for grace.
bool unavailable(const base::Failure& f) {
  return f.Is(base::kFlightWaitTimeout) || f.Is(base::kCanceled) || f.Is(base::kDeadlineExceeded) ||
         controlclient::Unavailable(f);
}

// application/x-www-form-urlencoded, as a query value.
std::string formEscape(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up valid for isalnum and gives two hex digits. "a b/c"
  // becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request URI as the client sent it: path and query.
std::string requestURI(const http::Request& r) {
  // A target in absolute form does not begin with "/"; it is rebuilt from path and query, so that
  // login stores a path and not a whole URL.
  if (!r.Target().empty() && r.Target().front() == '/') return r.Target();
  std::string uri = r.RawPath().empty() ? "/" : r.RawPath();
  if (!r.RawQuery().empty()) uri += "?" + r.RawQuery();
  return uri;
}

}  // namespace

base::TimePoint cachedSession::graceEnd() const {
  const auto end = checked + kGrace;
  return s && s->expires < end ? s->expires : end;
}

// The NUL keeps the parts distinct: without it ("ab", "c") and ("a", "bc") would share a key. With
// the host in the key, a token checked for one host is no hit for another. The result is 32 raw
// bytes, not text.
std::string entryCacheKey(const std::string& host, const std::string& token) {
  std::string in;
  in.reserve(host.size() + 1 + token.size());
  in += host;
  in += '\0';
  in += token;
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// 24 bytes become 32 characters of unpadded base64url. That alphabet has no ".", which login
// relies on to separate the state from the return target.
std::string randomState() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure randomness: nothing safe is left to do
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b), base::Base64::kUrlRaw);
}

// True for a page load that arrives as a fetch and not as a navigation, for example with mode
// "same-origin". Callers then send the page from pageTo, so that the document itself moves on,
// where a 303 would be followed inside the fetch. Without Sec-Fetch-Mode the ordinary redirect is
// used.
bool workerPageLoad(const http::Request& r) {
  if (r.Header().Get("Upgrade-Insecure-Requests") != "1") return false;
  if (!r.Header().Has("Sec-Fetch-Mode")) return false;
  auto mode = r.Header().Get("Sec-Fetch-Mode");
  return !mode.empty() && mode != "navigate";
}

void pageTo(http::ResponseWriter& w, const std::string& url) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  // The browser's Cache API ignores no-store but refuses a response with "Vary: *", so a worker
  // cannot keep this page.
  h.Set("Vary", "*");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; img-src data:");
  w.WriteHeader(200);
  const auto u = htmlEscape(url);
  w.Write(fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                      "content=\"0;url={}\"><link rel=\"icon\" href=\"data:,\"><title>Sign in</title></head>"
                      "<body><a href=\"{}\">Sign in</a></body></html>\n",
                      u, u));
}

// Rebuilds all Cookie headers as one, in order, without the proxy's two cookies. Parts with no "="
// or a malformed name are dropped and a pair of quotes around a value is removed: a=1; junk; b="2"
// becomes a=1; b=2.
void stripOwnCookies(http::Request& r) {
  std::vector<std::string> kept;
  for (auto v : r.Header().Values("Cookie")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = trim(part.substr(0, eq));
      auto value = trim(part.substr(eq + 1));
      if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == kEntryCookie || name == kStateCookie) continue;
      kept.push_back(fmt::format("{}={}", name, value));
    }
  }
  r.MutableHeader().Del("Cookie");
  if (!kept.empty()) r.MutableHeader().Set("Cookie", fmt::format("{}", fmt::join(kept, "; ")));
}

// The text comes back in a browser's cookie and may hold anything. Only a path on this host
// passes; the rest gives "/".
std::string returnTarget(std::string_view encoded) {
  auto decoded = base::Base64Decode(encoded, base::Base64::kUrlRaw);
  if (!decoded || encoded.find_first_of("\r\n") != std::string_view::npos) return "/";
  const std::string& p = *decoded;
  if (p.empty() || p.front() != '/') return "/";
  // Browsers read "//x" and "/\x" as a URL on host x.
  if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return "/";
  // When a code is refused, login stores the callback's own URI as the return target. Going back
  // there after the sign-in would fail, as the state cookie is deleted by then.
  if (p.starts_with(kCallbackPath)) return "/";
  // Browsers drop tab, CR and LF from a URL ("/\t/x" becomes "//x",
  // another host): no control byte is let through.
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7F) return "/";
  }
  return p;
}

entryProxy::entryProxy(entryEnv e) : env(std::move(e)) {
  // A zero or negative checkInterval selects the default.
  interval = env.checkInterval > std::chrono::nanoseconds::zero() ? env.checkInterval
                                                                  : std::chrono::nanoseconds(kDefaultCheckInterval);
  server.store(std::make_shared<const std::string>());
  // The plain handler without challenges: a routed name goes to HTTPS,
  // anything else is not found. startEntry puts the HTTP-01 answers first.
  plain = http::Plain([this](http::ResponseWriter& w, http::Request& r) {
    const std::string host = hostOnly(r.Host());
    if (route(host)) {
      w.Header().Set("Location", "https://" + host + r.Target());
      w.WriteHeader(301);
      return;
    }
    http::WriteNotFound(w);
  });
}

entryProxy::~entryProxy() = default;

// Hands out shared ownership, so a request keeps its record even when the table changes meanwhile.
// The host must already be in lower case.
std::shared_ptr<const entryRoute> entryProxy::route(const std::string& host) {
  std::lock_guard lock(mu);
  auto it = routes.find(host);
  return it == routes.end() ? nullptr : it->second;
}

bool entryProxy::serves(const std::string& name) {
  std::lock_guard lock(mu);
  return routes.contains(name) || certOnly.contains(name);
}

// The caller holds mu. A wildcard stands for exactly one label: a.b.test looks for "*.b.test", not
// for "*.test".
bool entryProxy::coveredLocked(const std::string& name) const {
  if (dns01.contains(name)) return true;
  auto dot = name.find('.');
  return dot != std::string::npos && dns01.contains("*." + name.substr(dot + 1));
}

// Succeeds only for a name that needs a certificate of its own: served, and not covered by dns01.
// Unlike serves, it lowers the case itself.
base::Status entryProxy::decide(const base::Context&, std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lock(mu);
  if ((routes.contains(n) || certOnly.contains(n)) && !coveredLocked(n)) return base::Ok();
  return base::Fail(fmt::format("{} is not served here", n));
}

std::size_t entryProxy::cachedSessions() {
  std::lock_guard lock(mu);
  return sessions.size();
}

std::optional<cachedSession> entryProxy::cached(const std::string& token, const std::string& host) {
  std::lock_guard lock(mu);
  auto it = sessions.find(entryCacheKey(host, token));
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

// The proxy's own paths are handled before publicPaths, so a domain that is public from "/" still
// has its callback and logout answered here. The session check comes after both, the proxy call
// last.
base::Task<void> entryProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  std::string host = hostOnly(r.Host());
  // The name from the TLS handshake wins over Host: with a.example there and b.example in Host,
  // the request is routed and checked as a.example.
  if (const auto* tls = r.Tls(); tls && !tls->server_name.empty()) {
    host = tls->server_name;
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto rt = route(host);
  if (!rt) {
    http::WriteError(w, 404, kNotServedText);
    co_return;
  }
  // Done before the public-path branch, so that it applies there too; identity headers are set
  // again only after a successful check.
  stripIdentity(r.MutableHeader());
  if (r.Path() == kLogoutPath) {
    deleteCookie(w, kEntryCookie);
    redirect(w, "/");
    co_return;
  }
  if (r.Path() == kCallbackPath) {
    co_await callback(w, r, host);
    co_return;
  }
  bool open = false;
  // Patterns are prefixes with or without the final "*": "/pub*" and "/pub" both match "/public".
  // An empty pattern or a lone "*" matches nothing.
  for (const auto& pattern : rt->dom.publicPaths) {
    std::string_view prefix = pattern;
    if (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    if (!prefix.empty() && r.Path().starts_with(prefix)) {
      open = true;
      break;
    }
  }
  if (!open) {
    const std::string token = http::CookieValue(r, kEntryCookie);
    if (token.empty()) {
      login(w, r, host);
      co_return;
    }
    auto s = co_await check(r.Context(), token, host, rt->dom.strict);
    if (!s) {
      // A refusal starts a new sign-in. Another failure leaves the cookie in place, so a reload
      // works once the server answers again.
      if (refusedSession(s.error())) {
        login(w, r, host);
        co_return;
      }
      if (env.logf) env.logf(fmt::format("entry: session check: {}", s.error().message()));
      http::WriteError(w, 502, kLoginUnreachableText);
      co_return;
    }
    if (rt->dom.injectHeaders) {
      auto& h = r.MutableHeader();
      h.Set("X-Kestramar-User", (*s)->user.id);
      h.Set("X-Kestramar-Email", (*s)->user.email);
      h.Set("X-Kestramar-Groups", fmt::format("{}", fmt::join((*s)->groups, ",")));
      if (!(*s)->assertion.empty()) h.Set("X-Kestramar-Assertion", (*s)->assertion);
    }
  }
  stripOwnCookies(r);
  co_await (*rt->proxy)(w, r);
}

void entryProxy::login(http::ResponseWriter& w, const http::Request& r, const std::string& host) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    http::WriteError(w, 401, kLoginRequiredText);
    return;
  }
  const std::string state = randomState();
  // State, a dot, then the URI: "/p?q=1" encodes to 8 characters, so the value has 32 + 1 + 8 =
  // 41.
  std::string value = state + "." + base::Base64Encode(requestURI(r), base::Base64::kUrlRaw);
  // Counts the name, "=" and the value. A URI too long for the limit is given up for "/", so that
  // the state itself still fits.
  if (kStateCookie.size() + 1 + value.size() > kMaxStateCookie) {
    value = state + "." + base::Base64Encode("/", base::Base64::kUrlRaw);
  }
  setStateCookie(w, value);
  deleteCookie(w, kEntryCookie);
  const auto base = server.load();
  const std::string target =
      fmt::format("{}{}?domain={}&state={}", base ? *base : "", kHandoffPath, formEscape(host), formEscape(state));
  w.Header().Set("Cache-Control", "no-store");
  if (workerPageLoad(r)) {
    pageTo(w, target);
  } else {
    redirect(w, target);
  }
}

base::Task<void> entryProxy::callback(http::ResponseWriter& w, http::Request& r, const std::string& host) {
  const std::string cookie = http::CookieValue(r, kStateCookie);
  const auto dot = cookie.find('.');
  const std::string state = cookie.substr(0, dot);
  const std::string encoded = dot == std::string::npos ? "" : cookie.substr(dot + 1);
  const std::string given = r.QueryValue("state").value_or("");
  // An empty state is refused first, or a missing cookie and a missing parameter would match.
  // CRYPTO_memcmp reads the same number of bytes from both, so the sizes must be equal before it.
  if (state.empty() || state.size() != given.size() ||
      CRYPTO_memcmp(state.data(), given.data(), state.size()) != 0) {
    http::WriteError(w, 400, kStateMismatchText);
    co_return;
  }
  auto s = co_await env.redeem(r.Context(), r.QueryValue("code").value_or(""), host);
  if (!s) {
    if (s.error().Is(kNotConnected)) {
      http::WriteError(w, 502, kLoginUnreachableText);
      co_return;
    }
    if (refusedSession(s.error())) {
      login(w, r, host);
      co_return;
    }
    if (env.logf) env.logf(fmt::format("entry: redeem: {}", s.error().message()));
    http::WriteError(w, 502, kLoginUnreachableText);
    co_return;
  }
  auto session = std::make_shared<const controlproto::EntrySession>(std::move(*s));
  // Cached now, so the request that follows the redirect finds a fresh entry and needs no check.
  remember(session->token, host, session);
  deleteCookie(w, kStateCookie);
  setSessionCookie(w, session->token, session->expires);
  const std::string target = returnTarget(encoded);
  w.Header().Set("Cache-Control", "no-store");
  if (workerPageLoad(r)) {
    pageTo(w, target);
  } else {
    redirect(w, target);
  }
}

// Tries in turn a fresh entry, an old one in grace, and a check with the server. mu is not held
// over the co_await, so the entry is copied out.
base::Task<base::Result<entrySessionPtr>> entryProxy::check(base::Context ctx, std::string token, std::string host,
                                                            bool strict) {
  const std::string key = entryCacheKey(host, token);
  const auto now = env.clock->Now();
  std::optional<cachedSession> e;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(key);
    if (it != sessions.end()) e = it->second;
  }
  // With no entry or no recorded failure this is the maximum, so the comparisons below read it as
  // long ago.
  const auto sinceFail = !e || e->failed == base::TimePoint{} ? std::chrono::nanoseconds::max()
                                                              : std::chrono::nanoseconds(now - e->failed);
  if (e && now < e->until) {
    // In the last quarter of the interval the session is still served at once while a check runs
    // in the background. With a 60 s interval that begins after 45 s.
    if (now > e->until - interval / 4 && sinceFail >= kRecheckGap) {
      checks.Start(env.executor, key, recheck(key, token, host));
    }
    co_return e->s;
  }
  const bool inGrace = e && !strict && now < e->graceEnd();
  // After a failure less than kCheckWait ago, waiting again would only delay the request, so the
  // old session answers at once. kRecheckGap spaces the background attempts.
  if (inGrace && sinceFail < kCheckWait) {
    if (sinceFail >= kRecheckGap) checks.Start(env.executor, key, recheck(key, token, host));
    noteGrace(host);
    co_return e->s;
  }
  auto flight = checks.Start(env.executor, key, recheck(key, token, host));
  auto out = co_await decltype(checks)::Wait(std::move(flight), ctx, *env.clock, kCheckWait);
  if (!out) {
    // The flight may still be running and have recorded nothing, so the failure is noted here. The
    // entry is looked up anew, since it may have gone during the wait.
    if (out.error().Is(base::kFlightWaitTimeout)) {
      std::lock_guard lock(mu);
      auto it = sessions.find(key);
      if (it != sessions.end()) it->second.failed = env.clock->Now();
    }
    // Only a missing answer falls back on grace; a refusal is passed on even within it.
    if (inGrace && unavailable(out.error())) {
      noteGrace(host);
      co_return e->s;
    }
    co_return base::Fail(out.error());
  }
  co_return *out;
}

// Builds the body without running it. It owns its strings and shares the proxy, because a
// background check can outlive its request.
base::SingleFlight<std::string, entrySessionPtr>::Body entryProxy::recheck(std::string key, std::string token,
                                                                           std::string host) {
  return [self = shared_from_this(), key = std::move(key), token = std::move(token),
          host = std::move(host)]() -> base::Task<base::Result<entrySessionPtr>> {
    // A context of its own, not the request's: one client going away must not cancel the check for
    // others waiting on it.
    auto ctx = base::Context::Background().WithTimeout(kCheckWait, *self->env.clock);
    auto r = co_await self->env.checkSession(ctx, token, host);
    std::lock_guard lock(self->mu);
    if (!r) {
      auto it = self->sessions.find(key);
      // With no verdict the entry stays and the failure is marked for grace. Another failure
      // removes it, so the next request has to ask again.
      if (unavailable(r.error())) {
        if (it != self->sessions.end()) it->second.failed = self->env.clock->Now();
      } else if (it != self->sessions.end()) {
        self->sessions.erase(it);
      }
      co_return base::Fail(r.error());
    }
    auto s = std::make_shared<const controlproto::EntrySession>(std::move(*r));
    self->rememberLocked(key, s);
    co_return s;
  };
}

void entryProxy::remember(const std::string& token, const std::string& host, entrySessionPtr s) {
  const auto key = entryCacheKey(host, token);
  std::lock_guard lock(mu);
  rememberLocked(key, std::move(s));
}

void entryProxy::rememberLocked(const std::string& key, entrySessionPtr s) {
  const auto now = env.clock->Now();
  // graceFloor is no later than the earliest graceEnd in the map, so while it lies ahead no entry
  // has run out and the scan is skipped. Replaced entries can leave it too low, which costs only a
  // scan.
  if (sessions.size() > kSweepAbove && graceFloor < now) {
    graceFloor = base::TimePoint::max();
    std::erase_if(sessions, [&](const auto& kv) {
      const auto end = kv.second.graceEnd();
      if (end < now) return true;
      graceFloor = std::min(graceFloor, end);
      return false;
    });
  }
  if (sessions.size() >= kMaxSessions && !sessions.contains(key)) {
    auto oldest = std::min_element(sessions.begin(), sessions.end(),
                                   [](const auto& a, const auto& b) { return a.second.checked < b.second.checked; });
    sessions.erase(oldest);
  }
  cachedSession c;
  c.checked = now;
  // With a 60 s interval and a session that expires in 20 s, until is 20 s away. The new record
  // also clears an earlier failed mark.
  c.until = std::min(now + std::chrono::duration_cast<base::TimePoint::duration>(interval), s->expires);
  c.s = std::move(s);
  graceFloor = std::min(graceFloor, c.graceEnd());
  sessions[key] = std::move(c);
}

// Logs at most once per kGraceLogGap and counts in between: the first call logs 1, five more
// within the gap are silent, and the next one after it logs 6. It takes mu itself and logs after
// releasing it.
void entryProxy::noteGrace(const std::string& host) {
  std::int64_t n = 0;
  {
    std::lock_guard lock(mu);
    ++graceN;
    const auto now = env.clock->Now();
    if (graceAt != base::TimePoint{} && now - graceAt < kGraceLogGap) return;
    n = graceN;
    graceN = 0;
    graceAt = now;
  }
  if (env.logf) {
    env.logf(fmt::format(
        "entry: login service unreachable; served {} requests on checked sessions (grace), the last for {}", n, host));
  }
}

}  // namespace kestramar::agent
