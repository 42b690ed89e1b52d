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
#include <memory>
#include <mutex>
#include <utility>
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

// Whether `reply` answers `query` sent with ID `id`: same ID, QR set and
// the same question.
bool Matches(const Message& query, std::uint16_t id, const Message& reply) {
  if (reply.id != id || !reply.qr) return false;
  if (reply.question.size() != query.question.size()) return false;
  for (std::size_t i = 0; i < query.question.size(); ++i) {
    const Question& a = query.question[i];
    const Question& b = reply.question[i];
    if (a.type != b.type || a.klass != b.klass || !EqualNames(a.name, b.name)) return false;
  }
  return true;
}

base::Task<base::Result<Message>> OverTcp(const Message& query, std::uint16_t id,
                                         const std::vector<std::uint8_t>& wire, tcp::endpoint server) {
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
    if (Matches(query, id, reply)) co_return reply;
  }
}

constexpr std::size_t kMaxDatagram = 65535;
using Datagram = std::unique_ptr<std::uint8_t[]>;

// Receive buffers, left uninitialised: a datagram is read into one and
// parsed out of it with no wait in between, so a few serve every exchange.
class Buffers {
 public:
  static constexpr std::size_t kMaxFree = 8;
  Datagram Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Datagram d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return Datagram(new std::uint8_t[kMaxDatagram]);
  }
  void Give(Datagram d) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(d));
  }

 private:
  std::mutex mu_;
  std::vector<Datagram> free_;
};

// One connected UDP socket with the query bytes it sends.
struct UdpConn {
  explicit UdpConn(const asio::any_io_executor& ex) : sock(ex) {}
  udp::socket sock;
  std::vector<std::uint8_t> wire;
  std::size_t uses = 0;
};

base::Result<std::unique_ptr<UdpConn>> OpenUdp(const asio::any_io_executor& ex, const udp::endpoint& server) {
  int fd = ::socket(server.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail("dns exchange: socket: " + ErrText(errno));
  auto c = std::make_unique<UdpConn>(ex);
  boost::system::error_code ec;
  c->sock.assign(server.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Fail("dns exchange: " + ec.message());
  }
  // Reads are attempted before each wait and must not block.
  c->sock.non_blocking(true, ec);
  // Connected: the kernel drops datagrams from any other address, and an
  // ephemeral port is bound for this socket alone.
  if (!ec) c->sock.connect(server, ec);
  if (ec) return base::Fail("dns exchange: connect: " + ec.message());
  return c;
}

// Reads the socket until it has nothing more: the reply to `query` sent
// with `id` when one came, else nothing; a failure ends the exchange.
base::Result<bool> Drain(UdpConn& c, Buffers& buffers, const Message& query, std::uint16_t id, Message& reply) {
  Datagram d = buffers.Take();
  bool got = false;
  base::Status st = base::Ok();
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = c.sock.receive(asio::buffer(d.get(), kMaxDatagram), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec == asio::error::connection_refused) {
      st = base::Fail("dns exchange: " + ec.message());
      break;
    }
    if (ec) break;  // a passing error: wait for the next datagram
    if (Parse({d.get(), n}, reply) && Matches(query, id, reply)) {
      got = true;
      break;
    }
  }
  buffers.Give(std::move(d));
  if (!st) return base::Fail(st.error());
  return got;
}

// One exchange over `c`, which stays usable for another exactly when this
// returns a reply over UDP.
base::Task<base::Result<Message>> RunOn(UdpConn& c, Buffers& buffers, const Message& query, udp::endpoint server) {
  const std::uint16_t id = RandomId();
  if (auto st = Pack(query, c.wire); !st) co_return base::Fail(st.error());
  c.wire[0] = static_cast<std::uint8_t>(id >> 8);
  c.wire[1] = static_cast<std::uint8_t>(id);
  ++c.uses;
  auto [sec, sn] = co_await c.sock.async_send(asio::buffer(c.wire), kTuple);
  if (sec) co_return base::Fail("dns exchange: send: " + sec.message());
  Message reply;
  for (;;) {
    auto got = Drain(c, buffers, query, id, reply);
    if (!got) co_return base::Fail(got.error());
    if (*got) break;
    auto [wec] = co_await c.sock.async_wait(udp::socket::wait_read, kTuple);
    if (wec) co_return base::Fail("dns exchange: " + wec.message());
  }
  if (!reply.tc) co_return reply;
  const tcp::endpoint over_tcp(server.address(), server.port());
  auto whole = co_await OverTcp(query, id, c.wire, over_tcp);
  co_return whole;
}

