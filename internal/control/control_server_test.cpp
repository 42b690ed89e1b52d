// The control server over a real database (the domain-service fixture) and
// fixture snapshots: subscriptions, the worker, the shared tables, the
// ephemeral timers and ServerTarget's cache. Time is the manual clock's.

#include "internal/control/control_server.h"
#include "internal/control/wire_json.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/control/server_testing.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/json.h"
#include "internal/core/testing.h"
#include "internal/db/sqlcgen/mesh.h"
#include "internal/events/events.h"
#include "internal/policy/fixture.h"
#include "internal/policy/synth.h"
#include "internal/store/store.h"
#include "platform/base/worker_pool.h"

namespace kestramar::control {
namespace {

using namespace std::chrono_literals;
using pending = orgMap::pendingChange;
using store::testing::Must;

// Gives each organisation's snapshot from a fixture text; counts loads and
// can fail the next ones or hold them until released.
class FixtureLoader {
 public:
  void Set(const std::string& org, std::string json) {
    std::lock_guard lk(mu_);
    fixtures_[org] = std::move(json);
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    fail_ = n;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Until `n` loads are waiting on the hold.
  bool WaitHeld(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_ >= n; });
  }
  int Loads(const std::string& org) {
    std::lock_guard lk(mu_);
    return loads_[org];
  }

  OrgLoader Fn() {
    return [this](const base::Context& ctx, ControlServer& srv,
                  const std::string& org) -> base::Result<std::shared_ptr<policy::OrgState>> {
      std::string json;
      {
        auto reg = ctx.OnCancel([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        ++loads_[org];
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !held_ || ctx.Done(); });
        --waiting_;
        if (fail_ > 0) {
          --fail_;
          return base::Fail("database is locked");
        }
        json = fixtures_[org];
      }
      auto snap = policy::LoadFixture(json);
      if (!snap) return base::Fail(snap.error());
      srv.setPartners(org, (*snap)->partnerIDs());
      return *snap;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> fixtures_;
  std::map<std::string, int> loads_;
  int fail_ = 0;
  bool held_ = false;
  int waiting_ = 0;
};

// A gate the session check or a patch can wait on.
class Gate {
 public:
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// Two devices of user u1, nothing that changes by time alone.
std::string OrgFixture(const std::string& id, bool with_d2 = true, const std::string& extra = "") {
  std::string devices = R"({"id": "d1", "owner": "u1", "addrs": ["100.64.0.1"]})";
  if (with_d2) devices += R"(, {"id": "d2", "owner": "u1", "addrs": ["100.64.0.2"]})";
  return R"({"org": {"id": ")" + id + R"(", "slug": ")" + id + R"("}, "users": [{"id": "u1"}], "devices": [)" +
         devices + "]" + extra + "}";
}

class ControlServerTest : public testing::ServerTest {
 protected:
  // Room for two held loads beside the server's other tasks.
  ControlServerTest() : ServerTest(4) {}

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    loader_.Set("o1", OrgFixture("o1"));
    loader_.Set("o2", OrgFixture("o2"));
  }
  void TearDown() override {
    loader_.Release();
    sessions_gate_.Open();
    ServerTest::TearDown();
  }

  void Start() {
    Options o = ServerOptions();
    o.loader = loader_.Fn();
    o.sessions = [this](const base::Context&, const policy::OrgState&) {
      ++sessions_;
      sessions_gate_.Pass();
      return base::Ok();
    };
    o.allocate = [this](const base::Context&, const std::vector<policy::AddrNeed>&,
                        const std::vector<policy::AppNeed>& apps) {
      allocs_ += static_cast<int>(apps.size());
      return base::Ok();
    };
    o.forgetFilters = [this](const std::string& org, const std::string& list) {
      std::lock_guard lk(mu_);
      forgets_.push_back(org + "/" + list);
    };
    StartServer(std::move(o));
  }

  // Moves the manual clock and the store's clock together.
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    now_ms_ = base::UnixMillis(clock_.Now());
  }
  std::shared_ptr<orgMap> Loaded(const std::string& org) {
    auto w = srv_->org(org);
    EXPECT_TRUE(w->waitLoaded(ctx_));
    srv_->waitIdle();
    return w;
  }
  // Until the worker's queue holds `n` changes (they wait behind a held load).
  std::vector<pending> PendingOf(const std::shared_ptr<orgMap>& w, std::size_t n) {
    return w->waitPendingForTest(n, 10s);
  }
  std::shared_ptr<stream> Stream(std::atomic<int>& woken, std::atomic<int>* cancelled = nullptr) {
    return std::make_shared<stream>([&woken] { ++woken; }, [cancelled] {
      if (cancelled) ++*cancelled;
    });
  }
  // A patch that waits at the gate: the changes queued meanwhile form the
  // next batch.
  void BlockWorker(const std::string& org, Gate& gate) {
    gate.Close();
    srv_->enqueue(org, changeDevice, "d1", [&gate](policy::OrgState&) { gate.Pass(); }, true);
    ASSERT_TRUE(gate.WaitArrived(1));
  }
  std::string GatewayRow(const std::string& id, int region, const std::string& status, int relay,
                         const std::string& cert, const std::string& key, int all, const std::string& host,
                         const std::string& addrs) {
    Exec("INSERT INTO shared_gateways (id, name, hostname, public_addresses, relay_enabled, all_orgs, region_id, "
         "region_code, public_key, relay_cert, enrollment_token_hash, status, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, x'00', ?11, 1, 1)",
         {id, "gw " + id, host, addrs, std::int64_t{relay}, std::int64_t{all}, std::int64_t{region}, "r" + id, key,
          cert, status});
    return id;
  }
  bool DeviceExists(const std::string& id) { return Count("SELECT count(*) FROM devices WHERE id = ?1", {id}) == 1; }

  FixtureLoader loader_;
  Gate sessions_gate_;
  std::atomic<int> sessions_{0};
  std::atomic<int> allocs_{0};
  std::mutex mu_;
  std::vector<std::string> forgets_;
};

// ---- Construction and subscriptions.

TEST_F(ControlServerTest, NewInstallsHooksAndKeepsTheStoredKey) {
  Start();
  auto key = Must(svc_->ControlKey(ctx_));
  EXPECT_EQ(srv_->PublicKey(), key.Public());
  ASSERT_NE(svc_->Availability(), nullptr);
  ASSERT_NE(svc_->WireGuardOnly(), nullptr);
  EXPECT_FALSE(svc_->Online("d1"));
  srv_->setOnline("o1", "d1", true);
  EXPECT_TRUE(svc_->Online("d1"));
  // The availability hook loads the organisation and answers from it.
  EXPECT_TRUE((*svc_->Availability())(ctx_, "o1").empty());
  EXPECT_EQ(loader_.Loads("o1"), 1);
  srv_->Close();
  EXPECT_EQ(svc_->Availability(), nullptr);
  EXPECT_FALSE(svc_->Online("d1"));
  EXPECT_TRUE(srv_->ctx.Done());
}

TEST_F(ControlServerTest, TheStartedLoopEndsWithItsContextAndWithClose) {
  // The loop runs on the event loop, which this test runs.
  auto guard = boost::asio::make_work_guard(io_);
  std::thread loop([this] { io_.run(); });
  auto cancelled = [](const base::Context& c) {
    auto fired = std::make_shared<std::promise<void>>();
    auto reg = c.OnCancel([fired] { fired->set_value(); });
    return std::pair{fired->get_future(), std::move(reg)};
  };
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "Close" : "the caller's context");
    Start();
    base::Context run = base::Context::Background().WithCancel();
    ASSERT_TRUE(srv_->Start(run));
    EXPECT_FALSE(srv_->Start(run)) << "started twice";
    // The first pass sweeps, then the loop sleeps on the clock.
    ASSERT_TRUE(clock_.WaitArmedTimers(1, 10s));
    EXPECT_FALSE(srv_->ctx.Done());
    auto [own_end, reg] = cancelled(srv_->ctx);
    if (by_close) {
      srv_->Close();
      EXPECT_TRUE(srv_->ctx.Done());
    } else {
      // Its end cancels the own context, which closes every channel.
      run.Cancel();
      ASSERT_EQ(own_end.wait_for(10s), std::future_status::ready);
      srv_->Close();
    }
    EXPECT_EQ(clock_.ArmedTimers(), 0u);
    EXPECT_FALSE(srv_->Start(base::Context::Background())) << "started once closed";
    srv_.reset();
  }
  guard.reset();
  loop.join();
}

