#include "platform/http/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "platform/base/timer.h"
#include "platform/http/byte_stream.h"
#include "platform/http/h2_pump.h"

namespace kestramar::http {

namespace asio = boost::asio;

namespace {
base::Failure NotSent(std::string_view why) { return base::Failure::Of(kRequestNotSent).Wrap(why); }
}  // namespace

struct RequestBody::State {
  std::string_view view;  // bytes of the pending Write not yet taken
  std::size_t off = 0;
  bool closed = false;    // Close was called
  bool deferred = false;  // the session waits for bytes (resume it)
  std::optional<base::Failure> failed;
  std::optional<asio::steady_timer> wake;  // the pending Write's
  // Bound by Request: the connection and the stream.
  std::shared_ptr<H2Client::Impl> conn;
  std::int32_t id = 0;

  void Wake() {
    if (wake) wake->cancel();
  }
  void Fail(std::string why) {
    if (!failed) failed.emplace(std::move(why));
    Wake();
  }
  void Resume();
};

struct ResponseBody::State {
  explicit State(const asio::any_io_executor& ex) : wake(ex) {}
  std::shared_ptr<H2Client::Impl> conn;
  std::int32_t id = 0;
  int status = 0;
  Headers headers;
  bool head_done = false;
  std::deque<std::string> chunks;
  bool ended = false;         // END_STREAM came
  bool closed = false;        // the stream is gone
  bool headers_sent = false;  // our HEADERS went into the output
  bool ctx_ended = false;     // the request's context ended
  std::uint32_t error = 0;
  std::string out;  // request body still to send
  std::size_t out_off = 0;
  std::shared_ptr<RequestBody::State> streamed;
  base::Context ctx = base::Context::Background();
  base::Context::Registration on_cancel;
  asio::steady_timer wake;
  void Wake() { wake.cancel(); }
};

struct H2Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(ByteStreamPtr s, ClientOptions o)
      : stream(std::move(s)),
        opts(std::move(o)),
        writer_wake(stream->get_executor()),
        ready_wake(stream->get_executor()),
        ended_wake(stream->get_executor()) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  ByteStreamPtr stream;
  ClientOptions opts;
  // The large allocations of `session`, kept alive as long as it.
  std::shared_ptr<internal::H2MappedBlocks> blocks;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<ResponseBody::State>> streams;
  asio::steady_timer writer_wake;
  // The server's first SETTINGS came (Ready waits on ready_wake).
  bool settings_came = false;
  asio::steady_timer ready_wake;
  // The reader and the writer still running (Ended waits on ended_wake).
  int pumps = 2;
  asio::steady_timer ended_wake;
  void PumpEnded() {
    if (--pumps == 0) ended_wake.cancel();
  }
  bool done = false;
  // Streams whose HEADERS are in the batch being written.
  std::vector<std::int32_t> unwritten_heads;
  bool goaway = false;
  std::int32_t goaway_last = 0;
  // Health pings on opts.clock.
  base::Timer ping_timer;
  base::TimePoint last_rx{};
  std::uint64_t reads = 0;            // reads that brought bytes
  std::uint64_t reads_at_ping = 0;
  bool ping_outstanding = false;

  void Kick() { writer_wake.cancel(); }
  std::shared_ptr<ResponseBody::State> Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void Finish() {
    if (done) return;
    done = true;
    stream->Close();
    for (auto& [id, st] : streams) {
      st->closed = true;
      if (st->streamed) st->streamed->Fail("http2: connection closed");
      st->Wake();
    }
    streams.clear();
    Kick();
    ready_wake.cancel();
    IgnoreTimer();
  }
  void IgnoreTimer() {
    // Dropping the handle cancels a ping check still armed.
    ping_timer = base::Timer();
  }
  // Whether `st` failed before any of it reached the server.
  bool NeverReached(const ResponseBody::State& st) const {
    return !st.headers_sent || st.error == NGHTTP2_REFUSED_STREAM || (goaway && st.id > goaway_last);
  }

