#pragma once
// What both ends of an HTTP/2 connection do alike around their nghttp2
// session: making the session, feeding it what the stream reads and
// writing out what it produces. The ends differ only in their callbacks
// and in what a failure or a write does to the connection, passed in here.
// Internal to the HTTP layer (h2.cpp, h2_client.cpp).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/byte_stream.h"
#include "platform/http/task.h"

namespace kestramar::http::internal {

// The callbacks a session takes; null ones are not set.
struct H2Callbacks {
  nghttp2_on_begin_headers_callback begin_headers = nullptr;
  nghttp2_on_header_callback header = nullptr;
  nghttp2_on_data_chunk_recv_callback data_chunk = nullptr;
  nghttp2_on_frame_recv_callback frame_recv = nullptr;
  nghttp2_on_frame_send_callback frame_send = nullptr;
  nghttp2_on_stream_close_callback stream_close = nullptr;
  nghttp2_send_data_callback send_data = nullptr;  // DATA sent with NGHTTP2_DATA_FLAG_NO_COPY
};

// Mapped blocks that sessions of one event loop gave back, kept for the
// next sessions: a control channel's session maps its 20 KiB frame buffer
// when it starts and unmaps it when it ends, and each unmapping flushes
// the TLB of every core running a thread of the process. At most kKeep
// blocks wait here (enough for the channels of a burst of reconnects to
// reuse them): 5 MiB of address space, of which each block keeps resident
// only the pages its last session touched (for most sessions, the first).
// Thread-safe: a loop may run on several threads. Shared by the sessions
// made with it, so that it outlives every one of them.
class H2MappedBlocks {
 public:
  static constexpr std::size_t kKeep = 256;
  H2MappedBlocks();
  ~H2MappedBlocks();
  H2MappedBlocks(const H2MappedBlocks&) = delete;
  H2MappedBlocks& operator=(const H2MappedBlocks&) = delete;

  // A block of `size` bytes (a multiple of the page size), or null;
  // `fresh` tells whether it is newly mapped (and so zero-filled).
  void* Take(std::size_t size, bool& fresh);
  void Give(void* p, std::size_t size);
  // The allocator of sessions drawing on these blocks (set by
  // H2MappedBlocksOf; nghttp2 may keep pointers to it).
  nghttp2_mem mem{};

