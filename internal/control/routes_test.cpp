// The inner routes over the real channel (in-memory connections to the
// outer HTTP server), the control server with the database loader, and the
// domain service on a real database; simulated nodes speak as agents.
// Timers run on the manual clock.

#include "internal/control/routes_testing.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include "internal/control/control_server.h"
#include "internal/control/load_org.h"
#include "internal/control/map_stream.h"
#include "internal/control/server_testing.h"
#include "internal/control/sim_node.h"
#include "internal/controlproto/delta.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/core/auth_keys.h"
#include "internal/core/testing.h"
#include "platform/base/worker_pool.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include "platform/http/dial.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/runtime.h"
#include "platform/http/testing/close_server.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/control/register_wait.h"
#include "internal/db/statement_counter.h"
#include "platform/http/server.h"

namespace kestramar::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::testing::Must;
using testing::exchange;
using testing::peer;
using testing::RoutesTest;

TEST_F(RoutesTest, RouteTableAnswers405And404) {
  peer& p = Connect();
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/register", 405}, {"POST", "/nope", 404}, {"POST", "/dns", 401}, {"GET", "/api/devices", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Call(p, c.path, "", c.method).status, c.status);
  }
  const auto& routes = srv_->mux->Routes();
  ASSERT_EQ(routes.size(), 17u);
  EXPECT_EQ(routes.front().pattern, "/register");
  EXPECT_EQ(routes.back().method, "GET");
  EXPECT_EQ(routes.back().pattern, "/api/*");
}

TEST_F(RoutesTest, RegisterTable) {
  peer& p = Connect();
  // A newer protocol is refused before the service is asked.
  auto r = Call(p, "/register", R"({"version":2,"nodeKey":")" + p.n->nodeKey().String() + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"unsupported_version","message":"the server does not support this agent version"})"
                    "\n");
  EXPECT_EQ(Count("SELECT count(*) FROM pending_registrations"), 0);
  // No version, no key: a user code.
  r = Call(p, "/register", R"({"nodeKey":")" + p.n->nodeKey().String() + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("state":"needs_auth")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("userCode":")"), std::string::npos) << r.body;
  // A pre-auth key registers at once.
  auto reg = Register(p, AuthKey());
  EXPECT_EQ(reg.status, 200);
  EXPECT_NE(reg.body.find(R"("state":"registered")"), std::string::npos) << reg.body;
  // Missing node key: the service's refusal through the error mapping.
  EXPECT_EQ(Call(p, "/register", "{}").status, 400);
}


controlproto::RegisterResponse Decode(const std::string& body) {
  controlproto::RegisterResponse r;
  EXPECT_TRUE(controlproto::FromJSON(body, r)) << body;
  return r;
}

class RegisterWaitTest : public RoutesTest {
 protected:
  // The user code of a fresh "needs_auth" registration of `p`.
  std::string Pending(peer& p) {
    auto r = Call(p, "/register", R"({"nodeKey":")" + p.n->nodeKey().String() + R"("})");
    return Decode(r.body).userCode;
  }
  exchange& Wait(peer& p) { return Start(p, "POST", "/register/wait", ""); }
  // Once waiters took a registration's signal `n` times since the test began.
  bool Waiting(std::uint64_t n) { return srv_->waitRegTakenForTest(n, 30s); }
  // How many hold the one pending registration's signal besides the table.
  long Holders() {
    std::lock_guard lk(srv_->mu);
    return srv_->regWait.size() == 1 ? srv_->regWait.begin()->second.use_count() - 1 : -1;
  }
  simReply Get(exchange& x) { return Finish(x); }
  authn::Principal Approver() { return OrgPrincipal(org_, "owner", MakeUser(org_, "owner")); }
};

TEST_F(RegisterWaitTest, ApprovalWakesTheWaiterBeforeTheRequery) {
  peer& p = Connect();
  const std::string code = Pending(p);
  exchange& f = Wait(p);
  ASSERT_TRUE(Waiting(1));
  Must(svc_->ApproveRegistration(ctx_, Approver(), code));
  // No time passed: the event woke it.
  auto r = Get(f);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Decode(r.body).state, "registered");
}