  // Health pings: armed on the clock, run on the stream's executor.
  void ArmPing(std::chrono::nanoseconds d) {
    ping_timer = opts.clock->After(d, [w = weak_from_this(), ex = stream->get_executor()] {
      asio::post(ex, [w] {
        if (auto self = w.lock()) self->PingDue();
      });
    });
  }
  void PingDue() {
    if (done) return;
    const auto now = opts.clock->Now();
    if (ping_outstanding) {
      if (reads > reads_at_ping) {
        ping_outstanding = false;
        const auto idle = now - last_rx;
        ArmPing(idle >= opts.ping_after ? std::chrono::nanoseconds(0) : opts.ping_after - idle);
      } else {
        Finish();  // no answer within the timeout: the peer is gone
      }
      return;
    }
    const auto idle = now - last_rx;
    if (idle < opts.ping_after) {
      ArmPing(opts.ping_after - idle);
      return;
    }
    if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr) != 0) {
      Finish();
      return;
    }
    ping_outstanding = true;
    reads_at_ping = reads;
    Kick();
    ArmPing(opts.ping_timeout);
  }
  void Received() {
    ++reads;
    if (opts.clock) last_rx = opts.clock->Now();
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto st = self->Find(frame->hd.stream_id);
    if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      for (char c : v) code = code * 10 + (c - '0');
      st->status = code;
    } else if (!n.empty() && n[0] != ':') {
      st->headers.Add(n, v);
    }
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway = true;
      self->goaway_last = frame->goaway.last_stream_id;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      self->settings_came = true;
      self->ready_wake.cancel();
      return 0;
    }
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && st->status >= 200) st->head_done = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->ended = true;
    }
    st->Wake();
    return 0;
  }
  // HEADERS gathered for the next write count as sent once a write of
  // their batch took bytes (Wrote): until then the request provably never
  // reached the server.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) self->unwritten_heads.push_back(frame->hd.stream_id);
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto* self = static_cast<Impl*>(user);
    auto st = self->Find(id);
    if (!st) {
      nghttp2_session_consume(self->session, id, len);
      return 0;
    }
    st->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
    st->Wake();
    return 0;
  }
  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    st->closed = true;
    st->error = error;
    if (st->streamed) st->streamed->Fail("http2: stream closed");
    st->Wake();
    self->streams.erase(id);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<ResponseBody::State*>(source->ptr);
    std::size_t n = std::min(length, st->out.size() - st->out_off);
    std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    if (st->out_off == st->out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(st->out);
      st->out_off = 0;
    }
    return static_cast<ssize_t>(n);
  }
  // A streamed body: what the pending Write offers, as the windows allow.
  static ssize_t ReadStreamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& b = *static_cast<ResponseBody::State*>(source->ptr)->streamed;
    if (b.off < b.view.size()) {
      std::size_t n = std::min(length, b.view.size() - b.off);
      std::memcpy(buf, b.view.data() + b.off, n);
      b.off += n;
      if (b.off == b.view.size()) {
        b.view = {};
        b.off = 0;
        b.Wake();
      }
      return static_cast<ssize_t>(n);
    }
    if (b.closed) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    b.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  bool Init() {
    blocks = internal::H2MappedBlocksOf(stream->get_executor());
    session = internal::NewH2Session(false, this,
                                     {.header = &Impl::OnHeader,
                                      .data_chunk = &Impl::OnData,
                                      .frame_recv = &Impl::OnFrameRecv,
                                      .frame_send = &Impl::OnFrameSend,
                                      .stream_close = &Impl::OnClose},
                                     *blocks);
    if (!session) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(opts.stream_window)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, opts.connection_window);
    if (opts.clock && opts.ping_after.count() > 0) {
      last_rx = opts.clock->Now();
      ArmPing(opts.ping_after);
    }
    return true;
  }

  static Task<void> Reader(std::shared_ptr<Impl> self) {
    // The writer is woken only when the input made something to send
    // (acknowledgements, window updates): a response's DATA mostly makes
    // nothing, and each needless wake re-arms the writer's timer.
    co_await internal::FeedH2Session(
        self->session, *self->stream, {}, [&self] { return self->done; },
        [&self] {
          self->Received();
          if (nghttp2_session_want_write(self->session)) self->Kick();
        },
        [] { return false; });
    self->Finish();
    self->PumpEnded();
  }

  // What the shared writer asks of this end.
  bool Done() const { return done; }
  ByteStream* Stream() { return stream.get(); }
  void First(std::string&) {}
  void Collecting(std::string*) {}  // request bodies are copied by nghttp2
  void BeforeWrite() {}
  void AfterWrite() {}
  void Wrote() {
    for (std::int32_t id : unwritten_heads) {
      if (auto st = Find(id)) st->headers_sent = true;
    }
    unwritten_heads.clear();
  }
  void Fail() { Finish(); }
  void KeepBuffers(bool) {}  // nothing kept on this end

  static Task<void> Writer(std::shared_ptr<Impl> self) {
    co_await internal::DrainH2Session(self->session, self->writer_wake, *self);
    self->PumpEnded();
  }
};

