// The node agent against kestramar-server as a new user meets it: a data
// directory that km-agent-seed prepared, the server started on it, the
// agent trusting the server's self-signed certificate, the data plane
// replaced by the fake engine, and the owner and member acting with curl.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/changes_testing.h"
#include "internal/agent/testing.h"
#include "internal/localapi/error.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/shell.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/base/worker_pool.h"
#include "tests/common/curl.h"
#include "tests/common/device_list.h"
#include "tests/common/seed_lines.h"
#include "tests/common/served.h"

namespace kestramar::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using base::testutil::Sh;
using testutil::CurlReply;

constexpr std::string_view kPublicURL = "https://localhost:8443";

// One node: an agent over a state directory of its own with its fake engine.
struct Node {
  std::string dir;
  std::string hostname;
  testing::FakeEngine engine;
  std::unique_ptr<Agent> agent;
};

class AgentBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = base::Base64Encode(std::string(32, 'a'));
    data_ = dir_.File("data");
    const auto seeded = Sh(fmt::format("{} '{}' '{}' '{}'", KM_AGENT_SEED, data_, key_, kPublicURL));
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    seed_ = testutil::SeedLines(seeded.out);
    ASSERT_EQ(seed_.size(), 6u) << seeded.out;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  void TearDown() override {
    for (auto& n : nodes_) Close(*n);
    nodes_.clear();
    EXPECT_EQ(server_.Stop(), 0) << (server_.process ? server_.process->err() : "");
  }
  void StartServer() {
    server_ = testutil::Served::Start(KM_SERVER_BIN, kPublicURL, key_, data_);
    ASSERT_TRUE(server_.error.empty()) << server_.error;
    std::ifstream in(data_ + "/tls/selfsigned.crt");
    std::stringstream s;
    s << in.rdbuf();
    ca_ = s.str();
    ASSERT_NE(ca_.find("BEGIN CERTIFICATE"), std::string::npos);
  }

  // A new agent over `n`'s directory, with the fake engine installed.
  void Open(Node& n) {
    Config c;
    c.StateDir = n.dir;
    c.Executor = loop_.io.get_executor();
    c.Pool = &pool_;
    c.Clock = &clock_;
    c.Posture = controlproto::Posture{};
    c.Hostname = n.hostname;
    auto a = Agent::New(std::move(c));
    ASSERT_TRUE(a) << a.error().message();
    n.agent = std::move(*a);
    testing::Access::UseEngine(*n.agent, n.engine);
    // With an engine, the control connection goes through its system
    // dialler: here a plain one.
    n.engine.SetSystemDial(testing::Access::PlainDialer(*n.agent));
    testing::Access::Hooks(*n.agent).changed = [this] { changes_.Notify(); };
  }
  void Close(Node& n) {
    if (!n.agent) return;
    n.agent->Close();
    n.agent.reset();
  }
  Node& NewNode(const std::string& hostname) {
    auto n = std::make_unique<Node>();
    n->dir = dir_.File("node-" + hostname);
    n->hostname = hostname;
    nodes_.push_back(std::move(n));
    Open(*nodes_.back());
    return *nodes_.back();
  }
  LoginResult Login(Node& n, localapi::LoginRequest req) {
    req.Server = "https://" + server_.addr;
    req.ServerCA = ca_;
    return loop_.Run(n.agent->Login(base::Context::Background(), std::move(req)));
  }
  bool Until(Node& n, const std::string& state) {
    return changes_.WaitUntil([&] { return n.agent->State() == state; });
  }
  // The names of the peers in the map the engine was given last.
  static std::vector<std::string> EnginePeers(const Node& n) {
    std::vector<std::string> names;
    if (auto m = n.engine.LastMap()) {
      for (const auto& p : m->peers) names.push_back(p.name);
    }
    return names;
  }

  CurlReply Call(const std::string& method, const std::string& target, const std::string& token) {
    testutil::CurlRequest req{.method = method, .url = fmt::format("https://{}/api/v1{}", server_.addr, target)};
    req.headers.push_back("Authorization: Bearer " + token);
    return testutil::Curl(req);
  }
  // The owner's view of the device with the host name, or null.
  json::object Device(const std::string& hostname) {
    const auto list = Call("GET", "/org/devices", seed_["owner_token"]);
    EXPECT_EQ(list.status, 200) << list.raw;
    return testutil::DeviceNamed(list.body, hostname);
  }

  base::testutil::TempDir dir_{"km-agent-bb-"};
  std::string key_, data_, ca_;
  std::map<std::string, std::string> seed_;
  testutil::Served server_;
  Changes changes_;
  base::SystemClock clock_;
  base::WorkerPool pool_{2};
  std::vector<std::unique_ptr<Node>> nodes_;
  base::testutil::IoLoop loop_;  // last: stops before the rest goes
};

std::string CodeOf(const base::Status& st) {
  if (st) return "";
  const localapi::Error* e = localapi::AsError(st.error());
  return e ? e->Code : "(none)";
}

