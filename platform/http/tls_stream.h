#pragma once
// A TLS connection over any ByteStream: the server side, or with `connect`
// the client side (tls_client.h makes those).
//
// OpenSSL reads and writes ciphertext through a BIO of our own that holds
// only what is in transit: a read buffer that exists while bytes wait to be
// decrypted (small unless the peer sends fast), and a write buffer that
// exists until its bytes are on the wire. With the context's
// SSL_MODE_RELEASE_BUFFERS, an idle connection keeps no record buffers at
// all, which is what lets a server hold many quiet connections; a reader
// that waits with AsyncWaitRead has no ciphertext buffer held for it either
// until the stream below has bytes. While its user says the connection is
// busy (KeepBuffers), all of these buffers, OpenSSL's record buffers among
// them, stay from one operation to the next instead, and go once it says
// the connection went quiet.
//
// One read and one write may be outstanding at once, as on any ByteStream;
// a write completes once its ciphertext has been written to the stream
// below, so a slow peer holds back the writer instead of growing a buffer.

#include <openssl/ssl.h>

#include <memory>

#include "platform/http/byte_stream.h"

namespace kestramar::http::internal {

class TlsServerStream final : public ByteStream {
 public:
  // Takes ownership of `ssl`, which must not have a BIO yet; with
  // `connect`, the handshake is the client's.
  TlsServerStream(ByteStreamPtr raw, SSL* ssl, bool connect = false);
  ~TlsServerStream() override;
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  // Runs the handshake; completes with an error when it fails or the
  // stream below ends first.
  void AsyncHandshake(boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
  SSL* native_handle() const;
  // The ciphertext buffers held now, in bytes: while the connection is idle
  // only the small one of the read waiting below.
  std::size_t BufferBytes() const;

  executor_type get_executor() override;
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void AsyncWaitRead(WaitHandler handler) override;
  void AsyncWriteSome(boost::asio::const_buffer buf, IoHandler handler) override;
  // Writes at least one byte of `head` followed by `body`, as a write of
  // the two joined would, without joining them: both are encrypted into
  // the same write below, so that a small header before a large payload (a
  // WebSocket frame's) costs no write of its own. Completes with the bytes
  // taken, counting `head` first.
  void AsyncWriteSome(boost::asio::const_buffer head, boost::asio::const_buffer body, IoHandler handler);
  // While kept, every buffer stays from one operation to the next.
  void KeepBuffers(bool keep) override;
  void AsyncShutdownWrite(WaitHandler handler) override;
  void Close() override;
  std::string RemoteAddress() const override;
  std::string LocalAddress() const override;

  struct State;

 private:
  ByteStreamPtr raw_;
  std::shared_ptr<State> state_;
};

}  // namespace kestramar::http::internal