TEST_F(ControlServerTest, HookGivesUpAfterTwoSeconds) {
  Start();
  loader_.Hold();
  auto got = std::async(std::launch::async, [&] { return (*svc_->Availability())(ctx_, "o1"); });
  ASSERT_TRUE(loader_.WaitHeld(1));
  ASSERT_TRUE(clock_.WaitArmedTimers(1, 10s));  // the hook's time-out
  EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout);
  Advance(2s);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(got.get().empty());
}

TEST_F(ControlServerTest, EventsReachTheWorkersAsTheTableSays) {
  Start();
  struct Case {
    events::Event event;
    std::vector<pending> o1;  // queued behind the held first load
    std::vector<std::string> forgets;
    bool dirty;
  };
  const pending all{changeAll, "", false, false};
  const std::vector<Case> cases = {
      {{"org.device", "o1", "d1"}, {{changeDevice, "d1", false, false}}, {}, true},
      {{"org.user", "o1", "u1"}, {{changeUser, "u1", false, false}}, {}, true},
      {{"org.user.revoked", "o1", "u1"}, {{changeUser, "u1", false, false}}, {}, true},
      {{"org.teams", "o1", ""}, {all}, {}, false},
      {{"org.memberships", "o1", ""}, {all}, {}, false},
      {{"org.changed", "o1", ""}, {all}, {}, true},
      {{"org.settings", "o1", ""}, {all}, {}, true},
      {{"org.access", "o1", ""}, {all}, {}, false},
      {{"org.idp", "o1", "idp1"}, {all}, {}, false},
      {{"org.dns", "o1", "list1"}, {all}, {"o1/list1"}, true},
      {{"org.dns", "o1", ""}, {all}, {}, true},
      {{"relays", "o1", ""}, {all}, {}, true},
      {{"org.networks", "o1", "n1"}, {}, {}, false},
      {{"org.device", "", "d1"}, {}, {}, true},
      {{"org.device", "o9", "d1"}, {}, {}, true},
  };
  loader_.Hold();
  auto w = srv_->org("o1");
  ASSERT_TRUE(loader_.WaitHeld(1));
  auto watcher = srv_->admit.watchRelays();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.Kind + " " + c.event.OrgID + " " + c.event.ID);
    const auto before = w->pendingForTest();
    {
      std::lock_guard lk(mu_);
      forgets_.clear();
    }
    store().Bus.Publish(c.event);
    auto after = w->pendingForTest();
    EXPECT_EQ(std::vector<pending>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()), c.o1);
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(forgets_, c.forgets);
    }
    watcher->take();
    Advance(kAdmitDebounce);
    EXPECT_EQ(watcher->take(), c.dirty);
  }
  EXPECT_EQ(srv_->orgIfLoaded("o9"), nullptr);  // no worker was made for it
}

