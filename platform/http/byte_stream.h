#pragma once
// A type-erased, asynchronous byte stream: what the HTTP server serves over
// (TCP, TLS, in-memory pipes, tunnelled connections) and what a hijacked
// connection hands to its new owner.
//
// It is an Asio AsyncReadStream and AsyncWriteStream, so Beast, SSL streams
// and asio::async_read/async_write work on it directly. All operations of
// one stream run on its executor, which must be a strand (or belong to a
// single-threaded context).
//
// This header pulls in Asio; include it only where streams are used.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/http/stream_ptr.h"

namespace kestramar::http {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~ByteStream() = default;

  virtual executor_type get_executor() = 0;
  // Reads at least one byte into `buf` (or fails, with eof at the end).
  virtual void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  // Writes at least one byte of `buf`.
  virtual void AsyncWriteSome(boost::asio::const_buffer buf, IoHandler handler) = 0;
  // Completes once a read would not have to wait, so that a reader of an
  // idle stream need not hold a buffer meanwhile. It takes the place of
  // the stream's one read. A failure means a read would fail with it; no
  // failure, that a read finds bytes or the stream's end (or its own
  // failure) at once. A stream that cannot tell completes at once.
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  virtual void AsyncWaitRead(WaitHandler handler);
  // Ends this side's writing after what was written (over TLS, with a
  // close_notify first): the peer reads the end of the stream while reads
  // here go on. No write may be outstanding. A stream that cannot end one
  // direction alone completes with operation_not_supported.
  virtual void AsyncShutdownWrite(WaitHandler handler);
  // A hint from the user of a busy stream: it reads and writes again soon
  // (true), so the stream may keep its buffers from one operation to the
  // next, or it has gone quiet (false, the state a stream starts in), so
  // they go once no operation needs them. A stream over another passes the
  // hint down; by default it changes nothing.
  virtual void KeepBuffers(bool) {}
  // Closes the stream at once; pending operations complete with an error.
  // Call it on the stream's executor.
  virtual void Close() = 0;
  // "host:port" of the peer and of this end, when known.
  virtual std::string RemoteAddress() const { return {}; }
  virtual std::string LocalAddress() const { return {}; }
  // The descriptor of the kernel socket under the stream, for its options
  // only (it stays the stream's: never read, written or closed through
  // this); -1 when there is none. A stream over another passes it down.
  virtual int SocketHandle() const { return -1; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { AsyncReadSome(b, std::move(handler)); },
        token, FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class Token>
  auto async_wait_read(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { AsyncWaitRead(std::move(handler)); }, token);
  }

  template <class Token>
  auto async_shutdown_write(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { AsyncShutdownWrite(std::move(handler)); }, token);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) { AsyncWriteSome(b, std::move(handler)); },
        token, FirstBuffer<boost::asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
};

// Two connected in-memory streams on `ex` (which must be a strand): what
// one end writes, the other reads. Closing one end ends the other's reads
// with eof.
std::pair<ByteStreamPtr, ByteStreamPtr> MakePipe(const boost::asio::any_io_executor& ex);

}  // namespace kestramar::http