TEST_F(RegisterWaitTest, NoDecisionAnswersNeedsAuthAtTheLimit) {
  peer& p = Connect();
  const std::string code = Pending(p);
  exchange& f = Wait(p);
  ASSERT_TRUE(Waiting(1));
  clock_.Advance(srv_->WaitTimeout - 1s);
  EXPECT_EQ(f.w.StatusCode(), 0);
  clock_.Advance(1s);
  auto r = Get(f);
  EXPECT_EQ(r.status, 200);
  const auto reply = Decode(r.body);
  EXPECT_EQ(reply.state, "needs_auth");
  EXPECT_EQ(reply.userCode, code);
}

TEST_F(RegisterWaitTest, TwoWaitersOfOneApprovalAndADenial) {
  const auto m = controlproto::NewMachinePrivate();
  peer& a = Connect("", m);
  peer& b = Connect("", m, a.n->nodeKey());
  const std::string code = Pending(a);
  exchange& fa = Wait(a);
  exchange& fb = Wait(b);
  ASSERT_TRUE(Waiting(2));
  Must(svc_->ApproveRegistration(ctx_, Approver(), code));
  auto ra = Get(fa), rb = Get(fb);
  // Whichever asked first took the approval; the other finds nothing pending.
  std::multiset<int> statuses{ra.status, rb.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 410}));
  EXPECT_EQ(ra.status == 410 ? ra.body : rb.body,
            R"({"code":"registration_expired","message":"no pending registration"})"
            "\n");

  peer& c = Connect();
  const std::string denied = Pending(c);
  exchange& fc = Wait(c);
  ASSERT_TRUE(Waiting(3));
  Must(svc_->DenyRegistration(ctx_, Approver(), denied));
  auto rc = Get(fc);
  EXPECT_EQ(rc.status, 403);
  EXPECT_EQ(rc.body, R"({"code":"registration_denied","message":"the registration was denied"})" "\n");
}

TEST_F(RegisterWaitTest, AbandonedWaitWritesAndLogsNothing) {
  peer& p = Connect();
  Pending(p);
  exchange& f = Wait(p);
  ASSERT_TRUE(Waiting(1));
  End(f);
  EXPECT_EQ(f.w.StatusCode(), 0);
  EXPECT_EQ(f.w.body(), "");
  // The handler returned: only the table holds the signal.
  ASSERT_EQ(Holders(), 0);
  clock_.Advance(srv_->WaitTimeout);
  EXPECT_FALSE(LoggedFailure());
}

TEST_F(RoutesTest, LogoutDeletesEphemeralAndExpiresOthers) {
  peer& e = Registered(true);
  const std::string eid = DeviceOf(e);
  EXPECT_EQ(Call(e, "/logout", "").status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {eid}), 0);
  auto again = Call(e, "/logout", "");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"code":"not_registered","message":"this machine is not registered"})" "\n");

  peer& d = Registered();
  const std::string id = DeviceOf(d);
  EXPECT_EQ(Call(d, "/logout", "").status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND key_expiry IS NOT NULL", {id}), 1);
}

TEST_F(RoutesTest, MapStreamSequenceDeltasAndKeepAlives) {
  peer& a = Registered();
  const std::string id = DeviceOf(a);
  ASSERT_EQ(OpenMap(a), 200);
  auto m1 = Next(a);
  EXPECT_EQ(m1.seq, 1u);
  ASSERT_TRUE(m1.full);
  EXPECT_EQ(m1.full->self.id, id);
  EXPECT_EQ(m1.full->status.state, "active");
  // The device's own record says what its open stream makes it.
  EXPECT_TRUE(m1.full->self.online);
  EXPECT_TRUE(srv_->isOnline(id));

  // A report with new endpoints: the next message carries only the change.
  const std::string report = R"({"endpoints":["192.0.2.1:41641"]})";
  EXPECT_EQ(Call(a, "/report", report).status, 204);
  auto m2 = Next(a);
  EXPECT_EQ(m2.seq, 2u);
  EXPECT_TRUE(m2.IsDelta());
  EXPECT_FALSE(m2.full);
  EXPECT_TRUE(m2.peersUpsert.empty());
  ASSERT_TRUE(a.n->map());

  // Once the worker applied it, the same report again: no write, no batch,
  // so no message.
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->current(ctx_));
  const auto queued = w->queuedForTest();
  auto counter = CountStatements();
  EXPECT_EQ(Call(a, "/report", report).status, 204);
  // Only the look-ups of the caller: nothing written.
  for (const auto& sql : counter->Statements()) EXPECT_TRUE(sql.starts_with("SELECT")) << sql;
  EXPECT_EQ(w->queuedForTest(), queued);

  // Nothing changed for 50 s: a keep-alive repeating the last seq (after
  // any map the earlier patches still brought).
  clock_.Advance(srv_->KeepAlive);
  std::uint64_t last = m2.seq;
  for (int i = 0; i < 5; ++i) {
    auto k = Next(a);
    if (k.keepAlive) {
      EXPECT_EQ(k.seq, last);
      EXPECT_FALSE(k.full);
      return;
    }
    last = k.seq;
  }
  ADD_FAILURE() << "no keep-alive at 50 s";
}

