/*
 * Keeps a TLS connection to a relay node up and moves datagrams through it. Send frames packets
 * into a ring and wakes the writer; on the strand, Run repeats Establish, ReadLoop and a back-off
 * sleep while WriteLoop drains the queues beside it. The live connection and the pending Pings are
 * touched on the strand alone, and what Send shares with the writer is guarded by mu. Start has to
 * come first, since Connect does nothing without the task group, and Close ends the timer and the
 * connection before it waits for the group.
 */
#include "platform/relay/client.h"

#include <sodium.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/asio_context.h"
#include "platform/base/encoding.h"
#include "platform/base/task_group.h"
#include "platform/http/byte_stream.h"
#include "platform/http/tls_client.h"
#include "platform/relay/backoff.h"

// KM_ASSIGN_OR_RETURN for coroutines.
#define RELAY_CO_ASSIGN(lhs, expr) RELAY_CO_ASSIGN_IMPL(KM_CONCAT(relay_r_, __LINE__), lhs, expr)
// Expands to several statements, so a use under an if needs braces; the line number in the
// temporary's name lets two uses stand in one scope.
#define RELAY_CO_ASSIGN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                   \
  if (!tmp) co_return ::kestramar::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

namespace kestramar::relay {

namespace asio = boost::asio;
using boost::system::error_code;

// The exact length, 11 characters of prefix and 64 digits, is checked before decoding, so success
// gives 32 bytes. Run recognises this error by its text and gives up on it, so the words here and
// there have to stay the same.
base::Result<std::string> ParseCertPin(std::string_view cert_name) {
  constexpr std::string_view kPrefix = "sha256-raw:";
  if (!cert_name.starts_with(kPrefix) || cert_name.size() != kPrefix.size() + 64) {
    return base::Fail("relay: bad certificate pin");
  }
  auto raw = base::HexDecode(cert_name.substr(kPrefix.size()));
  if (!raw) return base::Fail("relay: bad certificate pin");
  return *raw;
}

namespace {

// A live connection's state, on the client's strand.
struct Conn {
  http::ByteStreamPtr stream;
  FrameReader reader;
  // A wake-up and not a clock: the expiry is the end of time, so a wait ends when WakeLocked, Run
  // or Close cancels it. The last two set writer_done first, which makes the woken WriteLoop
  // leave.
  asio::steady_timer signal;
  bool writer_done = false;
  bool silent = false;  // closed by the keep-alive check
  explicit Conn(asio::any_io_executor ex) : signal(ex) { signal.expires_at(asio::steady_timer::time_point::max()); }
};

// One Ping in flight, shared by DoPing, which waits on the timer, and ReadLoop, which sets
// answered before cancelling it. A wait that ends with answered false means a lost connection or
// an ended context.
struct PingWait {
  explicit PingWait(asio::any_io_executor ex) : timer(ex) { timer.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer timer;
  bool answered = false;
};

}  // namespace

// The coroutines here hold a plain `this`, so something else has to keep the Impl alive:
// Client::Close waits for the group's tasks, and Client::Ping holds a shared pointer across
// DoPing.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  ClientOptions opts;
  Key public_key{};
  std::shared_ptr<http::TlsClientConfig> tls;
  asio::any_io_executor strand;
  std::unique_ptr<base::TaskGroup> group;

  std::mutex mu;
  // The send queue: a ring whose strings keep their capacity.
  std::vector<std::string> ring;
  // The waiting frames start at ring[head] and wrap round for count slots. Slots outside that
  // range are empty strings, which matters because AppendPacket appends to its slot.
  std::size_t head = 0, count = 0;
  std::string control;  // Ping and Pong frames, sent first
  bool wake_posted = false;
  bool started = false;
  std::uint64_t dropped = 0;
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<bool> up{false};
  std::shared_ptr<Conn> conn;  // on the strand
  std::atomic<std::int64_t> last_send{0}, last_recv{0};
  std::map<std::uint64_t, std::shared_ptr<PingWait>> pings;  // on the strand
  base::Timer keepalive;  // under mu
  bool closed = false;

  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(opts.clock->Now().time_since_epoch()).count();
  }

  // Needs mu held. The handler goes through the strand, so it cannot run between WriteLoop's look
  // at the empty queues and its wait, and the cancel is not lost. Further Sends post nothing until
  // the flag is lowered.
  void WakeLocked() {
    if (wake_posted) return;
    wake_posted = true;
    asio::post(strand, [self = shared_from_this()] {
      if (self->conn) self->conn->signal.cancel();
    });
  }

