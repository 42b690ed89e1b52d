// The devices a resource names and the routes it brings to its gateway:
// adopt or create, and the release after an update or a delete.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/resources.h"
#include "internal/core/routes.h"
#include "internal/core/testing.h"

namespace kestramar::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ResourceInput AppAt(std::string name, std::string gateway, std::string address) {
  ResourceInput in;
  in.Name = std::move(name);
  in.GatewayDeviceID = std::move(gateway);
  in.HostAddress = std::move(address);
  in.Ports = {PortSpec{.Protocol = "tcp", .From = 443}};
  return in;
}

ResourceInput Subnet(std::string name, std::string gateway, std::string cidr) {
  ResourceInput in;
  in.Name = std::move(name);
  in.Kind = "subnet";
  in.GatewayDeviceID = std::move(gateway);
  in.CIDR = std::move(cidr);
  return in;
}

class ResourceRoutesTest : public DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("acme").ID;
    gw_ = MakeDevice(org_, DeviceSpec::Person());
  }
  // The gateway's routes as "cidr|source|status|approved_by".
  std::vector<std::string> Routes(const std::string& device) {
    return db::testing::Rows(db_->Writer(),
                             "SELECT cidr, source, status, approved_by FROM routes WHERE device_id = ?1 ORDER BY cidr",
                             {device});
  }
  void SetApprovedBy(const std::string& route, const std::string& by) {
    Exec("UPDATE routes SET approved_by = ?1 WHERE id = ?2", {by, route});
  }

  std::string org_, gw_;
};

TEST_F(ResourceRoutesTest, EnsureAdoptsOrCreates) {
  // An approved covering route: nothing new.
  const std::string g1 = MakeDevice(org_, DeviceSpec::Person());
  MakeRoute(org_, g1, "10.0.0.0/16", {.status = "approved"});
  MakeResource(org_, AppAt("a", g1, "10.0.0.5"));
  EXPECT_THAT(Routes(g1), ElementsAre("10.0.0.0/16|manual|approved|someone"));

  // An exact pending route: adopted.
  const std::string g2 = MakeDevice(org_, DeviceSpec::Person());
  MakeRoute(org_, g2, "10.0.0.5/32");
  MakeResource(org_, AppAt("b", g2, "10.0.0.5"));
  EXPECT_THAT(Routes(g2), ElementsAre("10.0.0.5/32|manual|approved|resource-adopted b"));

  // Only a pending covering route: a new one is made.
  const std::string g3 = MakeDevice(org_, DeviceSpec::Person());
  MakeRoute(org_, g3, "10.0.0.0/16");
  MakeResource(org_, AppAt("c", g3, "10.0.0.5"));
  EXPECT_THAT(Routes(g3),
              ElementsAre("10.0.0.0/16|manual|pending|", "10.0.0.5/32|manual|approved|resource c"));

  // A host name or a container brings no route.
  const std::string g4 = MakeDevice(org_, DeviceSpec::Person());
  MakeResource(org_, AppAt("d", g4, "Server.Local."));
  ResourceInput container = AppAt("e", g4, "Web_1");
  container.HostType = "container";
  MakeResource(org_, container);
  EXPECT_THAT(Routes(g4), IsEmpty());
}

TEST_F(ResourceRoutesTest, TargetRefusals) {
  const std::string phone = MakeDevice(org_, DeviceSpec::Phone());
  EXPECT_EQ(ErrorOf(svc_->CreateResource(ctx_, Owner(org_), Subnet("s", phone, "192.168.1.0/24"))).Code,
            "gateway_requires_stationary");
  const std::string gwi = MakeInstanceGateway({.name = "edge"});
  ResourceInput on_stack;
  on_stack.Name = "x";
  on_stack.HostDeviceID = MakeGatewayStack(org_, gwi);
  on_stack.Ports = {PortSpec{.Protocol = "tcp", .From = 80}};
  const Error e = ErrorOf(svc_->CreateResource(ctx_, Owner(org_), on_stack));
  EXPECT_EQ(e.Code, "invalid_device");
  EXPECT_EQ(e.Field, "hostDeviceId");
  // The route prefix checks name the resource's own field.
  const Error overlay = ErrorOf(svc_->CreateResource(ctx_, Owner(org_), AppAt("y", gw_, "100.64.0.9")));
  EXPECT_EQ(overlay.Code, "route_overlaps_overlay");
  EXPECT_EQ(overlay.Field, "hostAddress");
  EXPECT_EQ(ErrorOf(svc_->CreateResource(ctx_, Owner(org_), AppAt("z", "no-device", "10.1.1.1"))).Code,
            "invalid_device");
}