void RequestBody::State::Resume() {
  if (!conn || conn->done || !deferred) return;
  deferred = false;
  if (nghttp2_session_resume_data(conn->session, id) == 0) conn->Kick();
}

RequestBody::RequestBody() : s_(std::make_shared<State>()) {}
RequestBody::~RequestBody() = default;

Task<base::Status> RequestBody::Write(std::string_view data) {
  auto s = s_;
  if (s->closed) co_return base::Fail("http2: write after the request body was closed");
  if (s->failed) co_return base::Fail(*s->failed);
  if (!s->view.empty()) co_return base::Fail("http2: another write of the request body is pending");
  if (data.empty()) co_return base::Ok();
  if (!s->wake) s->wake.emplace(co_await asio::this_coro::executor);
  s->view = data;
  s->off = 0;
  // Whatever way this coroutine ends, the session no longer reads `data`.
  struct Forget {
    State* s;
    ~Forget() {
      s->view = {};
      s->off = 0;
    }
  } forget{s.get()};
  s->Resume();
  while (!s->view.empty() && !s->failed) {
    s->wake->expires_at(asio::steady_timer::time_point::max());
    co_await s->wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!s->view.empty()) co_return base::Fail(*s->failed);
  co_return base::Ok();
}

void RequestBody::Close() {
  if (s_->closed) return;
  s_->closed = true;
  s_->Resume();
}

H2Client::H2Client(ByteStreamPtr stream, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(stream), std::move(options))) {
  if (!impl_->Init()) {
    impl_->done = true;
    impl_->pumps = 0;
    return;
  }
  auto ex = impl_->stream->get_executor();
  asio::co_spawn(ex, Impl::Reader(impl_), asio::detached);
  asio::co_spawn(ex, Impl::Writer(impl_), asio::detached);
}

H2Client::~H2Client() { Close(); }

void H2Client::Close() {
  auto impl = impl_;
  asio::post(impl->stream->get_executor(), [impl] { impl->Finish(); });
}

bool H2Client::Done() const { return impl_->done; }

