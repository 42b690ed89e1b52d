#include "internal/server/hosts.h"

#include <gtest/gtest.h>

namespace kestramar::server {
namespace {

TEST(Hosts, LocalNames) {
  for (const char* h : {"localhost", "app.localhost", "127.0.0.1", "::1", "[::1]", "10.1.2.3", "fe80::1"}) {
    EXPECT_TRUE(isLocalHost(h)) << h;
  }
  for (const char* h : {"mylocalhost", "localhost.lan", "", "example.com", "LOCALHOST", "1.2.3", "[]"}) {
    EXPECT_FALSE(isLocalHost(h)) << h;
  }
}

TEST(Hosts, PublicHostAndOwnedNames) {
  EXPECT_EQ(publicHost("https://Access.Example.COM"), "access.example.com");
  EXPECT_EQ(publicHost("https://access.example.com:8443/"), "access.example.com");
  EXPECT_EQ(publicHost("https://[2001:DB8::1]:443"), "2001:db8::1");
  EXPECT_EQ(publicHost("https://127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(publicHost("::not a url"), "");
  EXPECT_EQ(publicHost(""), "");

  EXPECT_TRUE(ownsName("", "example.com"));
  EXPECT_TRUE(ownsName("localhost", "example.com"));
  EXPECT_TRUE(ownsName("192.0.2.1", "example.com"));
  EXPECT_TRUE(ownsName("Example.com", "example.com"));
  EXPECT_FALSE(ownsName("app.example.com", "example.com"));

  EXPECT_EQ(HostWithoutPort("example.com:80"), "example.com");
  EXPECT_EQ(HostWithoutPort("example.com"), "example.com");
  EXPECT_EQ(HostWithoutPort("[::1]:80"), "::1");
  EXPECT_EQ(HostWithoutPort("[::1]"), "[::1]");
}

}  // namespace
}  // namespace kestramar::server