TEST_F(RoutesTest, MobileStreamsKeepAliveEvery240s) {
  peer& a = Registered(false, "android");
  ASSERT_EQ(OpenMap(a), 200);
  EXPECT_EQ(Next(a).seq, 1u);
  clock_.Advance(srv_->MobileKeepAlive - 1s);
  // A change before the interval: the next message is the map, not a
  // keep-alive at 50 s.
  EXPECT_EQ(Call(a, "/report", R"({"endpoints":["192.0.2.9:1"]})").status, 204);
  auto m = Next(a);
  EXPECT_FALSE(m.keepAlive);
  EXPECT_EQ(m.seq, 2u);
  clock_.Advance(1s);
  // Maps the report's patches still bring, then the keep-alive with the
  // last seq.
  std::uint64_t last = m.seq;
  for (int i = 0; i < 5; ++i) {
    auto k = Next(a);
    if (k.keepAlive) {
      EXPECT_EQ(k.seq, last);
      return;
    }
    last = k.seq;
  }
  ADD_FAILURE() << "no keep-alive at 240 s";
}

TEST_F(RoutesTest, ChangedNodeKeyIsRefusedAndStaysOffline) {
  peer& a = Registered();
  const std::string id = DeviceOf(a);
  controlproto::MapRequest req;
  req.nodeKey = controlproto::NodeKey::FromBytes(controlproto::NewMachinePrivate().Public().bytes());
  EXPECT_EQ(OpenMap(a, controlproto::ToJSON(req)), 401);
  EXPECT_EQ(a.n->failedBody(), R"({"code":"not_registered","message":"the node key changed; log in again"})" "\n");
  EXPECT_FALSE(srv_->isOnline(id));
}

TEST_F(RoutesTest, TwoStreamsKeepADeviceOnlineUntilBothEnd) {
  peer& a = Registered();
  const std::string id = DeviceOf(a);
  peer& b = Connect("", a.n->machine(), a.n->nodeKey());
  ASSERT_EQ(OpenMap(a), 200);
  ASSERT_EQ(OpenMap(b), 200);
  Next(a);
  Next(b);
  // Close returns once the handler, and so its clean-up, has finished.
  Close(a);
  {
    std::lock_guard lk(srv_->mu);
    auto it = srv_->online.find(id);
    EXPECT_TRUE(it != srv_->online.end() && it->second == 1);
  }
  EXPECT_TRUE(srv_->isOnline(id));
  Close(b);
  EXPECT_FALSE(srv_->isOnline(id));
}

TEST_F(RoutesTest, EphemeralStreamEndWritesLastSeenAndDeletesAfterGrace) {
  peer& a = Registered(true);
  const std::string id = DeviceOf(a);
  ASSERT_EQ(OpenMap(a), 200);
  Next(a);
  auto counter = CountStatements();
  Close(a);
  EXPECT_FALSE(srv_->isOnline(id));
  EXPECT_EQ(Touches(*counter), 1);
  // The grace timer runs on the advancing thread and hands the deletion to
  // the server's tasks, which waitIdle joins.
  clock_.Advance(srv_->EphemeralGrace - 1ms);
  srv_->waitIdle();
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {id}), 1);
  clock_.Advance(1ms);
  srv_->waitIdle();
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1", {id}), 0);
}

