#include "platform/http/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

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

// One connection of the pool.
struct PooledConn {
  ByteStreamPtr stream;
  beast::flat_buffer buf;
  std::string key;
  bool reused = false;
};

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
  };
  mutable std::mutex mu;
  std::map<std::string, std::deque<IdleEntry>> idle;
  std::size_t idle_count = 0;
  std::uint64_t next_id = 0;
  bool closed = false;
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

  std::unique_ptr<PooledConn> TakeIdle(const std::string& key) {
    std::unique_ptr<PooledConn> c;
    base::Timer timer;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end() || it->second.empty()) return nullptr;
      // The most recently used first: the likeliest still to be open.
      auto& e = it->second.back();
      c = std::move(e.conn);
      timer = std::move(e.timer);
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
      --idle_count;
    }
    timer.Cancel();  // outside the lock: a running expiry takes it
    c->reused = true;
    return c;
  }

  void PutIdle(std::unique_ptr<PooledConn> c) {
    std::unique_lock lock(mu);
    auto& list = idle[c->key];
    if (closed || opts.max_idle_per_host == 0 || list.size() >= opts.max_idle_per_host) {
      if (list.empty()) idle.erase(c->key);
      lock.unlock();
      Discard(std::move(c->stream));
      return;
    }
    const auto id = ++next_id;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::string key = c->key;
    list.push_back(IdleEntry{id, std::move(c), {}});
    ++idle_count;
    list.back().timer = opts.clock->After(opts.idle_timeout, [weak, key, id] {
      if (auto self = weak.lock()) self->Expire(key, id);
    });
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
    {
      std::lock_guard lock(mu);
      if (closing) closed = true;
      all.swap(idle);
      idle_count = 0;
    }
    for (auto& [key, list] : all) {
      for (auto& e : list) {
        e.timer.Cancel();
        Discard(std::move(e.conn->stream));
      }
    }
  }

  Task<base::Result<std::unique_ptr<PooledConn>>> Open(base::Context ctx, const OutboundRequest& req,
                                                       const std::string& key) {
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
    auto c = std::make_unique<PooledConn>();
    c->stream = std::move(s);
    c->key = key;
    co_return c;
  }
};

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

  for (int attempt = 0;; ++attempt) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    auto conn = attempt == 0 ? self->TakeIdle(key) : nullptr;
    if (!conn) {
      auto opened = co_await self->Open(ctx, req, key);
      if (!opened) co_return base::Fail(opened.error());
      conn = std::move(*opened);
    }
    ByteStream& s = *conn->stream;
    std::optional<CloseOnEnd> guard(std::in_place, ctx, &s);

    auto fail = [&](std::string what, const boost::system::error_code& ec) -> base::Failure {
      if (auto err = ctx.Err()) return *err;
      return base::Failure(what + ": " + ec.message());
    };

    // The head, then the body as the reader gives it.
    if (auto ec = co_await WriteAll(s, head)) {
      if (conn->reused && !req.body && StaleConnection(ec)) {
        guard.reset();
        Discard(std::move(conn->stream));
        continue;
      }
      guard.reset();
      Discard(std::move(conn->stream));
      co_return base::Fail(fail("http: writing the request", ec));
    }
    if (req.body) {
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
    auto parser = std::make_unique<Response::Parser>();
    boost::system::error_code ec;
    bool stale = false;
    co_await OnExecutorOf(s, [&]() -> Task<void> {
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
    if (ec) {
      guard.reset();
      Discard(std::move(conn->stream));
      if (stale && !req.body) continue;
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