TEST_F(AgentBlackBox, APreAuthKeyEnrolsTheNodeWhichRunsAgainAfterARestartAndLogsOut) {
  Node& n = NewNode("bb-key");
  LoginResult r = Login(n, {.AuthKey = seed_["auth_key"]});
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->State, "registered");
  ASSERT_TRUE(Until(n, "running")) << n.agent->State() << " " << n.agent->LastError();

  // The owner lets the node reach host-a's resource; host-a comes into the
  // node's map.
  const std::string device = std::string(Device("bb-key").at("id").as_string());
  const CurlReply resources = Call("GET", "/org/resources", seed_["owner_token"]);
  ASSERT_EQ(resources.status, 200) << resources.raw;
  std::string web;
  for (const auto& res : resources.body.as_array())
    if (res.at("name").as_string() == "web") web = std::string(res.at("id").as_string());
  ASSERT_FALSE(web.empty()) << resources.raw;
  const std::string body = dir_.File("rule.json");
  std::ofstream(body) << fmt::format(R"({{"subject":{{"type":"device","id":"{}"}},"resourceId":"{}","portIds":[],)"
                                   R"("description":"","path":"any","approvalRequired":false}})", device, web);
  const CurlReply rule = testutil::Curl({.method = "POST",
                                         .url = fmt::format("https://{}/api/v1/org/access-rules", server_.addr),
                                         .headers = {"Authorization: Bearer " + seed_["owner_token"],
                                                     "Content-Type: application/json"},
                                         .body_file = body});
  ASSERT_EQ(rule.status, 201) << rule.raw;
  ASSERT_TRUE(changes_.WaitUntil([&] {
    const auto peers = EnginePeers(n);
    return std::find(peers.begin(), peers.end(), "host-a") != peers.end();
  })) << n.engine.LastMap().has_value();
  const json::object seen = Device("bb-key");
  EXPECT_TRUE(seen.at("online").as_bool()) << json::serialize(seen);

  // The same directory runs again without a new registration.
  const std::string nodeKey = testing::Access::State(*n.agent).NodeKey;
  Close(n);
  ASSERT_NO_FATAL_FAILURE(Open(n));
  EXPECT_EQ(testing::Access::State(*n.agent).NodeKey, nodeKey);
  ASSERT_TRUE(n.agent->Start());
  ASSERT_TRUE(Until(n, "running")) << n.agent->State() << " " << n.agent->LastError();
  EXPECT_EQ(std::string(Device("bb-key").at("id").as_string()), device);

  ASSERT_TRUE(loop_.Run(n.agent->Logout(base::Context::Background())));
  EXPECT_EQ(n.agent->State(), "needs_login");
  EXPECT_EQ(Device("bb-key").at("state").as_string(), "key_expired") << json::serialize(Device("bb-key"));
}

TEST_F(AgentBlackBox, AUserCodeApprovedOrDeniedByTheMember) {
  Node& approved = NewNode("bb-approved");
  LoginResult r = Login(approved, {.OrgSlug = "alpha"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->State, "needs_auth");
  ASSERT_FALSE(r.response->UserCode.empty());
  EXPECT_EQ(approved.agent->State(), "logging_in");
  const CurlReply yes =
      Call("POST", "/me/device-registrations/" + r.response->UserCode + "/approve", seed_["member_token"]);
  ASSERT_EQ(yes.status, 200) << yes.raw;
  ASSERT_TRUE(loop_.Run(approved.agent->WaitLogin(base::Context::Background().WithTimeout(30s, clock_))));
  const std::string state = approved.agent->State();
  EXPECT_TRUE(state == "starting" || state == "running") << state << " " << approved.agent->LastError();
  // The member's own device, reaching host-a's resource by the seeded rule.
  ASSERT_TRUE(changes_.WaitUntil([&] {
    const auto peers = EnginePeers(approved);
    return std::find(peers.begin(), peers.end(), "host-a") != peers.end();
  }));

  Node& denied = NewNode("bb-denied");
  r = Login(denied, {.OrgSlug = "alpha"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.response);
  const CurlReply no = Call("POST", "/me/device-registrations/" + r.response->UserCode + "/deny", seed_["member_token"]);
  ASSERT_EQ(no.status, 204) << no.raw;
  ASSERT_TRUE(loop_.Run(denied.agent->WaitLogin(base::Context::Background().WithTimeout(30s, clock_))));
  EXPECT_EQ(denied.agent->State(), "needs_login");
  EXPECT_NE(denied.agent->LastError().find("denied"), std::string::npos) << denied.agent->LastError();
  EXPECT_FALSE(testing::Access::State(*denied.agent).enrolled());
}

TEST_F(AgentBlackBox, ASingleUseKeyEnrolsOneNode) {
  Node& first = NewNode("bb-once-1");
  LoginResult r = Login(first, {.AuthKey = seed_["auth_key_once"]});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.response->State, "registered");

  Node& second = NewNode("bb-once-2");
  r = Login(second, {.AuthKey = seed_["auth_key_once"]});
  EXPECT_FALSE(r.response);
  EXPECT_EQ(CodeOf(r.status), "invalid_auth_key");
  EXPECT_FALSE(r.status.error().message().empty());
  EXPECT_EQ(second.agent->State(), "needs_login");
  EXPECT_NE(second.agent->LastError().find(r.status.error().message()), std::string::npos)
      << second.agent->LastError();
}

}  // namespace
}  // namespace kestramar::agent
