// The container watch with a scripted Docker Engine, in virtual time, and
// once with the agent's own client against podman's Engine API.

#include <gtest/gtest.h>

#include "internal/agent/agent_fixture.h"
#include "internal/docker/podman_service.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;

class ContainersTest : public AgentTest {
 protected:
  void SetUp() override {
    Config c = MakeConfig();
    c.Docker = dir.File("docker.sock");  // never dialled: the fake lists
    // The lines arrive from the agent while the test reads them, hence the lock.
    c.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      log.emplace_back(line);
    };
    a = NewAgent(std::move(c));
    ASSERT_TRUE(a);
    // Must come before a watch is started, so that its first listing already goes to the fake.
    Access::UseDocker(*a, docker);
  }
  void TearDown() override {
    // The agent may be missing: a test can reset it, and NewAgent may have failed.
    if (a) a->Close();
  }
  // Until listing `n` has been handled and the watch waits for the next.
  void Listed(std::size_t n) {
    // The call count alone is too early, since the result is stored after the call returns. The
    // watch sets its timer once it has handled the result, so waiting for the timer as well makes
    // the checks that follow reliable. `n` counts from the start of the test, across sessions.
    ASSERT_TRUE(docker.WaitCalls(n));
    ASSERT_TRUE(counting.WaitArmed(kContainerInterval, n));
  }
  void Next(std::size_t n) {
    // Virtual time: this moves the clock by one interval, which ends the watch's sleep and starts
    // listing `n`.
    clock.Advance(kContainerInterval);
    Listed(n);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMu);
    return log;
  }

  testing::FakeDocker docker;
  std::unique_ptr<Agent> a;
  std::mutex logMu;
  std::vector<std::string> log;
};

TEST_F(ContainersTest, StoresChangesAndWakesTheReporterOnlyForThem) {
  base::Context session = base::Context::Background().WithCancel();
  ASSERT_TRUE(Access::StartContainerWatch(*a, session));
  Listed(1);
  ASSERT_TRUE(Access::Containers(*a));
  EXPECT_TRUE(Access::Containers(*a)->empty()) << "an empty engine stores an empty list";
  // Taking the report also clears it, so the next check sees only what came after this point.
  EXPECT_TRUE(Access::TakeReport(*a));
  Next(2);
  EXPECT_FALSE(Access::TakeReport(*a)) << "still empty";

  docker.SetContainers({{.Name = "db", .Service = "", .Networks = {"back"}, .Ports = {}},
                        {.Name = "web-1", .Service = "web", .Networks = {"back", "front"},
                         .Ports = {{"tcp", 80}, {"udp", 53}}}});
  Next(3);
  EXPECT_TRUE(Access::TakeReport(*a));
  const std::vector<controlproto::Container> want = {
      {.name = "db", .service = "", .networks = {"back"}, .ports = {}},
      {.name = "web-1", .service = "web", .networks = {"back", "front"}, .ports = {{"tcp", 80}, {"udp", 53}}}};
  EXPECT_EQ(*Access::Containers(*a), want);

  // An engine that is down: logged every interval, the list kept.
  docker.SetFailure("connect: connection refused");
  // This failure has no "docker: " in front, so the watch adds it. The next one has it already and
  // must be logged without a second one.
  Next(4);
  docker.SetFailure("docker: GET /containers/json: status 500");
  Next(5);
  EXPECT_FALSE(Access::TakeReport(*a));
  EXPECT_EQ(*Access::Containers(*a), want);
  EXPECT_EQ(Log(), (std::vector<std::string>{"docker: connect: connection refused",
                                            "docker: GET /containers/json: status 500"}));

  // A new session's watch compares with the kept list.
  session.Cancel();
  docker.SetContainers({{.Name = "db", .Service = "", .Networks = {"back"}, .Ports = {}},
                        {.Name = "web-1", .Service = "web", .Networks = {"back", "front"},
                         .Ports = {{"tcp", 80}, {"udp", 53}}}});
  base::Context next = base::Context::Background().WithCancel();
  ASSERT_TRUE(Access::StartContainerWatch(*a, next));
  // Five listings ran in the first session, so the new watch's first one is number 6.
  Listed(6);
  // The engine lists the same two containers as before the failures, so nothing is reported
  // although the watch is new.
  EXPECT_FALSE(Access::TakeReport(*a));
  // A change of order is a change.
  docker.SetContainers({{.Name = "web-1", .Service = "web", .Networks = {"back", "front"}, .Ports = {{"tcp", 80}, {"udp", 53}}},
                        {.Name = "db", .Service = "", .Networks = {"back"}, .Ports = {}}});
  Next(7);
  // The lists are compared element by element, so the same two containers swapped count as
  // different.
  EXPECT_TRUE(Access::TakeReport(*a));
  next.Cancel();
}

