#include "platform/http/server.h"

#include "platform/http/accept_errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <future>

#include "platform/base/clock.h"
#include "platform/base/decimal.h"
#include "platform/http/dial.h"
#include "platform/http/internal.h"
#include "platform/http/loop_stopped.h"
#include "platform/http/runtime.h"
#include "platform/http/tls_internal.h"

namespace kestramar::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The send timeout of a TCP connection: the kernel aborts it (a reset, and
// ETIMEDOUT to whatever waits on it) once bytes written to it go untaken
// for `timeout`, whether sent and unacknowledged or held back by a window
// the client keeps shut. It covers what a timer around each write misses:
// responses that fitted into the socket's buffers while the client has
// stopped reading, and bytes still queued when the connection was closed.
// It holds for whatever speaks over the socket (HTTP/1.1, HTTP/2, TLS, a
// hijacked upgrade) and costs no timer of ours.
// Set on the socket under the stream however it is wrapped (a peeked TLS
// hello's replay, for one); a stream over no TCP socket goes without.
void ApplySendTimeout(const ByteStream& s, std::chrono::milliseconds timeout) {
  const int fd = s.SocketHandle();
  if (timeout.count() <= 0 || fd < 0) return;
  const auto ms = static_cast<unsigned int>(std::min<std::int64_t>(timeout.count(), 0x7fffffff));
  // A failure (a socket not over TCP) leaves the write timer as the only bound.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// The listen backlog: the system's own limit (net.core.somaxconn), which
// the kernel would cap a larger one to, so that a burst of connection
// attempts waits in the queue rather than being dropped; Asio's constant
// when the limit cannot be read.
int ListenBacklog() {
  int backlog = asio::socket_base::max_listen_connections;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    int limit = 0;
    if (std::fscanf(f, "%d", &limit) == 1 && limit > 0) backlog = limit;
    std::fclose(f);
  }
  return backlog;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

class TcpStream final : public ByteStream {
 public:
  // `remote` is the peer's address as accept gave it; unspecified asks the socket.
  explicit TcpStream(tcp::socket s, const tcp::endpoint& remote = {}) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.set_option(tcp::no_delay(true), ec);
    if (remote.port() != 0) {
      remote_ = FormatEndpoint(remote);
    } else if (auto r = s_.remote_endpoint(ec); !ec) {
      remote_ = FormatEndpoint(r);
    }
    auto l = s_.local_endpoint(ec);
    if (!ec) local_ = FormatEndpoint(l);
  }
  executor_type get_executor() override { return s_.get_executor(); }
  // Bytes a wait read ahead come first, without a system call.
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    Ahead& a = *ahead_;
    if (!a.Held()) {
      s_.async_read_some(buf, std::move(h));
      return;
    }
    std::size_t n = 0;
    boost::system::error_code ec;
    if (a.begin < a.end) {
      n = std::min(buf.size(), a.end - a.begin);
      std::memcpy(buf.data(), a.bytes + a.begin, n);
      a.begin += n;
    } else if (buf.size() > 0) {
      ec = std::exchange(a.ec, {});
    }
    asio::post(s_.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void AsyncWriteSome(asio::const_buffer buf, IoHandler h) override { s_.async_write_some(buf, std::move(h)); }
  // A wait reads what the socket has, up to a small request's worth, into
  // the stream itself: like any read it is tried at once and only then
  // waits in the reactor, so no readiness can be missed, and the read that
  // follows takes those bytes without a second system call. An idle
  // connection holds no read buffer beyond these few bytes.
  void AsyncWaitRead(WaitHandler h) override {
    Ahead& a = *ahead_;
    if (a.Held()) {
      asio::post(s_.get_executor(), [h = std::move(h), ec = a.ec]() mutable { std::move(h)(ec); });
      return;
    }
    // The handler keeps the bytes' block: the stream may be gone by the
    // time a completed read's handler runs.
    s_.async_read_some(asio::buffer(a.bytes, sizeof a.bytes),
                       [ahead = ahead_, h = std::move(h)](boost::system::error_code ec, std::size_t n) mutable {
                         ahead->begin = 0;
                         ahead->end = n;
                         // A failure is a read's too: the next one reports it.
                         if (ec && ec != asio::error::operation_aborted) ahead->ec = ec;
                         std::move(h)(ec);
                       });
  }
  void AsyncShutdownWrite(WaitHandler h) override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    asio::post(s_.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  void Close() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    s_.close(ec);
    ahead_->begin = ahead_->end = 0;
    ahead_->ec = {};
  }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }
  int SocketHandle() const override { return const_cast<tcp::socket&>(s_).native_handle(); }

 private:
  // Bytes a wait took from the socket that no read has taken yet, and the
  // failure it met, which the next read reports.
  struct Ahead {
    std::size_t begin = 0, end = 0;
    boost::system::error_code ec;
    char bytes[512];
    bool Held() const { return begin < end || ec; }
  };
  tcp::socket s_;
  std::string remote_, local_;
  std::shared_ptr<Ahead> ahead_ = std::make_shared<Ahead>();
};

// "ip:port" or "[v6]:port" as an endpoint; no name is resolved.
base::Result<tcp::endpoint> ParseEndpoint(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("address {}: missing port", address));
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::ParseDecimal<std::uint16_t>(address.substr(colon + 1));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec || !port) return base::Fail(fmt::format("address {}: not an IP address and port", address));
  return tcp::endpoint(ip, *port);
}