  // Blocks waiting now.
  std::size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<void*, std::size_t>> free_;
};

// The blocks of the event loop behind `ex` (one set per execution
// context, made on first use).
std::shared_ptr<H2MappedBlocks> H2MappedBlocksOf(const boost::asio::any_io_executor& ex);

// A server or client session calling back `user`, its large allocations
// from `blocks`, which must outlive it. Window updates are left to the
// caller (nghttp2_session_consume), so that data nobody has read holds the
// peer back instead of filling memory. Null on failure.
nghttp2_session* NewH2Session(bool server, void* user, const H2Callbacks& c, H2MappedBlocks& blocks);

// Bytes of output gathered for one write.
inline constexpr std::size_t kOutputBatch = 64 * 1024;
// A batch up to this capacity stays with a connection however long it
// waits.
inline constexpr std::size_t kKeepIdleOutput = 16 * 1024;
// The room of a batch that outgrew kKeepIdleOutput: a full batch, the DATA
// frame that took it past kOutputBatch (at most 16 KiB and its header) and
// a few frames of other kinds.
inline constexpr std::size_t kOutputRoom = kOutputBatch + 20 * 1024;

// Appends `n` bytes to the writer's batch. A small batch grows as a
// string does; past kKeepIdleOutput it takes the room of a full batch at
// once, so that its bytes are copied once rather than at every doubling.
inline void AppendOutput(std::string& out, const char* data, std::size_t n) {
  const std::size_t need = out.size() + n;
  if (need > out.capacity() && need > kKeepIdleOutput) out.reserve(std::max(need, kOutputRoom));
  out.append(data, n);
}

// Appends what the session has to send to `out` until it holds about
// kOutputBatch bytes; false when nghttp2 failed.
inline bool CollectOutput(nghttp2_session* session, std::string& out) {
  while (out.size() < kOutputBatch) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    AppendOutput(out, reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes of one read: a whole TLS record. A smaller buffer that grew on
// demand saved idle memory but cost the HTTPS front about 15% of its
// HTTP/2 rate.
inline constexpr std::size_t kReadBuffer = 16 * 1024;
// Bytes of one read once reads fill kReadBuffer: a stream that returns
// more at once (a control channel's frame of up to 65,519 bytes) then
// hands it over in one read, decrypted straight into this buffer, instead
// of in four copied out of its own.
inline constexpr std::size_t kLargeReadBuffer = 64 * 1024;

// Feeds `session` what `stream` reads until the stream ends, nghttp2
// refuses the input or `stop()` says so; `fed()` after each read (to wake
// the writer). The read buffer is taken only once the stream has bytes and
// given back when a read brings less than kReadBuffer, so an idle
// connection holds none; a read that brings that much is followed at once
// by the next, into a buffer of kLargeReadBuffer.
//
// While `busy()` (the connection's writer keeps its buffers: answers went
// out a moment ago), its next bytes are likely to come soon, and the next
// read goes out at once into `small`, a buffer of the caller's own fixed
// memory, rather than waiting for bytes first: that saves the wait's
// completion, the read after it and the copy between the layers below
// that the wait makes, and a read still pending when the connection goes
// quiet holds no buffer taken for it. A read that fills `small` is
// followed by reads into the full buffer.
template <class Stop, class Fed, class Busy>
Task<void> FeedH2Session(nghttp2_session* session, ByteStream& stream, std::span<std::uint8_t> small, Stop stop,
                         Fed fed, Busy busy) {
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t buf_size = 0;
  auto take = [&buf, &buf_size](std::size_t size) {
    if (buf_size == size) return;
    buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    buf_size = size;
  };
  while (!stop()) {
    const bool into_small = !buf && !small.empty() && busy();
    if (!buf && !into_small) {
      auto [ec] = co_await stream.async_wait_read(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || stop()) break;
      take(kReadBuffer);
    }
    std::uint8_t* const into = into_small ? small.data() : buf.get();
    const std::size_t room = into_small ? small.size() : buf_size;
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(into, room),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || stop()) break;
    if (nghttp2_session_mem_recv(session, into, n) < 0) break;
    if (into_small) {
      if (n == room) take(kReadBuffer);
    } else if (n < kReadBuffer) {
      buf.reset();
      buf_size = 0;
    } else if (n == room) {
      take(kLargeReadBuffer);
    }
    fed();
  }
}

// The writer of a connection: whenever the session has output, writes it
// out, then sleeps on `wake` until kicked. A write that takes only part of
// the batch leaves a rest; a small rest is topped up with new output before
// the next write, so that a stream that writes at most so much at once (a
// control channel's frame of 65,519 bytes) gets full writes rather than a
// full one and a sliver. `conn` tells and decides what is particular to
// each end:
//   bool Done()                   stop writing
//   ByteStream* Stream()          where to write (null: stop)
//   void First(std::string& out)  the connection's first output, before it goes
//   void BeforeWrite(), AfterWrite()  around each write (a write time-out)
//   void Wrote()                  a write took bytes (after AfterWrite)
//   void Collecting(std::string* out) around gathering output: where a
//                                 send_data callback appends its DATA
//                                 frames (null after)
//   void Fail()                   the session or a write failed, or neither
//                                 side wants more: end the connection
//   void KeepBuffers(bool)        the connection is busy, or went quiet: for
//                                 the stream below and the session (see
//                                 below)
//
// A connection counts as busy from a write until its writer has waited
// kReleaseIdleOutput without being kicked (KeepBuffers(true)): the batch,
// the stream below and the session keep their buffers meanwhile. A busy
// connection, whose next answers are still being made, then works in the
// same memory from batch to batch instead of taking fresh memory for each
// (for large batches fresh pages, which cost more than the bytes written;
// for small answers, a few allocations and frees of record-sized buffers
// at every layer below). Once the writer has waited that long, everything
// is given back (KeepBuffers(false)); a batch up to kKeepIdleOutput stays
// with the connection however long it waits.
inline constexpr std::chrono::milliseconds kReleaseIdleOutput{250};

template <class Conn>
Task<void> DrainH2Session(nghttp2_session* session, boost::asio::steady_timer& wake, Conn& conn) {
  constexpr std::size_t kTopUpBelow = 16 * 1024;
  std::string out;
  std::size_t off = 0;  // out[off:] is still to write
  bool first = true;
  bool wrote = false;  // since the last wait
  bool busy = false;   // KeepBuffers(true) was said last
  for (;;) {
    if (conn.Done()) co_return;
    if (off == out.size()) {
      if (out.capacity() > 4 * kOutputBatch) std::string().swap(out);
      out.clear();
      off = 0;
    } else if (out.size() - off < kTopUpBelow) {
      out.erase(0, off);
      off = 0;
    }
    if (off == 0) {
      conn.Collecting(&out);
      const bool ok = CollectOutput(session, out);
      conn.Collecting(nullptr);
      if (!ok) {
        conn.Fail();
        co_return;
      }
    }
    if (off < out.size()) {
      if (first) {
        first = false;
        conn.First(out);
      }
      ByteStream* s = conn.Stream();
      if (!s) co_return;
      conn.BeforeWrite();
      auto [ec, n] = co_await s->async_write_some(boost::asio::buffer(out.data() + off, out.size() - off),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      conn.AfterWrite();
      if (ec || conn.Done()) {
        conn.Fail();
        co_return;
      }
      off += n;
      wrote = true;
      conn.Wrote();
      continue;
    }
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
      conn.Fail();
      co_return;
    }
    // Everything gathered has been written (off == out.size()).
    if (wrote && !busy) {
      busy = true;
      conn.KeepBuffers(true);
    }
    wrote = false;
    if (busy) {
      wake.expires_after(kReleaseIdleOutput);
    } else {
      wake.expires_at(boost::asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (busy && !ec) {
      // Quiet for kReleaseIdleOutput (a kick that came as the timer
      // expired finds its output gathered anew).
      if (out.capacity() > kKeepIdleOutput) {
        std::string().swap(out);
        off = 0;
      }
      busy = false;
      conn.KeepBuffers(false);
    }
  }
}

}  // namespace kestramar::http::internal