Task<void> H2Client::Ended() {
  auto impl = impl_;
  while (impl->pumps > 0) {
    impl->ended_wake.expires_at(asio::steady_timer::time_point::max());
    co_await impl->ended_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<base::Status> H2Client::Ready() {
  auto impl = impl_;
  while (!impl->settings_came && !impl->done) {
    impl->ready_wake.expires_at(asio::steady_timer::time_point::max());
    co_await impl->ready_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!impl->settings_came) co_return base::Fail("http2: the connection ended before the server's settings");
  co_return base::Ok();
}

std::optional<base::Failure> H2Client::Err() const {
  if (impl_->done) return base::Failure("http2: connection closed");
  if (impl_->goaway || nghttp2_session_check_request_allowed(impl_->session) == 0) {
    return base::Failure("http2: the server refuses new streams (GOAWAY)");
  }
  return std::nullopt;
}

bool H2Client::CanTakeRequest() const {
  if (Err()) return false;
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(impl_->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return impl_->streams.size() < limit;
}

Task<base::Result<ClientResponse>> H2Client::Request(std::string method, std::string path, std::string authority,
                                                     Headers headers, std::string body) {
  co_return co_await Request(base::Context::Background(), std::move(method), std::move(path), std::move(authority),
                             std::move(headers), std::move(body), nullptr);
}

Task<base::Result<ClientResponse>> H2Client::Request(base::Context ctx, std::string method, std::string path,
                                                     std::string authority, Headers headers, std::string body,
                                                     std::shared_ptr<RequestBody> streamed) {
  auto impl = impl_;
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  if (impl->done) co_return base::Fail(NotSent("http2: connection closed"));
  auto ex = impl->stream->get_executor();
  auto st = std::make_shared<ResponseBody::State>(ex);
  st->conn = impl;
  st->ctx = ctx;
  st->out = std::move(body);
  if (streamed) {
    st->streamed = streamed->state();
    if (st->streamed->conn) co_return base::Fail("http2: the request body belongs to another request");
  }
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", impl->opts.scheme}, {":authority", authority}, {":path", path}};
  for (const auto& [k, v] : headers) {
    std::string lower(k);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields.emplace_back(std::move(lower), v);
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                             k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = streamed ? &Impl::ReadStreamed : &Impl::ReadBody;
  const bool has_body = streamed || !st->out.empty();
  std::int32_t id = nghttp2_submit_request(impl->session, nullptr, nva.data(), nva.size(),
                                           has_body ? &prd : nullptr, nullptr);
  if (id < 0) co_return base::Fail(NotSent(std::string("http2: ") + nghttp2_strerror(id)));
  st->id = id;
  impl->streams[id] = st;
  if (st->streamed) {
    st->streamed->conn = impl;
    st->streamed->id = id;
  }
  // The end of the context resets the stream, before or after the head.
  st->on_cancel = ctx.OnCancel([w = std::weak_ptr<ResponseBody::State>(st), ex] {
    asio::post(ex, [w] {
      auto s = w.lock();
      if (!s || s->ctx_ended) return;
      s->ctx_ended = true;
      if (!s->closed && !s->conn->done) {
        nghttp2_submit_rst_stream(s->conn->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        s->conn->Kick();
      }
      if (s->streamed) s->streamed->Fail("http2: request cancelled");
      s->Wake();
    });
  });
  impl->Kick();
  while (!st->head_done && !st->closed && !st->ctx_ended) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (st->ctx_ended) co_return base::Fail(ctx.Err().value_or(base::Failure::Of(base::kCanceled)));
  if (!st->head_done) {
    std::string why = st->error ? "http2: stream reset (" + std::string(nghttp2_http2_strerror(st->error)) + ")"
                                : std::string(impl->done ? "http2: connection closed"
                                                         : "http2: stream closed before the response");
    if (impl->NeverReached(*st)) co_return base::Fail(NotSent(why));
    co_return base::Fail(std::move(why));
  }
  ClientResponse r;
  r.status = st->status;
  r.headers = st->headers;
  r.body = std::make_unique<ResponseBody>(st);
  co_return r;
}

ResponseBody::~ResponseBody() {
  // An unfinished body is cancelled.
  auto s = s_;
  if (!s || s->closed || s->conn->done) return;
  asio::post(s->conn->stream->get_executor(), [s] {
    if (s->closed || s->conn->done) return;
    nghttp2_submit_rst_stream(s->conn->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    s->conn->Kick();
  });
}

Task<base::Result<std::string>> ResponseBody::Next() {
  auto s = s_;
  for (;;) {
    if (s->ctx_ended) co_return base::Fail(s->ctx.Err().value_or(base::Failure::Of(base::kCanceled)));
    if (!s->chunks.empty()) {
      std::string c = std::move(s->chunks.front());
      s->chunks.pop_front();
      if (!s->conn->done) {
        // The writer wakes only when giving the bytes back made a window
        // update to send (with large windows, one in many chunks).
        nghttp2_session_consume(s->conn->session, s->id, c.size());
        if (nghttp2_session_want_write(s->conn->session)) s->conn->Kick();
      }
      co_return c;
    }
    if (s->ended) co_return std::string();
    if (s->closed || s->conn->done) {
      co_return base::Fail(s->error ? "http2: stream reset (" + std::string(nghttp2_http2_strerror(s->error)) + ")"
                                    : std::string("http2: connection closed"));
    }
    s->wake.expires_at(asio::steady_timer::time_point::max());
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<base::Result<std::string>> ResponseBody::ReadAll() {
  std::string all;
  for (;;) {
    auto c = co_await Next();
    if (!c) co_return base::Fail(c.error());
    if (c->empty()) co_return all;
    all += *c;
  }
}

Task<base::Result<ResponseBody::Limited>> ResponseBody::ReadUpTo(std::size_t limit) {
  Limited out;
  for (;;) {
    auto c = co_await Next();
    if (!c) co_return base::Fail(c.error());
    if (c->empty()) co_return out;
    if (out.data.size() + c->size() > limit) {
      out.data.append(*c, 0, limit - out.data.size());
      out.more = true;
      co_return out;
    }
    out.data += *c;
  }
}

}  // namespace kestramar::http