class TcpListener final : public Listener {
 public:
  // One lane per acceptor; a lane with a loop serves its connections there,
  // one without gives each connection a strand of its own on `io`.
  struct Lane {
    tcp::acceptor acceptor;
    asio::io_context* loop = nullptr;
  };
  TcpListener(asio::io_context& io, std::vector<Lane> lanes, std::string addr) : io_(io), addr_(std::move(addr)) {
    for (auto& l : lanes) lanes_.push_back(std::make_shared<State>(std::move(l.acceptor), l.loop));
  }
  ~TcpListener() override { Close(); }

  void Accept(std::function<void(base::Result<Conn>)> done) override { AcceptOn(0, std::move(done)); }
  unsigned Lanes() const override { return static_cast<unsigned>(lanes_.size()); }
  void AcceptOn(unsigned lane, std::function<void(base::Result<Conn>)> done) override {
    auto state = lanes_[lane % lanes_.size()];
    asio::post(state->strand, [this, state, done = std::move(done)]() mutable {
      if (state->closed) {
        done(base::Fail(kListenerClosed));
        return;
      }
      AcceptNext(io_, state, std::move(done));
    });
  }

  void Close() override {
    for (const auto& state : lanes_) {
      asio::post(state->strand, [state] {
        state->closed = true;
        boost::system::error_code ec;
        state->acceptor.close(ec);
      });
    }
  }

  std::string Addr() const override { return addr_; }

 private:
  struct State {
    State(tcp::acceptor a, asio::io_context* l)
        : strand(a.get_executor()), acceptor(std::move(a)), protocol(Protocol(acceptor)), loop(l) {}
    static tcp Protocol(const tcp::acceptor& a) {
      boost::system::error_code ec;
      return a.local_endpoint(ec).protocol();
    }
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    tcp protocol;
    asio::io_context* loop;
    bool closed = false;
  };
  static base::Failure MakeFailure(const boost::system::error_code& ec) {
    return base::Failure("accept: " + LowerFirst(ec.message()));
  }