  // An IPv6 literal is known by its colon and needs brackets to keep the port apart: ::1 with port
  // 0 becomes [::1]:443.
  std::string Address(const std::string& ip) const {
    const std::uint16_t port = opts.node.port ? opts.node.port : 443;
    return ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(port)
                                             : ip + ":" + std::to_string(port);
  }

  // Dials the node's addresses in order; the first that answers wins.
  base::Task<base::Result<http::ByteStreamPtr>> DialNode(base::Context ctx) {
    std::vector<std::string> ips;
    if (!opts.node.ipv4.empty()) ips.push_back(opts.node.ipv4);
    if (!opts.node.ipv6.empty()) ips.push_back(opts.node.ipv6);
    std::string last = "relay: the node has no address";
    for (const auto& ip : ips) {
      auto s = co_await opts.dial(ctx, "tcp", Address(ip));
      if (s) co_return s;
      last = s.error().message();
    }
    // Reached when neither literal connected. A resolver failure replaces their error, while an
    // empty answer leaves `last` as it was.
    if (!opts.node.host_name.empty() && opts.resolver) {
      auto resolved = co_await opts.resolver(ctx, opts.node.host_name);
      if (!resolved) co_return base::Fail(resolved.error());
      for (const auto& ip : *resolved) {
        auto s = co_await opts.dial(ctx, "tcp", Address(ip));
        if (s) co_return s;
        last = s.error().message();
      }
    }
    co_return base::Fail(last);
  }

  // Reads into the connection's reader until a whole frame is there.
  base::Task<base::Result<Frame>> ReadFrame(Conn& c, std::vector<char>& buf) {
    for (;;) {
      // Buffered bytes come first: one read can bring several frames, and Establish may have fed
      // some that followed the upgrade answer. The body is a view into the reader, good until the
      // next Feed.
      if (auto f = c.reader.Next()) co_return *f;
      if (c.reader.Broken()) co_return base::Fail("relay: malformed frame from the server");
      auto [ec, n] = co_await c.stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail("relay: connection lost: " + ec.message());
      last_recv = Now();
      c.reader.Feed(std::string_view(buf.data(), n));
    }
  }

