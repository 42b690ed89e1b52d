// The node's own control client against kestramar-server as a new user
// meets it: a seeded data directory, the server started on it, the client
// trusting the server's self-signed certificate.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/agent/state.h"
#include "internal/controlclient/client.h"
#include "platform/base/encoding.h"
#include "platform/base/testing/shell.h"
#include "tests/common/served.h"
#include "tests/ctrlmap/seeded_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kestramar;
using kestramar::base::testutil::Sh;

TEST(ControlMaps, TheNodesClientRegistersStreamsReportsAndLogsOut) {
  testutil::SeededDir seeded("km-ctrlclient");
  ASSERT_EQ(seeded.seed.status, 0) << seeded.seed.out;
  auto& v = seeded.values;
  auto machineBytes = base::HexDecode(v["newcomer_machine"]);
  ASSERT_TRUE(machineBytes && machineBytes->size() == 32) << seeded.seed.out;
  controlproto::KeyBytes kb{};
  std::copy(machineBytes->begin(), machineBytes->end(), reinterpret_cast<char*>(kb.data()));

  auto served = testutil::Served::Start(KM_SERVER_BIN, seeded.url, seeded.key, seeded.data);
  ASSERT_TRUE(served.error.empty()) << served.error;
  std::ifstream in(seeded.CaFile());
  std::stringstream roots;
  roots << in.rdbuf();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto run = [&]<class T>(http::Task<T> t) {
    auto f = asio::co_spawn(io, std::move(t), asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  };
  {
    base::SystemClock clock;
    auto httpc = std::make_shared<controlclient::HTTPClient>(controlclient::HTTPOptions{.extra_roots_pem = roots.str()});
    const std::string server = "https://" + served.addr;
    auto key = run(controlclient::FetchServerKey(base::Context::Background(), *httpc, server));
    ASSERT_TRUE(key) << key.error().message();

    controlclient::Client c(io.get_executor(), clock);
    c.Server = server;
    c.HTTP = httpc;
    c.Machine = controlproto::MachinePrivate::FromBytes(kb);
    c.ServerKey = *key;
    c.OS = "linux";

    controlproto::RegisterRequest req;
    req.nodeKey = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
    req.hostinfo.hostname = "newcomer";
    req.authKey = v["auth_key"];
    auto reg = run(c.Register(base::Context::Background(), req));
    ASSERT_TRUE(reg) << reg.error().message();
    EXPECT_EQ(reg->state, "registered");

    controlproto::MapRequest mreq;
    mreq.nodeKey = req.nodeKey;
    std::optional<controlproto::MapResponse> first;
    auto map = run(c.Map(base::Context::Background(), mreq, [&](controlproto::MapResponse m) -> base::Status {
      first = std::move(m);
      return base::Fail("first map taken");
    }));
    ASSERT_FALSE(map);
    ASSERT_TRUE(first && first->full);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(first->full->status.state, "active");
    bool host = false;
    for (const auto& p : first->full->peers) host = host || p.name == "host-a";
    EXPECT_TRUE(host);
    // The map as the server sent it reads back whole from a node's state file.
    {
      agent::persisted st;
      st.Device = reg->device;
      st.Netmap = std::make_shared<const controlproto::Netmap>(*first->full);
      const std::string text = agent::EncodeState(st);
      auto back = agent::DecodeState(text);
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_TRUE(back->Netmap);
      EXPECT_TRUE(*back->Netmap == *first->full);
      EXPECT_EQ(agent::EncodeState(*back), text);
    }

    EXPECT_TRUE(run(c.Report(base::Context::Background(), controlproto::Report{})));
    EXPECT_TRUE(run(c.Logout(base::Context::Background())));
    // Logging out ends the key of a device that is not ephemeral but keeps
    // the device, so a second logout finds it and answers 204 again; only
    // an ephemeral device is removed by it.
    EXPECT_TRUE(run(c.Logout(base::Context::Background())));
    // A machine the server does not know is refused with its code.
    controlclient::Client stranger(io.get_executor(), clock);
    stranger.Server = server;
    stranger.HTTP = httpc;
    stranger.Machine = controlproto::NewMachinePrivate();
    stranger.ServerKey = *key;
    auto unknown = run(stranger.Logout(base::Context::Background()));
    ASSERT_FALSE(unknown);
    ASSERT_NE(controlclient::AsStatusError(unknown.error()), nullptr);
    EXPECT_EQ(controlclient::AsStatusError(unknown.error())->Status, 401);
    ASSERT_NE(controlproto::AsError(unknown.error()), nullptr);
    EXPECT_EQ(controlproto::AsError(unknown.error())->code, "not_registered");
    c.Close();
  }
  // Everything the clients started has ended: the loop runs out of work.
  work.reset();
  loop.join();
  EXPECT_EQ(served.Stop(), 0) << served.process->err();
}

}  // namespace
