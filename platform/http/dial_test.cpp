#include "platform/http/dial.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "platform/base/testing/io_loop.h"
#include "platform/http/byte_stream.h"

namespace kestramar::http {
namespace {

namespace asio = boost::asio;

TEST(DialTcp, TheHookSeesTheSocketBeforeItConnectsAndItsFailureFailsTheDial) {
  base::testutil::IoLoop loop;
  asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto strand = asio::make_strand(loop.io);

  int seen = -1;
  int peer_errno = 0;
  auto ok = loop.Run(DialTcp(strand, address, [&](int fd) -> base::Status {
    seen = fd;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    peer_errno = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? 0 : errno;
    return base::Ok();
  }));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_GE(seen, 0);
  EXPECT_EQ(peer_errno, ENOTCONN);  // not yet connected when the hook ran
  asio::post(strand, [s = std::move(*ok)]() mutable { s->Close(); });

  auto refused = loop.Run(DialTcp(strand, address, [](int) { return base::Fail("protect: refused"); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + address + ": protect: refused");
}

}  // namespace
}  // namespace kestramar::http
