// In-memory duplex byte streams.

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/http/byte_stream.h"
#include "platform/http/kept_handlers.h"

namespace kestramar::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPipeCapacity = 256 * 1024;
// The first room a direction takes; it doubles as more waits unread, up to
// kPipeCapacity, so that a pipe carrying little holds little.
constexpr std::size_t kFirstRoom = 4 * 1024;

// The unread bytes of one direction, in a ring: each byte is copied in once
// and out once whatever the sizes of the writes and reads, and the room is
// bounded by kPipeCapacity however far the reader lags.
class Ring {
 public:
  std::size_t Size() const { return size_; }
  // Takes up to `n` bytes of `p`, as many as kPipeCapacity leaves room for.
  std::size_t Put(const char* p, std::size_t n) {
    n = std::min(n, kPipeCapacity - size_);
    if (n == 0) return 0;
    if (size_ + n > room_) Grow(size_ + n);
    const std::size_t tail = (head_ + size_) % room_;
    const std::size_t first = std::min(n, room_ - tail);
    std::memcpy(buf_.get() + tail, p, first);
    std::memcpy(buf_.get(), p + first, n - first);
    size_ += n;
    return n;
  }
  // Moves up to `n` bytes to `p`.
  std::size_t Take(char* p, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return 0;
    const std::size_t first = std::min(n, room_ - head_);
    std::memcpy(p, buf_.get() + head_, first);
    std::memcpy(p + first, buf_.get(), n - first);
    head_ = (head_ + n) % room_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

 private:
  void Grow(std::size_t need) {
    std::size_t room = std::max(room_, kFirstRoom);
    while (room < need) room *= 2;
    room = std::min(room, kPipeCapacity);
    auto bigger = std::make_unique_for_overwrite<char[]>(room);
    const std::size_t size = size_;
    Take(bigger.get(), size);
    buf_ = std::move(bigger);
    room_ = room;
    head_ = 0;
    size_ = size;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t room_ = 0, head_ = 0, size_ = 0;
};

struct PipeState final : KeepsHandlers {
  explicit PipeState(asio::any_io_executor e) : ex(std::move(e)) {}
  void DropHandlers() override {
    for (Direction& d : to) {
      std::optional<ByteStream::IoHandler> read, write;
      read.swap(d.read);
      write.swap(d.write);
    }
  }
  struct Direction {  // bytes flowing towards one end
    Ring data;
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
    if (dir.write && !dir.writer_closed && dir.write_buf.size() > 0) {
      if (const std::size_t n = dir.data.Put(static_cast<const char*>(dir.write_buf.data()), dir.write_buf.size())) {
        auto h = std::move(*dir.write);
        dir.write.reset();
        std::move(h)(boost::system::error_code(), n);
      }
    }
    if (dir.read) {
      if (dir.data.Size() > 0) {
        const std::size_t n = dir.data.Take(static_cast<char*>(dir.read_buf.data()), dir.read_buf.size());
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
  DropHandlersOnShutdown(ex, s);
  return {ByteStreamPtr(new PipeEnd(s, 0)), ByteStreamPtr(new PipeEnd(s, 1))};
}

}  // namespace kestramar::http
