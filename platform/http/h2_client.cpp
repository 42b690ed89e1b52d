#include "platform/http/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "platform/http/byte_stream.h"
#include "platform/http/h2_pump.h"

namespace kestramar::http {

namespace asio = boost::asio;

struct ResponseBody::State {
  explicit State(const asio::any_io_executor& ex) : wake(ex) {}
  std::shared_ptr<H2Client::Impl> conn;
  std::int32_t id = 0;
  int status = 0;
  Headers headers;
  bool head_done = false;
  std::deque<std::string> chunks;
  bool ended = false;   // END_STREAM came
  bool closed = false;  // the stream is gone
  std::uint32_t error = 0;
  std::string out;  // request body still to send
  std::size_t out_off = 0;
  asio::steady_timer wake;
  void Wake() { wake.cancel(); }
};

struct H2Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(ByteStreamPtr s, ClientOptions o) : stream(std::move(s)), opts(o), writer_wake(stream->get_executor()) {}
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
  bool done = false;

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
      st->Wake();
    }
    streams.clear();
    Kick();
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

  bool Init() {
    blocks = internal::H2MappedBlocksOf(stream->get_executor());
    session = internal::NewH2Session(false, this,
                                     {.header = &Impl::OnHeader,
                                      .data_chunk = &Impl::OnData,
                                      .frame_recv = &Impl::OnFrameRecv,
                                      .stream_close = &Impl::OnClose},
                                     *blocks);
    if (!session) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(opts.stream_window)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, opts.connection_window);
    return true;
  }

  static Task<void> Reader(std::shared_ptr<Impl> self) {
    // The writer is woken only when the input made something to send
    // (acknowledgements, window updates): a response's DATA mostly makes
    // nothing, and each needless wake re-arms the writer's timer.
    co_await internal::FeedH2Session(
        self->session, *self->stream, {}, [&self] { return self->done; },
        [&self] {
          if (nghttp2_session_want_write(self->session)) self->Kick();
        },
        [] { return false; });
    self->Finish();
  }

  // What the shared writer asks of this end.
  bool Done() const { return done; }
  ByteStream* Stream() { return stream.get(); }
  void First(std::string&) {}
  void Collecting(std::string*) {}  // request bodies are copied by nghttp2
  void BeforeWrite() {}
  void AfterWrite() {}
  void Fail() { Finish(); }
  void KeepBuffers(bool) {}  // nothing kept on this end

  static Task<void> Writer(std::shared_ptr<Impl> self) {
    co_await internal::DrainH2Session(self->session, self->writer_wake, *self);
  }
};

H2Client::H2Client(ByteStreamPtr stream, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(stream), options)) {
  if (!impl_->Init()) {
    impl_->done = true;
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

Task<base::Result<ClientResponse>> H2Client::Request(std::string method, std::string path, std::string authority,
                                                     Headers headers, std::string body) {
  auto impl = impl_;
  if (impl->done) co_return base::Fail("http2: connection closed");
  auto st = std::make_shared<ResponseBody::State>(impl->stream->get_executor());
  st->conn = impl;
  st->out = std::move(body);
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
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
  prd.read_callback = &Impl::ReadBody;
  std::int32_t id = nghttp2_submit_request(impl->session, nullptr, nva.data(), nva.size(),
                                           st->out.empty() ? nullptr : &prd, nullptr);
  if (id < 0) co_return base::Fail(std::string("http2: ") + nghttp2_strerror(id));
  st->id = id;
  impl->streams[id] = st;
  impl->Kick();
  while (!st->head_done && !st->closed) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!st->head_done) co_return base::Fail("http2: stream closed before the response");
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

}  // namespace kestramar::http