TEST_F(ContainersTest, AnEndedSessionLogsNothing) {
  docker.SetFailure("connect: connection refused");
  base::Context session = base::Context::Background().WithCancel();
  // Cancelled before the start: the watch still lists once, because it looks at the context only
  // after a listing. The failure then finds the context done and is not logged.
  session.Cancel();
  ASSERT_TRUE(Access::StartContainerWatch(*a, session));
  ASSERT_TRUE(docker.WaitCalls(1));
  // Closing comes before the log is read, so a late line cannot slip in after the check.
  a->Close();  // the watch has ended
  a.reset();
  EXPECT_TRUE(Log().empty());
}

// The watch as the agent runs it with a Docker socket configured: its own
// client against podman, one started and one stopped container.
class ContainersPodmanTest : public AgentTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with no agent
    // made.
    if (const std::string why = docker::testutil::PodmanService::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    podman = std::make_unique<docker::testutil::PodmanService>(dir.path().string());
    ASSERT_EQ(podman->Start(), "");
  }
  void TearDown() override {
    if (a) a->Close();
  }

  std::string Log() {
    std::lock_guard lock(logMu);
    return log;
  }

  std::unique_ptr<docker::testutil::PodmanService> podman;
  std::unique_ptr<Agent> a;
  std::mutex logMu;
  std::string log;
};

TEST_F(ContainersPodmanTest, ListsAStartedContainer) {
  // The prefix marks this test's containers, as the engine may hold others.
  const std::string web = podman->Prefix() + "-web1", stopped = podman->Prefix() + "-stopped";
  const std::string service = podman->Prefix() + "-web";
  // The compose label is where the service name comes from; the last argument decides whether the
  // container is started.
  auto made = podman->Make(web, "--label com.docker.compose.service=" + service, true);
  ASSERT_EQ(made.status, 0) << made.out;
  made = podman->Make(stopped, "", false);
  ASSERT_EQ(made.status, 0) << made.out;

  Config c = MakeConfig();
  c.Docker = podman->Socket();
  c.Logf = [this](std::string_view line) {
    std::lock_guard lock(logMu);
    log += std::string(line) + "\n";
  };
  a = NewAgent(std::move(c));
  ASSERT_TRUE(a);
  base::Context session = base::Context::Background().WithCancel();
  ASSERT_TRUE(Access::StartContainerWatch(*a, session));
  // There is no fake to count calls here, so the timer alone tells that the listing is over. It is
  // set after a failure as well, which is why the list is checked next and the log shown.
  ASSERT_TRUE(counting.WaitArmed(kContainerInterval, 1)) << "the first listing is handled";
  auto listed = Access::Containers(*a);
  ASSERT_TRUE(listed) << "the listing failed: " << Log();
  std::vector<controlproto::Container> ours;
  for (const auto& one : *listed) {
    if (one.name.starts_with(podman->Prefix())) ours.push_back(one);
  }
  // The stopped container carries the same prefix, so it would appear here if the client listed
  // more than the running ones.
  ASSERT_EQ(ours.size(), 1u) << "only the started container";
  EXPECT_EQ(ours[0].name, web);
  EXPECT_EQ(ours[0].service, service);
  EXPECT_TRUE(Access::TakeReport(*a));
  session.Cancel();
}

}  // namespace
}  // namespace kestramar::agent
