// Host information: the capability list and the release's pretty name.

#include <gtest/gtest.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/hostinfo.h"

namespace kestramar::agent {
namespace {

// Checks the release name, the capability list and the remaining host fields against expected
// values. The first test writes small release files and calls osVersion directly, so it covers
// unquoteValue through its only route from a file. The other two build an agent from a config,
// with saved state where a case needs it, and read its Hostinfo through testing::Access.
TEST(OSVersion, PrettyNameUnquoted) {
  base::testutil::TempDir dir{"km-osrel-"};
  struct Case {
    std::string file, want;
  };
  // The quoted cases come in pairs of accepted and refused text: 'x' loses its quotes, but 'two'
  // holds three characters and keeps them, as does the string with the unknown escape \q.
  for (const Case& c : std::vector<Case>{
           {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
           {"PRETTY_NAME=\"Tab\\tand \\\"q\\\" \\u00e9\\U0001F600\"\n", "Tab\tand \"q\" \xc3\xa9\xf0\x9f\x98\x80"},
           {"PRETTY_NAME=`raw \\n text`\n", "raw \\n text"},
           {"PRETTY_NAME='x'\n", "x"},
           {"PRETTY_NAME='two'\n", "'two'"},
           {"PRETTY_NAME=\"broken \\q\"\n", "\"broken \\q\""},
           {"PRETTY_NAME=plain words\n", "plain words"},
           {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
           {"NAME=only\n", ""},
       }) {
    const std::string path = dir.File("os-release");
    WriteAll(path, c.file);
    EXPECT_EQ(osVersion(path), c.want) << c.file;
  }
  // A missing file gives the same empty answer as a file without the key.
  EXPECT_EQ(osVersion(dir.File("missing")), "");
}

TEST_F(AgentTest, Capabilities) {
  using Caps = std::vector<std::string>;
  // The comparison is on vectors, so the order in which capabilities adds its entries is checked
  // too.
  const Caps all = {"tun",   "jump",  "jump_names", "idp_tunnel", "local_sites", "entry",
                    "relay", "exit",  "ssh",        "wireguard"};
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    bool shared = false;
    Caps want;
  };
  for (const Case& c : std::vector<Case>{
           {"a plain node", [](Config&) {}, false, all},
           {"given, even empty", [](Config& cfg) { cfg.Capabilities = Caps{}; }, false, {}},
           {"given wins over a shared node", [](Config& cfg) { cfg.Capabilities = Caps{"x"}; }, true, {"x"}},
           {"a shared node", [](Config&) {}, true, {"relay"}},
           {"netstack", [](Config& cfg) { cfg.Netstack = true; }, false,
            {"netstack", "jump", "jump_names", "idp_tunnel", "entry", "relay", "exit", "ssh", "wireguard"}},
           {"docker", [](Config& cfg) { cfg.Docker = "unix:///var/run/none.sock"; }, false,
            {"tun", "jump", "jump_names", "idp_tunnel", "docker", "local_sites", "entry", "relay", "exit", "ssh",
             "wireguard"}},
       }) {
    SCOPED_TRACE(c.name);
    // Cases share one directory; removing the node's state keeps the shared state of one case out
    // of the next. WriteState must then come before NewAgent, so that the agent finds it.
    std::filesystem::remove_all(dir.File("node"));
    if (c.shared) WriteState(Golden("shared.json"));
    Config cfg = MakeConfig();
    c.set(cfg);
    auto a = NewAgent(std::move(cfg));
    ASSERT_TRUE(a);
    EXPECT_EQ(testing::Access::Hostinfo(*a).capabilities, c.want);
    a->Close();
  }
}

TEST_F(AgentTest, HostinfoFields) {
  Config cfg = MakeConfig();
  cfg.Hostname = "from-config";
  auto a = NewAgent(std::move(cfg));
  ASSERT_TRUE(a);
  // Written after the agent exists, which works because the release file is read when the Hostinfo
  // is built.
  WriteAll(dir.File("os-release"), "PRETTY_NAME=\"Test OS 1\"\n");
  testing::Access::SetOSRelease(*a, dir.File("os-release"));
  controlproto::Hostinfo h = testing::Access::Hostinfo(*a);
  EXPECT_EQ(h.hostname, "from-config");
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.osVersion, "Test OS 1");
  // Equals KM_VERSION, so this text has to change along with the release.
  EXPECT_EQ(h.agentVersion, "0.7.3");
  EXPECT_TRUE(h.routes.empty());
  // The config still says "from-config"; the state's name must win over it.
  testing::Access::SetHostname(*a, "from-state");
  EXPECT_EQ(testing::Access::Hostinfo(*a).hostname, "from-state");
  a->Close();
}

}  // namespace
}  // namespace kestramar::agent
