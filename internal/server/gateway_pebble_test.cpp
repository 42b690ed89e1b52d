// The server with its built-in gateway, run in this process inside the
// test CA's network namespace: the HTTPS and plain listeners on the ports
// where the CA checks its challenges, the gateway's agent pointed at the
// CA. The real agent enrols over its in-memory control connection, and the
// run ends within the shutdown limit with everything closed.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/config.h"
#include "internal/agent/state.h"
#include "internal/core/instance_gateways.h"
#include "internal/config/config.h"
#include "internal/server/server.h"
#include "internal/server/test_util.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/base/encoding.h"
#include "platform/base/logger.h"
#include "tests/common/seeded_service.h"

namespace kestramar::server {
namespace {

using namespace std::chrono_literals;

// The log lines, and a wait for one that holds a text.
class watchedLog final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  bool WaitFor(std::string_view text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(text) > 0; });
  }
  std::size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::size_t countLocked(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(GatewayPebbleTest, RealAgentEnrolsAndTheRunEndsInTime) {
  using acme::testing::Pebble;
  if (auto why = Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  // Before any thread of the test: every thread made later runs in the
  // CA's namespace.
  Pebble::Options po;
  po.tls_port = 5001;
  po.http_port = 5002;
  Pebble pebble(po);
  ASSERT_TRUE(pebble.ok()) << pebble.error();

  testutil::TempDir dir;
  config::Config cfg;
  cfg.PublicURL = "https://ctl.gw.test";
  cfg.MasterKey = base::Base64Encode(std::string(32, 'k'));
  cfg.DataDir = dir.str() + "/data";
  cfg.Listen.HTTPS = "127.0.0.1:5001";
  cfg.Listen.HTTP = "127.0.0.1:5002";
  cfg.Gateway = "builtin";
  auto sink = std::make_shared<watchedLog>();
  const base::Logger log(sink, base::LogLevel::kDebug);
  base::Context run = base::Context::Background().WithCancel();
  auto srv = Server::New(run, cfg, log);
  ASSERT_TRUE(srv) << srv.error().message();
  std::optional<agent::Config> seen;
  (*srv)->GatewayConfig = [&](agent::Config& c) {
    c.ACMEDirectory = pebble.DirectoryUrl();
    c.ACMERootsPEM = pebble.ListenerCaPem();
    seen = c;
  };
  std::promise<base::Status> ran;
  std::thread serving([&] { ran.set_value((*srv)->Run(run)); });
  const bool enrolled = sink->WaitFor("msg=\"built-in gateway enrolled\"", 60s);
  EXPECT_TRUE(enrolled) << sink->All();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->NoLoopbackProxy);
  EXPECT_EQ(seen->RelayCertSHA256, "webpki");  // the public host is no local name

  // The run ends within its shutdown limit (10 s) once its context ends.
  run.Cancel();
  auto done = ran.get_future();
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << sink->All();
  if (!ended) std::abort();  // a hung run would hang the whole program at join
  serving.join();
  base::Status st = done.get();
  EXPECT_TRUE(st) << st.error().message();
  auto closed = (*srv)->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  // The one failure allowed: the server's own certificate for its public
  // host, whose public CA this namespace cannot reach.

  // The record of the built-in gateway is enrolled with the agent's
  // machine, and the agent holds it as its shared node.
  std::ifstream state_file(cfg.DataDir + "/gateway/" + std::string(agent::kStateFile));
  const std::string text{std::istreambuf_iterator<char>(state_file), {}};
  auto state = agent::DecodeState(text);
  ASSERT_TRUE(state) << state.error().message();
  std::optional<sqlcgen::SharedGateway> record;
  auto read = kestramar::testutil::WithService(
      cfg.DataDir, cfg.MasterKey, cfg.PublicURL,
      [&](const base::Context& ctx, core::Service& svc, store::Store&) -> base::Status {
        KM_ASSIGN_OR_RETURN(auto all, svc.ListSharedGateways(ctx));
        for (auto& g : all)
          if (g.Gateway.Builtin) record = g.Gateway;
        return base::Ok();
      });
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "active");
  ASSERT_TRUE(state->SharedNode);
  EXPECT_EQ(state->SharedNode->id, record->ID);
  EXPECT_EQ(record->MachineKey, state->Machine.Public().String());
  EXPECT_EQ(state->Server, cfg.PublicURL);
  EXPECT_EQ(sink->Count("level=ERROR"), sink->Count("level=ERROR msg=\"could not get certificate\" component=certmanager"))
      << sink->All();
}

}  // namespace
}  // namespace kestramar::server