TEST_F(ControlServerTest, DeletedOrganisationReachesOnlyItsPartners) {
  Start();
  loader_.Hold();
  auto o1 = srv_->org("o1");
  auto o2 = srv_->org("o2");
  ASSERT_TRUE(loader_.WaitHeld(2));
  srv_->setPartners("o2", {"o1"});
  store().Bus.Publish({"org.deleted", "o1", ""});
  EXPECT_EQ(srv_->orgIfLoaded("o1"), nullptr);
  EXPECT_TRUE(o1->pendingForTest().empty());
  EXPECT_EQ(o2->pendingForTest(), (std::vector<pending>{{changeAll, "", false, false}}));
  std::lock_guard lk(mu_);
  EXPECT_EQ(forgets_, (std::vector<std::string>{"o1/"}));
}

TEST_F(ControlServerTest, RelaysWithoutOrganisationReloadGatewaysAndEveryOrganisation) {
  Start();
  loader_.Hold();
  auto o1 = srv_->org("o1");
  auto o2 = srv_->org("o2");
  ASSERT_TRUE(loader_.WaitHeld(2));
  EXPECT_TRUE(srv_->sharedRegions("").empty());
  GatewayRow("g1", 1, "active", 1, "abc", "pk", 1, "relay.example.test", "[]");
  store().Bus.Publish({"relays", "", ""});
  const std::vector<pending> all{{changeAll, "", false, false}};
  EXPECT_EQ(PendingOf(o1, 1), all);
  EXPECT_EQ(PendingOf(o2, 1), all);
  EXPECT_EQ(srv_->sharedRegions("").size(), 1u);
}

TEST_F(ControlServerTest, RegistrationEventWakesOnlyItsWaiter) {
  Start();
  auto waiter = srv_->waitRegistration("reg-1");
  store().Bus.Publish({"instance.registration", "", "reg-2"});  // nobody waits for it
  EXPECT_FALSE(waiter->take());
  store().Bus.Publish({"instance.registration", "", "reg-1"});
  EXPECT_TRUE(waiter->take());
  std::lock_guard lk(srv_->mu);
  EXPECT_TRUE(srv_->regWait.empty());
}

TEST_F(ControlServerTest, OIDCClientEventRechecksSessionsOfLoadedOrganisations) {
  Start();
  Loaded("o1");
  const int before = sessions_;
  store().Bus.Publish({"org.oidc_clients", "o1", "c1"});
  store().Bus.Publish({"org.oidc_clients", "o2", "c1"});  // not loaded: nothing
  srv_->waitIdle();
  EXPECT_EQ(sessions_, before + 1);
  EXPECT_EQ(srv_->orgIfLoaded("o2"), nullptr);
}

// ---- The worker.

TEST_F(ControlServerTest, FirstBatchLoadsCompilesEveryDeviceAndClosesLoaded) {
  Start();
  auto w = Loaded("o1");
  EXPECT_EQ(loader_.Loads("o1"), 1);
  EXPECT_NE(w->netmap("d1"), nullptr);
  EXPECT_NE(w->netmap("d2"), nullptr);
  EXPECT_EQ(w->netmap("d3"), nullptr);
  EXPECT_EQ(sessions_, 1);  // the creation's change is not live
  ASSERT_NE(w->snapshot(), nullptr);
  EXPECT_TRUE(w->current(ctx_));
}

TEST_F(ControlServerTest, OnlinePatchesApplyInOrderWithoutLoadingAndWakeOnce) {
  Start();
  auto w = Loaded("o1");
  std::atomic<int> woken{0};
  auto s = Stream(woken);
  w->subscribe("d1", s);
  EXPECT_EQ(woken, 1);  // the first map
  s->take();
  Gate gate;
  BlockWorker("o1", gate);
  const base::TimePoint t1 = clock_.Now() + 1s, t2 = clock_.Now() + 2s;
  srv_->enqueue("o1", changeDevice, "d1", [&](policy::OrgState& st) {
    st.PatchDevice("d1", [&](policy::Device& d) {
      d.Online = true;
      d.LastSeen = t1;
    });
  }, true);
  srv_->enqueue("o1", changeDevice, "d1", [&](policy::OrgState& st) {
    st.PatchDevice("d1", [&](policy::Device& d) { d.LastSeen = t2; });
  }, true);
  gate.Open();
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o1"), 1);
  EXPECT_EQ(woken, 2);  // once for the two patches
  EXPECT_TRUE(w->snapshot()->FindDevice("d1")->Online);
  EXPECT_EQ(w->snapshot()->FindDevice("d1")->LastSeen, t2);
  EXPECT_TRUE(w->netmap("d1")->self.online);
  EXPECT_EQ(sessions_, 1);  // live batches re-check nothing
}

