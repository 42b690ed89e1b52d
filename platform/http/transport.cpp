#include "platform/http/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/http/byte_stream.h"
#include "platform/http/on_executor.h"
#include "platform/http/tls_client.h"

namespace kestramar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Closes and frees a stream on its own executor.
void Discard(ByteStreamPtr s) {
  if (!s) return;
  auto ex = s->get_executor();
  asio::post(ex, [s = std::move(s)]() mutable {
    s->Close();
    s.reset();
  });
}

// A field we refuse to write: it would split the head.
bool Unsafe(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

std::string HostOf(const std::string& authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    if (end != std::string::npos) return authority.substr(1, end - 1);
  }
  auto colon = authority.rfind(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i <= list.size()) {
    auto comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    auto item = list.substr(i, comma - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    i = comma + 1;
  }
  return false;
}

// Closes a stream when a context ends, for as long as it lives.
class CloseOnEnd {
 public:
  CloseOnEnd(const base::Context& ctx, ByteStream* s) : state_(std::make_shared<State>()) {
    state_->s = s;
    reg_ = ctx.OnCancel([st = state_, ex = s->get_executor()] {
      asio::post(ex, [st] {
        std::lock_guard lock(st->mu);
        if (st->s) st->s->Close();
      });
    });
  }
  ~CloseOnEnd() { Disarm(); }
  void Disarm() {
    reg_ = {};
    std::lock_guard lock(state_->mu);
    state_->s = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    ByteStream* s = nullptr;
  };
  std::shared_ptr<State> state_;
  base::Context::Registration reg_;
};

}  // namespace

// One connection of the pool, or room for one about to be opened. While it
// lives it counts against its host's bound; its end makes room for a
// waiting request.
struct PooledConn {
  PooledConn(std::weak_ptr<Transport::Impl> owner, std::string key) : owner(std::move(owner)), key(std::move(key)) {}
  ~PooledConn();
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;

  std::weak_ptr<Transport::Impl> owner;
  std::string key;
  ByteStreamPtr stream;  // none until opened
  beast::flat_buffer buf;
  bool reused = false;
};

namespace {

// A request waiting at its host's bound, parked on a timer (in the waiting
// coroutine's frame) that never expires by itself and is cancelled to wake
// it. It is completed once: by whoever first sets `fired`.
struct ConnWaiter {
  explicit ConnWaiter(asio::any_io_executor ex) : ex(std::move(ex)) {}
  std::atomic<bool> fired{false};
  asio::any_io_executor ex;
  asio::steady_timer* wake = nullptr;  // set while the wait runs
  // Written on `ex` before the wake.
  bool done = false;
  std::unique_ptr<PooledConn> conn;  // an idle connection, or room to open one
  std::optional<base::Failure> err;
  bool timed_out = false;

  // Completes a waiter whose `fired` the caller has just set.
  static void Complete(const std::shared_ptr<ConnWaiter>& w, std::unique_ptr<PooledConn> c,
                       std::optional<base::Failure> err, bool timed_out = false) {
    asio::post(w->ex, [w, c = std::move(c), err = std::move(err), timed_out]() mutable {
      w->conn = std::move(c);
      w->err = std::move(err);
      w->timed_out = timed_out;
      w->done = true;
      if (w->wake) w->wake->cancel();
    });
  }
};

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  explicit Impl(TransportOptions o) : opts(std::move(o)) {
    if (!opts.clock) {
      own_clock = std::make_unique<base::SystemClock>();
      opts.clock = own_clock.get();
    }
  }

  TransportOptions opts;
  std::unique_ptr<base::SystemClock> own_clock;

