// HTTP/2 connections over nghttp2: the session runs on the connection's
// strand; a reader feeds it, a writer drains it, and each request stream
// runs its handler as a coroutine of its own.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "platform/base/decimal.h"
#include "platform/http/h2_pump.h"
#include "platform/http/internal.h"

namespace kestramar::http::internal {

namespace asio = boost::asio;

namespace {

constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1 << 20;
// After the response, at most this much of an unread request body is
// received and dropped; a longer rest is refused with RST_STREAM.
constexpr std::uint64_t kDropLimit = 1 << 20;
// The header fields of all open streams together may take this many times
// the limit of one request's.
constexpr std::size_t kConnectionHeaderFactor = 4;
// Frames that oblige an answer (SETTINGS and PING without ACK): a burst of
// kControlBurst, then kControlRate a second.
constexpr double kControlBurst = 1000;
constexpr double kControlRate = 100;
// Streams the client resets before they were answered: a burst of
// kResetBurst, then kResetRate a second.
constexpr double kResetBurst = 1000;
constexpr double kResetRate = 33;
// Response header fields listed for the library without allocating: most
// responses carry fewer.
constexpr std::size_t kInlineFields = 16;
// The bytes of their lower-case names held without allocating.
constexpr std::size_t kInlineNameBytes = 256;
// Response body buffers of ended streams that a busy connection keeps for
// its next streams: at most this many, each of at most this capacity.
constexpr std::size_t kSpareBodies = 16;
constexpr std::size_t kSpareBodyCapacity = 32 * 1024;
// The read buffer of a busy connection, part of its session.
constexpr std::size_t kBusyReadBytes = 512;

// A token bucket: `burst` frames at once, then `rate` a second.
//
// A peer that sends more control frames than it could need, typically
// without reading the answers, is cut. The count is our own: nghttp2 only
// sees a flood while its answers wait unsent in its queue, which depends
// on how reads and writes interleave, and the kernel's send buffer can
// take a whole flood's answers without the writer ever waiting.
//
// Resets are counted here too, and only those of streams not yet answered
// (H2Stream::Answered): a handler started for nothing is what a
// rapid-reset flood costs us. nghttp2's own count takes every RST_STREAM,
// also those of clients that reset each stream once they have its answer
// (libcurl reusing one connection), and so cut such a client with GOAWAY
// INTERNAL_ERROR after about its thousandth request.
class FrameBudget {
 public:
  FrameBudget(double burst, double rate) : burst_(burst), rate_(rate), tokens_(burst) {}
  // Takes one frame's worth at `now` (steady nanoseconds); false when none is left.
  bool Take(std::int64_t now) {
    if (last_ != 0) {
      tokens_ = std::min(burst_, tokens_ + static_cast<double>(now - last_) * 1e-9 * rate_);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_, rate_;
  double tokens_;
  std::int64_t last_ = 0;
};

class H2Session;
class H2Stream;

// The open streams of a session by id. A connection has few open at once
// (at most the limit it advertises) and the client's ids only grow, so a
// sorted array, appended to, serves where a hash table took a node of its
// own for every stream.
class StreamTable {
 public:
  using Entry = std::pair<std::int32_t, std::shared_ptr<H2Stream>>;
  std::size_t size() const { return entries_.size(); }
  std::shared_ptr<H2Stream> Find(std::int32_t id) const {
    auto it = Lower(entries_, id);
    return it != entries_.end() && it->first == id ? it->second : nullptr;
  }
  void Add(std::int32_t id, std::shared_ptr<H2Stream> st) {
    auto it = Lower(entries_, id);
    if (it != entries_.end() && it->first == id) {
      it->second = std::move(st);
      return;
    }
    entries_.insert(it, Entry{id, std::move(st)});
  }
  void Erase(std::int32_t id) {
    auto it = Lower(entries_, id);
    if (it != entries_.end() && it->first == id) entries_.erase(it);
  }
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  void clear() { entries_.clear(); }

 private:
  // The first entry whose id is not below `id`.
  template <class Entries>
  static decltype(std::declval<Entries&>().begin()) Lower(Entries& entries, std::int32_t id) {
    return std::lower_bound(entries.begin(), entries.end(), id,
                            [](const Entry& e, std::int32_t key) { return e.first < key; });
  }
  std::vector<Entry> entries_;
};

// nghttp2 calls back from C code, through which nothing may be thrown: a
// callback that throws fails the connection instead.
template <auto Fn>
struct NoThrow;
template <class... Args, int (*Fn)(Args...)>
struct NoThrow<Fn> {
  static int Call(Args... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

// Logs what escaped a stream's or the writer's coroutine.
auto LogEscape(std::shared_ptr<ConnState> c) {
  return [c = std::move(c)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      c->server->Log(fmt::format("http2: connection from {} failed: {}", c->remote_addr, ex.what()));
    } catch (...) {
      c->server->Log(fmt::format("http2: connection from {} failed", c->remote_addr));
    }
    c->CloseNow();
  };
}

// A stream's timer, made on its first wait: most streams never wait, and
// making a timer looks its service up under the execution context's lock.
class LazyTimer {
 public:
  asio::steady_timer& Get(const asio::any_io_executor& ex) {
    if (!timer_) timer_.emplace(ex);
    return *timer_;
  }
  void cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<asio::steady_timer> timer_;
};

class H2Stream final : public ExchangeBase, public BodySource {
 public:
  H2Stream(H2Session* s, std::int32_t id);

  Task<base::Status> FlushAsync() override;
  base::Status SetReadDeadline(std::chrono::steady_clock::time_point t) override {
    read_deadline_ = t;
    body_wait.cancel();
    return base::Ok();
  }
  base::Status SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    write_deadline_ = t;
    drained.cancel();
    return base::Ok();
  }
  bool RaiseStreamLimit(std::uint32_t streams) override;
  void Finish();
  // The handler is done and the client could see its answer begin. (A
  // handler may well be done before a reset that came with its request is
  // read, since handlers start at once and the reset is in the same read.)
  bool Answered() const { return finished_ && head_sent; }
  // The stream exists before its method is known; a HEAD answer has no body.
  void SetHeadRequest(bool head) { head_ = head; }
  // The buffer the handler's body is written into, lent by the session,
  // and given back once the stream has ended and its body is out.
  void LendBodyBuffer(std::string buf) { pending_ = std::move(buf); }
  std::string ReturnBodyBuffer() {
    out_off_ = 0;
    out_.clear();
    return std::move(out_);
  }
  // Response DATA: ReadData sizes each frame and SendData appends it to the
  // writer's batch straight from the stream's buffer, which saves nghttp2's
  // copy of every body byte into its frame buffer.
  static ssize_t ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*);
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void* user);