// However a stream ends, its clean-up runs once: an ephemeral device's
// end writes last-seen unconditionally, so one write per end shows it.
TEST_F(RoutesTest, StreamCleanUpRunsOnceHoweverItEnds) {
  struct Case {
    const char* how;
    std::function<void(peer&, const std::string&)> end;
  } cases[] = {
      {"write failure",
       [this](peer& p, const std::string&) {
         p.n->stream->w.broken = true;
         clock_.Advance(srv_->KeepAlive);
         EXPECT_TRUE(Ended(p));
       }},
      {"context end", [this](peer& p, const std::string&) { Close(p); }},
      {"device gone",
       [this](peer& p, const std::string& id) {
         Must(svc_->DeleteEphemeralDevice(ctx_, org_, id));
         EXPECT_TRUE(Ended(p));
       }},
      // Last: the organisation's worker is closed for good.
      {"worker closed",
       [this](peer& p, const std::string&) {
         store().Bus.Publish({"org.deleted", org_, ""});
         EXPECT_TRUE(Ended(p));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    peer& p = Streaming(true);
    ASSERT_TRUE(p.n->stream);
    const std::string id = DeviceOf(p);
    auto counter = CountStatements();
    c.end(p, id);
    EXPECT_EQ(Touches(*counter), 1);
    EXPECT_FALSE(srv_->isOnline(id));
    std::lock_guard lk(srv_->mu);
    EXPECT_FALSE(srv_->online.contains(id));
    EXPECT_TRUE(srv_->ephemeral.contains(id));
  }
}

// Without force, a stream's end writes last-seen only when no write was
// recorded for the device in the last 60 s.
TEST_F(RoutesTest, LastSeenOfAStreamEndIsThrottledToOncePerMinute) {
  peer& a = Registered();
  const auto session = [&] {
    EXPECT_EQ(OpenMap(a), 200);
    Next(a);
    auto counter = CountStatements();
    Close(a);
    return Touches(*counter);
  };
  EXPECT_EQ(session(), 1);  // nothing recorded yet
  struct Case {
    std::chrono::seconds advance;
    int touches;
  } cases[] = {{0s, 0}, {59s, 0}, {1s, 1}, {30s, 0}, {31s, 1}};
  for (const Case& c : cases) {
    clock_.Advance(c.advance);
    SCOPED_TRACE(fmt::format("after another {} s", c.advance.count()));
    EXPECT_EQ(session(), c.touches);
  }
  // A clock that went back finds the record stale.
  clock_.Set(clock_.Now() - 10s);
  EXPECT_EQ(session(), 1);
}

TEST_F(RoutesTest, GatewayReadFailureIsNotNotRegistered) {
  peer& a = Registered();
  Exec("DROP TABLE shared_gateway_orgs");
  Exec("DROP TABLE shared_gateways");
  auto w = srv_->orgIfLoaded(org_);
  const auto queued = w ? w->queuedForTest() : 0;
  for (const std::string path : {"/report", "/map"}) {
    SCOPED_TRACE(path);
    auto r = Call(a, path, path == "/map" ? a.n->mapBody() : R"({"endpoints":["192.0.2.3:1"]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":"internal","message":"internal error"})" "\n");
  }
  if (w) {
    EXPECT_EQ(w->queuedForTest(), queued);
  }
}

TEST_F(RoutesTest, ReportWithHostInformationIsWrittenAndNotLive) {
  peer& a = Streaming();
  const std::string id = DeviceOf(a);
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  EXPECT_EQ(Call(a, "/report", R"({"hostinfo":{"hostname":"renamed","os":"linux"},"containers":[]})").status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND hostname = 'renamed'", {id}), 1);
  auto m = Next(a);
  EXPECT_EQ(m.seq, 2u);
}

// A relay pin a node reports is kept only when it is one: "webpki" or 64
// lower-case hex digits, bare or after "sha256-raw:"; anything else is
// kept as none, with one warning, and the rest of the report stands.
TEST_F(RoutesTest, ReportedRelayPinsAreCheckedOnArrival) {
  peer& a = Streaming();
  const std::string id = DeviceOf(a);
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto warnings = [&] {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.find("malformed relay pin") != std::string::npos;
    return n;
  };
  struct Case {
    std::string reported, kept;
  };
  int host = 0;
  for (const Case& tc : {Case{hex, hex}, Case{"sha256-raw:" + hex, hex}, Case{"webpki", "webpki"},
                         Case{hex.substr(1), ""}, Case{upper, ""}, Case{"sha256-raw:", ""}, Case{"x", ""},
                         Case{"sha256-raw:" + hex + "0", ""}}) {
    SCOPED_TRACE(tc.reported);
    // A good pin first, so that a malformed one visibly clears it.
    const std::string good = std::string(63, 'e') + std::to_string(host % 10);
    ASSERT_EQ(Call(a, "/report", R"({"hostinfo":{"relayCert":")" + good + R"("}})").status, 204);
    const int before = warnings();
    const std::string hostname = "h" + std::to_string(++host);
    const std::string body = R"({"hostinfo":{"hostname":")" + hostname + R"(","relayCert":")" + tc.reported + R"("}})";
    ASSERT_EQ(Call(a, "/report", body).status, 204);
    EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND relay_cert = ?2 AND hostname = ?3",
                    {id, tc.kept, hostname}),
              1);
    ASSERT_TRUE(w->current(ctx_));
    const policy::Snapshot snap = w->snapshot();
    const policy::Device* d = snap ? snap->FindDevice(id) : nullptr;
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RelayCert, tc.kept);
    EXPECT_EQ(warnings() - before, tc.kept.empty() ? 1 : 0);
  }
}