  struct IdleEntry {
    std::uint64_t id;
    std::unique_ptr<PooledConn> conn;
    base::Timer timer;
    asio::any_io_executor ex;  // the connection's stream's
  };
  // The connections of one scheme and authority, and the requests waiting
  // for one.
  struct Host {
    std::size_t open = 0;  // open or being opened, idle ones included
    std::deque<std::shared_ptr<ConnWaiter>> waiters;
  };
  mutable std::mutex mu;
  std::map<std::string, std::deque<IdleEntry>> idle;
  std::map<std::string, Host> hosts;
  std::size_t idle_count = 0;
  std::uint64_t next_id = 0;
  bool closed = false;
  TransportStats stats;
  std::shared_ptr<TlsClientConfig> tls;  // made on first use when not given

  base::Result<std::shared_ptr<TlsClientConfig>> Tls() {
    std::lock_guard lock(mu);
    if (opts.tls) return opts.tls;
    if (!tls) {
      auto made = TlsClientConfig::New("");
      if (!made) return base::Fail(made.error());
      tls = *made;
    }
    return tls;
  }

  // The first waiter not yet completed by its time-out or its context,
  // marked as completed; none when no request waits. Under `mu`.
  static std::shared_ptr<ConnWaiter> PopWaiterLocked(Host& h) {
    while (!h.waiters.empty()) {
      auto w = std::move(h.waiters.front());
      h.waiters.pop_front();
      if (!w->fired.exchange(true)) return w;
    }
    return nullptr;
  }

  // A connection has ended, or was never opened: its room goes to the first
  // waiting request, or is given up.
  void ReleaseRoom(const std::string& key) {
    std::shared_ptr<ConnWaiter> w;
    {
      std::lock_guard lock(mu);
      auto it = hosts.find(key);
      if (it == hosts.end()) return;
      if (!closed) w = PopWaiterLocked(it->second);
      if (!w && --it->second.open == 0 && it->second.waiters.empty()) hosts.erase(it);
    }
    if (w) ConnWaiter::Complete(w, std::make_unique<PooledConn>(weak_from_this(), key), std::nullopt);
  }