  // The request body, as the handler reads it.
  std::optional<std::uint64_t> Remaining() const override;
  bool Done() const override { return body_ended && in_off == inbuf.size(); }
  Task<base::Result<std::size_t>> ReadSome(char* out, std::size_t size) override;
  std::optional<std::string_view> HeldWhole() const override;
  void TakeHeld() override { Consumed(inbuf.size() - in_off); }

  std::int32_t id;
  std::string method, path, authority;
  Headers req_headers;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  std::optional<base::Context> ctx;  // from when the handler is dispatched
  bool closed = false;  // the stream is gone (ended or reset)
  bool busy = false;    // its handler runs, waiting neither on the client nor on flow control
  LazyTimer drained;

  // Request body bytes received and not yet read; they hold the stream's
  // flow-control window until read.
  std::string inbuf;
  std::size_t in_off = 0;
  bool body_ended = false;  // the client ended its side of the stream
  bool response_done = false;  // answered with the body unfinished: the rest is dropped
  bool head_sent = false;      // the response's HEADERS went out
  std::optional<std::uint64_t> declared;  // content-length, when sent
  std::uint64_t body_read = 0;
  LazyTimer body_wait;
  std::optional<BodyPace> pace;  // from the first wait for the body

 private:
  // The handler took `n` bytes of the body held in `inbuf`.
  void Consumed(std::size_t n);
  void Submit(bool final);
  void MovePending() {
    if (pending_.empty()) return;
    if (out_off_ == out_.size()) {
      // Nothing of the last flush is left: the buffers trade places
      // instead of the bytes being copied.
      out_.clear();
      out_off_ = 0;
      out_.swap(pending_);
      return;
    }
    out_ += pending_;
    pending_.clear();
  }