  // Takes the next pending connection with accept4, so that the socket is
  // close-on-exec from its first moment (Asio's accept sets no such flag,
  // and a fork on another thread would inherit the socket), and waits for
  // one only when none is pending: under a stream of new connections each
  // is taken without a trip through the reactor.
  static void AcceptNext(asio::io_context& io, std::shared_ptr<State> state,
                         std::function<void(base::Result<Conn>)> done) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(state->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        WaitPending(io, std::move(state), std::move(done));
        return;
      }
      done(base::Fail(MakeFailure(boost::system::error_code(err, boost::system::system_category()))));
      return;
    }
    boost::system::error_code ec;
    tcp::socket socket = state->loop ? tcp::socket(*state->loop) : tcp::socket(asio::make_strand(io));
    socket.assign(state->protocol, fd, ec);
    if (ec) {
      ::close(fd);
      done(base::Fail(MakeFailure(ec)));
      return;
    }
    tcp::endpoint remote;
    if (peer_len <= remote.capacity()) {
      std::memcpy(remote.data(), &peer, peer_len);
      remote.resize(peer_len);
    }
    auto* s = new TcpStream(std::move(socket), remote);
    Conn c;
    c.remote_addr = s->RemoteAddress();
    c.local_addr = s->LocalAddress();
    c.stream = ByteStreamPtr(s);
    done(std::move(c));
  }

  static void WaitPending(asio::io_context& io, std::shared_ptr<State> state,
                          std::function<void(base::Result<Conn>)> done) {
    state->acceptor.async_wait(
        tcp::acceptor::wait_read,
        asio::bind_executor(state->strand, [&io, state, done = std::move(done)](boost::system::error_code ec) mutable {
          if (state->closed || ec == asio::error::operation_aborted) {
            done(base::Fail(kListenerClosed));
            return;
          }
          if (ec) {
            done(base::Fail(MakeFailure(ec)));
            return;
          }
          AcceptNext(io, std::move(state), std::move(done));
        }));
  }

  asio::io_context& io_;
  std::vector<std::shared_ptr<State>> lanes_;
  std::string addr_;
};

}  // namespace

bool TemporaryAcceptError(const base::Failure& f) {
  const std::string& m = f.message();
  for (std::string_view t : {"too many open files", "no buffer space", "cannot allocate memory",
                             "software caused connection abort", "connection reset", "protocol error"}) {
    if (m.find(t) != std::string::npos) return true;
  }
  return false;
}

