/*
 * Checks how VPN exits are validated, sealed, audited and announced when they are created, updated
 * and deleted. A table test runs the input check without a database. The fixture tests call the
 * service with two organisations and two instance gateways, then read back rows, audit records and
 * events. The stored configuration is looked at in two ways: as raw hex, to see whether the column
 * was touched, and opened, to see what it holds. Tests that compare events clear the recorder
 * after their own setup.
 */
#include "internal/core/vpn_exits.h"

#include <gtest/gtest.h>

#include <string>
#include <algorithm>
#include <vector>

#include "internal/core/instance_gateways.h"
#include "internal/core/exit_test_configs.h"
#include "internal/core/testing.h"
#include "internal/secrets/box.h"

namespace kestramar::core {
namespace {

using testing::AuditIs;
using testing::Must;

constexpr const char* kWG = testing::kExitWireGuardConfig;
constexpr const char* kOVPN = testing::kExitOpenVPNConfig;

// With the defaults, a name alone makes a complete WireGuard create. Pass std::nullopt to send no
// configuration.
SharedVPNExitInput InputOf(std::string name, std::string type = "wireguard",
                           std::optional<std::string> config = std::string(kWG)) {
  return {std::move(name), std::move(type), std::move(config)};
}

TEST(SharedVPNExitInputTest, Refusals) {
  struct Case {
    const char* what;
    SharedVPNExitInput in;
    bool creating;
    // Status 0, which {} gives, means the input must be accepted.
    Error want;
  };
  std::string threebyte;
  // The character takes three bytes in UTF-8, so 22 of them make 66 bytes, over the limit of 64,
  // though there are far fewer than 64 characters.
  for (int i = 0; i < 22; ++i) threebyte += "\u20ac";
  const Error bad_name{400, "invalid_name", "a name has 1\u201364 characters", "name"};
  // The first name has 67 bytes with its spaces and exactly 64 without, so it passes only if
  // trimming comes before the length check. The configuration with "up" is sent as an update,
  // which shows that a given configuration is checked then too. Its message counts lines from 1.
  // The last case gives WireGuard text under type "openvpn" and expects the OpenVPN complaint.
  const Case cases[] = {
      {"64 ASCII bytes", InputOf("  " + std::string(64, 'a') + " "), true, {}},
      {"65 bytes", InputOf(std::string(65, 'a')), true, bad_name},
      {"22 three-byte characters", InputOf(threebyte), true, bad_name},
      {"blank", InputOf("   "), true, bad_name},
      {"type", InputOf("x", "WireGuard"), true,
       {400, "invalid_external_exit_type", "type must be wireguard or openvpn", "type"}},
      {"create without config", InputOf("x", "openvpn", std::nullopt), true,
       {400, "invalid_external_exit_config", "a configuration is required", "config"}},
      {"update without config", InputOf("x", "openvpn", std::nullopt), false, {}},
      {"checked config", InputOf("x", "openvpn", "client\nremote h\nup /bin/sh\n"), false,
       {400, "invalid_external_exit_config", "line 3: up is not allowed", "config"}},
      {"type decides the checker", InputOf("x", "openvpn", kWG), true,
       {400, "invalid_external_exit_config", "the configuration needs a remote", "config"}},
  };
  // Copies each case because validate rewrites the name in place and the table is const.
  for (auto c : cases) {
    const auto st = c.in.validate(c.creating);
    if (c.want.Status == 0) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    } else {
      // Has to stop the test on failure, since the next line reads an error that an accepted input
      // does not have.
      ASSERT_FALSE(st) << c.what;
      const Error* e = AsError(st.error());
      // AsError gives a pointer, so it is checked before being dereferenced below.
      ASSERT_NE(e, nullptr) << c.what;
      EXPECT_EQ(*e, c.want) << c.what;
    }
  }
  auto in = InputOf("  Travel \n");
  ASSERT_TRUE(in.validate(true));
  EXPECT_EQ(in.Name, "Travel");
}

// Two organisations let a delete reach stacks of more than one of them. The second gateway serves
// to address an exit through the wrong parent.
class VPNExitsTest : public testing::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    a_ = MakeOrg("alpha").ID;
    b_ = MakeOrg("beta").ID;
    gw_ = MakeInstanceGateway({.name = "edge"});
    other_ = MakeInstanceGateway({.name = "other"});
    events_.Clear();
  }
  // Compares the column without opening it. A missing row gives an empty string.
  std::string SealedOf(const std::string& id) {
    auto rows = db::testing::Rows(db_->Writer(), "SELECT hex(config_enc) FROM shared_vpn_exits WHERE id = ?1", {id});
    return rows.empty() ? "" : rows[0];
  }
  // Builds the binding from the row's own id, so a configuration sealed for another id would not
  // match it.
  std::string OpenedOf(const std::string& id) {
    auto row = Must(store().Instance().GetSharedVPNExit(ctx_, id));
    return Must(store().Box.Open(row.ConfigEnc.value_or(""),
                                 secrets::SealBinding("shared_vpn_exits", "config_enc", id)));
  }
  // Initialised when the fixture is constructed, ahead of SetUp, so it cannot rely on anything
  // SetUp creates.
  const audit::Actor actor_ = Superadmin().Actor();
  std::string a_, b_, gw_, other_;
};