  // Not owned: the session owns its streams, and whatever runs a stream's
  // handler holds the session.
  H2Session* s_;
  bool submitted_ = false;
  bool finished_ = false;
  bool deferred_ = false;
  // Set by the handler: they replace the body pace and the endless wait
  // for the client's window.
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::chrono::steady_clock::time_point write_deadline_ = std::chrono::steady_clock::time_point::max();
  std::string out_;
  std::size_t out_off_ = 0;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<ConnState> c)
      : c_(std::move(c)), wake_(c_->ex), writer_ended_(c_->ex, asio::steady_timer::time_point::max()) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Task<void> Run();
  void Kick() { wake_.cancel(); }
  bool PingEnabled() const { return c_->server->opts.clock && c_->ping_interval.count() > 0; }
  // What the client is told it may open at once: the most its
  // connection's limit can be raised to.
  std::uint32_t AdvertisedStreams() const {
    const ServerOptions& o = c_->server->opts;
    return std::max(o.max_concurrent_streams, o.max_raised_streams);
  }
  bool RaiseStreamLimit(std::uint32_t streams) {
    const std::uint32_t to = std::min(streams, c_->server->opts.max_raised_streams);
    std::uint32_t now = stream_limit_.load(std::memory_order_relaxed);
    while (now < to && !stream_limit_.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
    }
    return std::max(now, to) >= streams;
  }

  // Idleness: the connection is idle while no stream's handler is busy, and
  // the idle time-out runs from the last progress (a stream opened or
  // closed, body bytes in, response bytes out). A stream whose handler
  // waits on flow control or on the client's body is not busy.
  void SetBusy(H2Stream& st, bool busy) {
    if (busy && st.closed) return;
    if (st.busy == busy) return;
    st.busy = busy;
    busy_ += busy ? 1 : -1;
    UpdateIdle();
  }
  void Progress() {
    if (busy_ == 0) c_->Arm(c_->server->opts.idle_timeout);
  }
  // Gives back the window of body bytes nobody will read.
  void ReleaseUnread(H2Stream& st) {
    std::size_t left = st.inbuf.size() - st.in_off;
    if (left > 0 && session_) nghttp2_session_consume_connection(session_, left);
    std::string().swap(st.inbuf);
    st.in_off = 0;
  }