namespace {

base::Result<std::unique_ptr<Listener>> Listen(asio::io_context& io, Runtime* rt, std::string_view address) {
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return base::Fail(fmt::format("listen tcp {}: {}{}", address, op, LowerFirst(ec.message())));
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = base::ParseDecimal<std::uint16_t>(port_text);
  if (!port) return base::Fail(fmt::format("listen tcp {}: invalid port {}", address, port_text));

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), *port);
    candidates.emplace_back(tcp::v4(), *port);
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, *port);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
      if (ec) return fail("", ec);
      for (const auto& r : results) candidates.push_back(r.endpoint());
      if (candidates.empty()) return base::Fail(fmt::format("listen tcp {}: no address", address));
      candidates.resize(1);
    }
  }
  const unsigned lanes = rt ? std::max(1u, rt->ConnectionLoops()) : 1;
  boost::system::error_code last;
  std::string last_op;
  // Opens and binds a socket, sharing the port with the other lanes
  // (`share`) and listening when asked; records what failed.
  auto open = [&](asio::io_context& on, const tcp::endpoint& ep, bool share,
                  bool listen) -> std::optional<tcp::acceptor> {
    tcp::acceptor acc(on);
    // Opened close-on-exec, so that no child process holds the listener.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      last_op = "socket: ";
      return std::nullopt;
    }
    acc.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      last_op = "socket: ";
      return std::nullopt;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (share) {
      int one = 1;
      if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        last = boost::system::error_code(errno, boost::system::system_category());
        last_op = "setsockopt: ";
        return std::nullopt;
      }
    }
    if (host.empty() && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = ec;
      last_op = "bind: ";
      return std::nullopt;
    }
    if (listen) acc.listen(ListenBacklog(), ec);
    if (ec) {
      last = ec;
      last_op = "listen: ";
      return std::nullopt;
    }
    return acc;
  };
  // An address in use is final; a missing IPv6 stack falls back to IPv4.
  auto final_failure = [&] {
    return last_op == "bind: " && (last == asio::error::address_in_use || last == asio::error::access_denied);
  };
  for (const auto& ep : candidates) {
    tcp::endpoint bound_ep = ep;
    if (lanes > 1) {
      // Sockets that share a port must all ask to, so a port that any
      // other socket holds (another process of ours too) must still fail:
      // one that does not share binds first, takes the port when it is
      // 0, and gives it back.
      auto probe = open(io, ep, /*share=*/false, /*listen=*/false);
      if (!probe) {
        if (final_failure()) break;
        continue;
      }
      bound_ep = probe->local_endpoint(ec);
      probe->close(ec);
    }
    std::vector<TcpListener::Lane> opened;
    for (unsigned i = 0; i < lanes; ++i) {
      asio::io_context* loop = rt ? &rt->ConnectionLoop(i) : nullptr;
      auto acc = open(loop ? *loop : io, bound_ep, /*share=*/lanes > 1, /*listen=*/true);
      if (!acc) break;
      if (i == 0) bound_ep = acc->local_endpoint(ec);
      opened.push_back({std::move(*acc), loop});
    }
    if (opened.size() < lanes) {
      if (lanes > 1) return fail(last_op, last);
      if (final_failure()) break;
      continue;
    }
    std::string bound = FormatEndpoint(bound_ep);
    if (host.empty()) bound = fmt::format("[::]:{}", bound_ep.port());
    return std::unique_ptr<Listener>(new TcpListener(io, std::move(opened), std::move(bound)));
  }
  return fail(last_op, last);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTcp(asio::io_context& io, std::string_view address) {
  return Listen(io, nullptr, address);
}

base::Result<std::unique_ptr<Listener>> ListenTcp(Runtime& rt, std::string_view address) {
  return Listen(rt.io(), &rt, address);
}

namespace internal {

void ConnState::ArmHeader(std::chrono::nanoseconds d) {
  const base::Clock* clock = server->opts.clock;
  if (!clock || d.count() <= 0) {
    Arm(d);
    return;
  }
  Disarm();
  const std::uint64_t arm = header_arms;
  header_timer = clock->After(d, [weak = weak_from_this(), ex = ex, arm] {
    asio::post(ex, [weak, arm] {
      auto c = weak.lock();
      if (!c || c->header_arms != arm) return;  // re-armed or disarmed meanwhile
      c->timed_out = true;
      c->CloseNow();
    });
  });
}

void ServerState::WhenNoConnections(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (!conns.empty()) {
      drained_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void ServerState::Unregister(const std::shared_ptr<ConnState>& c) {
  std::vector<std::function<void()>> drained;
  {
    std::lock_guard lock(mu);
    if (conns.erase(c) == 0) return;  // a hijacked connection ending
    if (conns.empty()) drained.swap(drained_waiters);
  }
  for (auto& fn : drained) fn();
}

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Task<void> RunConnection(std::shared_ptr<ConnState> c) {
  auto& opts = c->server->opts;
  c->ArmHeader(opts.read_header_timeout);
  bool h2 = false;
  if (c->tls_context) {
    TlsState state;
    c->handshaking = c->stream.get();
    auto tls = co_await TlsAccept(*c->tls_context, std::move(c->stream), state);
    c->handshaking = nullptr;
    if (!tls) {
      c->server->Log(fmt::format("http: TLS handshake error from {}: {}", c->remote_addr, tls.error().message()));
      c->closed = true;
      c->ctx.Cancel();
      co_return;
    }
    c->stream = std::move(*tls);
    if (c->closed) {  // the deadline passed during the handshake
      c->stream->Close();
      co_return;
    }
    c->tls = state;
    if (state.alpn == "acme-tls/1") {
      c->CloseNow();
      co_return;
    }
    h2 = state.alpn == "h2";
  } else if (opts.h2_prior_knowledge) {
    // Read until the bytes seen either differ from the preface or hold it whole.
    char buf[64];
    while (c->preread.size() < kH2Preface.size() &&
           kH2Preface.substr(0, c->preread.size()) == c->preread) {
      auto [ec, n] = co_await c->stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        c->CloseNow();
        co_return;
      }
      c->preread.append(buf, n);
    }
    h2 = c->preread.starts_with(kH2Preface);
  }
  if (c->draining) {
    c->CloseNow();
    co_return;
  }
  if (h2) {
    co_await ServeH2(c);
  } else {
    co_await ServeH1(c);
  }
}

Task<void> Sweep(std::weak_ptr<ServerState> weak, std::chrono::milliseconds tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto s = weak.lock();
    if (!s) co_return;
    std::int64_t now = SteadyNanos();
    std::lock_guard lock(s->mu);
    for (const auto& c : s->conns) {
      std::int64_t d = c->deadline.load();
      std::int64_t w = c->write_deadline.load();
      if ((d != 0 && now >= d) || (w != 0 && now >= w)) {
        c->deadline.store(0);
        c->write_deadline.store(0);
        asio::post(c->ex, [c] {
          c->timed_out = true;
          c->CloseNow();
        });
      }
    }
  }
}

}  // namespace