TEST_F(ControlServerTest, PatchBesideADatabaseChangeReloadsThenPatches) {
  Start();
  auto w = Loaded("o1");
  Gate gate;
  BlockWorker("o1", gate);
  srv_->enqueue("o1", changeDevice, "d1", [](policy::OrgState& st) {
    st.PatchDevice("d1", [](policy::Device& d) { d.Online = true; });
  }, true);
  srv_->enqueue("o1", changeDevice, "d2");
  gate.Open();
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o1"), 2);
  EXPECT_TRUE(w->snapshot()->FindDevice("d1")->Online);
  EXPECT_EQ(sessions_, 2);  // the unpatched change re-checks
}

TEST_F(ControlServerTest, EqualMapWakesNothingAndARemovedDeviceEndsItsStreams) {
  Start();
  auto w = Loaded("o1");
  std::atomic<int> woken1{0}, woken2{0}, cancelled{0};
  auto s1 = Stream(woken1);
  auto s2 = Stream(woken2, &cancelled);
  w->subscribe("d1", s1);
  w->subscribe("d2", s2);
  s1->take();  // the first maps
  s2->take();
  const auto published = w->netmap("d1");
  srv_->enqueue("o1", changeDevice, "d1", [](policy::OrgState& st) {
    st.PatchDevice("d1", [](policy::Device& d) { d.Online = false; });  // as it was
  }, true);
  srv_->waitIdle();
  EXPECT_EQ(woken1, 1);
  EXPECT_EQ(w->netmap("d1"), published);  // the very same map

  loader_.Set("o1", OrgFixture("o1", false));
  srv_->enqueue("o1", changeDevice, "d2");
  srv_->waitIdle();
  EXPECT_EQ(woken2, 2);
  EXPECT_EQ(w->netmap("d2"), nullptr);  // the woken stream finds none and ends
  EXPECT_NE(w->netmap("d1"), nullptr);
  // Their counters end with this body: closing the server at tear-down
  // must not cancel the streams through them.
  w->unsubscribe("d1", s1);
  w->unsubscribe("d2", s2);
}

TEST_F(ControlServerTest, TimerQueuesATimeChangeTenMillisecondsAfterTheNextChange) {
  // A resource that still needs its virtual address, so that Needs asks.
  loader_.Set("o1", OrgFixture("o1", true, R"(,
    "networks": {"n1": "office"},
    "apps": [{"id": "name", "gateway": "gw1", "host": "db.internal", "ports": ["tcp/5432"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "name"}])"));
  loader_.Set("o1", R"({"org": {"id": "o1", "slug": "o1"}, "users": [{"id": "u1"}], "networks": {"n1": "office"},
    "devices": [{"id": "d1", "owner": "u1", "addrs": ["100.64.0.1"], "keyExpiry": "2023-11-14T22:13:25Z"},
                {"id": "d3", "owner": "u1", "addrs": ["100.64.0.3"]},
                {"id": "gw1", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.1"],
                 "caps": ["jump", "jump_names"], "online": true}],
    "routes": [{"device": "gw1", "cidr": "10.0.0.0/24"}],
    "apps": [{"id": "name", "gateway": "gw1", "host": "db.internal", "ports": ["tcp/5432"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "name"}]})");
  Start();
  auto w = Loaded("o1");
  EXPECT_EQ(allocs_, 1);  // the load asked for the address
  ASSERT_TRUE(w->timerArmedForTest());
  const auto queued = w->queuedForTest();
  const int sessions = sessions_;
  // The key expires 2023-11-14T22:13:25Z, 5 s after the start.
  Advance(5s + 9ms);
  EXPECT_EQ(w->queuedForTest(), queued);
  Advance(1ms);
  EXPECT_EQ(w->queuedForTest(), queued + 1);
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o1"), 1);  // no reload
  EXPECT_EQ(allocs_, 2);              // asked again
  EXPECT_EQ(sessions_, sessions + 1);
  EXPECT_EQ(w->netmap("d1")->status.state, "key_expired");  // every device recompiled
  EXPECT_FALSE(w->timerArmedForTest());                     // nothing changes by time any more
}

// Online patches publish the maps a full compilation gives, also after the
// access record's change moment has passed while its timer is still due: a
// batch then compiles every map, not only those near the patched device.
TEST_F(ControlServerTest, LivePatchesPublishTheMapsOfAFullCompilation) {
  // d3's key expires 5 s after the start; d1 and d3 reach a server on d2.
  loader_.Set("o1", R"({"org": {"id": "o1", "slug": "o1"}, "users": [{"id": "u1"}],
    "devices": [{"id": "d1", "owner": "u1", "addrs": ["100.64.0.1"]},
                {"id": "d2", "owner": "u1", "addrs": ["100.64.0.2"]},
                {"id": "d3", "owner": "u1", "addrs": ["100.64.0.3"], "keyExpiry": "2023-11-14T22:13:25Z"}],
    "apps": [{"id": "ssh", "hostDevice": "d2", "ports": ["tcp/22"]}],
    "rules": [{"id": "r1", "subject": "user:u1", "app": "ssh"}]})");
  Start();
  auto w = Loaded("o1");
  auto online = [&](bool on) {
    srv_->enqueue("o1", changeDevice, "d1", [on, t = clock_.Now()](policy::OrgState& st) {
      st.PatchDevice("d1", [&](policy::Device& d) {
        d.Online = on;
        d.LastSeen = t;
      });
    }, true);
    srv_->waitIdle();
    const policy::Compiled want = policy::Compile(*w->snapshot(), clock_.Now(), nullptr);
    for (const auto& [id, nm] : want.maps) {
      ASSERT_NE(w->netmap(id), nullptr) << id;
      EXPECT_EQ(controlproto::ToJSON(*w->netmap(id)), controlproto::ToJSON(nm)) << "the map of " << id;
    }
  };
  online(true);
  EXPECT_TRUE(w->netmap("d2")->peers.at(0).online);
  Advance(5s + 5ms);  // past the expiry, before the timer at 5 s + 10 ms
  online(false);
  EXPECT_EQ(w->netmap("d3")->status.state, "key_expired");
}

TEST_F(ControlServerTest, PartnersReceivePatchesAsPatchesAndEverythingElseAsReloads) {
  loader_.Set("o2", R"({"org": {"id": "o2", "slug": "o2"}, "devices": [{"id": "x1", "addrs": ["100.64.9.1"]}],
    "partners": [)" + OrgFixture("o1") + "]}");
  Start();
  auto o1 = Loaded("o1");
  auto o2 = Loaded("o2");
  ASSERT_EQ(loader_.Loads("o2"), 1);
  srv_->enqueue("o1", changeDevice, "d1", [](policy::OrgState& st) {
    st.PatchDevice("d1", [](policy::Device& d) { d.Online = true; });
  }, true);
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o2"), 1);
  EXPECT_TRUE(o2->snapshot()->FindPartner("o1")->FindDevice("d1")->Online);
  EXPECT_TRUE(o1->snapshot()->FindDevice("d1")->Online);

  for (auto kind : {changeDevice, changeUser, changeAll}) {
    const int before = loader_.Loads("o2");
    srv_->enqueue("o1", kind, kind == changeAll ? "" : "d1");
    srv_->waitIdle();
    EXPECT_EQ(loader_.Loads("o2"), before + 1) << kind;
  }
  // An organisation without a worker gets nothing recorded; its partners
  // still reload.
  srv_->dropOrg("o1");
  const int before = loader_.Loads("o2"), own = loader_.Loads("o1");
  srv_->enqueue("o1", changeDevice, "d1");
  srv_->waitIdle();
  EXPECT_EQ(srv_->orgIfLoaded("o1"), nullptr);
  EXPECT_EQ(loader_.Loads("o1"), own);
  EXPECT_EQ(loader_.Loads("o2"), before + 1);
}