  // The health check: a PING after ping_interval without incoming frames,
  // and the connection closed when no ACK came within ping_timeout.
  void FrameIn() {
    if (const base::Clock* clock = c_->server->opts.clock) last_in_ = clock->Now();
  }
  void ArmPingCheck(std::chrono::nanoseconds after) {
    const base::Clock* clock = c_->server->opts.clock;
    std::weak_ptr<H2Session> weak = weak_from_this();
    auto ex = c_->ex;
    ping_check_ = clock->After(after, [weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->PingCheck();
      });
    });
  }
  void PingCheck() {
    if (done_ || !session_) return;
    const auto& opts = c_->server->opts;
    auto silent = opts.clock->Now() - last_in_;
    if (silent < c_->ping_interval) {
      ArmPingCheck(c_->ping_interval - silent);
      return;
    }
    if (!ping_timeout_.Pending()) {
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      Kick();
      std::weak_ptr<H2Session> weak = weak_from_this();
      auto ex = c_->ex;
      ping_timeout_ = opts.clock->After(opts.ping_timeout, [weak, ex] {
        asio::post(ex, [weak] {
          auto self = weak.lock();
          if (!self || self->done_) return;
          self->c_->server->Log(fmt::format("http2: PING to {} not answered; closing", self->c_->remote_addr));
          self->c_->CloseNow();
        });
      });
    }
    ArmPingCheck(c_->ping_interval);
  }

  // The large allocations of session_, kept alive as long as it.
  std::shared_ptr<H2MappedBlocks> blocks_;
  nghttp2_session* session_ = nullptr;
  std::string* sink_ = nullptr;  // the writer's batch while it gathers output
  std::shared_ptr<ConnState> c_;
  base::TimePoint last_in_{};
  base::Timer ping_check_;
  base::Timer ping_timeout_;
  StreamTable streams_;
  // The streams this connection's client may have open: the server's
  // limit until a handler raises it.
  std::atomic<std::uint32_t> stream_limit_{c_->server->opts.max_concurrent_streams};
  bool done_ = false;
  bool flooded_ = false;
  bool keep_buffers_ = false;  // the writer says the connection is busy
  // While it is, the body buffers of ended streams, lent to the next ones
  // so that their answers take no fresh memory (see DrainH2Session).
  std::vector<std::string> spare_bodies_;
  // Where a busy connection's reads go first (FeedH2Session): a few
  // small requests' worth.
  std::array<std::uint8_t, kBusyReadBytes> busy_read_;
  FrameBudget control_{kControlBurst, kControlRate};
  FrameBudget resets_{kResetBurst, kResetRate};
  int busy_ = 0;
  std::size_t header_bytes_ = 0;  // of the open streams
  // Streams whose request head is complete and whose handler has yet to
  // start: handlers start once nghttp2 has taken the whole read, so that a
  // body that came with the head is there when the handler reads it
  // (started from within the read, at the head, its first read would wait
  // for bytes a few frames further on in the same buffer).
  std::vector<std::shared_ptr<H2Stream>> starting_;

 private:
  struct WriterHooks;
  static Task<void> Writer(std::shared_ptr<H2Session> self);
  static Task<void> RunStream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st);
  void Dispatch(const std::shared_ptr<H2Stream>& st);
  // Starts the handlers of the streams dispatched during the last input.
  void StartHandlers();
  // GOAWAY, after which nghttp2 answers nothing more and the writer closes
  // the connection once it went out.
  void Flooded(std::string_view what) {
    flooded_ = true;
    c_->server->Log(fmt::format("http2: {} flood from {}", what, c_->remote_addr));
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  void UpdateIdle() {
    if (busy_ == 0) {
      c_->Arm(c_->server->opts.idle_timeout);
    } else {
      c_->Disarm();
    }
  }
  std::shared_ptr<H2Stream> Find(std::int32_t id) {
    return streams_.Find(id);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Past the process's body budget, or past the streams the client was
    // told it may have open, no new stream is taken; the others go on.
    if (self->c_->server->opts.body_budget->Exhausted() ||
        self->streams_.size() >= self->stream_limit_.load(std::memory_order_relaxed)) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto st = std::make_shared<H2Stream>(self, frame->hd.stream_id);
    if (!self->spare_bodies_.empty()) {
      st->LendBodyBuffer(std::move(self->spare_bodies_.back()));
      self->spare_bodies_.pop_back();
    }
    self->streams_.Add(frame->hd.stream_id, st);
    self->Progress();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->Find(frame->hd.stream_id);
    if (!st || st->dispatched) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    std::size_t add = namelen + valuelen + 32;
    st->header_bytes += add;
    self->header_bytes_ += add;
    const std::size_t limit = self->c_->server->opts.max_header_bytes;
    // One request's header, and the headers of all open streams together.
    if (st->header_bytes > limit || self->header_bytes_ > kConnectionHeaderFactor * limit) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (n == "cookie" && st->req_headers.Has("cookie")) {
      // Clients may split cookies into several fields; one field again.
      std::string merged = std::string(st->req_headers.Get("cookie")) + "; " + std::string(v);
      st->req_headers.Set("cookie", merged);
    } else if (!n.empty() && n[0] != ':') {
      st->req_headers.Add(n, v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->Find(id);
    if (!st || st->body_ended) {
      if (self->session_) nghttp2_session_consume_connection(self->session_, len);
      return 0;
    }
    if (st->response_done) {
      nghttp2_session_consume(self->session_, id, len);
      st->body_read += len;
      return 0;
    }
    // At most the stream's window: the client may send no more until the
    // handler reads.
    if (st->in_off == st->inbuf.size()) {
      st->inbuf.clear();
      st->in_off = 0;
    }
    st->inbuf.append(reinterpret_cast<const char*>(data), len);
    st->body_wait.cancel();
    self->Progress();
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    self->FrameIn();
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) self->ping_timeout_.Cancel();
    if ((frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_PING) &&
        !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self->flooded_ && !self->control_.Take(SteadyNanos())) {
      self->Flooded("control frame");
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Called before nghttp2 closes the stream: it is still ours to judge.
      auto st = self->Find(frame->hd.stream_id);
      if (st && !st->Answered() && !self->flooded_ && !self->resets_.Take(SteadyNanos())) self->Flooded("stream reset");
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->body_ended = true;
      st->body_wait.cancel();
    }
    // The handler starts once the request's header block is complete; it
    // reads the body (if any) as it wants.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->dispatched) {
      self->Dispatch(st);
    }
    return 0;
  }

  // After the response ended, a request body still coming is turned away.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) st->head_sent = true;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || st->body_ended) return 0;
    // What is left of the body is dropped as it comes (some clients take a
    // reset of an unfinished upload for a failure); a long rest is cut.
    st->response_done = true;
    std::size_t left = st->inbuf.size() - st->in_off;
    if (left > 0) nghttp2_session_consume(session, st->id, left);
    std::string().swap(st->inbuf);
    st->in_off = 0;
    if (auto rest = st->Remaining(); !rest || *rest > kDropLimit) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    self->SetBusy(*st, false);
    self->header_bytes_ -= st->header_bytes;
    st->closed = true;
    if (st->ctx) st->ctx->Cancel();
    st->drained.cancel();
    st->body_wait.cancel();
    self->ReleaseUnread(*st);
    // Nothing reads the stream's output any more.
    if (self->keep_buffers_ && self->spare_bodies_.size() < kSpareBodies) {
      std::string buf = st->ReturnBodyBuffer();
      if (buf.capacity() >= 1024 && buf.capacity() <= kSpareBodyCapacity) self->spare_bodies_.push_back(std::move(buf));
    }
    self->streams_.Erase(id);
    self->Progress();
    return 0;
  }

  asio::steady_timer wake_;
  // Cancelled once the writer has let go of the stream.
  asio::steady_timer writer_ended_;
  bool writer_running_ = false;
};

