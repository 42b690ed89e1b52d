#include "platform/http/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestramar::http {

namespace asio = boost::asio;

Task<base::Result<ByteStreamPtr>> DialHost(asio::any_io_executor ex, base::Context ctx, std::string address) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return base::Fail("dial " + address + ": missing port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) co_return co_await DialTcp(ex, address);
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return base::Fail("dial " + address + ": resolve: " + rec.message());
  std::string last = "no address";
  for (const auto& entry : results) {
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    const auto ep = entry.endpoint();
    std::string lit = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    auto s = co_await DialTcp(ex, lit + ":" + std::to_string(ep.port()));
    if (s) co_return std::move(*s);
    last = s.error().message();
  }
  co_return base::Fail("dial " + address + ": " + last);
}

}  // namespace kestramar::http