// A batch of many maps is compiled in slices on several of the pool's
// threads and published slice by slice: the maps, the streams woken and the
// policy timer are those of one compilation of the whole snapshot.
TEST_F(ControlServerTest, SlicedBatchesPublishTheMapsOfOneCompilation) {
  policy::SynthOptions so;
  so.devices = 700;
  so.rules = 80;
  so.now = clock_.Now();
  const policy::SynthOrg synth = policy::Synthesize(so);
  const std::string org = synth.rows.Org.ID;
  std::atomic<bool> changed{false};
  Options o = ServerOptions();
  o.loader = [&](const base::Context&, ControlServer& srv,
                 const std::string& id) -> base::Result<std::shared_ptr<policy::OrgState>> {
    policy::OrgRows rows = synth.rows;
    if (changed) {
      // A team's rule gone: the maps of that team's devices and of the
      // servers they reached change, the others stay.
      auto r = std::find_if(rows.AccessRules.begin(), rows.AccessRules.end(),
                            [](const policy::AccessRule& r) { return !r.Subject.TeamID.empty(); });
      EXPECT_NE(r, rows.AccessRules.end());
      if (r != rows.AccessRules.end()) rows.AccessRules.erase(r);
    }
    auto snap = policy::BuildSnapshot(std::move(rows));
    srv.setPartners(id, snap->partnerIDs());
    return snap;
  };
  o.sessions = [](const base::Context&, const policy::OrgState&) { return base::Ok(); };
  o.allocate = [](const base::Context&, const std::vector<policy::AddrNeed>&,
                  const std::vector<policy::AppNeed>&) { return base::Ok(); };
  StartServer(std::move(o));
  auto w = Loaded(org);
  const policy::Snapshot before = w->snapshot();
  ASSERT_NE(before, nullptr);
  ASSERT_GT(before->DeviceCount(), 600u);
  const policy::Compiled first = policy::Compile(*before, clock_.Now(), nullptr);
  EXPECT_EQ(w->timerArmedForTest(), first.next.has_value());
  std::vector<std::atomic<int>> woken(before->DeviceCount());
  std::vector<std::shared_ptr<stream>> streams;
  for (policy::DevIdx i = 0; i < before->DeviceCount(); ++i) {
    const std::string& id = before->DeviceAt(i).ID;
    auto nm = w->netmap(id);
    ASSERT_NE(nm, nullptr) << id;
    EXPECT_TRUE(*nm == first.maps.at(id)) << id;
    streams.push_back(Stream(woken[i]));
    w->subscribe(id, streams.back());
    streams.back()->take();
  }

  changed = true;
  srv_->enqueue(org, changeAll);
  srv_->waitIdle();
  const policy::Snapshot after = w->snapshot();
  ASSERT_NE(after, before);
  const policy::Compiled second = policy::Compile(*after, clock_.Now(), nullptr);
  EXPECT_EQ(w->timerArmedForTest(), second.next.has_value());
  int differ = 0;
  for (policy::DevIdx i = 0; i < before->DeviceCount(); ++i) {
    const std::string& id = before->DeviceAt(i).ID;
    const bool moved = !(first.maps.at(id) == second.maps.at(id));
    differ += moved;
    EXPECT_EQ(woken[i], 1 + moved) << id;  // the subscription's signal, and one per changed map
    EXPECT_TRUE(*w->netmap(id) == second.maps.at(id)) << id;
  }
  EXPECT_GT(differ, 0);
  EXPECT_LT(differ, static_cast<int>(before->DeviceCount()));

  // The maps the reload left alone count as compiled with the new access
  // record: a live patch after it updates them from there.
  srv_->enqueue(org, changeDevice, synth.roaming, [&](policy::OrgState& s) {
    s.PatchDevice(synth.roaming, [](policy::Device& d) { d.Online = !d.Online; });
  }, true);
  srv_->waitIdle();
  const policy::Compiled third = policy::Compile(*w->snapshot(), clock_.Now(), nullptr);
  for (policy::DevIdx i = 0; i < before->DeviceCount(); ++i) {
    const std::string& id = before->DeviceAt(i).ID;
    EXPECT_TRUE(*w->netmap(id) == third.maps.at(id)) << id;
    w->unsubscribe(id, streams[i]);
  }
}