  // An idle connection, room to open one, or the end of a wait for either.
  Task<base::Result<std::unique_ptr<PooledConn>>> Acquire(base::Context ctx, const std::string& key) {
    std::unique_ptr<PooledConn> c;
    base::Timer idle_timer;
    std::shared_ptr<ConnWaiter> w;
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mu);
      if (closed) co_return base::Fail("http: the transport is closed");
      if (auto it = idle.find(key); it != idle.end() && !it->second.empty()) {
        // The most recently used on the caller's executor first: the
        // request then reads and writes it in place, with no hop to another
        // executor per operation. Else the most recently used: the
        // likeliest still to be open.
        auto& list = it->second;
        auto pick = std::prev(list.end());
        for (auto e = list.rbegin(); e != list.rend(); ++e) {
          if (e->ex == ex) {
            pick = std::prev(e.base());
            break;
          }
        }
        c = std::move(pick->conn);
        idle_timer = std::move(pick->timer);
        list.erase(pick);
        if (list.empty()) idle.erase(it);
        --idle_count;
        ++stats.reused;
      } else {
        auto& h = hosts[key];
        if (opts.max_conns_per_host == 0 || h.open < opts.max_conns_per_host) {
          ++h.open;
          c = std::make_unique<PooledConn>(weak_from_this(), key);
        } else if (h.waiters.size() >= opts.max_waiting_per_host) {
          ++stats.refused;
          co_return base::Fail(fmt::format("http: the queue of requests waiting for a connection to {} is full ({})",
                                           key, h.waiters.size()));
        } else {
          ++stats.waited;
          w = std::make_shared<ConnWaiter>(std::move(ex));
          h.waiters.push_back(w);
        }
      }
    }
    if (c) {
      idle_timer.Cancel();  // outside the lock: a running expiry takes it
      c->reused = c->stream != nullptr;
      co_return c;
    }
    co_return co_await Wait(std::move(ctx), key, std::move(w));
  }

  Task<base::Result<std::unique_ptr<PooledConn>>> Wait(base::Context ctx, std::string key,
                                                       std::shared_ptr<ConnWaiter> w) {
    asio::steady_timer wake(w->ex, asio::steady_timer::time_point::max());
    w->wake = &wake;
    const auto limit = opts.conn_wait_timeout;
    base::Timer timer = opts.clock->After(limit, [w, key, limit] {
      if (w->fired.exchange(true)) return;
      ConnWaiter::Complete(w, nullptr,
                           base::Failure(fmt::format("http: no connection to {} came free within {} ms", key,
                                                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())),
                           true);
    });
    base::Context::Registration reg = ctx.OnCancel([w, ctx] {
      if (w->fired.exchange(true)) return;
      ConnWaiter::Complete(w, nullptr, ctx.Err().value_or(base::Failure::Of(base::kCanceled)));
    });
    while (!w->done) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    w->wake = nullptr;
    timer.Cancel();
    reg = {};
    if (w->err) {
      std::lock_guard lock(mu);
      if (auto it = hosts.find(key); it != hosts.end()) std::erase(it->second.waiters, w);
      if (w->timed_out) ++stats.wait_timeouts;
      co_return base::Fail(std::move(*w->err));
    }
    w->conn->reused = w->conn->stream != nullptr;
    co_return std::move(w->conn);
  }

  void PutIdle(std::unique_ptr<PooledConn> c) {
    std::shared_ptr<ConnWaiter> w;
    asio::any_io_executor ex = c->stream->get_executor();
    {
      std::unique_lock lock(mu);
      if (!closed) {
        if (auto h = hosts.find(c->key); h != hosts.end()) w = PopWaiterLocked(h->second);
      }
      if (w) {
        ++stats.reused;
      } else {
        auto& list = idle[c->key];
        if (!closed && opts.max_idle_per_host != 0 && list.size() < opts.max_idle_per_host) {
          const auto id = ++next_id;
          std::weak_ptr<Impl> weak = weak_from_this();
          std::string key = c->key;
          list.push_back(IdleEntry{id, std::move(c), {}, std::move(ex)});
          ++idle_count;
          list.back().timer = opts.clock->After(opts.idle_timeout, [weak, key, id] {
            if (auto self = weak.lock()) self->Expire(key, id);
          });
          return;
        }
        if (list.empty()) idle.erase(c->key);
      }
    }
    // Outside the lock: a connection that ends gives up its room.
    if (w) {
      ConnWaiter::Complete(w, std::move(c), std::nullopt);
      return;
    }
    Discard(std::move(c->stream));
    c.reset();
  }

  void Expire(const std::string& key, std::uint64_t id) {
    std::unique_ptr<PooledConn> c;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return;
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->id != id) continue;
        c = std::move(e->conn);
        e->timer.Detach();  // this is its own callback running
        list.erase(e);
        --idle_count;
        break;
      }
      if (list.empty()) idle.erase(it);
    }
    if (c) Discard(std::move(c->stream));
  }

  void CloseIdle(bool closing) {
    std::map<std::string, std::deque<IdleEntry>> all;
    std::vector<std::shared_ptr<ConnWaiter>> waiting;
    {
      std::lock_guard lock(mu);
      if (closing) {
        closed = true;
        for (auto& [key, h] : hosts) {
          while (auto w = PopWaiterLocked(h)) waiting.push_back(std::move(w));
        }
      }
      all.swap(idle);
      idle_count = 0;
    }
    for (auto& w : waiting) ConnWaiter::Complete(w, nullptr, base::Failure("http: the transport is closed"));
    for (auto& [key, list] : all) {
      for (auto& e : list) {
        e.timer.Cancel();
        Discard(std::move(e.conn->stream));
      }
    }
  }

  // Opens the connection `c` holds room for.
  Task<base::Status> Open(base::Context ctx, const OutboundRequest& req, PooledConn& c) {
    {
      std::lock_guard lock(mu);
      ++stats.dialled;
    }
    auto raw = co_await opts.dial(ctx, "tcp", req.authority);
    if (!raw) co_return base::Fail(raw.error());
    ByteStreamPtr s = std::move(*raw);
    if (req.scheme == "https") {
      auto cfg = Tls();
      if (!cfg) {
        Discard(std::move(s));
        co_return base::Fail(cfg.error());
      }
      const std::string name = opts.server_name.empty() ? HostOf(req.authority) : opts.server_name;
      ByteStream& ref = *s;
      auto cfg_ptr = *cfg;
      const bool insecure = opts.insecure_skip_verify;
      auto tls = co_await OnExecutorOf(ref, [&]() -> Task<base::Result<ByteStreamPtr>> {
        CloseOnEnd guard(ctx, &ref);
        if (insecure) co_return co_await TlsClientStreamUnverified(*cfg_ptr, std::move(s), name);
        co_return co_await TlsClientStream(*cfg_ptr, std::move(s), name);
      });
      if (!tls) co_return base::Fail(tls.error());
      s = std::move(*tls);
    }
    c.stream = std::move(s);
    c.buf.clear();
    c.reused = false;
    co_return base::Ok();
  }
};