namespace {
// Ends a connection whose loop was stopped: its own ending would wait on
// that loop, so it is taken out of the server's set and its end notice
// runs here. What it still holds goes with the loop's pending work.
void DropStopped(const std::shared_ptr<ServerState>& s, const std::shared_ptr<ConnState>& c) {
  c->close_on_cancel = {};
  auto on_end = std::move(c->on_end);
  s->Unregister(c);
  if (on_end) on_end();
}
}  // namespace

void StartConnection(const std::shared_ptr<ServerState>& s, Conn conn) {
  ApplySendTimeout(*conn.stream, s->opts.write_timeout);
  auto c = std::make_shared<ConnState>();
  c->server = s;
  c->ex = conn.stream->get_executor();
  c->remote_addr = conn.remote_addr.empty() ? conn.stream->RemoteAddress() : conn.remote_addr;
  c->local_addr = conn.local_addr.empty() ? conn.stream->LocalAddress() : conn.local_addr;
  c->stream = std::move(conn.stream);
  c->ping_interval = conn.ping_interval.value_or(s->opts.ping_interval);
  c->tls_context = conn.tls ? std::move(conn.tls) : s->opts.tls;
  c->on_end = std::move(conn.on_end);
  base::Context ctx = conn.context ? *conn.context : s->opts.base_context;
  if (s->opts.conn_context) ctx = s->opts.conn_context(ctx, ConnInfo{c->remote_addr, c->local_addr, conn.peer_uid});
  c->ctx = ctx.WithCancel();
  if (conn.context) {
    // Registered before the connection runs, so that only its own executor
    // touches the handle from here on (in the completion below).
    c->close_on_cancel = conn.context->OnCancel([weak = std::weak_ptr<ConnState>(c), ex = c->ex] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->CloseNow();
      });
    });
  }
  bool closed = false;
  {
    std::lock_guard lock(s->mu);
    s->conns.insert(c);
    if (s->shutting_down) c->draining = true;
    closed = s->closed;
    if (!s->sweeper_running) {
      s->sweeper_running = true;
      // A zero limit is none and does not set the pace.
      auto shortest = std::chrono::milliseconds::max();
      for (auto d : {s->opts.read_header_timeout, s->opts.idle_timeout, s->opts.body_read_timeout,
                     s->opts.write_timeout}) {
        if (d.count() > 0) shortest = std::min(shortest, d);
      }
      auto tick = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
      asio::co_spawn(asio::make_strand(s->io), Sweep(s, tick), asio::detached);
    }
  }
  // Handed over after Close to a loop already stopped: Close would have
  // dropped it, and nothing posted there runs.
  if (closed && LoopStopped(c->ex)) {
    DropStopped(s, c);
    return;
  }
  asio::co_spawn(c->ex, RunConnection(c), [c](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        c->server->Log(fmt::format("http: connection from {} failed: {}", c->remote_addr, ex.what()));
      } catch (...) {
      }
    }
    c->CloseNow();
    c->on_drain = nullptr;
    c->close_on_cancel = {};
    auto on_end = std::move(c->on_end);
    c->server->Unregister(c);
    if (on_end) on_end();
  });
}

}  // namespace internal

