#include "internal/tlspeek/peek.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <tuple>
#include <utility>

#include "internal/tlspeek/hello_reader.h"
#include "internal/tlspeek/replay_conn.h"
#include "platform/base/asio_context.h"
#include "platform/base/context.h"
#include "platform/http/byte_stream.h"

namespace kestramar::tlspeek {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The connection under the handshake: every byte read from it goes into
// the reader's record (also the bytes of a read that failed with data), and
// a read takes whatever the stream has, up to the room the record offers.
// It has no write at all: the handshake's output never leaves the reader.
class recordConn {
 public:
  explicit recordConn(http::ByteStream& conn) : conn_(conn) {}

  base::Task<std::tuple<error_code, std::size_t>> ReadSome(std::span<char> room) {
    co_return co_await conn_.async_read_some(asio::buffer(room.data(), room.size()),
                                             asio::as_tuple(asio::use_awaitable));
  }

 private:
  http::ByteStream& conn_;
};

base::Status Failed(base::Failure why) { return base::Fail(why.Wrap("tlspeek")); }

}  // namespace

base::Task<Peeked> Peek(http::ByteStreamPtr conn, const base::Clock& clock) {
  Peeked out;
  // The limit is a timer of its own, dropped (disarmed) with the context
  // when the peek returns, whichever way.
  const base::Context ctx = base::Context::Background().WithTimeout(kPeekTimeout, clock);
  HelloReader reader;
  recordConn rec(*conn);
  for (;;) {
    std::span<char> room = reader.Room();
    auto read = co_await base::WithContext(ctx, rec.ReadSome(room));
    if (!read) {  // the deadline passed before the read started
      out.err = Failed(std::move(read).error());
      break;
    }
    auto [ec, n] = *read;
    const HelloReader::Step step = reader.Commit(n);
    if (step == HelloReader::Step::kHello) break;
    if (step == HelloReader::Step::kFailed) {
      out.err = Failed(reader.failure());
      break;
    }
    if (!ec) continue;
    if (auto err = ctx.Err()) {
      out.err = Failed(*err);
    } else if (ec == asio::error::eof) {
      out.err = Failed(base::Failure("connection closed before the client hello"));
    } else {
      out.err = Failed(base::Failure(ec.message()));
    }
    break;
  }
  if (out.err) {
    out.hello = reader.hello();
    out.conn = http::ByteStreamPtr(new replayConn(std::move(conn), reader.TakeRecord()));
  } else {
    out.conn = std::move(conn);
  }
  co_return out;
}

}  // namespace kestramar::tlspeek