TEST_F(VPNExitsTest, CreateSealsAuditsAndAnnounces) {
  // Gives the gateway a stack before the exit exists, so the create has a device to announce.
  const std::string stack = MakeGatewayStack(a_, gw_);
  events_.Clear();
  const auto v = Must(svc_->SaveSharedVPNExit(ctx_, gw_, "", actor_, InputOf(" Travel ")));
  EXPECT_EQ(v.GatewayID, gw_);
  EXPECT_EQ(v.Name, "Travel");
  EXPECT_EQ(v.Type, "wireguard");
  // The create passes just CreatedAt, so this shows that UpdatedAt starts out equal to it.
  EXPECT_EQ(v.CreatedAt, v.UpdatedAt);
  EXPECT_EQ(OpenedOf(v.ID), kWG);
  // A line is kind, organisation and id joined by spaces. "relays" has neither of the last two,
  // hence its two trailing spaces.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"relays  ", "org.device " + a_ + " " + stack}));
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_vpn_exit.create",
                       .actor = actor_,
                       .target_type = "shared_vpn_exit",
                       .target_id = v.ID,
                       .details = R"({"gateway_id":")" + gw_ +
                                  R"(","name":"Travel","type":"wireguard","config_changed":true})"}));
}

TEST_F(VPNExitsTest, SaveRefusals) {
  const std::string no_exit = MakeInstanceGateway({.name = "relay-only", .exit_enabled = false});
  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, no_exit, "", actor_, InputOf("x"))),
            (Error{400, "gateway_not_exit", "turn on the exit role of the gateway first", "gatewayId"}));
  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, "nope", "", actor_, InputOf("x"))),
            (Error{404, "not_found", "gateway not found", ""}));
  const auto first = Must(svc_->SaveSharedVPNExit(ctx_, gw_, "", actor_, InputOf("Travel")));
  // The two exits sit on different gateways, yet "Travel" is refused on the second one. Names are
  // therefore unique across gateways, for a create and for a rename alike.
  const auto second = Must(svc_->SaveSharedVPNExit(ctx_, other_, "", actor_, InputOf("Home")));
  const Error taken{409, "vpn_exit_exists", "a VPN exit with this name exists", ""};
  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, other_, "", actor_, InputOf("Travel"))), taken);
  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, other_, second.ID, actor_, InputOf("Travel"))), taken);
  // An id that is not empty means update, so an unknown one is refused and no exit is created
  // under it.
  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, gw_, "missing", actor_, InputOf("x"))),
            (Error{404, "not_found", "vpn exit not found", ""}));

  // Through another gateway's path: 404, and the row stays as it was.
  const std::string sealed = SealedOf(first.ID);
  events_.Clear();
  const auto audits = InstanceAuditRecords().size();
  // The input is valid and the other gateway exists with its exit role on, so the mismatch between
  // exit and gateway is what is left to refuse.
  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, other_, first.ID, actor_, InputOf("Renamed", "openvpn", kOVPN))),
            (Error{404, "not_found", "vpn exit not found", ""}));
  EXPECT_EQ(Must(store().Instance().GetSharedVPNExit(ctx_, first.ID)).Name, "Travel");
  EXPECT_EQ(SealedOf(first.ID), sealed);
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_EQ(InstanceAuditRecords().size(), audits);
}