  // TLS, the upgrade, Hello, Auth and Welcome.
  base::Task<base::Status> Establish(Conn& c, std::vector<char>& buf) {
    std::string pin;
    if (!opts.node.cert_name.empty()) {
      RELAY_CO_ASSIGN(pin, ParseCertPin(opts.node.cert_name));
    }
    const base::Context& ctx = group->context();
    RELAY_CO_ASSIGN(auto raw, co_await DialNode(ctx));
    std::string server_name = opts.node.host_name;
    if (server_name.empty()) server_name = !opts.node.ipv4.empty() ? opts.node.ipv4 : opts.node.ipv6;
    RELAY_CO_ASSIGN(c.stream, co_await http::TlsClientStream(*tls, std::move(raw), server_name, pin));
    std::string req = "GET /relay HTTP/1.1\r\nHost: " + server_name +
                      "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kUpgradeToken) + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*c.stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return base::Fail("relay: upgrade: " + wec.message());
    std::string head;
    for (;;) {
      auto [ec, n] = co_await c.stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail("relay: upgrade: " + ec.message());
      head.append(buf.data(), n);
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (!head.starts_with("HTTP/1.1 101 ")) {
          co_return base::Fail("relay: upgrade refused: " + head.substr(0, head.find("\r\n")));
        }
        // Hello may arrive in the same read as the answer; what follows the blank line already
        // belongs to the frames and would be lost if not fed here.
        c.reader.Feed(std::string_view(head).substr(end + 4));
        break;
      }
      if (head.size() > 8192) co_return base::Fail("relay: upgrade answer too long");
    }
    RELAY_CO_ASSIGN(auto hf, co_await ReadFrame(c, buf));
    if (hf.type != FrameType::kHello) co_return base::Fail("relay: expected Hello");
    RELAY_CO_ASSIGN(auto hello, ParseHello(hf.body));
    if (hello.version != kVersion) co_return base::Fail("relay: the server speaks another version");
    // Drawn anew for each attempt, because a key pair must not seal two messages under the same
    // nonce.
    Nonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    std::string auth;
    AppendAuth(auth, opts.private_key, hello.server_public, hello.challenge, nonce, opts.app);
    auto [aec, an] = co_await asio::async_write(*c.stream, asio::buffer(auth), asio::as_tuple(asio::use_awaitable));
    if (aec) co_return base::Fail("relay: auth: " + aec.message());
    last_send = Now();
    RELAY_CO_ASSIGN(auto wf, co_await ReadFrame(c, buf));
    if (wf.type == FrameType::kRefuse) {
      auto r = ParseRefuse(wf.body);
      co_return base::Fail(r ? fmt_refuse(*r) : std::string("relay: refused"));
    }
    if (wf.type != FrameType::kWelcome) co_return base::Fail("relay: expected Welcome");
    RELAY_CO_ASSIGN(auto welcome, ParseWelcome(wf.body));
    (void)welcome;
    co_return base::Ok();
  }

  static std::string fmt_refuse(const Refuse& r) {
    return "relay: refused (" + std::to_string(static_cast<int>(r.reason)) + "): " + r.text;
  }

  void Notify(bool is_up, const std::string& cause) {
    up = is_up;
    if (is_up) {
      opts.log.Info("relay: connected", {{"node", opts.node.host_name}});
    } else {
      opts.log.Info("relay: disconnected", {{"node", opts.node.host_name}, {"cause", cause}});
    }
    if (opts.on_state) opts.on_state(is_up, cause);
  }

  base::Task<void> WriteLoop(std::shared_ptr<Conn> c) {
    std::string out;
    for (;;) {
      {
        std::unique_lock lock(mu);
        out.swap(control);
        control.clear();
        // The size is tested before a frame is added, so a batch can pass 64 KiB by one frame.
        while (count > 0 && out.size() < 64 * 1024) {
          out += ring[head];
          ring[head].clear();
          head = (head + 1) % ring.size();
          --count;
        }
        if (out.empty()) {
          // Lowered while mu is still held, so that a Send after this point posts a wake. The lock
          // must be gone before the wait: held across a suspension it would block Send, and the
          // coroutine could resume on another thread.
          wake_posted = false;
          lock.unlock();
          co_await c->signal.async_wait(asio::as_tuple(asio::use_awaitable));
          c->signal.expires_at(asio::steady_timer::time_point::max());
          if (!c->stream || c->writer_done) break;
          continue;
        }
      }
      // Stamped as the bytes are handed over, so that a check running
      // while they are written does not ask for another Ping.
      last_send = Now();
      auto [ec, n] = co_await asio::async_write(*c->stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      out.clear();
    }
    // Closing the stream after a failed write also ends the pending read, so that ReadLoop returns
    // and Run can reconnect.
    c->writer_done = true;
    if (c->stream) c->stream->Close();
  }

  // Reads frames until the connection ends; gives why.
  base::Task<std::string> ReadLoop(std::shared_ptr<Conn> c, std::vector<char>& buf) {
    for (;;) {
      auto f = co_await ReadFrame(*c, buf);
      if (!f) co_return f.error().message();
      switch (f->type) {
        case FrameType::kRecv: {
          auto p = ParsePacket(f->body);
          if (!p) co_return p.error().message();
          // The datagram points into the reader's buffer, so a callback that keeps it has to copy
          // it. mu is not held here, which lets the callback call Send.
          if (opts.on_datagram) opts.on_datagram(p->key, p->datagram);
          break;
        }
        case FrameType::kAbsent: {
          auto a = ParseAbsent(f->body);
          if (!a) co_return a.error().message();
          if (opts.on_absent) opts.on_absent(a->key, a->reason);
          break;
        }
        case FrameType::kPing: {
          if (f->body.size() != 8) co_return std::string("relay: malformed Ping");
          std::lock_guard lock(mu);
          AppendFrame(control, FrameType::kPong, f->body);
          WakeLocked();
          break;
        }
        case FrameType::kPong: {
          if (f->body.size() != 8) co_return std::string("relay: malformed Pong");
          std::uint64_t id;
          std::memcpy(&id, f->body.data(), 8);
          // The Pong to a keep-alive Ping finds no entry, as CheckKeepalive registers none; its
          // arrival has already refreshed last_recv.
          if (auto it = pings.find(id); it != pings.end()) {
            it->second->answered = true;
            it->second->timer.cancel();
            pings.erase(it);
          }
          break;
        }
        case FrameType::kRefuse: {
          auto r = ParseRefuse(f->body);
          co_return r ? fmt_refuse(*r) : std::string("relay: refused");
        }
        default:
          break;  // Idle, and types this version does not know
      }
    }
  }

  // On the strand: a connection silent too long is closed; one that was
  // sent nothing for a while gets a Ping.
  void CheckKeepalive() {
    if (!conn || !up) return;
    const std::int64_t now = Now();
    // Silence is judged before a Ping is considered. With the defaults, an idle link gets a Ping
    // at the first check 60 s after the last send and is closed at the first check 150 s after the
    // last bytes came in.
    if (now - last_recv.load() >= std::chrono::nanoseconds(opts.silent_down).count()) {
      // Makes Run report the silence as the cause in place of the read error that the Close brings
      // about.
      conn->silent = true;
      conn->stream->Close();
      return;
    }
    if (now - last_send.load() >= std::chrono::nanoseconds(opts.ping_after).count()) {
      std::array<char, 8> id{};
      randombytes_buf(id.data(), id.size());
      opts.log.Debug("relay: keep-alive ping", {{"node", opts.node.host_name}});
      last_send = now;
      std::lock_guard lock(mu);
      AppendFrame(control, FrameType::kPing, std::string_view(id.data(), 8));
      WakeLocked();
    }
  }

  // Every 5 s on the clock; the next check is armed once this one ran.
  void ArmKeepalive() {
    std::lock_guard lock(mu);
    if (closed) return;
    // A weak pointer, so that a pending timer does not keep the client alive. The callback takes
    // no lock and only posts, since the check touches conn and belongs on the strand.
    keepalive = opts.clock->After(std::chrono::seconds(5), [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      asio::post(self->strand, [self] {
        self->CheckKeepalive();
        self->ArmKeepalive();
      });
    });
  }

  base::Task<void> Run() {
    Backoff backoff(opts.backoff_first, opts.backoff_max, opts.random_unit);
    std::vector<char> buf(16 * 1024);
    while (!group->context().Done()) {
      ++attempts;
      auto c = std::make_shared<Conn>(strand);
      auto st = co_await Establish(*c, buf);
      std::string cause;
      // Taken after Establish, so time spent connecting does not count towards
      // backoff_reset_after.
      std::int64_t up_since = Now();
      if (!st) {
        cause = st.error().message();
        if (c->stream) c->stream->Close();
        opts.log.Debug("relay: connection failed", {{"node", opts.node.host_name}, {"cause", cause}});
        // Called for each failed attempt, so a caller can see several downs in a row with no up
        // between them.
        if (opts.on_state) opts.on_state(false, cause);
        // A malformed pin stays malformed, so the client gives up; `started` remains true and
        // later Connects do nothing.
        if (cause == "relay: bad certificate pin") co_return;
      } else {
        conn = c;
        // Both stamps are fresh before Notify raises `up`, which is what lets CheckKeepalive act
        // on this connection.
        last_recv = last_send = Now();
        Notify(true, "");
        base::IgnoreFailure(group->Spawn("relay client writer", WriteLoop(c)), "the client is closing");
        {
          std::lock_guard lock(mu);
          // A wake posted while there was no connection did nothing but left the flag raised;
          // lowering it lets new wakes be posted.
          wake_posted = false;
          WakeLocked();
        }
        cause = co_await ReadLoop(c, buf);
        if (c->silent) {
          cause = "relay: nothing received for " + std::to_string(opts.silent_down.count()) + " s";
        }
        // The writer is either waiting on signal, which the cancel ends, or inside a write, which
        // the Close ends. The flag is set first so that a woken writer leaves.
        c->writer_done = true;
        c->stream->Close();
        c->signal.cancel();
        conn = nullptr;
        // These end with answered still false, so DoPing reports the connection as lost.
        for (auto& [id, p] : pings) p->timer.cancel();
        pings.clear();
        Notify(false, cause);
        if (Now() - up_since >= std::chrono::nanoseconds(opts.backoff_reset_after).count()) backoff.Reset();
      }
      if (group->context().Done()) break;
      // With the defaults the bases run 250, 500, 1000 ms and so on to 30000; the spread puts the
      // first delay between 200 and 300 ms.
      auto d = backoff.Next();
      opts.log.Debug("relay: reconnecting", {{"after_ms", static_cast<std::int64_t>(d.count())}});
      auto slept = co_await base::Sleep(group->context(), *opts.clock, d);
      if (!slept) break;
    }
  }

  // Registers the id before the Ping is queued, then waits until ReadLoop answers it, Run drops it
  // or ctx ends. It touches conn and pings, so it has to run on the strand, as Client::Ping
  // arranges.
  base::Task<base::Result<std::chrono::nanoseconds>> DoPing(base::Context ctx) {
    if (!conn || !up) co_return base::Fail("relay: not connected");
    std::uint64_t id;
    randombytes_buf(&id, sizeof id);
    auto w = std::make_shared<PingWait>(strand);
    pings[id] = w;
    {
      std::lock_guard lock(mu);
      AppendFrame(control, FrameType::kPing, std::string_view(reinterpret_cast<const char*>(&id), 8));
      WakeLocked();
    }
    const auto start = std::chrono::steady_clock::now();
    // w is a parameter and not a capture: the coroutine's frame then owns it, whereas captures
    // would die with the temporary lambda.
    auto waited = co_await base::WithContext(ctx, [](std::shared_ptr<PingWait> w) -> base::Task<void> {
      co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }(w));
    pings.erase(id);
    // Looked at before `waited`, so a Pong that came in as ctx ended still counts.
    if (w->answered) co_return std::chrono::steady_clock::now() - start;
    if (!waited) co_return base::Fail(waited.error());
    co_return base::Fail("relay: connection lost before the Pong");
  }
};

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  if (!options.clock) return base::Fail("relay: a clock is required");
  if (!options.executor) return base::Fail("relay: an executor is required");
  auto impl = std::make_shared<Impl>();
  impl->strand = asio::make_strand(options.executor);
  if (options.tls_config) {
    impl->tls = options.tls_config;
  } else if (options.extra_roots_pem.empty()) {
    KM_ASSIGN_OR_RETURN(impl->tls, http::SystemTlsClientConfig());
  } else {
    KM_ASSIGN_OR_RETURN(impl->tls, http::TlsClientConfig::New(options.extra_roots_pem));
  }
  if (!options.dial) {
    options.dial = [ex = impl->strand](base::Context, std::string, std::string address) {
      return http::DialTcp(ex, std::move(address));
    };
  }
  if (!options.random_unit) {
    options.random_unit = [] { return randombytes_uniform(1'000'000) / 1e6; };
  }
  // Also initialises libsodium, which the nonces, Ping ids and default back-off spread draw on
  // later.
  impl->public_key = PublicKeyOf(options.private_key);
  // At least one slot, because positions are taken modulo the ring's size.
  impl->ring.resize(std::max<std::size_t>(1, options.send_queue));
  impl->opts = std::move(options);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { Close(); }

