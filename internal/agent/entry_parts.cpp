/*
 * Carries connections and requests from the front end to upstreams, in two ways. An in-process
 * listener passes already accepted connections to a server, and a passthrough splices raw bytes to
 * a dialed address. For HTTP, a reverse proxy is built that rewrites the forwarding headers, with
 * helpers that normalize host names and drop identity headers. The listener keeps either one
 * pending accept or a queue of offered connections, under one mutex, and runs callbacks only after
 * releasing it.
 */
#include "internal/agent/entry_parts.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/splice.h"
#include "platform/http/transport.h"

namespace kestramar::agent {

namespace asio = boost::asio;

namespace {

// Closes and frees a stream where it lives.
void discard(http::ByteStreamPtr s) {
  if (!s) return;
  // Fetched before the post, because the lambda's capture empties s.
  auto ex = s->get_executor();
  asio::post(ex, [s = std::move(s)]() mutable {
    s->Close();
    s.reset();
  });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// ---- connListener ----

connListener::connListener(asio::any_io_executor ex, std::string addr) : ex_(std::move(ex)), addr_(std::move(addr)) {}

// Connections still queued go back to their givers through Close.
connListener::~connListener() { Close(); }

// Only one accept may be pending, as accept_ is a single slot that a further call would overwrite.
// done is always posted, so it never runs inside this call.
void connListener::Accept(std::function<void(base::Result<http::Conn>)> done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    asio::post(ex_, [done = std::move(done)] { done(base::Fail(http::kListenerClosed)); });
    return;
  }
  // hand queues only when no accept is pending, and accept_ is set only when the queue is empty,
  // so the two are never filled together.
  if (!waiting_.empty()) {
    auto w = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    // Posted: the server calls Accept again from its callback, and a queue
    // of hand-overs must not turn into a recursion.
    asio::post(ex_, [done = std::move(done), w = std::move(w)]() mutable {
      auto told = std::move(w.done);
      done(std::move(w.conn));
      told(true, std::nullopt);
    });
    return;
  }
  accept_ = std::move(done);
}

// Both the pending accept and the queue are moved out under the lock and answered after it, so a
// callback may use the listener again. The early return on a second call means each callback is
// answered once.
void connListener::Close() {
  std::function<void(base::Result<http::Conn>)> accept;
  std::deque<waiting> left;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    accept = std::move(accept_);
    accept_ = nullptr;
    left.swap(waiting_);
  }
  if (accept) asio::post(ex_, [accept = std::move(accept)] { accept(base::Fail(http::kListenerClosed)); });
  // Refused connections travel back with their callbacks, which run here on the closing thread
  // rather than on ex_.
  for (auto& w : left) w.done(false, std::move(w.conn));
}

namespace {
// Lets a server own its listener through a unique_ptr while others keep handing connections to the
// same connListener; destroying this wrapper only drops one reference.
class sharedListener final : public http::Listener {
 public:
  explicit sharedListener(std::shared_ptr<connListener> ln) : ln_(std::move(ln)) {}
  void Accept(std::function<void(base::Result<http::Conn>)> done) override { ln_->Accept(std::move(done)); }
  void Close() override { ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }

 private:
  std::shared_ptr<connListener> ln_;
};
}  // namespace

std::unique_ptr<http::Listener> connListener::serving(std::shared_ptr<connListener> ln) {
  return std::make_unique<sharedListener>(std::move(ln));
}

bool connListener::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// done(true) means the connection was taken; done(false) gives it back to the caller. With an
// accept pending, or on refusal, done runs before this returns; a queued connection gets its
// answer later, from Accept or Close.
void connListener::hand(http::Conn c, std::function<void(bool, std::optional<http::Conn>)> done) {
  std::unique_lock lock(mu_);
  if (closed_ || waiting_.size() >= kMaxWaiting) {
    lock.unlock();
    done(false, std::move(c));
    return;
  }
  if (accept_) {
    auto accept = std::move(accept_);
    accept_ = nullptr;
    lock.unlock();
    asio::post(ex_, [accept = std::move(accept), c = std::move(c)]() mutable { accept(std::move(c)); });
    done(true, std::nullopt);
    return;
  }
  waiting_.push_back(waiting{std::move(c), std::move(done)});
}

base::Task<bool> connListener::handOff(http::Conn c) {
  auto [taken, back] =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool, std::optional<http::Conn>)>(
          [this, &c](auto handler) {
            // std::function needs a copyable target and the coroutine's handler is move-only, so
            // it is held by shared_ptr.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            hand(std::move(c), [h](bool t, std::optional<http::Conn> b) {
              // hand may answer on ex_ or on the thread that calls Close; dispatching brings the
              // coroutine back to its own executor.
              auto ex = asio::get_associated_executor(*h);
              asio::dispatch(ex, [h, t, b = std::move(b)]() mutable { std::move (*h)(t, std::move(b)); });
            });
          },
          asio::use_awaitable);
  if (!taken && back) discard(std::move(back->stream));
  co_return taken;
}