struct Server::Impl {
  std::shared_ptr<internal::ServerState> state;
};

Server::Server(asio::io_context& io, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->state = std::make_shared<internal::ServerState>(io, std::move(options));
}

Server::~Server() {
  Close();
  // Connections still winding down keep what they need; dropping the set
  // breaks the server-connection reference cycle.
  std::lock_guard lock(impl_->state->mu);
  impl_->state->conns.clear();
  impl_->state->drained_waiters.clear();
}

namespace {

// How the lanes of one listener end: a lane that failed closes the others
// and is reported at once; otherwise the last lane to end reports
// kServerClosed.
struct LaneEnds {
  LaneEnds(unsigned lanes, std::function<void(base::Status)> fn) : open(lanes), done(std::move(fn)) {}
  void End(Listener& ln, base::Status st) {
    const bool failed = !st && !st.error().Is(kServerClosed);
    if (failed) {
      ln.Close();
      Report(std::move(st));
    }
    if (open.fetch_sub(1) == 1) Report(base::Fail(kServerClosed));
  }
  void Report(base::Status st) {
    if (!reported.exchange(true) && done) done(std::move(st));
  }
  std::atomic<unsigned> open;
  std::atomic<bool> reported{false};
  std::function<void(base::Status)> done;
};

void AcceptLoop(std::shared_ptr<internal::ServerState> s, std::shared_ptr<Listener> ln, unsigned lane,
                std::shared_ptr<LaneEnds> ends, std::chrono::milliseconds backoff) {
  ln->AcceptOn(lane, [s, ln, lane, ends, backoff](base::Result<Conn> r) {
    if (!r) {
      bool closed;
      {
        std::lock_guard lock(s->mu);
        closed = s->shutting_down || r.error().Is(kListenerClosed);
        if (closed) std::erase(s->listeners, ln);
      }
      if (closed) {
        ends->End(*ln, base::Fail(kServerClosed));
        return;
      }
      if (TemporaryAcceptError(r.error())) {
        s->Log(fmt::format("http: accept error: {}; retrying in {}ms", r.error().message(), backoff.count()));
        auto timer = std::make_shared<asio::steady_timer>(s->io, backoff);
        timer->async_wait([s, ln, lane, ends, backoff, timer](boost::system::error_code) {
          AcceptLoop(s, ln, lane, ends, std::min(backoff * 2, std::chrono::milliseconds(1000)));
        });
        return;
      }
      {
        std::lock_guard lock(s->mu);
        std::erase(s->listeners, ln);
      }
      ends->End(*ln, base::Fail(r.error()));
      return;
    }
    internal::StartConnection(s, std::move(*r));
    AcceptLoop(s, ln, lane, ends, std::chrono::milliseconds(5));
  });
}

}  // namespace

