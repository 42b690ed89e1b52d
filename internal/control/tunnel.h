#pragma once
// One HTTP/2 stream of a control channel as a full-duplex connection: the
// request body carries the device's bytes, the response body the server's.
// POST "/tunnel/server" hands it to the server process's Tunnel callback,
// which serves it like any other incoming connection.

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "platform/base/result.h"
#include "platform/http/byte_stream.h"

namespace kestramar::http {
class Request;
class ResponseWriter;
}  // namespace kestramar::http

namespace kestramar::control {

// The failure of a write, or of any operation, after Close.
const boost::system::error_category& tunnelCategory();
inline constexpr int kClosedConnection = 1;  // "use of closed network connection"

struct tunnelState;

class streamConn final : public http::ByteStream {
 public:
  // Over the exchange of a handler running on `ex`; the handler keeps the
  // request and writer alive until the state reports itself released.
  streamConn(std::shared_ptr<tunnelState> state, std::string remote);
  ~streamConn() override;

  executor_type get_executor() override;
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void AsyncWriteSome(boost::asio::const_buffer buf, IoHandler handler) override;
  // Once; every call succeeds. Pending reads and writes end with an error.
  void Close() override;
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return "0.0.0.0:443"; }

  // The stream's deadlines; ignored after Close, and always successful.
  // Safe from any thread.
  base::Status SetDeadline(std::chrono::steady_clock::time_point t);
  base::Status SetReadDeadline(std::chrono::steady_clock::time_point t);
  base::Status SetWriteDeadline(std::chrono::steady_clock::time_point t);

 private:
  std::shared_ptr<tunnelState> state_;
  std::string remote_;
};

// The remote address of a device's tunnel: its first mesh address with
// port 0, or 0.0.0.0:0 without one.
std::string tunnelRemote(const std::string& first_addr);

}  // namespace kestramar::control