// ---- raw passthrough ----

passthroughDial passthrough(std::string address, const base::Clock& clock, dialOn where) {
  // The clock is captured by reference and must outlive the returned dial function.
  return [address = std::move(address), &clock, where](base::Context ctx) -> base::Task<base::Result<http::ByteStreamPtr>> {
    auto bounded = ctx.WithTimeout(kPassthroughConnectTimeout, clock);
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    // With ownStrand the new stream's handlers are serialized among themselves, apart from the
    // calling coroutine's executor.
    const asio::any_io_executor ex = where == dialOn::ownStrand ? asio::make_strand(here) : here;
    auto dialed = co_await base::WithContext(bounded, http::DialHost(ex, bounded, address));
    co_return dialed;
  };
}

base::Task<void> passthroughVia(http::ByteStreamPtr client, passthroughDial dial) {
  // The background context brings no deadline, so any time limit must come from dial itself.
  auto up = co_await dial(base::Context::Background());
  if (!up) {
    discard(std::move(client));
    co_return;
  }
  co_await http::Splice(std::move(client), std::move(*up));
}

// ---- logWriter ----

std::size_t logWriter::Write(std::string_view bytes) const {
  std::string_view line = bytes;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  if (logf) logf(line);
  // Reports the full input length, not the trimmed one: "  x\n" logs "x" and returns 4.
  return bytes.size();
}

// ---- the reverse proxy ----

namespace {

// "[::1]:443" gives "::1" and "app:80" gives "app". A bare "::1" has several colons, so it is
// returned whole.
std::string clientIP(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    if (end != std::string::npos) return remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  if (colon != std::string::npos && remote.find(':') == colon) return remote.substr(0, colon);
  return remote;
}

}  // namespace

std::shared_ptr<http::ReverseProxy> newReverseProxy(upstreamSpec up) {
  http::TransportOptions to;
  to.dial = up.dial;
  to.insecure_skip_verify = true;  // reached over the mesh, whose peers are authenticated
  to.server_name = up.serverName;
  to.max_idle_per_host = kUpstreamIdlePerHost;
  to.max_conns_per_host = kUpstreamConnsPerHost;
  to.conn_wait_timeout = kUpstreamConnWait;
  to.idle_timeout = kUpstreamIdleTimeout;
  to.clock = up.clock;
  to.max_response_header_bytes = 0;
  http::ReverseProxyOptions po;
  po.transport = std::make_shared<http::Transport>(std::move(to));
  const std::string scheme = up.tls ? "https" : "http";
  po.rewrite = [scheme, target = up.target](http::OutboundRequest& out, const http::Request& in) {
    out.scheme = scheme;
    // The authority names the upstream, while the application still sees the host the client asked
    // for.
    out.authority = target;
    out.host = in.Host();
    // Values sent by the client are removed first, so the application sees only what this proxy
    // observed; Forwarded gets no replacement.
    out.headers.Del("X-Forwarded-For");
    out.headers.Del("X-Forwarded-Host");
    out.headers.Del("X-Forwarded-Proto");
    out.headers.Del("Forwarded");
    out.headers.Set("X-Forwarded-For", clientIP(in.RemoteAddr()));
    out.headers.Set("X-Forwarded-Host", in.Host());
    // Describes the client's side, not the upstream's: an HTTPS request forwarded to a plain HTTP
    // application still says "https".
    out.headers.Set("X-Forwarded-Proto", in.Tls() ? "https" : "http");
  };
  po.error = [logf = up.logf, target = up.target](http::ResponseWriter& w, http::Request&, const base::Failure& f) {
    // The cause goes to the log only; the client gets a general 502.
    if (logf) logf(fmt::format("proxy {}: {}", target, f.message()));
    http::WriteError(w, 502, "the resource is not reachable");
  };
  return std::make_shared<http::ReverseProxy>(std::move(po));
}

// ---- cleaning requests ----

void stripIdentity(http::Headers& h) {
  static constexpr std::string_view kPrefix = "x-kestramar-";
  // Matches are collected first, since deleting during the loop could invalidate its iterators.
  std::vector<std::string> names;
  for (const auto& [name, value] : h) {
    if (name.size() < kPrefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kPrefix.size() && match; ++i) match = lower(name[i]) == kPrefix[i];
    if (match) names.push_back(name);
  }
  for (const auto& n : names) h.Del(n);
}

// "App.Example:8443" becomes "app.example" and "[::1]:443" becomes "::1". Brackets come off only
// when a port follows, and a name with several colons and no brackets keeps them all.
std::string hostOnly(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    if (end != std::string_view::npos && end + 1 < h.size() && h[end + 1] == ':' &&
        h.find(':', end + 2) == std::string_view::npos) {
      h = h.substr(1, end - 1);
    }
  } else {
    auto colon = h.find(':');
    if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) h = h.substr(0, colon);
  }
  // Done after the port is cut, so "app.example.:443" also loses its root dot.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string out(h);
  for (auto& c : out) c = lower(c);
  return out;
}

}  // namespace kestramar::agent
