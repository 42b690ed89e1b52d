#include "internal/agent/dns_doh.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/base/wakeup.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_client.h"
#include "platform/http/headers.h"
#include "platform/http/tls_client.h"

namespace kestramar::agent {

namespace asio = boost::asio;

namespace {

// How long closing waits for the kept connections to end.
constexpr std::chrono::seconds kCloseWait{5};

// Where a request goes.
struct target {
  std::string hostport;   // what is dialled: "host:port" or "[v6]:port"
  std::string host;       // the server name TLS checks: a name or an address
  std::string authority;  // as the URL writes it
  std::string path;       // with the query
};

base::Result<target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(fmt::format("doh: bad URL {}: {}", url, u.error().message()));
  if (u->scheme() != "https") return base::Fail(fmt::format("doh: {} is not an https URL", url));
  target t;
  t.host = std::string(u->host_address());
  if (t.host.empty()) return base::Fail(fmt::format("doh: {} has no host", url));
  const bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  const std::string port = u->has_port() ? std::string(u->port()) : "443";
  t.hostport = (v6 ? "[" + t.host + "]" : t.host) + ":" + port;
  t.authority = std::string(u->encoded_host_and_port());
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// One kept connection.
struct conn {
  std::string hostport;
  asio::any_io_executor ex;            // the stream's: every use of h2 runs there
  std::shared_ptr<http::H2Client> h2;
  // Guarded by the client's mutex.
  int open = 0;          // requests on it
  bool retired = false;  // no new requests: closed once none is open
};

// The connection of one host and port, or the dial that makes it.
struct hostConns {
  std::shared_ptr<conn> live;
  bool dialing = false;
  std::vector<std::shared_ptr<base::Wakeup>> waiters;  // for the dial's end
  bool empty() const { return !live && !dialing && waiters.empty(); }
};

void closeOn(const std::shared_ptr<conn>& c) {
  asio::post(c->ex, [c] { c->h2->Close(); });
}

// Closes a stream when the context ends while its set-up waits on it.
// Made and destroyed on the stream's executor, which the close runs on
// too, so it never touches a stream that has gone.
class closeOnEnd {
 public:
  closeOnEnd(const base::Context& ctx, http::ByteStream* s) : st_(std::make_shared<http::ByteStream*>(s)) {
    reg_ = ctx.OnCancel([st = st_, ex = s->get_executor()] {
      asio::post(ex, [st] {
        if (*st) (*st)->Close();
      });
    });
  }
  ~closeOnEnd() { *st_ = nullptr; }
  closeOnEnd(const closeOnEnd&) = delete;
  closeOnEnd& operator=(const closeOnEnd&) = delete;

 private:
  std::shared_ptr<http::ByteStream*> st_;
  base::Context::Registration reg_;
};

}  // namespace

struct dohHTTP::state {
  Options o;
  mutable std::mutex mu;
  std::condition_variable ended;
  std::size_t watched = 0;  // connections whose end is not yet seen
  std::unordered_map<std::string, hostConns> hosts;
  std::size_t dials = 0;
  bool closed = false;

