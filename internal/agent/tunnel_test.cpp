#include <gtest/gtest.h>

#include "internal/agent/agent_fixture.h"

namespace kestramar::agent {
namespace {

using testing::Access;

netip::Addr A(std::string_view s) { return *netip::Addr::Parse(s); }

controlproto::RelayNode Relay(std::string name, std::string host, std::string v4 = "", std::string v6 = "") {
  return {.name = std::move(name), .hostName = std::move(host), .ipv4 = std::move(v4), .ipv6 = std::move(v6),
          .relayPort = 443, .stunPort = 3478};
}

TEST_F(AgentTest, RelayNodesOnTheServersHostGetItsBootstrapAddresses) {
  auto a = NewAgent(MakeConfig());
  Access::SetHostAddrs(*a, "ctl.example.com", {A("192.0.2.7"), A("::ffff:192.0.2.8"), A("2001:db8::7")});
  Access::SetHostAddrs(*a, "2001:db8::1", {A("2001:db8::1")});
  const std::vector<controlproto::RelayRegion> received = {
      {.id = 1,
       .code = "hq",
       .name = "HQ",
       .nodes = {Relay("bare", "CTL.Example.com"), Relay("other", "relay.example.com"),
                 Relay("has4", "ctl.example.com", "198.51.100.1"),
                 Relay("mapped4", "ctl.example.com", "", "::ffff:198.51.100.2")}}};
  struct Case {
    const char* name;
    std::string server;
    std::vector<std::pair<std::string, std::string>> want;  // per node: ipv4, ipv6
  };
  const std::vector<std::pair<std::string, std::string>> unchanged = {
      {"", ""}, {"", ""}, {"198.51.100.1", ""}, {"", "::ffff:198.51.100.2"}};
  const Case cases[] = {
      {"the server's host in any case",
       "https://ctl.example.com:8443",
       {{"192.0.2.7", "2001:db8::7"}, {"", ""}, {"198.51.100.1", "2001:db8::7"}, {"192.0.2.7", "::ffff:198.51.100.2"}}},
      {"a host without bootstrap addresses", "https://km.example.org", unchanged},
      {"an IPv6 literal server", "https://[2001:db8::1]/", unchanged},
      {"a URL that does not parse", "https://ctl.example.com:port/%zz", unchanged},
      {"an empty server", "", unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Access::PinRelays(*a, received, c.server);
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::pair<std::string, std::string>> addrs;
    for (const auto& n : got[0].nodes) addrs.emplace_back(n.ipv4, n.ipv6);
    EXPECT_EQ(addrs, c.want);
  }
  EXPECT_EQ(received[0].nodes[0].ipv4, "");  // the received map is never changed
  a->Close();
}

TEST_F(AgentTest, TheTunnelPortFollowsTheServerURL) {
  auto a = NewAgent(MakeConfig());
  struct Case {
    std::string server;
    std::uint16_t want;
  };
  for (const Case& c : std::vector<Case>{{"https://ctl.example.com", 443},
                                         {"http://ctl.example.com", 443},
                                         {"https://ctl.example.com:8443/", 8443},
                                         {"http://[2001:db8::1]:80", 80},
                                         {"not a url", 443}}) {
    EXPECT_EQ(Access::TunnelPort(*a, c.server), c.want) << c.server;
  }
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
