#pragma once
// Connected datagram sockets, and the connection type of every dial that
// may be asked for "udp" as well as "tcp".
//
// A DatagramConn carries one datagram per Read and per Write; reads and
// writes end when their Context does. Addresses are "ip:port" ("[v6]:port").
// Byte streams stay http::ByteStream; dials that only ever make streams are
// http::DialFunc.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/http/dial.h"
#include "platform/http/stream_ptr.h"

namespace kestramar::packet {

class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // One datagram into `buf`; its length. A datagram longer than `buf` is
  // cut to it.
  virtual base::Task<base::Result<std::size_t>> Read(base::Context ctx, std::span<std::uint8_t> buf) = 0;
  // `datagram` as one datagram.
  virtual base::Task<base::Status> Write(base::Context ctx, std::span<const std::uint8_t> datagram) = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
  // Ends pending reads and writes; call it on the connection's executor.
  virtual void Close() = 0;

  // Ok once a Read would not wait: a datagram is there, or the connection
  // failed or was closed (the Read then says why); the context's failure
  // when it ends first. Nothing is consumed, so a caller can take its read
  // buffer only once a datagram is ready. The default does not wait: a
  // connection that cannot tell stays correct, its caller just holds a
  // buffer while it waits in Read.
  virtual base::Task<base::Status> WaitReadable(base::Context ctx) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return base::Ok();
  }
};
using DatagramConnPtr = std::unique_ptr<DatagramConn>;

// Sees a dial's socket before it is connected (to bind or mark it); a
// failure fails the dial. The same hook as the TCP dial's.
using SocketHook = http::SocketHook;

// A UDP socket of the address's family, left unbound and connected to
// `remote` ("ip:port"); it runs on `ex`.
base::Task<base::Result<DatagramConnPtr>> DialUdp(boost::asio::any_io_executor ex, std::string remote,
                                                  SocketHook hook = {});

// A dialled connection: a byte stream ("tcp") or a datagram connection
// ("udp").
class Conn {
 public:
  static Conn Stream(http::ByteStreamPtr s);
  static Conn Datagram(DatagramConnPtr d);

  // "tcp" or "udp".
  const std::string& network() const { return network_; }
  bool IsStream() const { return stream_ != nullptr; }
  // The connection itself; empty when it is of the other kind (or taken).
  http::ByteStreamPtr TakeStream() { return std::move(stream_); }
  DatagramConnPtr TakeDatagram() { return std::move(datagram_); }

 private:
  std::string network_;
  http::ByteStreamPtr stream_;
  DatagramConnPtr datagram_;
};

// Dials `address` ("ip:port") over `network` ("tcp" or "udp").
using ConnDialFunc =
    std::function<base::Task<base::Result<Conn>>(base::Context ctx, std::string network, std::string address)>;

}  // namespace kestramar::packet