H2Stream::H2Stream(H2Session* s, std::int32_t id)
    : ExchangeBase(s->c_->ex, false), id(id), s_(s) {}

std::optional<std::uint64_t> H2Stream::Remaining() const {
  if (!declared) return std::nullopt;
  return *declared > body_read ? *declared - body_read : 0;
}

Task<base::Result<std::size_t>> H2Stream::ReadSome(char* out, std::size_t size) {
  const ServerOptions& opts = s_->c_->server->opts;
  bool expired = false;
  for (;;) {
    if (closed || s_->done_) co_return base::Fail(kBodyBroken);
    std::size_t avail = inbuf.size() - in_off;
    if (avail > 0) {
      std::size_t n = std::min(size, avail);
      std::memcpy(out, inbuf.data() + in_off, n);
      Consumed(n);
      co_return n;
    }
    if (body_ended) co_return std::size_t{0};
    if (read_deadline_) {
      if (std::chrono::steady_clock::now() >= *read_deadline_) co_return base::Fail(kBodyTimeout);
      s_->SetBusy(*this, false);
      asio::steady_timer& wait = body_wait.Get(s_->c_->ex);
      wait.expires_at(*read_deadline_);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      s_->SetBusy(*this, true);
      continue;
    }
    if (expired) {
      nghttp2_submit_rst_stream(s_->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      s_->Kick();
      co_return base::Fail(kBodyTimeout);
    }
    if (!pace) pace.emplace(opts.body_read_timeout, opts.min_body_rate, Remaining());
    s_->SetBusy(*this, false);
    const std::int64_t started = SteadyNanos();
    asio::steady_timer& wait = body_wait.Get(s_->c_->ex);
    wait.expires_after(pace->Allowance());
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    s_->SetBusy(*this, true);
    expired = !ec;
    if (!expired) {
      const std::size_t got = inbuf.size() - in_off;
      auto left = Remaining();
      if (left) left = *left > got ? *left - got : 0;
      pace->Record(std::chrono::nanoseconds(SteadyNanos() - started), got, left);
    }
  }
}

std::optional<std::string_view> H2Stream::HeldWhole() const {
  if (!body_ended || closed || s_->done_) return std::nullopt;
  return std::string_view(inbuf).substr(in_off);
}

void H2Stream::Consumed(std::size_t n) {
  if (n == 0) return;
  in_off += n;
  body_read += n;
  if (in_off == inbuf.size()) {
    // Large buffers are not kept between reads.
    if (inbuf.capacity() > 64 * 1024) {
      std::string().swap(inbuf);
    } else {
      inbuf.clear();
    }
    in_off = 0;
  }
  // The bytes are the handler's now: the client may send as many more
  // (the writer is woken when that makes a window update to send).
  nghttp2_session_consume(s_->session_, id, n);
  if (nghttp2_session_want_write(s_->session_)) s_->Kick();
}

ssize_t H2Stream::ReadData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::size_t avail = st->out_.size() - st->out_off_;
  if (avail == 0) {
    if (st->finished_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // nghttp2 calls SendData for this frame before it asks for the next.
  std::size_t n = std::min(length, avail);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == avail && st->finished_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Stream::SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  // No padding is asked for, so a frame is its header and its data.
  if (!self->sink_ || frame->data.padlen != 0 || length > st->out_.size() - st->out_off_) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  AppendOutput(*self->sink_, reinterpret_cast<const char*>(framehd), 9);
  AppendOutput(*self->sink_, st->out_.data() + st->out_off_, length);
  st->out_off_ += length;
  self->Progress();
  if (st->out_off_ == st->out_.size()) {
    st->out_.clear();
    st->out_off_ = 0;
    st->drained.cancel();
  }
  // A full batch goes out before nghttp2 makes more frames.
  return self->sink_->size() >= kOutputBatch ? NGHTTP2_ERR_PAUSE : 0;
}

void H2Stream::Submit(bool final) {
  submitted_ = true;
  AddDefaultHeaders(out_);
  SetLengthHeaders(final, out_.size() - out_off_);
  // Field names in lower case, without the fields HTTP/2 forbids and those
  // that HTTP/1.1 drops as breaking the framing (a client resets a stream
  // whose field name holds a colon). The lower-case names are written into
  // one buffer sized for all of them up front, so that the entries can
  // point into it (on the stack for the usual few fields); the library
  // copies the list when the response is submitted.
  std::size_t names_size = 0;
  for (const auto& field : header_) names_size += field.first.size();
  boost::container::small_vector<char, kInlineNameBytes> names(names_size);
  const auto status = fmt::format_int(status_);
  boost::container::small_vector<nghttp2_nv, kInlineFields> nva;
  nva.reserve(header_.size() + 1);
  auto add = [&nva](std::string_view n, std::string_view v) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", {status.data(), status.size()});
  std::size_t at = 0;
  for (const auto& [k, v] : header_) {
    char* out = names.data() + at;
    for (std::size_t i = 0; i < k.size(); ++i) {
      const char ch = k[i];
      out[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
    }
    const std::string_view lower(out, k.size());
    at += k.size();
    if (lower.empty() || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
        lower == "transfer-encoding" || lower == "upgrade" || BreaksField(lower, true) || BreaksField(v, false)) {
      continue;
    }
    add(lower, v);
  }
  bool body = BodyAllowed() && !head_ && (!final || out_.size() > out_off_);
  nghttp2_data_provider prd{};
  prd.source.ptr = this;
  prd.read_callback = &H2Stream::ReadData;
  nghttp2_submit_response(s_->session_, id, nva.data(), nva.size(), body ? &prd : nullptr);
}

Task<base::Status> H2Stream::FlushAsync() {
  if (status_ == 0) status_ = 200;
  streamed_ = true;
  if (closed || s_->done_) co_return base::Fail("http: stream closed");
  MovePending();
  if (!submitted_) {
    Submit(false);
  } else if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(s_->session_, id);
  }
  s_->Kick();
  // Waiting for the client's window is not progress.
  s_->SetBusy(*this, false);
  bool late = false;
  while (!closed && out_.size() > out_off_) {
    if (std::chrono::steady_clock::now() >= write_deadline_) {
      late = true;
      break;
    }
    asio::steady_timer& wait = drained.Get(s_->c_->ex);
    wait.expires_at(write_deadline_);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s_->SetBusy(*this, true);
  if (closed) co_return base::Fail("http: stream closed");
  if (late) co_return base::Fail(kWriteTimeout);
  co_return base::Ok();
}

bool H2Stream::RaiseStreamLimit(std::uint32_t streams) { return s_->RaiseStreamLimit(streams); }

void H2Stream::Finish() {
  if (status_ == 0) status_ = 200;
  finished_ = true;
  if (closed || s_->done_) return;
  MovePending();
  if (!submitted_) {
    Submit(true);
  } else if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(s_->session_, id);
  }
  s_->Kick();
}

void H2Session::Dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched = true;
  st->SetHeadRequest(st->method == "HEAD");
  st->ctx.emplace(c_->ctx.WithCancel());
  if (auto cl = st->req_headers.Get("content-length"); !cl.empty()) {
    if (auto v = base::ParseDecimal<std::uint64_t>(cl)) st->declared = *v;
  }
  SetBusy(*st, true);
  starting_.push_back(st);
}

void H2Session::StartHandlers() {
  if (starting_.empty()) return;
  // A handler may run at once, up to its first wait; none adds to the list
  // meanwhile, since nothing reads input while the list is walked.
  std::vector<std::shared_ptr<H2Stream>> start;
  start.swap(starting_);
  for (auto& st : start) asio::co_spawn(c_->ex, RunStream(shared_from_this(), std::move(st)), LogEscape(c_));
  start.clear();
  if (starting_.empty()) starting_.swap(start);  // keeps the list's room
}

Task<void> H2Session::RunStream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
  const ServerOptions& opts = self->c_->server->opts;
  Headers headers = std::move(st->req_headers);
  Request req(*st->ctx, st->method, st->path, std::move(headers));
  req.SetHost(st->authority.empty() ? std::string(req.Header().Get("Host")) : st->authority);
  req.SetProto("HTTP/2.0");
  req.SetRemoteAddr(self->c_->remote_addr);
  req.SetTls(self->c_->tls);
  req.SetPool(opts.pool);
  req.SetBodyLimit(opts.max_body_bytes);
  // A body that has already come whole is read from the stream too.
  if (!st->Done()) req.SetBodySource(st.get(), opts.body_budget.get());
  if (!DecodePath(req.RawPath())) {
    WriteError(*st, 400, "invalid path");
    st->Finish();
    self->SetBusy(*st, false);
    co_return;
  }
  bool abort = false;
  try {
    co_await opts.handler(*st, req);
  } catch (const AbortResponse&) {
    abort = true;
  } catch (const std::exception& e) {
    self->c_->server->Log(
        fmt::format("http2: panic serving {} for {}: {}", DescribeRequest(req), self->c_->remote_addr, e.what()));
    abort = true;
  } catch (...) {
    self->c_->server->Log(fmt::format("http2: panic serving {} for {}", DescribeRequest(req), self->c_->remote_addr));
    abort = true;
  }
  st->ctx->Cancel();
  self->SetBusy(*st, false);
  if (abort) {
    if (!st->closed && !self->done_) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      self->Kick();
    }
    co_return;
  }
  st->Finish();
}

