#include "platform/packet/datagram_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/asio_context.h"
#include "platform/http/byte_stream.h"
#include "platform/netip/netip.h"

namespace kestramar::packet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::string Format(const udp::endpoint& ep) {
  auto a = netip::Addr::Parse(ep.address().to_string());
  return a ? netip::AddrPort(*a, ep.port()).ToString() : std::string();
}

class UdpConn final : public DatagramConn {
 public:
  UdpConn(udp::socket s) : sock_(std::move(s)) {}

  base::Task<base::Result<std::size_t>> Read(base::Context ctx, std::span<std::uint8_t> buf) override {
    auto op = [this, buf]() -> base::Task<base::Result<std::size_t>> {
      auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail("udp read from " + remote_ + ": " + ec.message());
      co_return n;
    };
    co_return co_await base::WithContext(ctx, op());
  }

  base::Task<base::Status> Write(base::Context ctx, std::span<const std::uint8_t> datagram) override {
    auto op = [this, datagram]() -> base::Task<base::Status> {
      auto [ec, n] = co_await sock_.async_send(asio::buffer(datagram.data(), datagram.size()),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail("udp write to " + remote_ + ": " + ec.message());
      co_return base::Ok();
    };
    co_return co_await base::WithContext(ctx, op());
  }

  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }
  void Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  base::Task<base::Status> WaitReadable(base::Context ctx) override {
    auto op = [this]() -> base::Task<base::Status> {
      auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      // A socket error or a Close ends the wait too; the next Read reports
      // it. The context's end is told apart below.
      (void)ec;
      co_return base::Ok();
    };
    auto st = co_await base::WithContext(ctx, op());
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return st;
  }

  void Describe() {
    boost::system::error_code ec;
    remote_ = Format(sock_.remote_endpoint(ec));
    local_ = Format(sock_.local_endpoint(ec));
  }

 private:
  udp::socket sock_;
  std::string remote_, local_;
};

}  // namespace

base::Task<base::Result<DatagramConnPtr>> DialUdp(asio::any_io_executor ex, std::string remote, SocketHook hook) {
  auto ap = netip::AddrPort::Parse(remote);
  if (!ap) co_return base::Wrap(ap, "dial udp");
  const udp::endpoint ep(asio::ip::make_address(ap->addr().ToString()), ap->port());
  const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return base::Fail("dial udp " + remote + ": socket: " + std::strerror(errno));
  if (hook) {
    if (auto st = hook(fd); !st) {
      ::close(fd);
      co_return base::Wrap(st, "dial udp " + remote);
    }
  }
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return base::Fail("dial udp " + remote + ": " + ec.message());
  }
  sock.connect(ep, ec);  // for UDP, only records the peer
  if (ec) co_return base::Fail("dial udp " + remote + ": " + ec.message());
  auto conn = std::make_unique<UdpConn>(std::move(sock));
  conn->Describe();
  co_return DatagramConnPtr(std::move(conn));
}

Conn Conn::Stream(http::ByteStreamPtr s) {
  Conn c;
  c.network_ = "tcp";
  c.stream_ = std::move(s);
  return c;
}

Conn Conn::Datagram(DatagramConnPtr d) {
  Conn c;
  c.network_ = "udp";
  c.datagram_ = std::move(d);
  return c;
}

}  // namespace kestramar::packet