void Server::Serve(std::unique_ptr<Listener> listener, std::function<void(base::Status)> done) {
  auto s = impl_->state;
  std::shared_ptr<Listener> ln(std::move(listener));
  {
    std::lock_guard lock(s->mu);
    if (s->shutting_down) {
      ln->Close();
      if (done) done(base::Fail(kServerClosed));
      return;
    }
    s->listeners.push_back(ln);
  }
  const unsigned lanes = std::max(1u, ln->Lanes());
  auto ends = std::make_shared<LaneEnds>(lanes, std::move(done));
  for (unsigned i = 0; i < lanes; ++i) AcceptLoop(s, ln, i, ends, std::chrono::milliseconds(5));
}

void Server::ServeConn(Conn conn) { internal::StartConnection(impl_->state, std::move(conn)); }

namespace {

void ForEachConn(const std::shared_ptr<internal::ServerState>& s,
                 const std::function<void(const std::shared_ptr<internal::ConnState>&)>& fn) {
  std::vector<std::shared_ptr<internal::ConnState>> conns;
  {
    std::lock_guard lock(s->mu);
    conns.assign(s->conns.begin(), s->conns.end());
  }
  for (const auto& c : conns) fn(c);
}

void StopListening(const std::shared_ptr<internal::ServerState>& s) {
  std::vector<std::shared_ptr<Listener>> lns;
  {
    std::lock_guard lock(s->mu);
    s->shutting_down = true;
    lns = s->listeners;
  }
  for (const auto& ln : lns) ln->Close();
}

// Reports Ok once no connection is left, or at `deadline` closes what is
// left and reports kDeadlineExceeded, whichever comes first. The deadline's
// timer is started and cancelled on one strand.
void WaitDrained(std::shared_ptr<internal::ServerState> s, std::chrono::steady_clock::time_point deadline,
                 std::function<void(base::Status)> done) {
  struct Wait {
    std::atomic<bool> reported{false};
    // Set once the deadline has passed: connections that end after it were
    // closed by it, even when their end is seen before the timer reports.
    std::atomic<bool> expired{false};
    std::function<void(base::Status)> done;
    bool Report(base::Status st) {
      if (reported.exchange(true)) return false;
      if (done) done(std::move(st));
      return true;
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  auto strand = asio::make_strand(s->io);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  s->WhenNoConnections([wait, strand, timer] {
    if (wait->Report(wait->expired ? base::Fail(base::kDeadlineExceeded) : base::Ok())) {
      asio::post(strand, [timer] { timer->cancel(); });
    }
  });
  std::weak_ptr<internal::ServerState> weak = s;
  asio::post(strand, [wait, weak, timer] {
    if (wait->reported) return;
    timer->async_wait([wait, weak, timer](boost::system::error_code ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s || wait->reported) return;
      wait->expired = true;
      ForEachConn(s, [](const auto& c) { asio::post(c->ex, [c] { c->CloseNow(); }); });
      wait->Report(base::Fail(base::kDeadlineExceeded));
    });
  });
}

}  // namespace

void Server::Shutdown(std::chrono::steady_clock::time_point deadline, std::function<void(base::Status)> done) {
  auto s = impl_->state;
  StopListening(s);
  ForEachConn(s, [](const auto& c) { asio::post(c->ex, [c] { c->BeginDrain(); }); });
  WaitDrained(s, deadline, std::move(done));
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::promise<base::Status> p;
  auto f = p.get_future();
  Shutdown(deadline, [&p](base::Status st) { p.set_value(std::move(st)); });
  return f.get();
}

void Server::Close() {
  auto s = impl_->state;
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
  }
  StopListening(s);
  ForEachConn(s, [&s](const auto& c) {
    if (LoopStopped(c->ex)) {
      internal::DropStopped(s, c);
      return;
    }
    asio::post(c->ex, [c] { c->CloseNow(); });
  });
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->conns.size();
}

void Server::WhenNoConnections(std::function<void()> fn) { impl_->state->WhenNoConnections(std::move(fn)); }