// Once a report found the connection's device, an unchanged report of it
// reads nothing and queues nothing; a device deleted meanwhile is looked up
// again and is no longer registered.
TEST_F(RoutesTest, UnchangedReportOfAKnownDeviceReadsNothing) {
  peer& a = Streaming();
  const std::string id = DeviceOf(a);
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  const std::string body = R"({"endpoints":["192.0.2.7:7"]})";
  EXPECT_EQ(Call(a, "/report", body).status, 204);
  ASSERT_TRUE(w->current(ctx_));
  const auto queued = w->queuedForTest();
  auto counter = CountStatements();
  EXPECT_EQ(Call(a, "/report", body).status, 204);
  EXPECT_EQ(counter->Statements().size(), 0u);
  EXPECT_EQ(w->queuedForTest(), queued);
  // A changed one is written as before.
  EXPECT_EQ(Call(a, "/report", R"({"endpoints":["192.0.2.8:8"]})").status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND endpoints LIKE '%192.0.2.8:8%'", {id}), 1);

  Exec("DELETE FROM devices WHERE id = ?1", {id});
  srv_->enqueue(org_, changeAll);
  ASSERT_TRUE(w->current(ctx_));
  auto r = Call(a, "/report", R"({"endpoints":["192.0.2.8:8"]})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":"not_registered","message":"this machine is not registered"})" "\n");
}

// A map request that repeats what the row and the snapshot hold writes
// nothing and gives the worker nothing to do; one that changes them does.
TEST_F(RoutesTest, RepeatedMapRequestQueuesNothing) {
  peer& a = Streaming();
  const std::string id = DeviceOf(a);
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->current(ctx_));
  const auto queued = w->queuedForTest();
  peer& b = Connect("", a.n->machine(), a.n->nodeKey());
  // The device's row is read once per request: the look-up by machine key
  // serves the comparison, and a write tells the time it wrote.
  auto device_reads = [](const db::StatementCounter& counter) {
    std::size_t n = 0;
    for (const auto& sql : counter.Statements())
      n += sql.starts_with("SELECT") && sql.find("FROM devices") != std::string::npos;
    return n;
  };
  auto counter = CountStatements();
  ASSERT_EQ(OpenMap(b), 200);
  Next(b);
  for (const auto& sql : counter->Statements()) EXPECT_TRUE(sql.starts_with("SELECT")) << sql;
  EXPECT_EQ(device_reads(*counter), 1u);
  EXPECT_EQ(w->queuedForTest(), queued);

  peer& c = Connect("", a.n->machine(), a.n->nodeKey());
  controlproto::MapRequest moved;
  ASSERT_TRUE(controlproto::FromJSON(c.n->mapBody(), moved));
  moved.endpoints = {*netip::AddrPort::Parse("192.0.2.9:9")};
  counter = CountStatements();
  ASSERT_EQ(OpenMap(c, controlproto::ToJSON(moved)), 200);
  Next(c);
  // Once before the write, and once by the route sync inside the write's
  // own transaction; none to compare again or to read the time back.
  EXPECT_EQ(device_reads(*counter), 2u);
  EXPECT_GT(w->queuedForTest(), queued);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ?1 AND endpoints LIKE '%192.0.2.9:9%'", {id}), 1);
}