PooledConn::~PooledConn() {
  if (auto t = owner.lock()) t->ReleaseRoom(key);
}

namespace {

std::string Head(const OutboundRequest& req, bool chunked) {
  std::string out;
  out.reserve(256);
  out += req.method;
  out += ' ';
  out += req.target.empty() ? "/" : req.target;
  out += " HTTP/1.1\r\nHost: ";
  out += req.host.empty() ? req.authority : req.host;
  out += "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (name.empty() || Unsafe(name) || Unsafe(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.content_length) {
    out += "Content-Length: ";
    out += std::to_string(*req.content_length);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Task<boost::system::error_code> WriteAll(ByteStream& s, std::string_view data) {
  co_return co_await OnExecutorOf(s, [&]() -> Task<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
}

class Response final : public InboundResponse {
 public:
  using Parser = beast::http::response_parser<beast::http::buffer_body>;

  Response(std::shared_ptr<Transport::Impl> t, std::unique_ptr<PooledConn> c, std::unique_ptr<Parser> p,
           base::Context ctx, bool reusable)
      : t_(std::move(t)), c_(std::move(c)), p_(std::move(p)), ctx_(std::move(ctx)), reusable_(reusable) {
    guard_.emplace(ctx_, c_->stream.get());
  }
  ~Response() override {
    guard_.reset();
    if (c_) Discard(std::move(c_->stream));
  }

  Task<base::Result<std::size_t>> ReadSome(char* buf, std::size_t size) override {
    if (!c_) co_return base::Fail("http: response body already ended");
    if (p_->is_done()) {
      Release();
      co_return 0;
    }
    if (size == 0) co_return 0;
    ByteStream& s = *c_->stream;
    auto& body = p_->get().body();
    boost::system::error_code ec;
    std::size_t got = 0;
    // What came with the head (a small body is often all there) is parsed
    // in place: no turn of the event loop, nor a hop to the stream's
    // executor, for bytes already here.
    while (got == 0 && !p_->is_done() && c_->buf.size() > 0) {
      body.data = buf;
      body.size = size;
      boost::system::error_code e;
      const std::size_t used = p_->put(c_->buf.data(), e);
      c_->buf.consume(used);
      got = size - body.size;
      if (e == beast::http::error::need_buffer || e == beast::http::error::need_more) e = {};
      if (e) co_return base::Fail("http: reading the response body: " + e.message());
      if (used == 0) break;
    }
    if (got > 0) co_return got;
    if (p_->is_done()) {
      Release();
      co_return 0;
    }
    co_await OnExecutorOf(s, [&]() -> Task<void> {
      while (got == 0 && !p_->is_done()) {
        body.data = buf;
        body.size = size;
        auto [e, n] = co_await beast::http::async_read_some(s, c_->buf, *p_, asio::as_tuple(asio::use_awaitable));
        got = size - body.size;
        if (e == beast::http::error::need_buffer) e = {};
        if (e) {
          ec = e;
          break;
        }
      }
    });
    if (ec) {
      if (auto err = ctx_.Err()) co_return base::Fail(*err);
      co_return base::Fail("http: reading the response body: " + ec.message());
    }
    if (got == 0 && p_->is_done()) Release();
    co_return got;
  }

  base::Result<Hijacked> TakeConnection() override {
    if (!c_) return base::Fail("http: connection already taken");
    guard_.reset();
    Hijacked h;
    h.buffered = beast::buffers_to_string(c_->buf.data());
    h.stream = std::move(c_->stream);
    c_.reset();
    return h;
  }

 private:
  // The body has ended: the connection goes back to the pool, or closes.
  void Release() {
    guard_.reset();
    if (!c_) return;
    if (reusable_ && p_->keep_alive() && c_->buf.size() == 0) {
      t_->PutIdle(std::move(c_));
    } else {
      Discard(std::move(c_->stream));
      c_.reset();
    }
  }

  std::shared_ptr<Transport::Impl> t_;
  std::unique_ptr<PooledConn> c_;
  std::unique_ptr<Parser> p_;
  base::Context ctx_;
  bool reusable_;
  std::optional<CloseOnEnd> guard_;
};

// Whether a failure on a reused connection came before the upstream said
// anything: it had closed the idle connection, and the request may go again.
bool StaleConnection(const boost::system::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

Transport::Transport(TransportOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Transport::~Transport() { impl_->CloseIdle(true); }

void Transport::CloseIdle() { impl_->CloseIdle(false); }

std::size_t Transport::Idle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle_count;
}

TransportStats Transport::Stats() const {
  std::lock_guard lock(impl_->mu);
  TransportStats out = impl_->stats;
  for (const auto& [key, h] : impl_->hosts) {
    out.open += h.open;
    out.waiting += h.waiters.size();
  }
  return out;
}

Task<base::Result<std::unique_ptr<InboundResponse>>> Transport::RoundTrip(base::Context ctx, OutboundRequest req) {
  if (req.scheme != "http" && req.scheme != "https") {
    co_return base::Fail("http: unsupported scheme \"" + req.scheme + "\"");
  }
  if (req.authority.empty()) co_return base::Fail("http: request without an authority");
  if (Unsafe(req.method) || Unsafe(req.target) || Unsafe(req.host) || req.method.find(' ') != std::string::npos ||
      req.target.find(' ') != std::string::npos) {
    co_return base::Fail("http: malformed request line");
  }
  auto self = impl_;
  const std::string key = req.scheme + "://" + req.authority;
  const bool chunked = req.body && !req.content_length;
  const std::string head = Head(req, chunked);
  const bool head_only = req.method == "HEAD";
  bool close_after = HasToken(req.headers.Get("Connection"), "close");

  // Kept across a retry: a stale kept-alive connection's room serves the
  // new one.
  std::unique_ptr<PooledConn> conn;
  for (;;) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    if (!conn) {
      auto got = co_await self->Acquire(ctx, key);
      if (!got) co_return base::Fail(got.error());
      conn = std::move(*got);
    }
    if (!conn->stream) {
      auto opened = co_await self->Open(ctx, req, *conn);
      if (!opened) co_return base::Fail(opened.error());
    }
    ByteStream& s = *conn->stream;
    std::optional<CloseOnEnd> guard(std::in_place, ctx, &s);

    auto fail = [&](std::string what, const boost::system::error_code& ec) -> base::Failure {
      if (auto err = ctx.Err()) return *err;
      return base::Failure(what + ": " + ec.message());
    };

    // The head, then the body as the reader gives it. A request without a
    // body writes its head in the same step that reads the answer's: one
    // hop to the stream's executor instead of two when it has another.
    if (req.body) {
      if (auto ec = co_await WriteAll(s, head)) {
        guard.reset();
        Discard(std::move(conn->stream));
        co_return base::Fail(fail("http: writing the request", ec));
      }
      std::string piece;
      piece.resize(32 * 1024);
      std::uint64_t sent = 0;
      for (;;) {
        auto n = co_await req.body(piece.data() + 16, piece.size() - 18);
        if (!n) {
          guard.reset();
          Discard(std::move(conn->stream));
          co_return base::Fail(n.error().Wrap("http: reading the request body"));
        }
        std::string_view out;
        std::string framed;
        if (*n == 0) {
          if (chunked) {
            if (auto ec = co_await WriteAll(s, "0\r\n\r\n")) {
              guard.reset();
              Discard(std::move(conn->stream));
              co_return base::Fail(fail("http: writing the request body", ec));
            }
          } else if (sent != *req.content_length) {
            guard.reset();
            Discard(std::move(conn->stream));
            co_return base::Fail("http: the request body ended before its length");
          }
          break;
        }
        sent += *n;
        if (chunked) {
          char size[20];
          int len = std::snprintf(size, sizeof size, "%zx\r\n", *n);
          framed.reserve(*n + len + 2);
          framed.append(size, len);
          framed.append(piece.data() + 16, *n);
          framed += "\r\n";
          out = framed;
        } else {
          if (sent > *req.content_length) {
            guard.reset();
            Discard(std::move(conn->stream));
            co_return base::Fail("http: the request body is longer than its length");
          }
          out = std::string_view(piece.data() + 16, *n);
        }
        if (auto ec = co_await WriteAll(s, out)) {
          guard.reset();
          Discard(std::move(conn->stream));
          co_return base::Fail(fail("http: writing the request body", ec));
        }
      }
    }

    // The answer's head; interim answers (100 Continue) are skipped.
    std::unique_ptr<Response::Parser> parser;
    boost::system::error_code ec, head_ec;
    bool stale = false;
    co_await OnExecutorOf(s, [&]() -> Task<void> {
      if (!req.body) {
        auto [e, n] = co_await asio::async_write(s, asio::buffer(head.data(), head.size()),
                                                 asio::as_tuple(asio::use_awaitable));
        if (e) {
          head_ec = e;
          co_return;
        }
      }
      for (;;) {
        parser = std::make_unique<Response::Parser>();
        parser->header_limit(self->opts.max_response_header_bytes == 0
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : static_cast<std::uint32_t>(self->opts.max_response_header_bytes));
        parser->body_limit(boost::none);
        if (head_only) parser->skip(true);
        const std::size_t before = conn->buf.size();
        auto [e, n] = co_await beast::http::async_read_header(s, conn->buf, *parser,
                                                               asio::as_tuple(asio::use_awaitable));
        if (e) {
          stale = conn->reused && before == 0 && n == 0 && StaleConnection(e);
          ec = e;
          co_return;
        }
        const int status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        co_return;
      }
    });
    if (head_ec) {
      guard.reset();
      Discard(std::move(conn->stream));
      if (conn->reused && StaleConnection(head_ec)) {
        conn->reused = false;
        continue;
      }
      co_return base::Fail(fail("http: writing the request", head_ec));
    }
    if (ec) {
      guard.reset();
      Discard(std::move(conn->stream));
      if (stale && !req.body) {
        conn->reused = false;
        continue;
      }
      co_return base::Fail(fail("http: reading the response", ec));
    }
    guard.reset();

    const auto& msg = parser->get();
    auto resp_status = msg.result_int();
    std::string reason(msg.reason());
    Headers headers;
    for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
    std::optional<std::uint64_t> length;
    if (auto cl = parser->content_length()) length = *cl;
    const bool no_body = head_only || resp_status == 101 || resp_status == 204 || resp_status == 304;
    auto r = std::make_unique<Response>(self, std::move(conn), std::move(parser), ctx,
                                        !close_after && resp_status != 101);
    r->status = resp_status;
    r->reason = std::move(reason);
    r->headers = std::move(headers);
    r->content_length = no_body ? std::optional<std::uint64_t>() : length;
    r->has_body = !no_body;
    co_return std::unique_ptr<InboundResponse>(std::move(r));
  }
}

}  // namespace kestramar::http
