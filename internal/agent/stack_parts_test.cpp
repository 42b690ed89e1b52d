/*
 * Checks the tunnel name's shape and stability, and which addresses the forwarding guard stops.
 * The wrapped dialler opens no connection: it records what it is asked for and fails with a known
 * message, which tells a refusal by the guard from a call that got past it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/agent/stack_parts.h"
#include "platform/base/testing/io_loop.h"

namespace kestramar::agent {
namespace {

TEST(StackParts, TheTunnelNameIsStablePerName) {
  const std::string a = stackTunnelName("org-1/exit-1");
  EXPECT_EQ(a.size(), 11u);
  EXPECT_TRUE(a.starts_with("kmx"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(stackTunnelName("org-1/exit-1"), a);
  EXPECT_NE(stackTunnelName("org-2/exit-1"), a);
  EXPECT_EQ(stackTunnelName(""), "kmxe3b0c442");  // SHA-256 of nothing begins e3b0c442
}

TEST(StackParts, ForwardingReachesOnlyPublicAddresses) {
  base::testutil::IoLoop loop;
  std::vector<std::string> dialled;
  packet::ConnDialFunc guarded =
      publicOnly([&](base::Context, std::string network, std::string address) -> base::Task<base::Result<packet::Conn>> {
        dialled.push_back(network + " " + address);
        co_return base::Fail("recorded");
      });
  auto dial = [&](std::string address) {
    return loop.Run(guarded(base::Context::Background(), "tcp", std::move(address)));
  };
  // Covers private, shared, loopback and link-local IPv4, IPv6 loopback and unique-local, and a
  // private IPv4 address in its IPv4-mapped form, which must be refused like the plain one.
  for (const char* refused : {"10.0.0.1:443", "100.64.0.1:443", "127.0.0.1:443", "169.254.1.1:443", "[::1]:443",
                              "[fd00::1]:443", "[::ffff:10.0.0.1]:443"}) {
    auto got = dial(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().message(), "the address is not public") << refused;
  }
  EXPECT_TRUE(dialled.empty());
  auto got = dial("192.0.2.1:443");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "recorded");
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp 192.0.2.1:443"});
}

}  // namespace
}  // namespace kestramar::agent
