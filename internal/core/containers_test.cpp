// Containers reported by gateway devices: the filter of a report, and what
// the device's managers are shown.

#include "internal/core/containers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using controlproto::Container;
using controlproto::ContainerPort;

// Leaves every field but the name at its default. An empty service passes the filter, so the name
// alone decides whether such a container stays.
Container Named(std::string name) {
  Container c;
  c.name = std::move(name);
  return c;
}

// Names run from "c<from>" up to "c<from + count - 1>": Many(150, 450) gives c150 to c599.
std::vector<Container> Many(int from, int count) {
  std::vector<Container> out;
  for (int i = from; i < from + count; ++i) out.push_back(Named("c" + std::to_string(i)));
  return out;
}

// Keeps the order, so comparing two results checks the sequence as well as which containers
// stayed.
std::vector<std::string> NamesOf(const std::vector<Container>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

TEST(FilterContainers, DropsWhatDoesNotMatchAndCutsAtTheLimits) {
  // 600 well-formed: the first 500.
  EXPECT_EQ(NamesOf(filterContainers(Many(0, 600))), NamesOf(Many(0, 500)));

  // 150 ill-named ones first do not count toward the 500.
  std::vector<Container> bad_first;
  // Odd numbers give an empty name and even ones a leading hyphen, 75 of each, so two ways of
  // failing the pattern stand ahead of the valid entries.
  for (int i = 0; i < 150; ++i) bad_first.push_back(Named(i % 2 ? "" : "-c" + std::to_string(i)));
  for (auto& c : Many(150, 450)) bad_first.push_back(c);
  EXPECT_EQ(NamesOf(filterContainers(bad_first)), NamesOf(Many(150, 450)));
  // Now 550 names are valid: c150 to c599 take 450 places and c600 to c649 the last 50, so c650 to
  // c699 are cut.
  for (auto& c : Many(600, 100)) bad_first.push_back(c);
  const auto kept = filterContainers(bad_first);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().name, "c150");
  EXPECT_EQ(kept.back().name, "c649");

  // The service name is checked like the name; a bad one drops the container.
  Container bad_service = Named("web");
  bad_service.service = "_web";
  Container good_service = Named("db");
  good_service.service = "postgres";
  // The two long names straddle the limit: 129 bytes is one too many, 128 just fits.
  EXPECT_THAT(NamesOf(filterContainers(
                  {bad_service, good_service, Named(std::string(129, 'x')), Named(std::string(128, 'x'))})),
              ElementsAre("db", std::string(128, 'x')));

  // Networks: the bad ones go, then the first 16 of the rest stay.
  Container nets = Named("app");
  std::vector<std::string> want;
  // Numbers 3 and 7 are invalid, which leaves 18 names; the first 16 of those end at net17, so
  // net18 and net19 are cut.
  for (int i = 0; i < 20; ++i) {
    const std::string n = i == 3 ? ".hidden" : i == 7 ? "a b" : "net" + std::to_string(i);
    nets.networks.push_back(n);
    if (i != 3 && i != 7 && want.size() < 16) want.push_back(n);
  }
  // Ports: number 0, upper-case or other protocols go; of 70 valid, 64 stay.
  nets.ports = {{"tcp", 0}, {"TCP", 80}, {"sctp", 9}, {"udp", 0}};
  std::vector<ContainerPort> valid;
  // Ports 1001 to 1070, of which 1064 is the last to stay. The four invalid ports come first: if
  // they counted toward the limit, only 60 of these would be kept.
  for (int i = 1; i <= 70; ++i)
    valid.push_back({i % 2 ? "tcp" : "udp", static_cast<std::uint16_t>(1000 + i)});
  nets.ports.insert(nets.ports.end(), valid.begin(), valid.end());
  const auto one = filterContainers({nets});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].networks, want);
  EXPECT_EQ(one[0].ports, std::vector<ContainerPort>(valid.begin(), valid.begin() + 64));

  EXPECT_THAT(filterContainers({}), IsEmpty());
}

class ContainersTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A fatal assertion in the base set-up returns from that function only, so without this check
    // the fixture would go on with half-made state.
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    gateway_ = MakeDevice(org_, DeviceSpec::Person(), {.capabilities = {"ssh", "docker"}});
    plain_ = MakeDevice(org_, DeviceSpec::Person(), {.capabilities = {"ssh"}});
  }
  core::Containers Shown(const std::string& device) {
    return Must(svc_->ListDeviceContainers(ctx_, Admin(org_), device));
  }

  std::string org_, gateway_, plain_;
};

TEST_F(ContainersTest, TheLatestReportIsShownWhileTheDeviceReportsDocker) {
  // Before any report the capability alone makes Docker true; the zero time tells "never reported"
  // from "reported as empty".
  const core::Containers before = Shown(gateway_);
  EXPECT_TRUE(before.Docker);
  EXPECT_EQ(before.ReportedAt, base::TimePoint{});
  ASSERT_NE(before.List, nullptr);
  EXPECT_THAT(*before.List, IsEmpty());

  Container web = Named("web");
  web.service = "frontend";
  web.networks = {"bridge"};
  web.ports = {{"tcp", 8080}};
  // The ill-named second entry shows that the filter is applied to what is shown.
  svc_->SetContainers(org_, gateway_, {web, Named("-bad")});
  const core::Containers first = Shown(gateway_);
  EXPECT_EQ(first.ReportedAt, base::FromUnixMillis(now_ms_));
  EXPECT_THAT(*first.List, ElementsAre(web));
  // The stored list itself is handed out.
  EXPECT_EQ(Shown(gateway_).List.get(), first.List.get());

  // An empty report clears the list, with its own time.
  now_ms_ += 5000;
  svc_->SetContainers(org_, gateway_, {});
  const core::Containers cleared = Shown(gateway_);
  EXPECT_EQ(cleared.ReportedAt, base::FromUnixMillis(now_ms_));
  EXPECT_THAT(*cleared.List, IsEmpty());
  // Fails if a new report were written into the stored vector instead of replacing it, since
  // `first` still shares the old one.
  EXPECT_THAT(*first.List, ElementsAre(web)) << "a list handed out earlier changed";

  // Without the capability nothing is shown, however much was reported.
  svc_->SetContainers(org_, plain_, {web});
  const core::Containers hidden = Shown(plain_);
  EXPECT_FALSE(hidden.Docker);
  EXPECT_EQ(hidden.ReportedAt, base::TimePoint{});
  EXPECT_THAT(*hidden.List, IsEmpty());
  // A default Containers has a null List, so the empty list seen above was put there by
  // ListDeviceContainers.
  EXPECT_EQ(core::Containers().List, nullptr);
}

TEST_F(ContainersTest, OnlyManagersOfTheOrganisationsOwnDevicesSeeIt) {
  const std::string other = MakeOrg("other").ID;
  const std::string foreign = MakeDevice(other, DeviceSpec::Person(), {.capabilities = {"docker"}});
  svc_->SetContainers(other, foreign, {Named("web")});
  // Another organisation's device, although it has a report, answers with the not-found error for
  // a device.
  EXPECT_EQ(ErrorOf(svc_->ListDeviceContainers(ctx_, Admin(org_), foreign)), *AsError(ErrNotFound("device")));
  EXPECT_EQ(ErrorOf(svc_->ListDeviceContainers(ctx_, Admin(org_), "dev-none")).Code, "not_found");
  // Within the organisation the refusal is about rights instead.
  EXPECT_EQ(ErrorOf(svc_->ListDeviceContainers(ctx_, User(org_), gateway_)).Code, "not_network_owner");
}

}  // namespace
}  // namespace kestramar::core::testing
