// The HTTPS latency check of a relay node: the fallback of the home region
// choice when no STUN query is answered (UDP blocked on the way).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fmt/format.h>

#include "platform/http/byte_stream.h"
#include "platform/http/tls_client.h"
#include "platform/mesh/traversal_socket.h"
#include "platform/relay/client.h"

namespace kestramar::mesh {

namespace asio = boost::asio;

namespace {

using TlsConfigSlot = std::shared_ptr<std::shared_ptr<http::TlsClientConfig>>;

// One check, run on `strand`: the TLS stream's operations, those this
// coroutine starts and the completions of the socket below, must all run
// on one strand; on a loop of several threads they would otherwise race
// (a handshake completed twice).
base::Task<base::Result<std::chrono::nanoseconds>> Measure(asio::any_io_executor strand, http::DialFunc dial,
                                                           TlsConfigSlot tls, base::Context ctx, RelayMapNode node) {
  if (!*tls) {
    auto cfg = http::SystemTlsClientConfig();
    if (!cfg) co_return base::Fail(cfg.error());
    *tls = *cfg;
  }
  const std::uint16_t port = node.relay_port ? node.relay_port : 443;
  const std::string host = !node.ipv4.empty() ? node.ipv4 : !node.ipv6.empty() ? "[" + node.ipv6 + "]" : node.host_name;
  if (host.empty()) co_return base::Fail("latency check: node without an address");
  const std::string address = fmt::format("{}:{}", host, port);
  // One co_await per statement: the compiler mishandles the lifetimes of
  // co_await results inside a conditional expression.
  http::ByteStreamPtr raw;
  if (dial) {
    auto r = co_await dial(ctx, "tcp", address);
    if (!r) co_return base::Fail(r.error().Wrap("latency check"));
    raw = std::move(*r);
  } else {
    auto r = co_await http::DialTcp(strand, address);
    if (!r) co_return base::Fail(r.error().Wrap("latency check"));
    raw = std::move(*r);
  }
  std::string pin;
  if (!node.cert_name.empty()) {
    auto p = relay::ParseCertPin(node.cert_name);
    if (!p) co_return base::Fail(p.error());
    pin = *p;
  }
  std::string server_name = !node.host_name.empty() ? node.host_name : !node.ipv4.empty() ? node.ipv4 : node.ipv6;
  auto stream = co_await http::TlsClientStream(**tls, std::move(raw), server_name, pin);
  if (!stream) co_return base::Fail(stream.error().Wrap("latency check"));
  const std::string req =
      "GET /relay/latency-check HTTP/1.1\r\nHost: " + server_name + "\r\nConnection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  auto [wec, wn] = co_await asio::async_write(**stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::Fail("latency check: " + wec.message());
  char buf[512];
  auto [rec, rn] = co_await (*stream)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (rec || rn < 12 || std::string_view(buf, 5) != "HTTP/") co_return base::Fail("latency check: no answer");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

LatencyCheck MakeLatencyCheck(asio::any_io_executor executor, http::DialFunc dial) {
  auto tls = std::make_shared<std::shared_ptr<http::TlsClientConfig>>();
  return [executor, dial, tls](base::Context ctx,
                               RelayMapNode node) -> base::Task<base::Result<std::chrono::nanoseconds>> {
    asio::any_io_executor strand = asio::make_strand(executor);
    auto check = Measure(strand, dial, tls, std::move(ctx), std::move(node));
    auto run = asio::co_spawn(strand, std::move(check), asio::use_awaitable);
    auto r = co_await std::move(run);
    co_return r;
  };
}

}  // namespace kestramar::mesh