base::Status Client::Start(base::Context ctx) {
  if (impl_->group) return base::Fail("relay: client already started");
  impl_->group = std::make_unique<base::TaskGroup>(impl_->strand, impl_->opts.log, std::move(ctx));
  impl_->ArmKeepalive();
  return base::Ok();
}

void Client::Connect() {
  std::lock_guard lock(impl_->mu);
  // Before Start this changes nothing, so datagrams already queued wait for a later Connect or
  // Send to start the connection.
  if (impl_->started || !impl_->group) return;
  impl_->started = true;
  base::IgnoreFailure(impl_->group->Spawn("relay client", impl_->Run()), "the client is closing");
}

void Client::Send(const Key& destination, std::string_view datagram) {
  if (datagram.empty() || datagram.size() > kMaxDatagram) return;
  {
    std::lock_guard lock(impl_->mu);
    auto& q = *impl_;
    // When full, the oldest frame makes room. With four slots, head 3 and count 4, slot 3 is
    // cleared, head becomes 0 and count 3, and the new frame goes to (0 + 3) % 4 = 3, the slot
    // just freed.
    if (q.count == q.ring.size()) {
      q.ring[q.head].clear();
      q.head = (q.head + 1) % q.ring.size();
      --q.count;
      ++q.dropped;
    }
    auto& slot = q.ring[(q.head + q.count) % q.ring.size()];
    AppendPacket(slot, FrameType::kSend, destination, datagram);
    ++q.count;
    q.WakeLocked();
  }
  // Called after the lock is released, because Connect takes mu itself and the mutex is not
  // recursive.
  Connect();
}

base::Task<base::Result<std::chrono::nanoseconds>> Client::Ping(base::Context ctx) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->DoPing(std::move(ctx)), asio::use_awaitable);
}

bool Client::Up() const { return impl_->up; }

std::uint64_t Client::Dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

std::uint64_t Client::Attempts() const { return impl_->attempts; }

const Key& Client::PublicKey() const { return impl_->public_key; }

void Client::Close() {
  base::Timer keepalive;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    keepalive = std::move(impl_->keepalive);
  }
  // A keep-alive check running now sees `closed` and arms no other.
  keepalive.Cancel();
  if (!impl_->group) return;
  // The live connection's stream is closed on the strand so that the
  // reader and the writer end, then the group waits for them.
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->conn) {
      impl->conn->writer_done = true;
      impl->conn->stream->Close();
      impl->conn->signal.cancel();
    }
  });
  impl_->group->Close();
}

}  // namespace kestramar::relay