namespace internal {

std::string DescribeRequest(const Request& r) {
  std::string out = r.Method() + " " + r.Path();
  if (const std::string* id = r.Context().Value(kRequestIDKey); id && !id->empty()) {
    out += " request_id=";
    out += *id;
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cached_second) {
    cached_second = sec;
    cached = HttpDate(now);
  }
  return cached;
}

void ExchangeBase::WriteHeader(int status) {
  if (status_ != 0 || status < 100 || status > 999) return;
  if (status < 200) return;  // informational answers are the server's own
  status_ = status;
}

void ExchangeBase::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty()) return;
  written_ += data.size();
  if (head_ || !BodyAllowed() || failed_) return;
  pending_.append(data);
  if (pending_.size() >= kAutoFlush && InBlockingSection()) FlushBlocking();
}

void ExchangeBase::Flush() {
  if (status_ == 0) status_ = 200;
  streamed_ = true;
  if (InBlockingSection()) FlushBlocking();
}

void ExchangeBase::FlushBlocking() {
  streamed_ = true;
  std::promise<void> done;
  auto f = done.get_future();
  asio::co_spawn(
      ex_, [this]() -> Task<void> { co_await FlushAsync(); }, [&done](std::exception_ptr) { done.set_value(); });
  f.wait();
}

bool ExchangeBase::SetLengthHeaders(bool final, std::uint64_t buffered) {
  header_.Del("Transfer-Encoding");
  if (!BodyAllowed()) {
    header_.Del("Content-Length");
  } else if (head_) {
    if (!header_.Has("Content-Length") && written_ > 0) header_.Set("Content-Length", std::to_string(written_));
  } else if (final) {
    header_.Set("Content-Length", std::to_string(buffered));
  } else {
    return true;
  }
  return false;
}

void ExchangeBase::AddDefaultHeaders(std::string_view body_start) {
  if (!header_.Has("Date")) header_.Set("Date", HttpDate());
  if (!header_.Has("Content-Type") && BodyAllowed() && !body_start.empty() &&
      !header_.Has("Content-Encoding")) {
    std::string_view s = body_start.substr(0, 512);
    auto lower_starts = [&](std::string_view p) {
      if (s.size() < p.size()) return false;
      return EqualFold(s.substr(0, p.size()), p);
    };
    std::string_view t = s;
    while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\r' || t[0] == '\n')) t.remove_prefix(1);
    s = t;
    if (lower_starts("<!doctype html") || lower_starts("<html") || lower_starts("<head") ||
        lower_starts("<body")) {
      header_.Set("Content-Type", "text/html; charset=utf-8");
    } else {
      bool binary = false;
      for (unsigned char ch : s) {
        if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != 0x0c && ch != 0x1b) || ch == 0x7f) {
          binary = true;
          break;
        }
      }
      header_.Set("Content-Type", binary ? "application/octet-stream" : "text/plain; charset=utf-8");
    }
  }
}

}  // namespace internal
Task<base::Result<ByteStreamPtr>> DialTcp(asio::any_io_executor ex, std::string address, SocketHook hook) {
  auto ep = ParseEndpoint(address);
  if (!ep) co_return base::Fail(ep.error());
  tcp::socket sock(ex);
  // Opened close-on-exec, so that no child process holds the connection.
  int fd = ::socket(ep->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) co_return base::Fail(fmt::format("dial tcp {}: socket: {}", address, std::strerror(errno)));
  if (hook) {
    if (auto st = hook(fd); !st) {
      ::close(fd);
      co_return base::Wrap(st, fmt::format("dial tcp {}", address));
    }
  }
  boost::system::error_code aec;
  sock.assign(ep->protocol(), fd, aec);
  if (aec) {
    ::close(fd);
    co_return base::Fail(fmt::format("dial tcp {}: {}", address, aec.message()));
  }
  auto [ec] = co_await sock.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail(fmt::format("dial tcp {}: {}", address, ec.message()));
  co_return ByteStreamPtr(new TcpStream(std::move(sock)));
}

}  // namespace kestramar::http