// The snapshot's live state is what the rows hold: after streams opened
// and closed with and without a last-seen write, a reconnect that writes
// nothing and a written report, reloading the organisation finds every
// device as the patches left it and republishes no map (before, a
// stream's opening and closing set a last-seen time of its own, so the
// first reload after a mass reconnect changed every peer of every map).
TEST_F(RoutesTest, ReloadFindsEveryDeviceAsItsPatchesLeftIt) {
  peer& a = Streaming();
  peer& b = Streaming();
  const std::string id_a = DeviceOf(a), id_b = DeviceOf(b);
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  EXPECT_EQ(Call(b, "/report", R"({"endpoints":["192.0.2.1:41641"]})").status, 204);
  clock_.Advance(10s);
  Close(a);  // within a minute of its map request's write: not written again
  clock_.Advance(10s);
  peer& back = Connect("", a.n->machine(), a.n->nodeKey());
  auto counter = CountStatements();
  ASSERT_EQ(OpenMap(back), 200);  // repeats the row: nothing written
  Next(back);
  for (const auto& sql : counter->Statements()) EXPECT_TRUE(sql.starts_with("SELECT")) << sql;
  clock_.Advance(61s);
  Close(back);  // written
  ASSERT_TRUE(w->current(ctx_));
  const policy::Snapshot held = w->snapshot();
  const auto map_b = w->netmap(id_b);
  ASSERT_TRUE(map_b);

  srv_->enqueue(org_, changeAll);
  ASSERT_TRUE(w->current(ctx_));
  const policy::Snapshot loaded = w->snapshot();
  ASSERT_NE(held, loaded);
  for (policy::DevIdx i = 0; i < held->DeviceCount(); ++i) {
    const policy::Device& d = held->DeviceAt(i);
    SCOPED_TRACE(d.ID);
    const policy::Device* again = loaded->FindDevice(d.ID);
    ASSERT_TRUE(again);
    EXPECT_EQ(d.LastSeen, again->LastSeen);
    EXPECT_TRUE(d == *again);
  }
  EXPECT_EQ(Count("SELECT last_seen_at FROM devices WHERE id = ?1", {id_a}),
            base::UnixMillis(held->FindDevice(id_a)->LastSeen.value_or(base::TimePoint{})));
  EXPECT_EQ(w->netmap(id_b), map_b);
}

