#include "platform/dns/client.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "platform/base/asio_context.h"

// GCC 12 at -O2 misreads Asio's recycling allocator for coroutine frames
// (operator delete with a size after a pooled allocation) as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestramar::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t RandomId() {
  std::uint16_t id = 0;
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

std::string ErrText(int err) { return std::error_code(err, std::system_category()).message(); }

// Whether `reply` answers `query`: same ID, QR set and the same question.
bool Matches(const Message& query, const Message& reply) {
  if (reply.id != query.id || !reply.qr) return false;
  if (reply.question.size() != query.question.size()) return false;
  for (std::size_t i = 0; i < query.question.size(); ++i) {
    const Question& a = query.question[i];
    const Question& b = reply.question[i];
    if (a.type != b.type || a.klass != b.klass || !EqualNames(a.name, b.name)) return false;
  }
  return true;
}

base::Task<base::Result<Message>> OverTcp(const Message& query, const std::vector<std::uint8_t>& wire,
                                         tcp::endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return base::Fail("dns exchange over tcp: socket: " + ErrText(errno));
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(server.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return base::Fail("dns exchange over tcp: " + ec.message());
  }
  auto [cec] = co_await sock.async_connect(server, kTuple);
  if (cec) co_return base::Fail("dns exchange over tcp: connect: " + cec.message());
  const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
  std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(wire)};
  auto [wec, wn] = co_await asio::async_write(sock, bufs, kTuple);
  if (wec) co_return base::Fail("dns exchange over tcp: write: " + wec.message());
  std::vector<std::uint8_t> in;
  Message reply;
  for (;;) {
    std::uint8_t len_bytes[2];
    auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(len_bytes), kTuple);
    if (rec) co_return base::Fail("dns exchange over tcp: read: " + rec.message());
    in.resize((std::size_t{len_bytes[0]} << 8) | len_bytes[1]);
    auto [rec2, rn2] = co_await asio::async_read(sock, asio::buffer(in), kTuple);
    if (rec2) co_return base::Fail("dns exchange over tcp: read: " + rec2.message());
    auto st = Parse(in, reply);
    if (!st) co_return base::Fail(st.error().Wrap("dns exchange over tcp"));
    if (Matches(query, reply)) co_return reply;
  }
}

base::Task<base::Result<Message>> Run(Message query, udp::endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> wire;
  if (auto st = Pack(query, wire); !st) co_return base::Fail(st.error());
  int fd = ::socket(server.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return base::Fail("dns exchange: socket: " + ErrText(errno));
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(server.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return base::Fail("dns exchange: " + ec.message());
  }
  // Connected: the kernel drops datagrams from any other address, and a
  // fresh ephemeral port is bound for this exchange alone.
  sock.connect(server, ec);
  if (ec) co_return base::Fail("dns exchange: connect: " + ec.message());
  auto [sec, sn] = co_await sock.async_send(asio::buffer(wire), kTuple);
  if (sec) co_return base::Fail("dns exchange: send: " + sec.message());
  std::vector<std::uint8_t> in(65535);
  Message reply;
  for (;;) {
    auto [rec, n] = co_await sock.async_receive(asio::buffer(in), kTuple);
    if (rec == asio::error::connection_refused) co_return base::Fail("dns exchange: " + rec.message());
    if (rec == asio::error::operation_aborted) co_return base::Fail("dns exchange: " + rec.message());
    if (rec) continue;
    if (!Parse({in.data(), n}, reply) || !Matches(query, reply)) continue;
    break;
  }
  if (!reply.tc) co_return reply;
  co_return co_await OverTcp(query, wire, tcp::endpoint(server.address(), server.port()));
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return base::Fail(fmt::format("address {:?}: want [host]:port", address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) {
      return base::Fail(fmt::format("address {:?}: want host:port", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Fail(fmt::format("address {:?}: bad port", address));
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

base::Task<base::Result<Message>> Exchange(base::Context ctx, const Message& query, std::string_view server) {
  auto hp = SplitHostPort(server);
  if (!hp) co_return base::Fail(hp.error().Wrap("dns exchange"));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) co_return base::Fail(fmt::format("dns exchange: {:?} is not an IP address", hp->host));
  Message q = query;
  q.id = RandomId();
  auto r = co_await base::WithContext(ctx, Run(std::move(q), udp::endpoint(addr, hp->port)));
  if (!r) {
    // An operation aborted by the context reports the context's failure.
    const std::string what = "dns exchange with " + std::string(server);
    if (auto err = ctx.Err()) co_return base::Fail(err->Wrap(what));
    co_return base::Fail(r.error().Wrap(what));
  }
  r->id = query.id;
  co_return r;
}

}  // namespace kestramar::dns