  // Takes `c` out of use; closes it at once when no request is open.
  void retireLocked(const std::shared_ptr<conn>& c) {
    auto it = hosts.find(c->hostport);
    if (it != hosts.end() && it->second.live == c) {
      it->second.live.reset();
      if (it->second.empty()) hosts.erase(it);
    }
    if (!c->retired) {
      c->retired = true;
      if (c->open == 0) closeOn(c);
    }
  }
};

namespace {

using statePtr = std::shared_ptr<dohHTTP::state>;

// Follows a connection until it ends, then forgets it.
base::Task<void> watch(statePtr s, std::shared_ptr<conn> c) {
  co_await c->h2->Ended();
  std::lock_guard lock(s->mu);
  s->retireLocked(c);
  --s->watched;
  s->ended.notify_all();
}

// TLS and HTTP/2 over a dialled stream; on the stream's executor.
base::Task<base::Result<std::shared_ptr<conn>>> setUp(statePtr s, base::Context ctx, target t,
                                                      http::ByteStreamPtr raw) {
  const asio::any_io_executor ex = raw->get_executor();
  base::Result<http::ByteStreamPtr> secured = base::Fail("tls: not started");
  {
    closeOnEnd guard(ctx, raw.get());
    http::ByteStreamPtr below = std::move(raw);
    secured = co_await http::TlsClientStream(*s->o.tls, std::move(below), t.host);
  }
  if (!secured) co_return base::Fail(ctx.Err().value_or(secured.error()));
  auto h2 = std::make_shared<http::H2Client>(std::move(*secured));
  {
    // Until the server's settings came, the end of the context closes the
    // connection; afterwards the connection is the client's, not the
    // request's.
    auto settled = std::make_shared<bool>(false);
    std::weak_ptr<http::H2Client> weak = h2;
    base::Context::Registration reg = ctx.OnCancel([weak, settled, ex] {
      asio::post(ex, [weak, settled] {
        if (auto h = weak.lock(); h && !*settled) h->Close();
      });
    });
    base::Status ready = co_await h2->Ready();
    *settled = true;
    if (!ready) co_return base::Fail(ctx.Err().value_or(ready.error()));
  }
  auto c = std::make_shared<conn>();
  c->hostport = t.hostport;
  c->ex = ex;
  c->h2 = std::move(h2);
  {
    std::lock_guard lock(s->mu);
    ++s->watched;
  }
  asio::co_spawn(ex, watch(s, c), asio::detached);
  co_return c;
}

base::Task<base::Result<std::shared_ptr<conn>>> dial(statePtr s, base::Context ctx, target t) {
  base::Result<http::ByteStreamPtr> raw = co_await s->o.dial(ctx, "tcp", t.hostport);
  if (!raw) co_return base::Fail(raw.error());
  const asio::any_io_executor ex = (*raw)->get_executor();
  co_return co_await asio::co_spawn(ex, setUp(s, ctx, std::move(t), std::move(*raw)), asio::use_awaitable);
}

// The kept connection of the target's host, made when there is none; one
// dial at a time per host, which the other requests wait for. The
// connection is handed out with one more request counted open on it.
base::Task<base::Result<std::shared_ptr<conn>>> connection(statePtr s, base::Context ctx, target t) {
  for (;;) {
    std::shared_ptr<base::Wakeup> wait;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return base::Fail("doh: the client is closed");
      hostConns& h = s->hosts[t.hostport];
      if (h.live) {
        ++h.live->open;
        co_return h.live;
      }
      if (h.dialing) {
        wait = std::make_shared<base::Wakeup>(s->o.executor);
        h.waiters.push_back(wait);
      } else {
        h.dialing = true;
        ++s->dials;
      }
    }
    if (!wait) break;
    if (base::Status st = co_await wait->Wait(ctx); !st) co_return base::Fail(st.error());
  }
  base::Result<std::shared_ptr<conn>> made =
      co_await asio::co_spawn(asio::make_strand(s->o.executor), dial(s, ctx, t), asio::use_awaitable);
  std::vector<std::shared_ptr<base::Wakeup>> waiters;
  {
    std::lock_guard lock(s->mu);
    hostConns& h = s->hosts[t.hostport];
    h.dialing = false;
    waiters.swap(h.waiters);
    if (made && s->closed) {
      (*made)->retired = true;
      closeOn(*made);
      made = base::Fail("doh: the client is closed");
    } else if (made) {
      ++(*made)->open;
      if (!(*made)->retired) h.live = *made;
    }
    if (h.empty()) s->hosts.erase(t.hostport);
  }
  for (const auto& w : waiters) w->Notify();
  co_return made;
}

// One request on a connection; on its executor.
base::Task<base::Result<netguard::Response>> send(std::shared_ptr<conn> c, base::Context ctx,
                                                  const netguard::Request& req, const target& t) {
  http::Headers headers;
  for (const auto& [k, v] : req.headers) headers.Add(k, v);
  if (!req.body.empty()) headers.Set("content-length", std::to_string(req.body.size()));
  auto resp = co_await c->h2->Request(ctx, req.method, t.path, t.authority, std::move(headers), req.body);
  if (!resp) co_return base::Fail(resp.error());
  netguard::Response out;
  out.status = resp->status;
  for (const auto& [k, v] : resp->headers) out.headers.emplace_back(k, v);
  if (resp->body) {
    if (req.max_body_bytes > 0) {
      auto got = co_await resp->body->ReadUpTo(req.max_body_bytes);
      if (!got) co_return base::Fail(got.error());
      out.body = std::move(got->data);
      out.truncated = got->more;
    } else {
      auto all = co_await resp->body->ReadAll();
      if (!all) co_return base::Fail(all.error());
      out.body = std::move(*all);
    }
  }
  co_return out;
}

}  // namespace

