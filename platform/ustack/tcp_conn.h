#pragma once
// TCP connections and listeners of a stack, as the HTTP code's byte
// streams and listeners.
//
// A TcpConn reads and writes independently; its operations run on the
// stack's strand (its executor) and complete there. AsyncShutdownWrite
// sends a FIN once what was written is sent, while reads go on; Close
// sends a FIN, or a reset when received data were left unread; Abort sends
// a reset. Read and write deadlines count on the stack's clock. Failures:
// "connection reset by peer", "connection refused", "no route to host",
// eof at the peer's FIN, timed_out at a deadline.
//
// This header pulls in Asio; include it only where streams are used.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"
#include "platform/netip/netip.h"
#include "platform/ustack/stack.h"

namespace kestramar::ustack {

inline const base::FailureKind kConnectionReset{"connection reset by peer"};
inline const base::FailureKind kNoRouteToHost{"no route to host"};
inline const base::FailureKind kConnectionTimedOut{"connection timed out"};

namespace internal {
struct TcpEndpoint;
class StackCore;
}

enum class TcpStateName : std::uint8_t {
  kClosed, kListen, kSynSent, kSynReceived, kEstablished, kFinWait1, kFinWait2, kCloseWait, kClosing,
  kLastAck, kTimeWait,
};
std::string_view TcpStateText(TcpStateName s);

class TcpConn final : public http::ByteStream {
 public:
  ~TcpConn() override;

  // Before AsyncConnect: the local address and port (`nic` 0 and an
  // invalid or unspecified address take any; port 0 picks a free one).
  base::Status Bind(NicId nic, netip::Addr address, std::uint16_t port);
  // Sends the SYN and waits for the handshake, its failure, or the end
  // of `ctx` (the connection is then reset). Retries the SYN 6 times.
  base::Task<base::Status> AsyncConnect(base::Context ctx, netip::AddrPort remote);
  netip::AddrPort Local() const;
  netip::AddrPort Remote() const;
  TcpStateName State() const;

  executor_type get_executor() override;
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void AsyncWriteSome(boost::asio::const_buffer buf, IoHandler handler) override;
  void AsyncWaitRead(WaitHandler handler) override;
  void AsyncShutdownWrite(WaitHandler handler) override;
  void KeepBuffers(bool keep) override;
  void Close() override;
  // Resets the connection at once.
  void Abort();
  std::string RemoteAddress() const override;
  std::string LocalAddress() const override;

  // Without waiting: bytes read (0 with none there), or the stream's end
  // (eof) or failure as an error code.
  boost::system::error_code TryRead(std::span<std::uint8_t> buf, std::size_t& n);
  // Without waiting: bytes taken into the send buffer (0 when it is full).
  boost::system::error_code TryWrite(std::span<const std::uint8_t> data, std::size_t& n);

  // No deadline with an empty optional.
  void SetReadDeadline(std::optional<base::TimePoint> at);
  void SetWriteDeadline(std::optional<base::TimePoint> at);
  // Keepalive probes after `idle`, every `interval`, `count` of them.
  void SetKeepalive(std::chrono::seconds idle, std::chrono::seconds interval = std::chrono::seconds(75),
                    int count = 9);
  // Bytes held in the connection's buffers now (for tests of idleness).
  std::size_t BufferedBytes() const;

 private:
  friend class internal::StackCore;
  TcpConn(std::shared_ptr<internal::StackCore> core, std::shared_ptr<internal::TcpEndpoint> ep)
      : core_(std::move(core)), ep_(std::move(ep)) {}
  std::shared_ptr<internal::StackCore> core_;
  std::shared_ptr<internal::TcpEndpoint> ep_;
};

class TcpListener final : public http::Listener {
 public:
  ~TcpListener() override;
  void Accept(std::function<void(base::Result<http::Conn>)> done) override;
  // The next established connection, without waiting.
  std::unique_ptr<TcpConn> TryAccept();
  void Close() override;
  std::string Addr() const override;
  netip::AddrPort Local() const;

 private:
  friend class internal::StackCore;
  TcpListener(std::shared_ptr<internal::StackCore> core, std::shared_ptr<internal::TcpEndpoint> ep)
      : core_(std::move(core)), ep_(std::move(ep)) {}
  std::shared_ptr<internal::StackCore> core_;
  std::shared_ptr<internal::TcpEndpoint> ep_;
};

}  // namespace kestramar::ustack