// The reply with the query's own ID, or the failure worded for `server`
// (the context's own when it ended the exchange).
base::Result<Message> Finish(base::Result<Message> r, const base::Context& ctx, const Message& query,
                             std::string_view server) {
  if (!r) {
    const std::string what = "dns exchange with " + std::string(server);
    if (auto err = ctx.Err()) return base::Fail(err->Wrap(what));
    return base::Fail(r.error().Wrap(what));
  }
  r->id = query.id;
  return r;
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

namespace {

base::Result<udp::endpoint> ServerEndpoint(std::string_view server) {
  auto hp = SplitHostPort(server);
  if (!hp) return base::Fail(hp.error().Wrap("dns exchange"));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) return base::Fail(fmt::format("dns exchange: {:?} is not an IP address", hp->host));
  return udp::endpoint(addr, hp->port);
}

// A one-off exchange on a socket of its own.
base::Task<base::Result<Message>> RunOnce(Buffers& buffers, const Message& query, udp::endpoint server) {
  auto ex = co_await asio::this_coro::executor;
  auto c = OpenUdp(ex, server);
  if (!c) co_return base::Fail(c.error());
  auto r = co_await RunOn(**c, buffers, query, server);
  co_return r;
}

}  // namespace

base::Task<base::Result<Message>> Exchange(base::Context ctx, const Message& query, std::string_view server) {
  auto ep = ServerEndpoint(server);
  if (!ep) co_return base::Fail(ep.error());
  Buffers buffers;
  auto r = co_await base::WithContext(ctx, RunOnce(buffers, query, *ep));
  co_return Finish(std::move(r), ctx, query, server);
}

struct UdpExchanger::Impl {
  using Idle = std::vector<std::unique_ptr<UdpConn>>;
  Impl(asio::any_io_executor e, Options o) : ex(std::move(e)), opts(o) {}

  std::unique_ptr<UdpConn> Take(const udp::endpoint& server) {
    std::lock_guard lock(mu);
    for (auto& [ep, idle] : pool) {
      if (ep != server || idle.empty()) continue;
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    return nullptr;
  }

  // Keeps `c` for the next exchange with `server` when it has uses left
  // and the pool has room; otherwise it closes.
  void Give(const udp::endpoint& server, std::unique_ptr<UdpConn> c) {
    if (c->uses >= opts.max_uses) return;
    std::lock_guard lock(mu);
    Idle* idle = nullptr;
    Idle* unused = nullptr;  // the entry of a server with no idle socket left
    for (auto& [ep, list] : pool) {
      if (ep == server) idle = &list;
      if (list.empty() && unused == nullptr) unused = &list;
    }
    if (idle == nullptr && unused != nullptr) {
      for (auto& entry : pool) {
        if (&entry.second == unused) entry.first = server;
      }
      idle = unused;
    }
    if (idle == nullptr && pool.size() < opts.max_servers) idle = &pool.emplace_back(server, Idle{}).second;
    if (idle == nullptr) {
      stats.table_full.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (idle->size() >= opts.max_idle) {
      stats.closed_full.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    idle->push_back(std::move(c));
  }

  base::Task<base::Result<Message>> Run(const Message& query, udp::endpoint server) {
    auto c = Take(server);
    if (c) {
      stats.reused.fetch_add(1, std::memory_order_relaxed);
    } else {
      auto opened = OpenUdp(ex, server);
      if (!opened) co_return base::Fail(opened.error());
      stats.opened.fetch_add(1, std::memory_order_relaxed);
      c = std::move(*opened);
    }
    auto r = co_await RunOn(*c, buffers, query, server);
    // Only a socket whose exchange ended with its answer is kept: any
    // other may still get a late datagram meant for the query it sent.
    if (r) Give(server, std::move(c));
    co_return r;
  }

  const asio::any_io_executor ex;
  const Options opts;
  Buffers buffers;
  Stats stats;
  mutable std::mutex mu;
  // A few servers at most: a short list beats a map.
  std::vector<std::pair<udp::endpoint, Idle>> pool;
};

UdpExchanger::UdpExchanger(asio::any_io_executor ex) : UdpExchanger(std::move(ex), Options{}) {}
UdpExchanger::UdpExchanger(asio::any_io_executor ex, Options opts)
    : impl_(std::make_unique<Impl>(std::move(ex), opts)) {}
UdpExchanger::~UdpExchanger() = default;

base::Task<base::Result<Message>> UdpExchanger::Exchange(base::Context ctx, const Message& query,
                                                         std::string_view server) {
  auto ep = ServerEndpoint(server);
  if (!ep) co_return base::Fail(ep.error());
  auto r = co_await base::WithContext(ctx, impl_->Run(query, *ep));
  co_return Finish(std::move(r), ctx, query, server);
}

std::size_t UdpExchanger::Idle() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& entry : impl_->pool) n += entry.second.size();
  return n;
}

const UdpExchanger::Stats& UdpExchanger::stats() const { return impl_->stats; }

}  // namespace kestramar::dns
