// The client against podman's Engine API as the real Engine: containers
// without a network, named from the run's prefix, removed at the end.

#include <gtest/gtest.h>

#include <vector>

#include "internal/docker/client.h"
#include "internal/docker/podman_service.h"
#include "platform/base/clock.h"
#include "platform/base/testing/io_loop.h"
#include "platform/base/testing/temp_dir.h"

namespace kestramar::docker {
namespace {

namespace asio = boost::asio;

class PodmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testutil::PodmanService::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    podman_ = std::make_unique<testutil::PodmanService>(run_.path().string());
    const std::string failed = podman_->Start();
    ASSERT_EQ(failed, "");
    prefix_ = podman_->Prefix();
    socket_ = podman_->Socket();
  }
  void Make(const std::string& name, const std::string& flags, bool start) {
    const auto r = podman_->Make(name, flags, start);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return loop_.Run(std::move(task));
  }

  base::testutil::TempDir run_{"km-podman-"};
  std::unique_ptr<testutil::PodmanService> podman_;
  std::string prefix_, socket_;
  base::SystemClock clock_;
  base::testutil::IoLoop loop_;
};

TEST_F(PodmanTest, ListsAndLooksUpRealContainers) {
  const std::string plain = prefix_ + "-plain", web = prefix_ + "-web1", stopped = prefix_ + "-stopped";
  const std::string service = prefix_ + "-web";
  Make(web, "--label com.docker.compose.service=" + service, true);
  Make(plain, "", true);
  Make(stopped, "", false);

  Client client(socket_, clock_);
  auto listed = Run(client.List(base::Context::Background()));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<Container> ours;
  for (auto& c : *listed) {
    if (c.Name.starts_with(prefix_)) ours.push_back(c);
  }
  ASSERT_EQ(ours.size(), 2u);  // the stopped one is not listed
  EXPECT_EQ(ours[0].Name, plain);
  EXPECT_EQ(ours[0].Service, "");
  EXPECT_EQ(ours[1].Name, web);
  EXPECT_EQ(ours[1].Service, service);

  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {web, "the container has no address on the network"},      // found by name
      {service, "the container has no address on the network"},  // found through the filter
      {prefix_ + "-nosuch", "no running container with this name or compose service"},
      {stopped, "no running container with this name or compose service"},
  };
  for (const auto& c : cases) {
    auto got = Run(client.Lookup(base::Context::Background(), c.name, ""));
    ASSERT_FALSE(got) << c.name << ": " << got->ToString();
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestramar::docker
