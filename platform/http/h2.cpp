// HTTP/2 connections over nghttp2: the session runs on the connection's
// strand; a reader feeds it, a writer drains it, and each request stream
// runs its handler as a coroutine of its own.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <fmt/format.h>
#include <unordered_map>

#include "platform/http/internal.h"

namespace kestramar::http::internal {

namespace asio = boost::asio;

namespace {

class H2Session;

class H2Stream final : public ExchangeBase {
 public:
  H2Stream(std::shared_ptr<H2Session> s, std::int32_t id);

  Task<base::Status> FlushAsync() override;
  void Finish();
  // The stream exists before its method is known; a HEAD answer has no body.
  void SetHeadRequest(bool head) { head_ = head; }
  static ssize_t ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*);

  std::int32_t id;
  std::string method, path, authority;
  Headers req_headers;
  std::size_t header_bytes = 0;
  std::string body;
  bool too_large = false;
  bool dispatched = false;
  base::Context ctx = base::Context::Background();
  bool closed = false;  // the stream is gone (ended or reset)
  asio::steady_timer drained;

 private:
  void Submit(bool final);
  void MovePending() {
    if (pending_.empty()) return;
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
    }
    out_ += pending_;
    pending_.clear();
  }

  std::shared_ptr<H2Session> s_;
  bool submitted_ = false;
  bool finished_ = false;
  bool deferred_ = false;
  std::string out_;
  std::size_t out_off_ = 0;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<ConnState> c) : c_(std::move(c)), wake_(c_->ex) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Task<void> Run();
  void Kick() { wake_.cancel(); }

  nghttp2_session* session_ = nullptr;
  std::shared_ptr<ConnState> c_;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool done_ = false;

 private:
  static Task<void> Writer(std::shared_ptr<H2Session> self);
  static Task<void> RunStream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st);
  void Dispatch(const std::shared_ptr<H2Stream>& st);
  void UpdateIdle() {
    if (streams_.empty()) {
      c_->Arm(c_->server->opts.idle_timeout);
    } else {
      c_->Disarm();
    }
  }
  std::shared_ptr<H2Stream> Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(self->shared_from_this(), frame->hd.stream_id);
    self->streams_[frame->hd.stream_id] = st;
    self->UpdateIdle();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->Find(frame->hd.stream_id);
    if (!st || st->dispatched) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->c_->server->opts.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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
    if (!st || st->dispatched) return 0;
    if (st->body.size() + len > self->c_->server->opts.max_body_bytes) {
      st->too_large = true;
      st->body.clear();
    }
    if (!st->too_large) st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto st = self->Find(frame->hd.stream_id); st && !st->dispatched) self->Dispatch(st);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    st->closed = true;
    st->ctx.Cancel();
    st->drained.cancel();
    self->streams_.erase(id);
    self->UpdateIdle();
    return 0;
  }

  asio::steady_timer wake_;
};

H2Stream::H2Stream(std::shared_ptr<H2Session> s, std::int32_t id)
    : ExchangeBase(s->c_->ex, false), id(id), drained(s->c_->ex), s_(std::move(s)) {}

ssize_t H2Stream::ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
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
  std::size_t n = std::min(length, avail);
  std::memcpy(buf, st->out_.data() + st->out_off_, n);
  st->out_off_ += n;
  if (st->out_off_ == st->out_.size()) {
    st->out_.clear();
    st->out_off_ = 0;
    st->drained.cancel();
    if (st->finished_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

void H2Stream::Submit(bool final) {
  submitted_ = true;
  AddDefaultHeaders(out_);
  SetLengthHeaders(final, out_.size() - out_off_);
  // Field names in lower case, without the fields HTTP/2 forbids.
  std::vector<std::pair<std::string, std::string_view>> kept;
  kept.reserve(header_.size());
  for (const auto& [k, v] : header_) {
    std::string lower = k;
    for (auto& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    if (lower.empty() || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
        lower == "transfer-encoding" || lower == "upgrade" || v.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    kept.emplace_back(std::move(lower), v);
  }
  std::string status = std::to_string(status_);
  std::vector<nghttp2_nv> nva;
  nva.reserve(kept.size() + 1);
  auto add = [&nva](std::string_view n, std::string_view v) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const auto& [n, v] : kept) add(n, v);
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
  while (!closed && out_.size() > out_off_) {
    drained.expires_at(asio::steady_timer::time_point::max());
    co_await drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (closed) co_return base::Fail("http: stream closed");
  co_return base::Ok();
}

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
  st->ctx = c_->ctx.WithCancel();
  asio::co_spawn(c_->ex, RunStream(shared_from_this(), st), asio::detached);
}

Task<void> H2Session::RunStream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
  const ServerOptions& opts = self->c_->server->opts;
  Headers headers = std::move(st->req_headers);
  Request req(st->method, st->path, std::move(headers), std::move(st->body));
  req.SetHost(st->authority.empty() ? std::string(req.Header().Get("Host")) : st->authority);
  req.SetProto("HTTP/2.0");
  req.SetRemoteAddr(self->c_->remote_addr);
  req.SetTls(self->c_->tls);
  req.SetPool(opts.pool);
  req.SetContext(st->ctx);
  if (st->too_large || !DecodePath(req.RawPath())) {
    WriteError(*st, st->too_large ? 413 : 400, st->too_large ? "request body too large" : "invalid path");
    st->Finish();
    co_return;
  }
  bool abort = false;
  try {
    co_await opts.handler(*st, req);
  } catch (const AbortResponse&) {
    abort = true;
  } catch (const std::exception& e) {
    self->c_->server->Log(fmt::format("http2: panic serving {}: {}", self->c_->remote_addr, e.what()));
    abort = true;
  } catch (...) {
    abort = true;
  }
  st->ctx.Cancel();
  if (abort) {
    if (!st->closed && !self->done_) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      self->Kick();
    }
    co_return;
  }
  st->Finish();
}

Task<void> H2Session::Writer(std::shared_ptr<H2Session> self) {
  std::string out;
  for (;;) {
    if (self->done_) co_return;
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->c_->CloseNow();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      if (!self->c_->stream || self->c_->closed) co_return;
      auto [ec, n] = co_await asio::async_write(*self->c_->stream, asio::buffer(out),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->c_->CloseNow();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
      self->c_->CloseNow();
      co_return;
    }
    self->wake_.expires_at(asio::steady_timer::time_point::max());
    co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> H2Session::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    co_return;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);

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
  }
  asio::co_spawn(c_->ex, Writer(shared_from_this()), asio::detached);
  UpdateIdle();
  std::vector<char> buf(16 * 1024);
  while (ok && !c_->closed) {
    auto [ec, n] = co_await c_->stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n) < 0) break;
    Kick();
  }
  done_ = true;
  c_->on_drain = nullptr;
  c_->CloseNow();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->ctx.Cancel();
    st->drained.cancel();
  }
  streams_.clear();
  Kick();
}

}  // namespace

Task<void> ServeH2(std::shared_ptr<ConnState> c) {
  auto session = std::make_shared<H2Session>(std::move(c));
  co_await session->Run();
}

}  // namespace kestramar::http::internal