// nghttp2 answers a stream past its own SETTINGS_MAX_CONCURRENT_STREAMS with
// a connection error (GOAWAY PROTOCOL_ERROR), which would end every other
// stream of the connection, where HTTP/2 asks for the refusal of that one
// stream. So nghttp2 is given a larger limit (kNghttp2StreamLimit times
// ours, a hard bound for clients that ignore the setting), the client is
// told ours by rewriting the value in the server's first SETTINGS frame,
// and OnBeginHeaders refuses a stream past it with RST_STREAM
// REFUSED_STREAM. `out` starts with that frame.
constexpr std::uint32_t kNghttp2StreamLimit = 2;

void AdvertiseStreamLimit(std::string& out, std::uint32_t limit) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(out[i])); };
  if (out.size() < 9 || byte(3) != NGHTTP2_SETTINGS || byte(4) != 0) return;
  const std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  if (out.size() < 9 + len) return;
  for (std::size_t off = 9; off + 6 <= 9 + len; off += 6) {
    if (((byte(off) << 8) | byte(off + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) out[off + 2 + i] = static_cast<char>((limit >> (24 - 8 * i)) & 0xff);
  }
}

// What the shared writer asks of the server's end: a client that takes no
// byte for the write time-out is cut, and the first SETTINGS tells it our
// stream limit.
struct H2Session::WriterHooks {
  H2Session& s;
  bool Done() const { return s.done_; }
  ByteStream* Stream() { return !s.c_->stream || s.c_->closed ? nullptr : s.c_->stream.get(); }
  void First(std::string& out) { AdvertiseStreamLimit(out, s.AdvertisedStreams()); }
  void Collecting(std::string* out) { s.sink_ = out; }
  void BeforeWrite() { s.c_->ArmWrite(s.c_->server->opts.write_timeout); }
  void AfterWrite() { s.c_->DisarmWrite(); }
  void Wrote() {}
  void Fail() { s.c_->CloseNow(); }
  void KeepBuffers(bool keep) {
    s.keep_buffers_ = keep;
    if (!keep) std::vector<std::string>().swap(s.spare_bodies_);
    if (ByteStream* stream = Stream()) stream->KeepBuffers(keep);
  }
};

Task<void> H2Session::Writer(std::shared_ptr<H2Session> self) {
  struct Ended {
    H2Session& s;
    ~Ended() {
      s.writer_running_ = false;
      s.writer_ended_.cancel();
    }
  } ended{*self};
  WriterHooks hooks{*self};
  co_await DrainH2Session(self->session_, self->wake_, hooks);
}

Task<void> H2Session::Run() {
  // Window updates follow what handlers read, so unread bodies stop the
  // client instead of filling our memory.
  blocks_ = H2MappedBlocksOf(c_->ex);
  session_ = NewH2Session(true, this,
                          {.begin_headers = NoThrow<&H2Session::OnBeginHeaders>::Call,
                           .header = NoThrow<&H2Session::OnHeader>::Call,
                           .data_chunk = NoThrow<&H2Session::OnDataChunk>::Call,
                           .frame_recv = NoThrow<&H2Session::OnFrameRecv>::Call,
                           .frame_send = NoThrow<&H2Session::OnFrameSend>::Call,
                           .stream_close = NoThrow<&H2Session::OnStreamClose>::Call,
                           .send_data = NoThrow<&H2Stream::SendData>::Call},
                          *blocks_);
  if (!session_) co_return;
  // One connection's unread request bodies are bounded by the connection
  // window, kConnectionWindow (1 MiB) in all, whatever the number of
  // streams (at most max_concurrent_streams, each with at most kStreamWindow unread);
  // bodies read whole count against the process's body budget instead.
  const std::uint32_t streams = AdvertisedStreams();
  const std::uint32_t hard = streams > UINT32_MAX / kNghttp2StreamLimit ? UINT32_MAX : streams * kNghttp2StreamLimit;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, hard},  // the client is told `streams` (AdvertiseStreamLimit)
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  H2Session* raw = this;
  c_->on_drain = [raw] {
    if (raw->done_ || !raw->session_) return;
    nghttp2_submit_goaway(raw->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(raw->session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    raw->Kick();
  };
  if (c_->draining) c_->on_drain();

  bool ok = true;
  if (!c_->preread.empty()) {
    ok = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(c_->preread.data()),
                                  c_->preread.size()) >= 0;
    c_->preread.clear();
    StartHandlers();
  }
  writer_running_ = true;
  asio::co_spawn(c_->ex, Writer(shared_from_this()), LogEscape(c_));
  UpdateIdle();
  if (PingEnabled()) {
    FrameIn();
    ArmPingCheck(c_->ping_interval);
  }
  if (ok) {
    co_await FeedH2Session(
        session_, *c_->stream, busy_read_, [this] { return c_->closed; },
        [this] {
          StartHandlers();
          Kick();
        },
        // Not over our TLS stream, which would hold a ciphertext buffer
        // for a read pending while the connection goes quiet, where it
        // holds none for a wait.
        [this] { return keep_buffers_ && !c_->tls; });
  }
  done_ = true;
  starting_.clear();
  ping_check_.Cancel();
  ping_timeout_.Cancel();
  c_->on_drain = nullptr;
  c_->CloseNow();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->ctx) st->ctx->Cancel();
    st->drained.cancel();
    st->body_wait.cancel();
  }
  streams_.clear();
  Kick();
  // The connection ends only once its writer has: a write still in flight
  // holds the stream, and the owner may stop the loop as soon as the end
  // is told, which would leave that write and its stream behind.
  if (writer_running_) co_await writer_ended_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Task<void> ServeH2(std::shared_ptr<ConnState> c) {
  auto session = std::make_shared<H2Session>(std::move(c));
  co_await session->Run();
}

}  // namespace kestramar::http::internal
