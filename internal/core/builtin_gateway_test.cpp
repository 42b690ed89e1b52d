/*
 * Checks that the built-in gateway's row follows the public URL, that its enrolment obeys the
 * row's state, and that a connection test reports the right path or reason. BuiltinGatewayTest
 * prepares an organisation and an empty event list; ConnectionTestTest builds on it with an online
 * device and a pinger that the test controls. The tests call the service, then compare rows, audit
 * records, events and pinger calls. Where a state has no short way through the service, they set
 * it with SQL. Events gathered while preparing must be cleared before the step under test, or the
 * comparisons see them too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/instance_gateways.h"
#include "internal/core/instance_settings.h"
#include "internal/core/testing.h"

namespace kestramar::core {
namespace {

using namespace std::chrono_literals;
using testing::AuditIs;
using testing::AuditRecord;
using testing::DeviceSpec;
using testing::Must;

// The cases cover lower-casing, the default port 443 when the URL names none, an explicit port,
// and an IPv6 host that loses its brackets.
TEST(BuiltinAddress, FromThePublicURL) {
  const struct {
    const char* url;
    const char* host;
    std::int64_t port;
    bool entry;
  } cases[] = {
      {"https://Example.ORG", "example.org", 443, true},
      {"https://localhost:8443", "localhost", 8443, false},
      {"https://gw.localhost", "gw.localhost", 443, false},
      {"https://192.0.2.7:444/", "192.0.2.7", 444, false},
      {"https://[2001:db8::1]:9443", "2001:db8::1", 9443, false},
  };
  for (const auto& c : cases) {
    const auto a = Must(builtinAddressOf(c.url));
    EXPECT_EQ(a, (BuiltinAddress{c.host, c.port})) << c.url;
  }
  for (const char* bad : {"", "not a url", "https://", "file:///x"}) {
    auto r = builtinAddressOf(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "the public URL has no host") << bad;
  }
  // Here the host is fine and the port is no number. The test asks for a failure and leaves its
  // text open.
  EXPECT_FALSE(builtinAddressOf("https://example.org:x1"));
}

class BuiltinGatewayTest : public testing::DomainTest {
 protected:
  // A fatal failure in the base SetUp merely returns from that function, so it has to be checked
  // before the service is used. Clearing the events at the end removes those of MakeOrg.
  void SetUp() override {
    DomainTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = MakeOrg("alpha").ID;
    events_.Clear();
  }
  // Goes through the settings operation, so the service itself takes up the new URL. What this
  // emits lands in events_ as well, and a test that compares events clears them afterwards.
  void SetPublicURL(const std::string& url) {
    UpdateInstanceSettingsInput in;
    in.PublicURL = url;
    in.ExternalResolvers = {"192.0.2.53:53"};
    Must(svc_->UpdateInstanceSettings(ctx_, Superadmin().Actor(), in));
  }
  // Keeps the gateway actions and drops other instance records, such as those of preparing steps,
  // so that counts and back() speak of gateways.
  std::vector<AuditRecord> GatewayAudits() {
    std::vector<AuditRecord> out;
    for (auto& r : InstanceAuditRecords()) {
      if (r.action.starts_with("shared_gateway.")) out.push_back(r);
    }
    return out;
  }
  std::string org_;
};

TEST_F(BuiltinGatewayTest, EnsureCreatesTheRowFromTheTemplate) {
  const auto g = Must(svc_->EnsureBuiltinGateway(ctx_));
  EXPECT_EQ(g.Name, "Built-in");
  EXPECT_EQ(g.Builtin, 1);
  EXPECT_EQ(g.Hostname, "access.example.test");
  // The creation input carries a STUN port of 0 and nothing about WireGuard, so 3478 and the last
  // three values are filled in while the row is created.
  EXPECT_EQ((std::vector<std::int64_t>{g.RelayEnabled, g.EntryEnabled, g.ExitEnabled, g.AllOrgs, g.RelayPort,
                                       g.STUNPort, g.WireGuardEnabled, g.WireGuardPort, g.WireGuardMaxDevices}),
            (std::vector<std::int64_t>{1, 1, 0, 1, 443, 3478, 1, 51820, 200}));
  EXPECT_EQ(g.RegionCode, "main");
  EXPECT_EQ(g.Status, "pending");
  EXPECT_THAT(GatewayAudits(),
              ::testing::ElementsAre(AuditIs({.action = "shared_gateway.create",
                                              .actor = builtinActor(),
                                              .details = R"({"name":"Built-in","hostname":"access.example.test",
                                                "relay":true,"entry":true,"exit":false,"all_orgs":true,"orgs":[]})"})));
  // Unchanged: one read, nothing written.
  const auto statements = StatementsOf([&] { EXPECT_EQ(Must(svc_->EnsureBuiltinGateway(ctx_)), g); });
  // The one statement is the lookup of the built-in row; equal host and port return before a write
  // transaction starts.
  EXPECT_EQ(statements.size(), 1u) << ::testing::PrintToString(statements);
}

// The two gateways made here are ordinary ones, so after the clashes on "Built-in" and "Built-in
// 2" the lookup still finds no built-in row and the loop goes on to its third name.
TEST_F(BuiltinGatewayTest, ANameClashMovesToTheNextNumber) {
  MakeGateway({.name = "Built-in"});
  MakeGateway({.name = "Built-in 2"});
  EXPECT_EQ(Must(svc_->EnsureBuiltinGateway(ctx_)).Name, "Built-in 3");
}

TEST_F(BuiltinGatewayTest, APortChangeMovesTheRowOnce) {
  const auto g = Must(svc_->EnsureBuiltinGateway(ctx_));
  // The stack ties a device of the organisation to this gateway, which is what brings the second
  // event line expected below.
  const std::string stack = MakeGatewayStack(org_, g.ID);
  SetPublicURL("https://access.example.test:8443");
  // Making the stack and changing the settings may have left events; the comparison is meant for
  // the move alone.
  events_.Clear();
  const auto audits = GatewayAudits().size();
  const auto moved = Must(svc_->EnsureBuiltinGateway(ctx_));
  EXPECT_EQ(moved.RelayPort, 8443);
  EXPECT_EQ(moved.EntryEnabled, 1);
  // One event concerns the relays and names no organisation, the other names the organisation and
  // its stack device.
  EXPECT_EQ(events_.Lines(), (std::vector<std::string>{"relays  ", "org.device " + org_ + " " + stack}));
  auto records = GatewayAudits();
  ASSERT_EQ(records.size(), audits + 1);
  EXPECT_THAT(records.back(), AuditIs({.action = "shared_gateway.update",
                                       .actor = builtinActor(),
                                       .target_type = "shared_gateway",
                                       .target_id = g.ID,
                                       .details = R"({"hostname":"access.example.test","relay_port":8443})"}));
  // The row now matches the URL, so a second call must add neither an event nor an audit record.
  events_.Clear();
  Must(svc_->EnsureBuiltinGateway(ctx_));
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_EQ(GatewayAudits().size(), audits + 1);

  // A superadmin's update keeps the address that follows the URL.
  auto in = GatewayInputOf({.name = "Mine", .relay = true, .exit = false});
  // Host and port are set to values that differ from the public URL; the name is the one change
  // expected to stick.
  in.Hostname = "elsewhere.example";
  in.RelayPort = 1;
  const auto updated = Must(svc_->UpdateSharedGateway(ctx_, g.ID, false, Superadmin().Actor(), in)).Gateway;
  EXPECT_EQ(updated.Hostname, "access.example.test");
  EXPECT_EQ(updated.RelayPort, 8443);
  EXPECT_EQ(updated.Name, "Mine");
}

TEST_F(BuiltinGatewayTest, EnrolmentAndTheRefusalsWhileItRuns) {
  const auto g = Must(svc_->EnsureBuiltinGateway(ctx_));
  const std::string other = MakeGateway({.name = "Other"}).Gateway.Gateway.ID;
  // The other gateway exists, yet it is reported as not found because its row is not the built-in
  // one.
  EXPECT_EQ(ErrorOf(svc_->EnrollBuiltinGateway(ctx_, other)), (Error{404, "not_found", "gateway not found", ""}));
  const std::string token = Must(svc_->EnrollBuiltinGateway(ctx_, g.ID));
  // Registering with the token proves that it is usable and belongs to this gateway: the resulting
  // shared node has the gateway's id.
  EXPECT_EQ(Must(svc_->Register(ctx_, NodeTokenInputOf(token, 7, 7))).sharedNode->id, g.ID);
  EXPECT_THAT(GatewayAudits().back(), AuditIs({.action = "shared_gateway.enroll"}));

  // From here the service counts the built-in gateway as running inside the server, which blocks
  // deletion and the superadmin's token reset for that row.
  svc_->BuiltinGateway = true;
  const Error running{409, "builtin_gateway", "the built-in gateway runs inside the server; disable it instead", ""};
  EXPECT_EQ(ErrorOf(svc_->DeleteSharedGateway(ctx_, g.ID, Superadmin().Actor())), running);
  EXPECT_EQ(ErrorOf(svc_->ResetSharedGatewayEnrollment(ctx_, g.ID, Superadmin().Actor())), running);
  // The same reset on an ordinary gateway succeeds, so the refusal depends on the row as well as
  // on the flag.
  Must(svc_->ResetSharedGatewayEnrollment(ctx_, other, Superadmin().Actor()));
  // The server's own enrolment still works.
  Must(svc_->EnrollBuiltinGateway(ctx_, g.ID));

  // Set in the table directly, so that the status check of the enrolment is tested by itself.
  Exec("UPDATE shared_gateways SET status = 'disabled' WHERE id = ?1", {g.ID});
  EXPECT_EQ(ErrorOf(svc_->EnrollBuiltinGateway(ctx_, g.ID)),
            (Error{409, "gateway_disabled", "the built-in gateway is disabled", ""}));

  // With the flag off, the row can be reset and deleted like another gateway, even though its
  // status is still "disabled".
  svc_->BuiltinGateway = false;
  Must(svc_->ResetSharedGatewayEnrollment(ctx_, g.ID, Superadmin().Actor()));
  Must(svc_->DeleteSharedGateway(ctx_, g.ID, Superadmin().Actor()));
}

// Whichever thread loses the creation gets a name clash, finds the winner's row in the lookup
// after it and returns that row, so no "Built-in 2" may appear.
TEST_F(BuiltinGatewayTest, TwoStartsAtOnceMakeOneRow) {
  // Holds the first thread until the second has arrived, so that both calls start close together.
  std::latch start(2);
  // The slots start as failures, so one that was not filled fails the assertions below. The
  // threads write different elements, which needs no lock; the joins come before the reads.
  std::vector<base::Result<sqlcgen::SharedGateway>> got(2, base::Fail(base::Failure("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = svc_->EnsureBuiltinGateway(ctx_);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]) << got[0].error().message();
  ASSERT_TRUE(got[1]) << got[1].error().message();
  EXPECT_EQ(got[0]->ID, got[1]->ID);
  EXPECT_EQ(got[0]->Name, "Built-in");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_gateways"), 1);
}

class ConnectionTestTest : public BuiltinGatewayTest {
 protected:
  void SetUp() override {
    BuiltinGatewayTest::SetUp();
    if (HasFatalFailure()) return;
    device_ = MakeDevice(org_, DeviceSpec::Person());
    // The service asks this callback whether a device is online, so a test changes the answer by
    // editing online_.
    svc_->Online = [this](const std::string& id) { return online_.contains(id); };
    online_.insert(device_);
  }
  // A pinger that counts its calls and answers `answer`.
  void Pinger(base::Result<GatewayPing> answer) {
    // The answer is captured by value because the pinger is called after this function has
    // returned.
    svc_->SetGatewayPinger([this, answer](const base::Context&, const std::string& org, const std::string& addr) {
      ++calls_;
      last_ = org + " " + addr;
      return answer;
    });
  }
  std::string device_;
  std::set<std::string> online_;
  std::atomic<int> calls_{0};
  std::string last_;
};

TEST_F(ConnectionTestTest, PathsOfTheAnswer) {
  Pinger(GatewayPing{"198.51.100.7:41641", "", 12ms});
  const auto direct = Must(svc_->TestConnection(ctx_, Admin(org_), device_));
  EXPECT_EQ(direct, (ConnectionTest{"direct", "198.51.100.7:41641", "", 12ms, ""}));
  // The text before the first '|' is the device's IPv4 address; the pinger must receive the
  // organisation and exactly that address.
  EXPECT_EQ(last_, org_ + " " + AddrsOf(device_).substr(0, AddrsOf(device_).find('|')));
  Pinger(GatewayPing{"", "Frankfurt", 40ms});
  EXPECT_EQ(Must(svc_->TestConnection(ctx_, Admin(org_), device_)), (ConnectionTest{"relay", "", "Frankfurt", 40ms, ""}));
  // A pinger that fails still gives a successful result, with the failure reduced to a reason.
  Pinger(base::Fail(base::Failure("stack not running")));
  EXPECT_EQ(Must(svc_->TestConnection(ctx_, Admin(org_), device_)).Reason, "no_answer");
  // Three tests, three pings: there is no retry, not even after the failure.
  EXPECT_EQ(calls_, 3);
}

TEST_F(ConnectionTestTest, NoPathWithoutPinging) {
  Pinger(GatewayPing{"198.51.100.7:41641", "", 1ms});
  online_.clear();
  EXPECT_EQ(Must(svc_->TestConnection(ctx_, Admin(org_), device_)), (ConnectionTest{"", "", "", 0ns, "offline"}));
  // Blocking the device makes its state other than active. It goes back online in the next line,
  // so being offline cannot explain the missing path.
  Exec("UPDATE devices SET blocked = 1 WHERE id = ?1", {device_});
  online_.insert(device_);
  EXPECT_EQ(Must(svc_->TestConnection(ctx_, Admin(org_), device_)).Reason, "inactive");
  EXPECT_EQ(calls_, 0);
}

TEST_F(ConnectionTestTest, Refusals) {
  svc_->SetGatewayPinger(nullptr);
  EXPECT_EQ(ErrorOf(svc_->TestConnection(ctx_, Admin(org_), device_)),
            (Error{409, "no_builtin_gateway", "connection tests need the server's built-in gateway", ""}));
  // This pinger would answer if asked, so the count of 0 at the end shows that the refusals came
  // before it.
  Pinger(GatewayPing{});
  const Error untestable{400, "not_testable", "this device cannot be tested", ""};
  const auto gw = Must(svc_->EnsureBuiltinGateway(ctx_));
  Exec("UPDATE shared_gateways SET status = 'active', exit_enabled = 1 WHERE id = ?1", {gw.ID});
  const std::string stack = MakeGatewayStack(org_, gw.ID);
  // The stack is online, which leaves its kind as the ground for the refusal.
  online_.insert(stack);
  EXPECT_EQ(ErrorOf(svc_->TestConnection(ctx_, Admin(org_), stack)), untestable);
  const std::string exit = MakeDevice(org_, DeviceSpec::Person());
  Exec("UPDATE devices SET kind = 'external_exit' WHERE id = ?1", {exit});
  EXPECT_EQ(ErrorOf(svc_->TestConnection(ctx_, Admin(org_), exit)), untestable);
  // An empty address does not parse, so a device of an ordinary kind becomes untestable as well.
  Exec("UPDATE devices SET ipv4 = '' WHERE id = ?1", {device_});
  EXPECT_EQ(ErrorOf(svc_->TestConnection(ctx_, Admin(org_), device_)), untestable);
  EXPECT_EQ(ErrorOf(svc_->TestConnection(ctx_, Admin(org_), "nope")).Code, "not_found");
  EXPECT_EQ(calls_, 0);
}

// The pinger blocks until its context is cancelled, so the call can end through the timeout alone.
// TestConnection therefore runs in its own thread while this one moves the clock.
TEST_F(ConnectionTestTest, APingThatNeverAnswersEndsAtTheDeadline) {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  svc_->SetGatewayPinger([&](const base::Context& ctx, const std::string&, const std::string&)
                             -> base::Result<GatewayPing> {
    std::unique_lock lock(mu);
    bool done = false;
    // The callback needs the mutex that this function holds, so it can set the flag once wait()
    // has released it.
    auto reg = ctx.OnCancel([&] {
      std::lock_guard inner(mu);
      done = true;
      changed.notify_all();
    });
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    // The wait ends after the cancellation, so the context has an error to return by now.
    return base::Fail(*ctx.Err());
  });
  base::Result<ConnectionTest> result = base::Fail(base::Failure("not run"));
  std::thread test([&] { result = svc_->TestConnection(ctx_, Admin(org_), device_); });
  {
    std::unique_lock lock(mu);
    // The timeout is set up before the pinger is called. Advancing the clock earlier could move it
    // before the deadline was computed, and the test would then hang.
    changed.wait(lock, [&] { return entered; });
  }
  // The two steps add up to 10 seconds, by which the deadline has to have passed; otherwise join()
  // does not return.
  limit_clock_->Advance(9s);
  limit_clock_->Advance(1s);
  test.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Reason, "no_answer");
}

}  // namespace
}  // namespace kestramar::core