base::Result<std::shared_ptr<dohHTTP>> dohHTTP::New(asio::any_io_executor executor, const base::Clock& clock,
                                                    http::DialFunc dial, const std::string& extra_roots_pem) {
  // Every node of a process (a gateway's hosted nodes too) asks with the
  // same roots: one configuration serves them all.
  KM_ASSIGN_OR_RETURN(auto tls, http::SharedTlsClientConfig(extra_roots_pem, {"h2"}));
  return std::make_shared<dohHTTP>(Options{
      .executor = std::move(executor), .clock = &clock, .dial = std::move(dial), .tls = std::move(tls)});
}

dohHTTP::dohHTTP(Options o) : s_(std::make_shared<state>()) { s_->o = std::move(o); }

dohHTTP::~dohHTTP() {
  std::unique_lock lock(s_->mu);
  s_->closed = true;
  std::vector<std::shared_ptr<conn>> live;
  for (auto& [hp, h] : s_->hosts) {
    if (h.live) live.push_back(h.live);
  }
  for (const auto& c : live) s_->retireLocked(c);
  // The connections end on their loops, which must still run; a loop that
  // has stopped is not waited for long.
  s_->ended.wait_for(lock, kCloseWait, [&] { return s_->watched == 0; });
}

base::Result<netguard::Response> dohHTTP::Do(const base::Context& ctx, const netguard::Request& request) {
  return asio::co_spawn(s_->o.executor, this->request(ctx, request), asio::use_future).get();
}

base::Task<base::Result<netguard::Response>> dohHTTP::DoAsync(base::Context ctx, netguard::Request request,
                                                              base::WorkerPool&) {
  co_return co_await this->request(std::move(ctx), std::move(request));
}

base::Task<base::Result<netguard::Response>> dohHTTP::request(base::Context ctx, netguard::Request req) {
  const statePtr s = s_;
  auto parsed = parseTarget(req.url);
  if (!parsed) co_return base::Fail(parsed.error());
  const target t = std::move(*parsed);
  const base::Context limited = ctx.WithTimeout(s->o.limit, *s->o.clock);
  struct Exit {
    const base::Context& c;
    ~Exit() { c.Cancel(); }
  } on_exit{limited};
  auto fail = [&](const base::Failure& f) {
    return base::Fail(limited.Err().value_or(f).Wrap(fmt::format("{} {}", req.method, req.url)));
  };
  for (int attempt = 0;; ++attempt) {
    base::Result<std::shared_ptr<conn>> c = co_await connection(s, limited, t);
    if (!c) co_return fail(c.error());
    base::Result<netguard::Response> r =
        co_await asio::co_spawn((*c)->ex, send(*c, limited, req, t), asio::use_awaitable);
    const bool again = !r && attempt == 0 && http::NeverReachedServer(r.error()) && !limited.Done();
    {
      std::lock_guard lock(s->mu);
      if (--(*c)->open == 0 && (*c)->retired) closeOn(*c);
      // A connection that could not carry the request is done with.
      if (again) s->retireLocked(*c);
    }
    // The connection goes on its own executor when this was the last use.
    const asio::any_io_executor ex = (*c)->ex;
    asio::post(ex, [last = std::move(*c)] {});
    if (r) co_return r;
    // A request that never reached the server (its connection had ended,
    // or the server refused the stream) goes once more, on a fresh
    // connection: sending it again repeats nothing.
    if (!again) co_return fail(r.error());
  }
}

void dohHTTP::CloseIdleConnections() {
  std::lock_guard lock(s_->mu);
  std::vector<std::shared_ptr<conn>> live;
  for (auto& [hp, h] : s_->hosts) {
    if (h.live) live.push_back(h.live);
  }
  for (const auto& c : live) s_->retireLocked(c);
}

std::size_t dohHTTP::Dials() const {
  std::lock_guard lock(s_->mu);
  return s_->dials;
}

}  // namespace kestramar::agent
