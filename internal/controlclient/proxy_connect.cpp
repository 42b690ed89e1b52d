// The CONNECT exchange with an HTTP proxy.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/controlclient/proxy.h"
#include "platform/base/encoding.h"
#include "platform/http/byte_stream.h"

namespace kestramar::controlclient {

namespace asio = boost::asio;

http::Task<base::Result<http::ByteStreamPtr>> ProxyConnect(http::ByteStreamPtr s, ProxyURL proxy, std::string target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.has_user) {
    req += "Proxy-Authorization: Basic " + base::Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: " + wec.message());
  // The reply head, read byte by byte so that nothing of the tunnel that
  // follows it is taken.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxConnectReplyHead) co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: reply head too long");
    char c = 0;
    auto [rec, n] = co_await s->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return base::Fail("proxy " + proxy.hostport + ": CONNECT: " + rec.message());
    head.push_back(c);
  }
  if (auto st = CheckConnectReply(head); !st) {
    co_return base::Fail(st.error().Wrap("proxy " + proxy.hostport + ": CONNECT"));
  }
  co_return std::move(s);
}

}  // namespace kestramar::controlclient
