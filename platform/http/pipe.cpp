// In-memory duplex byte streams.

#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/http/byte_stream.h"

namespace kestramar::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPipeCapacity = 256 * 1024;

struct PipeState {
  explicit PipeState(asio::any_io_executor e) : ex(std::move(e)) {}
  struct Direction {  // bytes flowing towards one end
    std::string data;
    std::size_t off = 0;
    bool writer_closed = false;
    std::optional<ByteStream::IoHandler> read;
    asio::mutable_buffer read_buf;
    std::optional<ByteStream::IoHandler> write;
    asio::const_buffer write_buf;
  };
  asio::any_io_executor ex;
  Direction to[2];
  bool closed[2] = {false, false};

  // Moves what can move for direction `d` and completes waiting handlers.
  void Pump(int d) {
    Direction& dir = to[d];
    if (dir.write && !dir.writer_closed) {
      std::size_t space = kPipeCapacity - (dir.data.size() - dir.off);
      if (space > 0 && dir.write_buf.size() > 0) {
        std::size_t n = std::min(space, dir.write_buf.size());
        dir.data.append(static_cast<const char*>(dir.write_buf.data()), n);
        auto h = std::move(*dir.write);
        dir.write.reset();
        std::move(h)(boost::system::error_code(), n);
      }
    }
    if (dir.read) {
      std::size_t avail = dir.data.size() - dir.off;
      if (avail > 0) {
        std::size_t n = std::min(avail, dir.read_buf.size());
        std::memcpy(dir.read_buf.data(), dir.data.data() + dir.off, n);
        dir.off += n;
        if (dir.off == dir.data.size()) {
          dir.data.clear();
          dir.off = 0;
        }
        auto h = std::move(*dir.read);
        dir.read.reset();
        std::move(h)(boost::system::error_code(), n);
        Pump(d);  // room for a waiting writer
      } else if (dir.writer_closed) {
        auto h = std::move(*dir.read);
        dir.read.reset();
        std::move(h)(asio::error::eof, 0);
      }
    }
  }
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int me) : s_(std::move(s)), me_(me) {}
  ~PipeEnd() override {
    auto s = s_;
    int me = me_;
    asio::post(s->ex, [s, me] { CloseSide(*s, me); });
  }

  executor_type get_executor() override { return s_->ex; }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    auto s = s_;
    int me = me_;
    asio::post(s->ex, [s, me, buf, h = std::move(h)]() mutable {
      if (s->closed[me]) {
        std::move(h)(asio::error::operation_aborted, 0);
        return;
      }
      if (buf.size() == 0) {
        std::move(h)(boost::system::error_code(), 0);
        return;
      }
      auto& dir = s->to[me];
      dir.read = std::move(h);
      dir.read_buf = buf;
      s->Pump(me);
    });
  }

  void AsyncWriteSome(asio::const_buffer buf, IoHandler h) override {
    auto s = s_;
    int me = me_;
    asio::post(s->ex, [s, me, buf, h = std::move(h)]() mutable {
      int peer = 1 - me;
      if (s->closed[me] || s->closed[peer]) {
        std::move(h)(s->closed[me] ? asio::error::operation_aborted : asio::error::broken_pipe, 0);
        return;
      }
      if (buf.size() == 0) {
        std::move(h)(boost::system::error_code(), 0);
        return;
      }
      auto& dir = s->to[peer];
      dir.write = std::move(h);
      dir.write_buf = buf;
      s->Pump(peer);
    });
  }

  void Close() override { CloseSide(*s_, me_); }
  std::string RemoteAddress() const override { return "pipe"; }
  std::string LocalAddress() const override { return "pipe"; }

 private:
  static void CloseSide(PipeState& s, int me) {
    if (s.closed[me]) return;
    s.closed[me] = true;
    int peer = 1 - me;
    // Our own waiting operations end; the peer reads what is left, then eof.
    if (auto& r = s.to[me].read) {
      auto h = std::move(*r);
      r.reset();
      std::move(h)(asio::error::operation_aborted, 0);
    }
    if (auto& w = s.to[peer].write) {
      auto h = std::move(*w);
      w.reset();
      std::move(h)(asio::error::operation_aborted, 0);
    }
    s.to[peer].writer_closed = true;
    if (auto& w = s.to[me].write) {  // the peer's write towards us
      auto h = std::move(*w);
      w.reset();
      std::move(h)(asio::error::broken_pipe, 0);
    }
    s.Pump(peer);
  }

  std::shared_ptr<PipeState> s_;
  int me_;
};

}  // namespace

std::pair<ByteStreamPtr, ByteStreamPtr> MakePipe(const asio::any_io_executor& ex) {
  auto s = std::make_shared<PipeState>(ex);
  return {ByteStreamPtr(new PipeEnd(s, 0)), ByteStreamPtr(new PipeEnd(s, 1))};
}

}  // namespace kestramar::http