TEST_F(ControlServerTest, CurrentReturnsAtOnceWhenIdleOrClosed) {
  Start();
  auto w = Loaded("o1");
  EXPECT_TRUE(w->current(ctx_));
  loader_.Hold();
  srv_->enqueue("o1", changeAll);
  ASSERT_TRUE(loader_.WaitHeld(1));
  auto waiting = std::async(std::launch::async, [&] { return w->current(ctx_); });
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  srv_->dropOrg("o1");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(w->current(ctx_));
  // A caller whose context ends while changes are pending gets its failure.
  auto o2 = srv_->org("o2");
  ASSERT_TRUE(loader_.WaitHeld(2));
  base::Context gone = ctx_.WithCancel();
  gone.Cancel();
  auto st = o2->current(gone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
}

TEST_F(ControlServerTest, SessionRequestsDuringAPassGiveOneMorePass) {
  Start();
  auto w = Loaded("o1");
  const int before = sessions_;
  sessions_gate_.Close();
  w->revokeSessions();
  ASSERT_TRUE(sessions_gate_.WaitArrived(before + 1));
  for (int i = 0; i < 5; ++i) w->revokeSessions();
  sessions_gate_.Open();
  srv_->waitIdle();
  EXPECT_EQ(sessions_, before + 2);
}

TEST_F(ControlServerTest, LastSeenIsStaleAtSixtySecondsAndWhenTheClockWentBack) {
  Start();
  auto w = srv_->org("o1");
  const base::TimePoint t = clock_.Now();
  EXPECT_TRUE(w->stale("d1", t));  // never seen
  w->seen("d1", t);
  EXPECT_FALSE(w->stale("d1", t));
  EXPECT_FALSE(w->stale("d1", t + 59s));
  EXPECT_TRUE(w->stale("d1", t + 60s));
  EXPECT_TRUE(w->stale("d1", t - 1s));  // the clock went back
  // Pruning keeps a fresh entry and drops old ones.
  w->seen("d2", t + 120s);
  EXPECT_TRUE(w->stale("d1", t + 121s));
  EXPECT_FALSE(w->stale("d2", t + 121s));
}

// ---- The three mended faults.

TEST_F(ControlServerTest, FailedLoadIsRetriedWithGrowingDelays) {
  Start();
  loader_.FailNext(2);
  auto w = srv_->org("o1");
  auto st = w->waitLoaded(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "database is locked");
  srv_->waitIdle();
  ASSERT_TRUE(w->retryArmedForTest());
  Advance(1s);  // first retry, fails again
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o1"), 2);
  EXPECT_FALSE(w->waitLoaded(ctx_));
  Advance(1s);  // the delay doubled: nothing yet
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o1"), 2);
  Advance(1s);
  srv_->waitIdle();
  EXPECT_EQ(loader_.Loads("o1"), 3);
  EXPECT_TRUE(w->waitLoaded(ctx_));
  EXPECT_FALSE(w->retryArmedForTest());
  EXPECT_NE(w->netmap("d1"), nullptr);
}

TEST_F(ControlServerTest, FailedReloadKeepsOpenStreamsAndRetries) {
  Start();
  auto w = Loaded("o1");
  auto published = w->netmap("d1");
  loader_.FailNext(1);
  srv_->enqueue("o1", changeAll);
  srv_->waitIdle();
  EXPECT_FALSE(w->waitLoaded(ctx_));     // new callers see the failure
  EXPECT_FALSE(srv_->Snapshot(ctx_, "o1"));
  EXPECT_EQ(w->netmap("d1"), published);  // open streams keep their map
  Advance(1s);
  srv_->waitIdle();
  EXPECT_TRUE(w->waitLoaded(ctx_));
  EXPECT_TRUE(srv_->Snapshot(ctx_, "o1"));
  srv_->dropOrg("o1");
  EXPECT_FALSE(w->retryArmedForTest());
}

TEST_F(ControlServerTest, WaitLoadedReturnsWhenTheWorkerClosesBeforeItsFirstBatch) {
  Start();
  loader_.Hold();
  auto w = srv_->org("o1");
  ASSERT_TRUE(loader_.WaitHeld(1));
  auto waiting = std::async(std::launch::async, [&] { return w->waitLoaded(ctx_); });
  srv_->dropOrg("o1");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kWorkerClosed));
}

