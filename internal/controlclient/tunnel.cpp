// The byte-stream tunnel to the server's identity-provider endpoint: one
// HTTP/2 request whose body carries the node's bytes while its reply body
// carries the server's.

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "internal/controlclient/client.h"
#include "internal/controlclient/client_internal.h"
#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"

namespace kestramar::controlclient {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Reads from the reply body, writes into the request body. Its addresses
// read "control"; it has no deadlines of its own.
class tunnelConn final : public http::ByteStream {
 public:
  tunnelConn(asio::any_io_executor ex, std::unique_ptr<http::ResponseBody> body,
             std::shared_ptr<http::RequestBody> pw, base::Context cancel)
      : ex_(std::move(ex)), s_(std::make_shared<state>()) {
    s_->body = std::move(body);
    s_->pw = std::move(pw);
    s_->cancel = std::move(cancel);
  }
  ~tunnelConn() override { closeOnce(*s_); }

  executor_type get_executor() override { return ex_; }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    auto s = s_;
    if (s->off < s->pending.size()) {
      std::size_t n = take(*s, buf);
      asio::post(ex_, asio::append(std::move(handler), error_code(), n));
      return;
    }
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<state> s, asio::mutable_buffer buf) -> http::Task<std::pair<error_code, std::size_t>> {
          if (s->closed || !s->body) co_return std::pair{error_code(asio::error::operation_aborted), 0};
          auto chunk = co_await s->body->Next();
          if (!chunk) co_return std::pair{error_code(asio::error::connection_reset), 0};
          if (chunk->empty()) co_return std::pair{error_code(asio::error::eof), 0};
          s->pending = std::move(*chunk);
          s->off = 0;
          co_return std::pair{error_code(), take(*s, buf)};
        }(s, buf),
        [h = std::move(handler)](std::exception_ptr e, std::pair<error_code, std::size_t> r) mutable {
          if (e) r = {error_code(asio::error::operation_aborted), 0};
          std::move(h)(r.first, r.second);
        });
  }

  void AsyncWriteSome(asio::const_buffer buf, IoHandler handler) override {
    auto s = s_;
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<state> s, asio::const_buffer buf) -> http::Task<std::pair<error_code, std::size_t>> {
          if (s->closed) co_return std::pair{error_code(asio::error::broken_pipe), 0};
          auto st = co_await s->pw->Write(std::string_view(static_cast<const char*>(buf.data()), buf.size()));
          if (!st) co_return std::pair{error_code(asio::error::broken_pipe), 0};
          co_return std::pair{error_code(), buf.size()};
        }(s, buf),
        [h = std::move(handler)](std::exception_ptr e, std::pair<error_code, std::size_t> r) mutable {
          if (e) r = {error_code(asio::error::operation_aborted), 0};
          std::move(h)(r.first, r.second);
        });
  }

  void AsyncShutdownWrite(WaitHandler handler) override {
    s_->pw->Close();
    asio::post(ex_, asio::append(std::move(handler), error_code()));
  }

  // Ends the request body (the server reads its end), the reply body and
  // the request. Once; later calls do nothing.
  void Close() override { closeOnce(*s_); }

  std::string RemoteAddress() const override { return "control"; }
  std::string LocalAddress() const override { return "control"; }

 private:
  struct state {
    std::unique_ptr<http::ResponseBody> body;
    std::shared_ptr<http::RequestBody> pw;
    base::Context cancel = base::Context::Background();
    std::string pending;  // the reply chunk being read
    std::size_t off = 0;
    bool closed = false;
  };
  static std::size_t take(state& s, asio::mutable_buffer buf) {
    std::size_t n = std::min(buf.size(), s.pending.size() - s.off);
    std::memcpy(buf.data(), s.pending.data() + s.off, n);
    s.off += n;
    if (s.off == s.pending.size()) {
      s.pending.clear();
      s.off = 0;
    }
    return n;
  }
  static void closeOnce(state& s) {
    if (s.closed) return;
    s.closed = true;
    s.pw->Close();
    // The context's end resets the stream and fails a pending read; the
    // reply body itself goes with the last reader.
    s.cancel.Cancel();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<state> s_;
};

}  // namespace

http::Task<base::Result<http::ByteStreamPtr>> Client::Tunnel(base::Context ctx) {
  co_return co_await onStrand([](Client* self, base::Context ctx) -> http::Task<base::Result<http::ByteStreamPtr>> {
    auto got = co_await self->clientConn(ctx, false);
    if (!got) co_return base::Fail(got.error());
    auto pw = std::make_shared<http::RequestBody>();
    // The tunnel lives until it is closed: the caller's context bounds only
    // the set-up.
    auto reqCtx = base::Context::Background().WithCancel();
    struct slot {
      explicit slot(const asio::any_io_executor& ex) : ready(ex, asio::steady_timer::time_point::max()) {}
      std::optional<base::Result<http::ClientResponse>> result;
      asio::steady_timer ready;
    };
    auto ex = self->group_.executor();
    auto sl = std::make_shared<slot>(ex);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<conn> cn, base::Context reqCtx, std::shared_ptr<http::RequestBody> pw,
           std::shared_ptr<slot> sl) -> http::Task<void> {
          sl->result.emplace(co_await cn->cc->Request(reqCtx, "POST", "/tunnel/server", std::string(kHost), {}, {},
                                                      pw));
          sl->ready.cancel();
        }(got->cn, reqCtx, pw, sl),
        asio::detached);
    auto waited = co_await base::WithContext(ctx, [](std::shared_ptr<slot> sl) -> http::Task<void> {
      if (!sl->result) co_await sl->ready.async_wait(asio::as_tuple(asio::use_awaitable));
    }(sl));
    if (!sl->result) {
      reqCtx.Cancel();
      pw->Close();
      if (auto err = ctx.Err()) co_return base::Fail(*err);
      co_return base::Fail(waited ? base::Failure("control tunnel: set-up ended") : waited.error());
    }
    auto& resp = *sl->result;
    if (!resp) {
      reqCtx.Cancel();
      pw->Close();
      co_return base::Fail(resp.error());
    }
    if (resp->status == 200) {
      co_return http::ByteStreamPtr(new tunnelConn(ex, std::move(resp->body), pw, reqCtx));
    }
    std::string body;
    auto read = co_await resp->body->ReadUpTo(kErrorReadLimit);
    if (read) body = std::move(read->data);
    resp->body.reset();
    reqCtx.Cancel();
    pw->Close();
    if (auto e = BodyError(body)) co_return base::Fail(controlproto::ToFailure(*e));
    co_return base::Fail("control tunnel: " + StatusLine(resp->status));
  }(this, std::move(ctx)));
}

}  // namespace kestramar::controlclient