TEST_F(ResourceRoutesTest, DeleteReleasesUnlessAnotherResourceNeedsIt) {
  const ResourceView only = MakeResource(org_, Subnet("lan", gw_, "192.168.1.0/24"));
  events_.Clear();
  Must(svc_->DeleteResource(ctx_, Owner(org_), only.ID));
  EXPECT_THAT(Routes(gw_), IsEmpty());
  EXPECT_THAT(AuditActions(org_), ElementsAre("org.create", "resource.create", "route.release", "resource.delete"));
  EXPECT_THAT(events_.Kinds(), ElementsAre("org.access", "org.access"));  // the gateway's, then the resource's
  EXPECT_EQ(events_.Events()[0].ID, gw_);

  // Another resource of the same gateway inside the prefix keeps it.
  const ResourceView lan = MakeResource(org_, Subnet("lan", gw_, "192.168.1.0/24"));
  const ResourceView host = MakeResource(org_, AppAt("nas", gw_, "192.168.1.20"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), lan.ID));
  EXPECT_THAT(Routes(gw_), ElementsAre("192.168.1.0/24|manual|approved|resource lan"));
  // The route is tied to the name "lan" only: deleting "nas" later
  // releases nothing.
  Must(svc_->DeleteResource(ctx_, Owner(org_), host.ID));
  EXPECT_THAT(Routes(gw_), ElementsAre("192.168.1.0/24|manual|approved|resource lan"));

  // So does a resource behind another gateway of the same network.
  const std::string net = MakeNetwork(org_, "lab");
  const std::string a = MakeDevice(org_, DeviceSpec::Server(net));
  const std::string b = MakeDevice(org_, DeviceSpec::Server(net));
  const ResourceView on_a = MakeResource(org_, Subnet("lab", a, "10.9.0.0/16"));
  MakeResource(org_, AppAt("db", b, "10.9.1.1"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), on_a.ID));
  EXPECT_THAT(Routes(a), ElementsAre("10.9.0.0/16|manual|approved|resource lab"));
}

TEST_F(ResourceRoutesTest, HostNamesAgentRoutesAndRenames) {
  // An app behind the gateway at a host name keeps every route of it.
  const ResourceView lan = MakeResource(org_, Subnet("lan", gw_, "192.168.1.0/24"));
  const ResourceView named = MakeResource(org_, AppAt("wiki", gw_, "wiki.lan"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), lan.ID));
  EXPECT_THAT(Routes(gw_), ElementsAre("192.168.1.0/24|manual|approved|resource lan"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), named.ID));

  // A released agent route goes back to pending.
  const std::string agent = MakeRoute(org_, gw_, "172.16.0.0/24", {.source = "agent", .status = "approved"});
  SetApprovedBy(agent, "resource office");
  const ResourceView office = MakeResource(org_, Subnet("office", gw_, "172.16.0.0/24"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), office.ID));
  EXPECT_THAT(Routes(gw_), ElementsAre("172.16.0.0/24|agent|pending|", "192.168.1.0/24|manual|approved|resource lan"));

  // A rename leaves the route with the former name; deleting releases nothing.
  const std::string g2 = MakeDevice(org_, DeviceSpec::Person());
  ResourceView v = MakeResource(org_, Subnet("old", g2, "10.20.0.0/16"));
  v = Must(svc_->UpdateResource(ctx_, Owner(org_), v.ID, Subnet("new", g2, "10.20.0.0/16")));
  EXPECT_THAT(Routes(g2), ElementsAre("10.20.0.0/16|manual|approved|resource old"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), v.ID));
  EXPECT_THAT(Routes(g2), ElementsAre("10.20.0.0/16|manual|approved|resource old"));
}

TEST_F(ResourceRoutesTest, MovingAnAppMovesItsRoute) {
  const std::string b = MakeDevice(org_, DeviceSpec::Person());
  MakeRoute(org_, b, "10.0.0.5/32");
  const ResourceView v = MakeResource(org_, AppAt("app", gw_, "10.0.0.5"));
  Must(svc_->UpdateResource(ctx_, Owner(org_), v.ID, AppAt("app", b, "10.0.0.5")));
  EXPECT_THAT(Routes(gw_), IsEmpty());
  EXPECT_THAT(Routes(b), ElementsAre("10.0.0.5/32|manual|approved|resource-adopted app"));
}

// A person named like a resource's tie approves a route: the stored
// approver can never be read as that resource's, so it is never released.
TEST_F(ResourceRoutesTest, PersonNamedLikeAResource) {
  const std::string route = MakeRoute(org_, gw_, "10.30.0.0/16");
  authn::Principal p = Owner(org_);
  p.Name = "resource web";
  Must(svc_->UpdateRoute(ctx_, p, gw_, route, {.Approved = true}));
  EXPECT_THAT(Routes(gw_), ElementsAre("10.30.0.0/16|manual|approved|~resource web"));
  const ResourceView web = MakeResource(org_, Subnet("web", gw_, "10.30.0.0/16"));
  Must(svc_->DeleteResource(ctx_, Owner(org_), web.ID));
  EXPECT_THAT(Routes(gw_), ElementsAre("10.30.0.0/16|manual|approved|~resource web"));
  EXPECT_EQ(routeApproverName("Alice"), "Alice");
  EXPECT_EQ(routeApproverName("resource-adopted x"), "~resource-adopted x");
}

}  // namespace
}  // namespace kestramar::core::testing