TEST(LockOrder, HoldingBothLocksAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto both = [] {
    orderedMutex server{lockKind::server};
    orderedMutex worker{lockKind::worker};
    std::lock_guard a(server);
    std::lock_guard b(worker);
  };
  EXPECT_DEATH(both(), "held together");
  orderedMutex server{lockKind::server};
  orderedMutex worker{lockKind::worker};
  { std::lock_guard a(server); }
  { std::lock_guard b(worker); }  // one after the other is fine
#endif
}

// ---- Shared tables.

TEST_F(ControlServerTest, RegionsOnlyForActiveRelayingGatewaysWithKeyAndCertificate) {
  const std::string a = Org("aa"), b = Org("bb");
  GatewayRow("g1", 7, "active", 1, "ab12", "pk1", 1, "relay1.example.test",
             R"(["junk", "2001:db8::5", "203.0.113.5", "203.0.113.6"])");
  GatewayRow("g2", 3, "active", 1, "webpki", "pk2", 0, "2001:db8::9", "[]");
  GatewayRow("g3", 2, "disabled", 1, "ab", "pk3", 0, "h3", "[]");
  GatewayRow("g4", 4, "active", 1, "ab", "", 1, "h4", "[]");      // no public key
  GatewayRow("g5", 5, "active", 1, "", "pk5", 1, "h5", "[]");     // no certificate value
  GatewayRow("g6", 6, "active", 0, "ab", "pk6", 1, "h6", "[]");   // does not relay
  GatewayRow("g8", 1, "active", 1, "cd", "pk8", 0, "h8", "[]");   // serves nobody
  Exec("INSERT INTO shared_gateway_orgs (gateway_id, org_id) VALUES ('g2', ?1), ('g3', ?1)", {a});
  Start();
  auto ids = [](const std::vector<controlproto::RelayRegion>& rs) {
    std::vector<std::int64_t> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(srv_->sharedRegions("")), (std::vector<std::int64_t>{1, 3, 7}));
  EXPECT_EQ(ids(srv_->sharedRegions(a)), (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(ids(srv_->sharedRegions(b)), (std::vector<std::int64_t>{7}));
  const auto regions = srv_->sharedRegions(a);
  const controlproto::RelayNode& webpki = regions[0].nodes.at(0);
  EXPECT_EQ(webpki.certSha256, "");
  EXPECT_EQ(webpki.ipv6, "2001:db8::9");  // the host is an address literal
  EXPECT_EQ(webpki.ipv4, "");
  const controlproto::RelayNode& n1 = regions[1].nodes.at(0);
  EXPECT_EQ(n1.certSha256, "ab12");
  EXPECT_EQ(n1.ipv4, "203.0.113.5");
  EXPECT_EQ(n1.ipv6, "2001:db8::5");
  EXPECT_EQ(n1.relayPort, 443);
  EXPECT_EQ(n1.stunPort, 3478);
  EXPECT_EQ(regions[1].code, "rg1");
  EXPECT_EQ(regions[1].name, "gw g1");
}

TEST_F(ControlServerTest, OnlyTheFirstOpenAndTheLastCloseChangeOnlineState) {
  Start();
  auto w = Loaded("o1");
  const auto seen = w->snapshot()->FindDevice("d1")->LastSeen;
  const auto q0 = w->queuedForTest();
  clock_.Advance(1s);
  srv_->setOnline("o1", "d1", true);
  EXPECT_EQ(w->queuedForTest(), q0 + 1);
  srv_->setOnline("o1", "d1", true);   // second stream
  srv_->setOnline("o1", "d1", false);  // one of two closes
  EXPECT_EQ(w->queuedForTest(), q0 + 1);
  EXPECT_TRUE(srv_->isOnline("d1"));
  srv_->setOnline("o1", "d1", false);
  EXPECT_EQ(w->queuedForTest(), q0 + 2);
  EXPECT_FALSE(srv_->isOnline("d1"));
  srv_->waitIdle();
  EXPECT_FALSE(w->snapshot()->FindDevice("d1")->Online);
  // Only the writes of last-seen move it (they patch what they wrote).
  EXPECT_EQ(w->snapshot()->FindDevice("d1")->LastSeen, seen);
  EXPECT_EQ(loader_.Loads("o1"), 1);
}

TEST_F(ControlServerTest, EphemeralDeviceKeptWhenItReturnsDeletedWhenItStaysAway) {
  const std::string org = Org("ee");
  const std::string back = Device(org), away = Device(org), plain = Device(org);
  Exec("UPDATE devices SET ephemeral = 1 WHERE id IN (?1, ?2)", {back, away});
  Start();
  for (const auto& d : {back, away, plain}) {
    srv_->setOnline(org, d, true);
    srv_->setOnline(org, d, false);
    srv_->scheduleEphemeral(org, d);
  }
  Advance(299s);
  srv_->setOnline(org, back, true);  // reconnects in time
  Advance(1s);
  srv_->waitIdle();
  EXPECT_TRUE(DeviceExists(back));
  EXPECT_FALSE(DeviceExists(away));
  EXPECT_TRUE(DeviceExists(plain));  // no ephemeral mark: the deletion does nothing
  // A timer that fires after the device is gone does nothing either.
  srv_->scheduleEphemeral(org, away);
  Advance(300s);
  srv_->waitIdle();
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find("delete ephemeral device"), std::string::npos) << line;
  // An online device schedules nothing.
  srv_->scheduleEphemeral(org, back);
  Advance(300s);
  srv_->waitIdle();
  EXPECT_TRUE(DeviceExists(back));
}

TEST_F(ControlServerTest, SweepSparesOnlineAndYoungEphemeralDevices) {
  const std::string org = Org("ss");
  const std::string old = Device(org), online = Device(org), young = Device(org), plain = Device(org),
                    recent = Device(org);
  Exec("UPDATE devices SET ephemeral = 1 WHERE id IN (?1, ?2, ?3, ?4)", {old, online, young, recent});
  Exec("UPDATE devices SET created_at = ?1 WHERE id = ?2", {base::UnixMillis(clock_.Now() - 299s), young});
  Exec("UPDATE devices SET last_seen_at = ?1 WHERE id = ?2", {base::UnixMillis(clock_.Now() - 10s), recent});
  Start();
  srv_->setOnline(org, online, true);
  srv_->sweepEphemeral(ctx_);
  EXPECT_FALSE(DeviceExists(old));
  EXPECT_TRUE(DeviceExists(online));
  EXPECT_TRUE(DeviceExists(young));
  EXPECT_TRUE(DeviceExists(plain));
  EXPECT_TRUE(DeviceExists(recent));
}

TEST_F(ControlServerTest, DeviceForTellsAMissingDeviceFromAFailedRead) {
  const std::string org = Org("mm");
  const std::string dev = Device(org);
  controlproto::KeyBytes k{};
  k[0] = 42;
  const auto machine = controlproto::MachineKey::FromBytes(k);
  Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {machine.String(), dev});
  Start();
  auto found = srv_->deviceFor(ctx_, machine);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, dev);
  EXPECT_EQ(found->OrgID, org);

  k[0] = 43;
  auto missing = srv_->deviceFor(ctx_, controlproto::MachineKey::FromBytes(k));
  ASSERT_FALSE(missing);
  EXPECT_EQ(replyFor(missing.error()).status, 401);
  EXPECT_EQ(replyFor(missing.error()).body.code, "not_registered");
  EXPECT_EQ(replyFor(missing.error()).body.message, "this machine is not registered");

  // A read that fails is not "not registered" (the agent would drop its
  // registration): it is answered 500, which the agent retries.
  base::Context gone = ctx_.WithCancel();
  gone.Cancel();
  auto failed = srv_->deviceFor(gone, machine);
  ASSERT_FALSE(failed);
  EXPECT_EQ(replyFor(failed.error()).status, 500);
}