TEST_F(RoutesTest, ReportTable) {
  // An instance gateway of the peer `g`, and a stack it hosts here.
  peer& g = Connect();
  const auto made = MakeGateway({.entry = true});
  core::RegisterInput enroll = NodeTokenInputOf(made.Token, 0, 900);
  enroll.Machine = g.n->m.Public();
  Must(svc_->Register(ctx_, enroll));
  const std::string gw = made.Gateway.Gateway.ID;
  const std::string stack = MakeGatewayStack(org_, gw);
  peer& a = Streaming();
  const std::string id = DeviceOf(a);
  auto w = srv_->orgIfLoaded(org_);
  ASSERT_TRUE(w);
  const auto containers = [&] {
    auto held = Containers().Load(core::OrgKey(org_, id));
    return held ? static_cast<int>(held->containers.size()) : -1;
  };

  struct Case {
    const char* what;
    peer* who;
    std::function<void()> before;
    std::string body;
    int status;
    bool writes;        // any statement besides reads
    std::optional<bool> queues;  // a change for the worker; unset: not this row's to say
    std::string holds;  // a count that must be 1 afterwards
    int containers;     // held for `a`, -1 none
  } cases[] = {
      // The first report may meet the stream's own settling (the online
      // patch, the reloads of the set-up) on its way to the worker.
      {"containers set", &a, nullptr, R"({"containers":[{"name":"web"}]})", 204, false, std::nullopt, "", 1},
      {"containers absent keeps", &a, nullptr, R"({"endpoints":["192.0.2.1:1"]})", 204, true, true, "", 1},
      {"containers [] clears", &a, nullptr, R"({"endpoints":["192.0.2.1:1"],"containers":[]})", 204, false, false, "", 0},
      {"gateway without host information", &g, nullptr, R"({"endpoints":["192.0.2.2:2"],"containers":[]})", 204,
       false, false, "", 0},
      {"disabled gateway with host information", &g,
       [&] { Exec("UPDATE shared_gateways SET status = 'disabled' WHERE id = ?1", {gw}); },
       R"({"hostinfo":{"agentVersion":"9.9.1"}})", 204, true, false,
       "SELECT count(*) FROM shared_gateways WHERE version = '9.9.1'", 0},
      {"stack ignores host information", &g,
       [&] { Exec("UPDATE shared_gateways SET status = 'active' WHERE id = ?1", {gw}); },
       R"({"stack":"entry:)" + org_ + R"(","hostinfo":{"hostname":"stackhost"},"endpoints":["192.0.2.4:4"]})", 204, true, true,
       "SELECT count(*) FROM devices WHERE id = '" + stack + "' AND endpoints LIKE '%192.0.2.4:4%' AND "
       "hostname IS NOT 'stackhost'", 0},
      {"database failure", &a,
       [&] { Exec("CREATE TRIGGER fail_live BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'disk gone'); END"); },
       R"({"endpoints":["192.0.2.5:5"]})", 500, true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    ASSERT_TRUE(w->current(ctx_));
    const auto queued = w->queuedForTest();
    auto counter = CountStatements();
    auto r = Call(*c.who, "/report", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    bool wrote = false;
    for (const auto& sql : counter->Statements()) wrote |= !sql.starts_with("SELECT");
    EXPECT_EQ(wrote, c.writes);  // the failed write was tried
    if (c.queues) {
      EXPECT_EQ(w->queuedForTest() != queued, *c.queues);
    }
    if (!c.holds.empty()) {
      EXPECT_EQ(Count(c.holds), 1);
    }
    EXPECT_EQ(containers(), c.containers);
  }
}

TEST(MapStreamNames, TellTable) {
  int wakes = 0;
  mapStream s([&] { ++wakes; }, nullptr);
  const base::TimePoint t0 = base::FromUnixMillis(1'700'000'000'000);
  auto addr = [](int i) { return *netip::Addr::Parse(fmt::format("10.1.{}.{}", i / 256, i % 256)); };
  const std::vector<netip::Addr> two{addr(1), addr(2)};
  s.tell("a.test", two, t0);
  EXPECT_EQ(s.takeNames().size(), 2u);
  EXPECT_EQ(wakes, 1);
  s.take();
  struct Case {
    const char* what;
    std::string name;
    std::chrono::seconds after;
    std::size_t want;
  } cases[] = {
      {"same name within 900 s", "a.test", 899s, 0},
      {"another name", "b.test", 899s, 2},
      {"same name after 900 s", "a.test", 1800s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.tell(c.name, two, t0 + c.after);
    EXPECT_EQ(s.takeNames().size(), c.want);
  }
  // A map with a new key: everything is told afresh.
  controlproto::Netmap m;
  m.dns.version = "v2";
  s.tell("b.test", two, t0 + 1801s);
  s.sent(m);
  EXPECT_TRUE(s.takeNames().empty());  // the queue went with the old key
  s.tell("b.test", two, t0 + 1802s);
  EXPECT_EQ(s.takeNames().size(), 2u);
  // With 1,024 pending, further names are dropped.
  std::vector<netip::Addr> many;
  for (int i = 0; i < 1100; ++i) many.push_back(addr(100 + i));
  s.tell("c.test", many, t0 + 1803s);
  EXPECT_EQ(s.takeNames().size(), kMaxPendingNames);
  // Above 8,191 remembered addresses the memory starts afresh.
  mapStream fresh(nullptr, nullptr);
  for (int round = 0; round < 8; ++round) {
    std::vector<netip::Addr> batch;
    for (int i = 0; i < 1024; ++i) batch.push_back(addr(round * 1024 + i));
    fresh.tell("d.test", batch, t0);
    EXPECT_EQ(fresh.takeNames().size(), 1024u);
  }
  EXPECT_EQ(fresh.toldForTest(), 8192u);
  fresh.tell("e.test", std::vector<netip::Addr>{addr(9000)}, t0);
  EXPECT_EQ(fresh.toldForTest(), 1u);
}

// Registers, opens the map stream and describes its first message.
http::Task<std::string> RoundTrip(std::shared_ptr<http::ByteStreamPtr> c, simOptions o, std::string key) {
  auto n = co_await simNode::connect(std::move(*c), o);
  if (!n) co_return std::string("connect: ") + n.error().message();
  auto reg = co_await (*n)->registerWith(key);
  if (!reg) co_return std::string("register: ") + reg.error().message();
  if (reg->status != 200) co_return std::string("register: ") + reg->body;
  const std::vector<std::string> endpoints{std::string("192.0.2.5:41641")};
  auto st = co_await (*n)->openMap((*n)->mapBody(endpoints));
  if (!st || *st != 200) co_return std::string("map: ") + (*n)->failedBody();
  auto m = co_await (*n)->next();
  if (!m) co_return std::string("next: ") + m.error().message();
  std::string state = (*n)->map() ? (*n)->map()->status.state : std::string();
  std::string out = fmt::format("seq={} full={} state={}", m->seq, m->full.has_value(), state);
  (*n)->close();
  co_return out;
}

// The whole road: a simulated node over the control channel (WebSocket,
// Noise, HTTP/2) through the outer HTTP server.
TEST_F(RoutesTest, SimulatedNodeRegistersAndStreamsOverTheChannel) {
  http::ServerOptions so;
  so.handler = srv_->Handler();
  http::Server outer(rt_.io(), std::move(so));
  auto ex = asio::make_strand(rt_.io());
  auto [client, end] = http::MakePipe(ex);
  outer.ServeConn(http::Conn{std::move(end), "192.0.2.7:4242", "pipe"});
  const std::string key = AuthKey();
  simOptions o{.server = srv_->pub, .clock = &clock_};
  auto c = std::make_shared<http::ByteStreamPtr>(std::move(client));
  auto run = asio::co_spawn(ex, RoundTrip(c, o, key), asio::use_future);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), "seq=1 full=true state=active");
  EXPECT_TRUE(http::testing::CloseAndWait(outer));
}


// Map streams wait for their organisation's worker, whose batches run on
// the same pool. A pool of two threads, and a loader held at a gate: one
// thread applies the held batch, and a stream that waits for it must leave
// the other free (two waiting streams that each held one used to stop the
// server, their batch queued behind them).
class MapStreamPoolTest : public RoutesTest {
 protected:
  MapStreamPoolTest() : RoutesTest(2) {}
  void Configure(Options& o) override { o.loader = gate_.around(loadOrg); }
  void Hold() { gate_.Hold(); }
  bool WaitEntered() { return gate_.WaitEntered(); }
  void Release() { gate_.Release(); }
  void TearDown() override {
    Release();
    RoutesTest::TearDown();
  }

  testing::loaderGate gate_;
};

TEST_F(MapStreamPoolTest, WaitingForTheWorkerHoldsNoPoolThread) {
  peer& a = Registered();
  std::shared_ptr<orgMap> w = srv_->org(org_);
  ASSERT_TRUE(w->waitLoaded(ctx_));
  ASSERT_TRUE(w->current(ctx_));

  // A reload held at the gate: one pool thread is taken until it opens.
  Hold();
  w->enqueue(change{});
  ASSERT_TRUE(WaitEntered());

  // The stream's look-up runs on the other thread; then it waits for the
  // held batch without a thread.
  auto opened = std::async(std::launch::async, [&] { return OpenMap(a); });
  ASSERT_TRUE(w->waitWaitersForTest(1, 30s));
  std::promise<void> ran;
  pool_.Submit([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);

  Release();
  ASSERT_EQ(opened.get(), 200);
  auto m = Next(a);
  EXPECT_EQ(m.seq, 1u);
  EXPECT_TRUE(m.full);
}

// A node that leaves while its stream waits for the worker ends the
// request at once, without waiting for the batch.
TEST_F(MapStreamPoolTest, WaitingForTheWorkerEndsWithTheRequest) {
  peer& a = Registered();
  std::shared_ptr<orgMap> w = srv_->org(org_);
  ASSERT_TRUE(w->waitLoaded(ctx_));
  Hold();
  w->enqueue(change{});
  ASSERT_TRUE(WaitEntered());

  exchange& x = Start(a, "POST", "/map", a.n->mapBody());
  ASSERT_TRUE(w->waitWaitersForTest(1, 30s));
  x.ctx.Cancel();
  EXPECT_TRUE(x.w.waitFor([](int, const std::string&, bool f) { return f; }));
  EXPECT_NE(x.w.StatusCode(), 200);
  EXPECT_FALSE(srv_->isOnline(DeviceOf(a)));
  Release();
}

}  // namespace
}  // namespace kestramar::control
