#pragma once
// A stream that gives back bytes already read from the stream below before
// reading on from it: reads yield the recorded bytes first, then go to the
// stream below; everything else (writes, shutting down, closing, buffer
// hints, addresses, the socket's descriptor) passes straight through. The recorded block is freed
// once drained.

#include "internal/tlspeek/hello_reader.h"
#include "platform/http/byte_stream.h"

namespace kestramar::tlspeek {

class replayConn final : public http::ByteStream {
 public:
  replayConn(http::ByteStreamPtr under, Recorded recorded);

  executor_type get_executor() override { return under_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  // Completes at once while recorded bytes are left.
  void AsyncWaitRead(WaitHandler handler) override;
  void AsyncWriteSome(boost::asio::const_buffer buf, IoHandler handler) override {
    under_->AsyncWriteSome(buf, std::move(handler));
  }
  void AsyncShutdownWrite(WaitHandler handler) override { under_->AsyncShutdownWrite(std::move(handler)); }
  void KeepBuffers(bool keep) override { under_->KeepBuffers(keep); }
  void Close() override { under_->Close(); }
  std::string RemoteAddress() const override { return under_->RemoteAddress(); }
  std::string LocalAddress() const override { return under_->LocalAddress(); }
  int SocketHandle() const override { return under_->SocketHandle(); }

  // Recorded bytes not read yet.
  std::size_t Pending() const { return rec_.size - at_; }

 private:
  http::ByteStreamPtr under_;
  Recorded rec_;
  std::size_t at_ = 0;
};

}  // namespace kestramar::tlspeek