// ---- ServerTarget.

TEST_F(ControlServerTest, ServerTargetCachesPerSnapshotForSixtySeconds) {
  Start();
  // No reach at all: not found, no error.
  auto none = srv_->ServerTarget(ctx_, "o1", "web", 443);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  {
    std::lock_guard lk(srv_->targetsMu);
    EXPECT_TRUE(srv_->targets.empty());
  }

  // A diagnostic stack reaches the host's resource at two of its ports.
  loader_.Set("o2", R"({"org": {"id": "o2", "slug": "o2"}, "networks": {"n1": "office"},
    "devices": [{"id": "diag1", "kind": "gateway_stack", "addrs": ["100.64.9.1"], "diagnostic": true},
                {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.0.3"]}],
    "apps": [{"id": "web", "hostDevice": "srv", "ports": ["tcp/443", "tcp/8000-8010"]}],
    "serverReach": [{"app": "web", "port": 443}, {"app": "web", "port": 8005}]})");
  auto entry = [&] {
    std::lock_guard lk(srv_->targetsMu);
    return srv_->targets.at("o2");
  };
  ASSERT_TRUE(srv_->ServerTarget(ctx_, "o2", "web", 443));
  const auto first = entry();
  // Each lookup answers what the cached table holds for exactly that id and
  // port, the table read here by a plain scan.
  ASSERT_EQ(first->m.size(), 2u);
  for (const auto& [app, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"web", 443}, {"web", 8005}, {"web", 8004}, {"web", 444}, {"wea", 443}, {"wez", 443}, {"we", 443},
           {"web0", 443}}) {
    std::optional<netip::AddrPort> want;
    for (const auto& [reach, addr] : first->m)
      if (reach.AppID == app && reach.Port == port) want = addr;
    auto got = srv_->ServerTarget(ctx_, "o2", app, port);
    ASSERT_TRUE(got) << app << " " << port;
    EXPECT_EQ(*got, want) << app << " " << port;
  }
  ASSERT_TRUE(srv_->ServerTarget(ctx_, "o2", "web", 443));
  EXPECT_EQ(entry(), first);
  Advance(60s);  // exactly 60 s is still fresh
  ASSERT_TRUE(srv_->ServerTarget(ctx_, "o2", "web", 443));
  EXPECT_EQ(entry(), first);
  Advance(1ms);
  ASSERT_TRUE(srv_->ServerTarget(ctx_, "o2", "web", 443));
  const auto second = entry();
  EXPECT_NE(second, first);
  srv_->enqueue("o2", changeAll);  // a new snapshot
  ASSERT_TRUE(srv_->ServerTarget(ctx_, "o2", "web", 443));
  const auto third = entry();
  EXPECT_NE(third, second);
  EXPECT_NE(third->st, second->st);
  clock_.Set(clock_.Now() - 1s);  // the clock went back
  ASSERT_TRUE(srv_->ServerTarget(ctx_, "o2", "web", 443));
  EXPECT_NE(entry(), third);
}

}  // namespace
}  // namespace kestramar::control
