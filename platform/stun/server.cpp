#include "platform/stun/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/base/task_group.h"
#include "platform/stun/message.h"

namespace kestramar::stun {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Larger than any datagram a client can send over UDP.
constexpr std::size_t kReadSize = 65536;

netip::AddrPort FromEndpoint(const udp::endpoint& ep) {
  const auto a = ep.address();
  netip::Addr addr;
  if (a.is_v4()) {
    addr = netip::Addr::V4(a.to_v4().to_bytes());
  } else {
    addr = netip::Addr::V6(a.to_v6().to_bytes());
  }
  return netip::AddrPort(addr, ep.port());
}

udp::endpoint ToEndpoint(const netip::AddrPort& ap) {
  const auto& a = ap.addr();
  if (a.Is4()) return udp::endpoint(asio::ip::address_v4(a.As4()), ap.port());
  return udp::endpoint(asio::ip::address_v6(a.As16()), ap.port());
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, const base::Clock& c, base::Logger l, ServerOptions o)
      : ex(std::move(e)), clock(c), log(std::move(l)), opts(std::move(o)), socket(ex), limiter(opts.limits) {}

  base::Status Bind() {
    // ":port" listens on every address of both families.
    const bool any = opts.address.starts_with(':');
    auto ap = netip::AddrPort::Parse(any ? "[::]" + opts.address : opts.address);
    if (!ap) return base::Fail("listen udp " + opts.address + ": " + ap.error().message());
    const udp::endpoint want = ToEndpoint(*ap);
    const int fd = ::socket(want.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail("listen udp " + opts.address + ": " + std::strerror(errno));
    boost::system::error_code ec;
    socket.assign(want.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail("listen udp " + opts.address + ": " + ec.message());
    }
    if (any) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(want, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      socket.close();
      return base::Fail("listen udp " + opts.address + ": " + ec.message());
    }
    local = FromEndpoint(socket.local_endpoint(ec));
    return base::Ok();
  }

  base::Task<base::Status> Serve() {
    auto self = shared_from_this();  // the loop keeps the state it reads
    std::vector<std::uint8_t> in(kReadSize);
    std::array<std::uint8_t, kMaxAnswerSize> out;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(in), from, kTuple);
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return base::Ok();
      if (ec) {
        log.Debug("stun receive failed", {{"error", ec.message()}});
        continue;
      }
      const netip::AddrPort source = FromEndpoint(from);
      const std::size_t size = AnswerRequest(std::span(in).first(n), source, out);
      if (size == 0) {
        counters.ignored.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (!limiter.Allow(source.addr().Unmap(), clock.Now())) {
        counters.limited.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      boost::system::error_code sec;
      socket.send_to(asio::buffer(out.data(), size), from, 0, sec);
      if (sec) {
        counters.send_failures.fetch_add(1, std::memory_order_relaxed);  // a full socket buffer: the client asks again
      } else {
        counters.answered.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  asio::any_io_executor ex;
  const base::Clock& clock;
  base::Logger log;
  ServerOptions opts;
  udp::socket socket;
  netip::AddrPort local;
  SourceRateLimiter limiter;
  ServerCounters counters;
  std::optional<base::TaskGroup> group;
};

Server::Server(asio::any_io_executor ex, const base::Clock& clock, base::Logger log, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), clock, log.Component("stun"), std::move(options))) {}

Server::~Server() { Close(); }

base::Status Server::Start(base::Context ctx) {
  if (impl_->group) return base::Fail("stun: server already started");
  if (auto st = impl_->Bind(); !st) return st;
  impl_->group.emplace(impl_->ex, impl_->log, std::move(ctx));
  if (auto st = impl_->group->Spawn("stun serve", impl_->Serve()); !st) return st;
  impl_->log.Info("stun listening", {{"address", impl_->local.ToString()}});
  return base::Ok();
}

netip::AddrPort Server::LocalAddr() const { return impl_->local; }

void Server::Close() {
  if (impl_->group) impl_->group->Close();
  boost::system::error_code ec;
  if (impl_->socket.is_open()) impl_->socket.close(ec);
}

const ServerCounters& Server::counters() const { return impl_->counters; }

}  // namespace kestramar::stun