TEST_F(VPNExitsTest, UpdateKeepsTheSealedValueWithoutConfig) {
  const auto v = Must(svc_->SaveSharedVPNExit(ctx_, gw_, "", actor_, InputOf("Travel")));
  const std::string sealed = SealedOf(v.ID);
  // Moves the clock on by five seconds. Without it both saves could carry the same time and the
  // check that UpdatedAt grew would fail.
  now_ms_ += 5000;
  const auto renamed = Must(svc_->SaveSharedVPNExit(ctx_, gw_, v.ID, actor_, InputOf("Trip", "wireguard", std::nullopt)));
  EXPECT_EQ(renamed.Name, "Trip");
  // The rename must leave the sealed bytes exactly as they were, which is also why the audit
  // record says config_changed is false.
  EXPECT_EQ(SealedOf(v.ID), sealed);
  EXPECT_GT(renamed.UpdatedAt, v.UpdatedAt);
  EXPECT_EQ(renamed.CreatedAt, v.CreatedAt);
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_vpn_exit.update",
                       .actor = actor_,
                       .target_type = "shared_vpn_exit",
                       .target_id = v.ID,
                       .details = R"({"gateway_id":")" + gw_ +
                                  R"(","name":"Trip","type":"wireguard","config_changed":false})"}));

  EXPECT_EQ(ErrorOf(svc_->SaveSharedVPNExit(ctx_, gw_, v.ID, actor_, InputOf("Trip", "openvpn", std::nullopt))),
            (Error{400, "invalid_external_exit_config", "a new type needs a new configuration", "config"}));
  // The refused attempt above left the row at "wireguard", so this save changes type and
  // configuration together.
  const auto changed = Must(svc_->SaveSharedVPNExit(ctx_, gw_, v.ID, actor_, InputOf("Trip", "openvpn", kOVPN)));
  EXPECT_EQ(changed.Type, "openvpn");
  EXPECT_EQ(OpenedOf(v.ID), kOVPN);
}

TEST_F(VPNExitsTest, DeleteRefusedWhileAFailoverUsesIt) {
  const auto v = Must(svc_->SaveSharedVPNExit(ctx_, gw_, "", actor_, InputOf("Travel")));
  const std::string stack = MakeGatewayStack(a_, gw_, v.ID);
  // The stack alone would not block the delete, as the next test shows. The resource on it does.
  MakeFailoverResource(a_, stack);
  events_.Clear();
  EXPECT_EQ(ErrorOf(svc_->DeleteSharedVPNExit(ctx_, gw_, v.ID, actor_)),
            (Error{409, "vpn_exit_in_use", "1 resources of organizations go through this VPN exit", ""}));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_vpn_exits"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {stack}), 1);
  EXPECT_TRUE(events_.Lines().empty());
  // The exit is still in use, but the wrong gateway gives 404 and not 409, so the parent is
  // checked before the use count.
  EXPECT_EQ(ErrorOf(svc_->DeleteSharedVPNExit(ctx_, other_, v.ID, actor_)),
            (Error{404, "not_found", "vpn exit not found", ""}));
}

TEST_F(VPNExitsTest, DeleteAnnouncesItsStacksThenTheGateway) {
  const auto v = Must(svc_->SaveSharedVPNExit(ctx_, gw_, "", actor_, InputOf("Travel")));
  const std::string va = MakeGatewayStack(a_, gw_, v.ID);
  const std::string vb = MakeGatewayStack(b_, gw_, v.ID);
  // On the same gateway but not on the exit: it must be announced with the gateway and survive the
  // delete.
  const std::string plain = MakeGatewayStack(a_, gw_);
  events_.Clear();
  Must(svc_->DeleteSharedVPNExit(ctx_, gw_, v.ID, actor_));
  const auto lines = events_.Lines();
  // Two stacks of the exit, one "relays" line and three stacks of the gateway make 6. The check
  // must be fatal, because the lines below index into the list and skip its first three entries.
  ASSERT_EQ(lines.size(), 6u);
  // The exit's stacks by organisation, then "relays" and every stack of the
  // gateway (still listed: the delete comes after).
  const std::string first = a_ < b_ ? "org.device " + a_ + " " + va : "org.device " + b_ + " " + vb;
  // The organisation ids are made at run time, so which one sorts first is worked out here and not
  // written down.
  const std::string second = a_ < b_ ? "org.device " + b_ + " " + vb : "org.device " + a_ + " " + va;
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[1], second);
  EXPECT_EQ(lines[2], "relays  ");
  std::vector<std::string> rest(lines.begin() + 3, lines.end());
  // The order inside the gateway's part is not under test, so both sides are sorted before they
  // are compared.
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> want = {"org.device " + a_ + " " + va, "org.device " + a_ + " " + plain,
                                   "org.device " + b_ + " " + vb};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rest, want);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_vpn_exits"), 0);
  // Deleting the exit row takes its stack devices with it, in both organisations.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id IN (?1, ?2)", {va, vb}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {plain}), 1);
  EXPECT_THAT(InstanceAuditRecords().back(),
              AuditIs({.action = "shared_vpn_exit.delete",
                       .actor = actor_,
                       .target_type = "shared_vpn_exit",
                       .target_id = v.ID,
                       .details = R"({"gateway_id":")" + gw_ + R"(","name":"Travel"})"}));
}

}  // namespace
}  // namespace kestramar::core
