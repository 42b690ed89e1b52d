// Hosting of plain WireGuard devices against a scripted server: the map
// followed (listener address, reopening, ignored ids, who hosts), nested
// nodes enrolled with their tokens (refusals, back-off, restarts), woken and
// stopped when idle, the retry of a failed creation, pruning of old state
// directories and the status.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/scripted_control.h"
#include "internal/agent/wghost.h"
#include "internal/controlproto/errors.h"
#include "internal/controlproto/json.h"
#include "internal/controlproto/stream.h"
#include "internal/dataplane/testing/wg_client.h"
#include "platform/base/asio_context.h"
#include "platform/wireguard/keys.h"

namespace kestramar::agent {
namespace {

using namespace std::chrono_literals;
using testing::Access;
namespace fs = std::filesystem;

TEST(WGHelpers, IdsHashesAndTicks) {
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(validWGID(id)) << id;
  for (std::string_view id : {"wg_1", "...", "a.b"}) EXPECT_TRUE(validWGID(id)) << id;
  EXPECT_EQ(enrollHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(wgTickPeriod(1s), 250ms);
  EXPECT_EQ(wgTickPeriod(200ms), 100ms);
  EXPECT_EQ(wgTickPeriod(1h), 5s);
  EXPECT_EQ(wgTickPeriod(kWGIdleDefault), 5s);
}

TEST(WGStatusJSON, KeysAndOmissions) {
  EXPECT_EQ(localapi::ToJSON(localapi::WireGuardStatus{}), R"({"devices":[]})");
  localapi::WireGuardStatus s{
      .Listen = "[::]:51820",
      .Error = "",
      .Devices = {{.ID = "wg1", .Name = "phone", .Kind = "phone", .State = "starting"},
                  {.ID = "wg2",
                   .Name = "router",
                   .Kind = "network",
                   .State = "running",
                   .DeviceState = "active",
                   .Error = "boom",
                   .Addresses = {*netip::Addr::Parse("100.64.0.9")},
                   .Peers = 2,
                   .LastHandshake = base::FromUnixMillis(1'800'000'000'000),
                   .Endpoint = *netip::AddrPort::Parse("[2001:db8::1]:4500"),
                   .RxBytes = 10,
                   .TxBytes = 20}}};
  EXPECT_EQ(localapi::ToJSON(s),
            R"({"listen":"[::]:51820","devices":[)"
            R"({"id":"wg1","name":"phone","kind":"phone","state":"starting","peers":0,"rxBytes":0,"txBytes":0},)"
            R"({"id":"wg2","name":"router","kind":"network","state":"running","deviceState":"active","error":"boom",)"
            R"("addresses":["100.64.0.9"],"peers":2,"lastHandshake":"2027-01-15T08:00:00Z",)"
            R"("endpoint":"[2001:db8::1]:4500","rxBytes":10,"txBytes":20}]})");
}

// The engine end of a fake pipe: nested nodes need one to behave as nested,
// and the fake engine never reads it.
struct fakePipe final : wgPipe {
  void fromClient(std::span<const std::uint8_t>) override { ++packets; }
  void setClient(dataplane::WGSendFunc send) override { client = static_cast<bool>(send); }
  void close() override { closed = true; }
  std::shared_ptr<dataplane::Pipe> forEngine() override {
    return std::shared_ptr<dataplane::Pipe>(reinterpret_cast<dataplane::Pipe*>(this), [](dataplane::Pipe*) {});
  }
  std::atomic<int> packets{0};
  std::atomic<bool> client{false};
  std::atomic<bool> closed{false};
};

class WGHostTest : public WithScriptedControl<AgentTest> {
 protected:
  void SetUp() override { StartScripted(Routes(), "agent-wghost"); }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(logMu_);
      for (const auto& l : logs_) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    if (host_) host_->Close();
    host_.reset();
    StopScripted();
  }

  // "/register": the host's own login by key; a nested node's enrolment
  // answers what `tokens_` says for its token (registered by default).
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      auto body = co_await r.ReadBody(1 << 20);
      const std::string text = body ? *body : std::string();
      int status = 404;
      std::string reply = R"({"code":"not_found","message":"unscripted"})";
      bool hold = false;
      bool nestedMap = false;
      bool holdEnroll = false;
      std::string req_name;
      {
        std::lock_guard lk(mu_);
        if (r.Path() == "/register") {
          controlproto::RegisterRequest req;
          EXPECT_TRUE(controlproto::FromJSON(text, req)) << text;
          status = 200;
          if (req.enrollToken.empty()) {
            reply = R"({"state":"registered","device":{"id":"gw","name":"gw","approved":true}})";
          } else {
            enrolls_.push_back({req.enrollToken, clock.Now()});
            auto& q = tokens_[req.enrollToken];
            std::string how = q.empty() ? "ok" : q.front();
            if (q.size() > 1) q.pop_front();
            if (req.enrollToken.starts_with("hold-")) {
              holdEnroll = true;
              reply = R"({"state":"registered","device":{"id":"enrolled-dev","name":"dev"}})";
            } else if (how == "ok") {
              reply = R"({"state":"registered","device":{"id":"enrolled-dev","name":"dev"}})";
            } else if (how == "refuse") {
              status = 401;
              reply = R"({"code":"invalid_auth_key","message":"no such token"})";
            } else if (how == "wait") {
              reply = R"({"state":"needs_auth"})";
            } else {
              status = 503;
              reply = R"({"code":"unavailable","message":"try later"})";
            }
          }
        } else if (r.Path() == "/map") {
          controlproto::MapRequest req;
          EXPECT_TRUE(controlproto::FromJSON(text, req)) << text;
          hold = true;
          // A nested node (named after its device) gets a map; the host's
          // own stream stays open without one.
          nestedMap = req.hostinfo.hostname.starts_with("wg");
          req_name = req.hostinfo.hostname;
        } else if (r.Path() == "/report") {
          ++reports_;
          if (text.find("\"wireguard\"") != std::string::npos) legReports_.push_back(text);
          status = 200;
          reply = "{}";
        }
      }
      changes.Notify();
      if (holdEnroll) {
        const int now = held_.fetch_add(1) + 1;
        for (int m = maxHeld_.load(); now > m && !maxHeld_.compare_exchange_weak(m, now);) {
        }
        changes.Notify();
        base::Status released = co_await release_->Wait(r.Context());
        if (released) release_->Notify();  // for the next one held
        held_.fetch_sub(1);
        changes.Notify();
      }
      if (nestedMap) {
        auto writer = controlproto::NewStreamWriter([&w](std::string_view b) {
          w.Write(b);
          return base::Ok();
        });
        if (!writer) co_return;
        w.Header().Set("Content-Type", std::string(controlproto::kMapContentType));
        controlproto::MapResponse f;
        f.seq = 1;
        f.full = controlproto::Netmap{};
        f.full->status.state = "active";
        f.full->self.name = req_name;
        f.full->self.addresses = {*netip::Addr::Parse("100.64.1.1")};
        if (!writer->Write(f)) co_return;
        if (!co_await w.FlushAsync()) co_return;
      }
      if (hold) {
        base::IgnoreFailure(co_await base::Sleep(r.Context(), 1h), "ends when the node goes");
        co_return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(reply + "\n");
    };
  }

  // The gateway, logged in, with the test's pipes and nested nodes.
  Agent& Host(Config c) {
    c.Logf = [this](std::string_view line) {
      {
        std::lock_guard lock(logMu_);
        logs_.emplace_back(line);
      }
      changes.Notify();
    };
    host_ = NewAgent(std::move(c));
    // Nested nodes dial the server through the host's engine.
    engine.SetSystemDial(Access::PlainDialer(*host_));
    wgSeams s;
    s.pipe = [this]() -> base::Result<std::shared_ptr<wgPipe>> {
      auto p = std::make_shared<fakePipe>();
      std::lock_guard lock(mu_);
      pipes_.push_back(p);
      return std::shared_ptr<wgPipe>(p);
    };
    s.nested = [this](Config nc) -> base::Result<std::unique_ptr<Agent>> {
      {
        std::lock_guard lock(mu_);
        nestedConfigs_.push_back(nc.StateDir);
      }
      auto a = Agent::New(std::move(nc));
      if (!a) return a;
      Access::UseEngine(**a, engine);
      Access::Hooks(**a).changed = [this] { changes.Notify(); };
      return a;
    };
    s.passed = [this](const std::string&) {
      passes_.fetch_add(1);
      changes.Notify();
    };
    Access::SetWGSeams(*host_, std::move(s));
    LoginResult r = Run(host_->Login(base::Context::Background(),
                                     {.Server = tls_.Base(), .ServerCA = ca_, .AuthKey = "key"}));
    EXPECT_TRUE(r.status) << r.status.error().message();
    return *host_;
  }
  Agent& Host() {
    Config c = MakeConfig();
    c.WireGuardAddr = "127.0.0.1:0";
    c.WireGuardIdle = 1s;
    return Host(std::move(c));
  }

  static controlproto::WireGuardDevice Device(std::string id, std::string enroll = "", std::string name = "") {
    controlproto::WireGuardDevice d;
    d.id = id;
    d.name = name.empty() ? id : name;
    d.kind = "phone";
    d.listenerKey = wireguard::Key::GeneratePrivate().Base64();
    d.clientKey = wireguard::Key::GeneratePrivate().Public()->Base64();
    d.addresses = {*netip::Addr::Parse("100.64.1.1")};
    d.enroll = std::move(enroll);
    d.version = controlproto::WireGuardDeviceVersion(d);
    return d;
  }
  static std::shared_ptr<const controlproto::Netmap> Map(std::vector<controlproto::WireGuardDevice> devs,
                                                         std::string status = "active", std::int64_t port = 51820) {
    auto m = std::make_shared<controlproto::Netmap>();
    m->status.state = std::move(status);
    m->services.wireguard = controlproto::WireGuardService{.port = port, .devices = std::move(devs)};
    return m;
  }
  void Sync(std::shared_ptr<const controlproto::Netmap> m) { Access::SyncWireGuard(*host_, std::move(m)); }

  int Logged(std::string_view line) {
    std::lock_guard lock(logMu_);
    return static_cast<int>(std::count(logs_.begin(), logs_.end(), line));
  }
  std::vector<std::pair<std::string, base::TimePoint>> Enrolls() {
    std::lock_guard lk(mu_);
    return enrolls_;
  }
  int EnrollsOf(const std::string& token) {
    int n = 0;
    for (auto& [t, _] : Enrolls()) n += t == token;
    return n;
  }
  std::string DeviceError(const std::string& id) {
    if (auto s = Access::WireGuardStatus(*host_))
      for (auto& d : s->Devices)
        if (d.ID == id) return d.Error;
    return "<none>";
  }
  std::string DeviceState(const std::string& id) {
    if (auto s = Access::WireGuardStatus(*host_))
      for (auto& d : s->Devices)
        if (d.ID == id) return d.State;
    return "<none>";
  }
  bool Running(const std::string& id) {
    auto d = Access::WGDevice(*host_, id);
    return d && d->running.load();
  }
  // Moves time by `d` and waits for the next pass of some device task.
  bool Tick(std::chrono::nanoseconds d) {
    const int before = passes_.load();
    clock.Advance(d);
    return Until([&] { return passes_.load() > before; });
  }
  template <class P>
  bool Until(P pred) {
    return changes.WaitUntil(pred);
  }

  std::unique_ptr<Agent> host_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> tokens_;
  std::vector<std::pair<std::string, base::TimePoint>> enrolls_;
  std::vector<std::shared_ptr<fakePipe>> pipes_;
  std::vector<std::string> nestedConfigs_;
  int reports_ = 0;
  std::vector<std::string> legReports_;  // reports that carried a leg
  std::atomic<int> passes_{0};
  // Enrolments of "hold-" tokens wait for `release_`.
  std::shared_ptr<base::Wakeup> release_ = std::make_shared<base::Wakeup>(rt_.io().get_executor());
  std::atomic<int> held_{0};
  std::atomic<int> maxHeld_{0};
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(WGHostTest, MapDecidesWhetherAndWhereToListen) {
  Agent& h = Host();
  // Not active: no host, whatever the map lists.
  Sync(Map({Device("wg1")}, "pending_approval"));
  EXPECT_FALSE(Access::WireGuardStatus(h));
  Sync(Map({Device("wg1")}));
  ASSERT_TRUE(Access::WireGuardStatus(h));
  EXPECT_EQ(Access::WGTried(h), "127.0.0.1:0");
  const netip::AddrPort bound = h.WireGuardAddr();
  EXPECT_TRUE(bound.IsValid());
  EXPECT_EQ(Access::WireGuardStatus(h)->Listen, bound.ToString());
  // The same address again: not reopened.
  Sync(Map({Device("wg1")}));
  EXPECT_EQ(Logged("wireguard: listening on " + bound.ToString()), 1);
  EXPECT_EQ(h.WireGuardAddr(), bound);
  // A status other than "active" stops the host.
  Sync(Map({Device("wg1")}, "pending_approval"));
  EXPECT_FALSE(Access::WireGuardStatus(h));
  EXPECT_FALSE(h.WireGuardAddr().IsValid());
}

TEST_F(WGHostTest, PortOfTheMapWithoutAnAddressAndRetryAfterAFailedListen) {
  Config c = MakeConfig();
  Agent& h = Host(std::move(c));
  Sync(Map({}, "active", 51820));
  EXPECT_EQ(Access::WGTried(h), ":51820");
  Access::StopWireGuard(h)();

  // A port taken by another socket: the failure is shown, the next map tries again.
  auto holder = dataplane::ListenWG(loop.io.get_executor(), "127.0.0.1:0", nullptr, clock);
  ASSERT_TRUE(holder);
  const std::string taken = (*holder)->Addr().ToString();
  Config c2 = MakeConfig();
  c2.StateDir = dir.File("other");
  c2.WireGuardAddr = taken;
  host_->Close();
  host_.reset();
  Agent& h2 = Host(std::move(c2));
  Sync(Map({Device("wg1")}));
  auto st = Access::WireGuardStatus(h2);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Listen.empty());
  EXPECT_TRUE(st->Error.starts_with("listen: ")) << st->Error;
  EXPECT_EQ(Logged("wireguard: " + st->Error), 1);
  ASSERT_TRUE((*holder)->Close());
  holder->reset();
  Sync(Map({Device("wg1")}));
  st = Access::WireGuardStatus(h2);
  EXPECT_EQ(st->Listen, taken);
  EXPECT_EQ(st->Error, "");
}

TEST_F(WGHostTest, NestedNodesNeverHostAndBadIdsAreIgnored) {
  Agent& h = Host();
  Sync(Map({Device(""), Device(".."), Device("a/b"), Device("a\\b"), Device("ok")}));
  for (std::string_view id : {R"("")", R"("..")", R"("a/b")", R"("a\\b")"}) {
    EXPECT_EQ(Logged("wireguard: ignoring a device with id " + std::string(id)), 1) << id;
  }
  auto st = Access::WireGuardStatus(h);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Devices.size(), 1u);
  EXPECT_EQ(st->Devices[0].ID, "ok");
  // The nested node of "ok" gets the same map: it hosts nothing.
  ASSERT_TRUE(Until([&] { return Access::WGNested(h, "ok") != nullptr; }));
  auto nested = Access::WGNested(h, "ok");
  Access::SyncWireGuard(*nested, Map({Device("inner")}));
  EXPECT_FALSE(Access::WireGuardStatus(*nested));
  EXPECT_EQ(Access::Calls(*nested).back(), "wireguard");
}

TEST_F(WGHostTest, EnrolsOnceAndKeepsOnlyTheHash) {
  Host();
  Sync(Map({Device("wg1", "tok-1")}));
  ASSERT_TRUE(Until([&] { return Logged("wireguard device wg1: enrolled") == 1; }));
  EXPECT_EQ(EnrollsOf("tok-1"), 1);
  EXPECT_EQ(DeviceError("wg1"), "");
  EXPECT_EQ(DeviceState("wg1"), "stopped");
  const std::string state = ReadAll(dir.File("node") + "/wireguard/wg1/state.json");
  EXPECT_NE(state.find(enrollHash("tok-1")), std::string::npos);
  EXPECT_EQ(state.find("tok-1"), std::string::npos);
  // A node that is not running holds no control channel: passes that follow
  // do not enrol again.
  ASSERT_TRUE(Tick(1s));
  EXPECT_EQ(EnrollsOf("tok-1"), 1);

  // Restarted on the same state, with the same token in the map: no enrolment.
  host_->Close();
  host_.reset();
  Agent& again = Host();
  Sync(Map({Device("wg1", "tok-1")}));
  ASSERT_TRUE(Until([&] { return Access::WGNested(again, "wg1") != nullptr; }));
  ASSERT_TRUE(Tick(1s));
  EXPECT_EQ(EnrollsOf("tok-1"), 1);
  EXPECT_EQ(DeviceState("wg1"), "stopped");
}

TEST_F(WGHostTest, RefusedTokenIsNotTriedAgainButANewOneIs) {
  {
    std::lock_guard lk(mu_);
    tokens_["bad"] = {"refuse"};
  }
  Agent& h = Host();
  Sync(Map({Device("wg1", "bad")}));
  ASSERT_TRUE(Until([&] { return Logged("wireguard device wg1: enrollment: invalid_auth_key: no such token") == 1; }));
  EXPECT_EQ(DeviceError("wg1"), "invalid_auth_key: no such token");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Tick(2s));
  EXPECT_EQ(EnrollsOf("bad"), 1);
  // A new token in the next map: tried at once.
  auto d = Device("wg1", "good");
  Sync(Map({d}));
  ASSERT_TRUE(Until([&] { return Logged("wireguard device wg1: enrolled") == 1; }));
  EXPECT_EQ(EnrollsOf("good"), 1);
  EXPECT_EQ(DeviceError("wg1"), "");
  static_cast<void>(h);
}

TEST_F(WGHostTest, TransientFailuresBackOffUpToAMinuteAndASuccessResets) {
  {
    std::lock_guard lk(mu_);
    tokens_["t"] = {"fail", "fail", "fail", "fail", "fail", "fail", "fail", "fail", "ok"};
  }
  Agent& h = Host();
  Sync(Map({Device("wg1", "t")}));
  ASSERT_TRUE(Until([&] { return EnrollsOf("t") == 1; }));
  // Ticks of at most 250 ms: every attempt comes at the first pass after its wait.
  while (EnrollsOf("t") < 9) {
    ASSERT_TRUE(Tick(250ms));
    ASSERT_TRUE(Until([&] { return Access::WGEnrolling(h) == 0; }));
  }
  auto e = Enrolls();
  const std::vector<std::chrono::seconds> want{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto gap = e[i + 1].second - e[i].second;
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LE(gap, want[i] + 500ms) << i;
  }
  ASSERT_TRUE(Until([&] { return Logged("wireguard device wg1: enrolled") == 1; }));
  EXPECT_EQ(Logged("wireguard device wg1: enrollment: unavailable: try later"), 8);
}

TEST_F(WGHostTest, AWakeStartsTheNodeAndIdleStopsIt) {
  Agent& h = Host();
  Sync(Map({Device("wg1", "tok")}));
  ASSERT_TRUE(Until([&] { return Logged("wireguard device wg1: enrolled") == 1; }));
  auto dev = Access::WGDevice(h, "wg1");
  const int reportsBefore = [&] {
    std::lock_guard lk(mu_);
    return reports_;
  }();
  const std::size_t debounces = counting.Armed(kReportDebounce);
  std::uint8_t packet[20] = {0x45};
  dev->fromClient(packet);
  EXPECT_EQ(pipes_.at(0)->packets.load(), 1);
  ASSERT_TRUE(Until([&] { return Running("wg1"); }));
  auto nested = Access::WGNested(h, "wg1");
  EXPECT_TRUE(Access::HasRun(*nested));
  // The poke goes out after the reporter's debounce.
  ASSERT_TRUE(counting.WaitArmed(kReportDebounce, debounces + 1));
  clock.Advance(kReportDebounce);
  ASSERT_TRUE(Until([&] {
    std::lock_guard lk(mu_);
    return reports_ > reportsBefore;
  }));
  // Up for less than the idle time: still running.
  ASSERT_TRUE(Tick(500ms));
  EXPECT_TRUE(Running("wg1"));
  // Up for the idle time, no packet ever seen by the listener: stopped at the next tick.
  ASSERT_TRUE(Tick(600ms));
  ASSERT_TRUE(Until([&] { return !Running("wg1"); }));
  EXPECT_FALSE(Access::HasRun(*nested));
  // Its wish to run is left as it was.
  EXPECT_TRUE(Access::State(*nested).WantRunning);
  // The next packet wakes it again.
  dev->fromClient(packet);
  ASSERT_TRUE(Until([&] { return Running("wg1"); }));
}

TEST_F(WGHostTest, EachNewHandshakeOfTheClientPokesAReportCarryingTheLeg) {
  Config c = MakeConfig();
  c.WireGuardAddr = "127.0.0.1:0";
  c.WireGuardIdle = 1h;  // ticks every 5 s; never idle here
  Agent& h = Host(std::move(c));
  const auto listener = wireguard::Key::GeneratePrivate();
  const auto client = wireguard::Key::GeneratePrivate();
  controlproto::WireGuardDevice d = Device("wg1", "tok");
  d.listenerKey = listener.Base64();
  d.clientKey = client.Public()->Base64();
  Sync(Map({d}));
  ASSERT_TRUE(Until([&] { return Logged("wireguard device wg1: enrolled") == 1; }));
  auto legs = [&] {
    std::lock_guard lk(mu_);
    return legReports_;
  };
  // A report goes out after the reporter's debounce, once the task has poked
  // (`debounces`: those armed before).
  auto reported = [&](std::size_t debounces, std::size_t n) {
    if (!counting.WaitArmed(kReportDebounce, debounces + 1)) return false;
    clock.Advance(kReportDebounce);
    return Until([&] { return legs().size() >= n; });
  };

  // The client's handshake wakes the node; its start pokes the first report.
  const std::uint8_t packet[20] = {0x45};
  dataplane::testing::WGClient first(clock, *listener.Public(), h.WireGuardAddr(), client);
  std::size_t debounces = counting.Armed(kReportDebounce);
  first.SendPacket(packet);
  ASSERT_EQ(first.Flush(), 1u);
  ASSERT_TRUE(first.RecvInto());
  ASSERT_TRUE(Until([&] { return Running("wg1"); }));
  ASSERT_TRUE(reported(debounces, 1));
  EXPECT_NE(legs()[0].find(fmt::format("\"endpoint\":\"{}\"", first.addr.ToString())), std::string::npos)
      << legs()[0];

  // The same client from another port, a second later: a new handshake.
  clock.Advance(1s);
  dataplane::testing::WGClient again(clock, *listener.Public(), h.WireGuardAddr(), client);
  // Counted before the handshake: its report may be poked at once.
  debounces = counting.Armed(kReportDebounce);
  again.SendPacket(packet);
  ASSERT_EQ(again.Flush(), 1u);
  ASSERT_TRUE(again.RecvInto());
  // The next pass sees the new handshake time.
  ASSERT_TRUE(Tick(5s));
  ASSERT_TRUE(reported(debounces, 2));
  EXPECT_NE(legs()[1].find(fmt::format("\"endpoint\":\"{}\"", again.addr.ToString())), std::string::npos)
      << legs()[1];
}

TEST_F(WGHostTest, ARemovedDeviceIsClosedBeforeItsIdComesBack) {
  Agent& h = Host();
  Sync(Map({Device("wg1")}));
  ASSERT_TRUE(Until([&] { return Access::WGNested(h, "wg1") != nullptr; }));
  auto first = Access::WGDevice(h, "wg1");
  Sync(Map({}));
  Sync(Map({Device("wg1")}));
  ASSERT_TRUE(Until([&] { return Access::WGNested(h, "wg1") != nullptr; }));
  // The old task had ended (its pipe closed, its signal fired) before the new node was made.
  EXPECT_TRUE(first->done->fired());
  EXPECT_TRUE(pipes_.at(0)->closed.load());
  EXPECT_EQ(nestedConfigs_.size(), 2u);
}

TEST_F(WGHostTest, AFailedCreationIsRetriedOnceTheDirectoryIsFixed) {
  Agent& h = Host();
  // A file where the device's directory must go.
  fs::create_directories(dir.File("node") + "/wireguard");
  WriteAll(dir.File("node") + "/wireguard/wg1", "in the way");
  Sync(Map({Device("wg1")}));
  ASSERT_TRUE(Until([&] { return DeviceError("wg1").find("not a directory") != std::string::npos; }));
  const std::string failure = DeviceError("wg1");
  fs::remove(dir.File("node") + "/wireguard/wg1");
  // Retried on later passes with the back-off; logged once for one text.
  for (int i = 0; i < 8 && !Access::WGNested(h, "wg1"); ++i) ASSERT_TRUE(Tick(1s));
  ASSERT_TRUE(Access::WGNested(h, "wg1"));
  EXPECT_EQ(DeviceError("wg1"), "");
  EXPECT_EQ(Logged("wireguard device wg1: " + failure), 1);
}

TEST_F(WGHostTest, PruningKeepsWhatMayStillBeUsed) {
  Agent& h = Host();
  const std::string wg = dir.File("node") + "/wireguard";
  fs::create_directories(wg + "/fresh");
  WriteAll(wg + "/fresh/state.json", "{}");
  fs::create_directories(wg + "/old");
  WriteAll(wg + "/old/state.json", "{}");
  fs::last_write_time(wg + "/old/state.json", fs::file_time_type::clock::now() - 31 * 24h);
  fs::create_directories(wg + "/empty");
  WriteAll(wg + "/file", "x");
  fs::create_directories(dir.File("elsewhere"));
  fs::create_directory_symlink(dir.File("elsewhere"), wg + "/link");
  fs::create_directories(wg + "/wg1");  // hosted, no state yet
  Sync(Map({Device("wg1")}));
  EXPECT_TRUE(fs::exists(wg + "/fresh"));
  EXPECT_FALSE(fs::exists(wg + "/old"));
  EXPECT_FALSE(fs::exists(wg + "/empty"));
  EXPECT_TRUE(fs::exists(wg + "/file"));
  EXPECT_TRUE(fs::is_symlink(wg + "/link"));
  EXPECT_TRUE(fs::exists(dir.File("elsewhere")));
  EXPECT_TRUE(fs::exists(wg + "/wg1"));
  // An unreadable directory: nothing happens. The folder goes once wg1's
  // task has made its nested node, which writes into it.
  ASSERT_TRUE(Until([&] { return passes_.load() >= 1; }));
  fs::remove_all(wg);
  WriteAll(wg, "not a directory");
  Access::WGPrune(h);
  EXPECT_TRUE(fs::is_regular_file(wg));
}

TEST_F(WGHostTest, StatusIsSortedByNameThenId) {
  Agent& h = Host();
  Sync(Map({Device("c", "", "b"), Device("a", "", "z"), Device("b", "", "b")}));
  auto st = Access::WireGuardStatus(h);
  ASSERT_TRUE(st);
  std::vector<std::string> ids;
  for (auto& d : st->Devices) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  for (auto& d : st->Devices) {
    EXPECT_EQ(d.LastHandshake, base::TimePoint{});
    EXPECT_FALSE(d.Endpoint.IsValid());
  }
  // The node's status carries it; without a host it has none.
  EXPECT_EQ(h.Status().WireGuard->Devices.size(), 3u);
  Access::StopWireGuard(h)();
  EXPECT_FALSE(h.Status().WireGuard);
}

TEST_F(WGHostTest, AtMostSixteenEnrolmentsAtOnce) {
  Host();
  std::vector<controlproto::WireGuardDevice> devs;
  // One over the limit: each enrolment is a TLS and a Noise handshake.
  constexpr int kDevices = kWGMaxEnrolling + 1;
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = fmt::format("wg{:02}", i);
    devs.push_back(Device(id, "hold-" + id));
  }
  Sync(Map(devs));
  ASSERT_TRUE(Until([&] { return held_.load() == kWGMaxEnrolling; }));
  // Passes of the others find the limit reached.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Tick(250ms));
  EXPECT_EQ(held_.load(), kWGMaxEnrolling);
  EXPECT_EQ(static_cast<int>(Enrolls().size()), kWGMaxEnrolling);
  release_->Notify();
  while (Enrolls().size() < kDevices) ASSERT_TRUE(Tick(250ms));
  EXPECT_LE(maxHeld_.load(), kWGMaxEnrolling);
  ASSERT_TRUE(Until([&] { return held_.load() == 0; }));
}

// Open descriptors of this process.
std::size_t OpenFDs() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(WGHostTest, EnrolledIdleDevicesHoldNoChannelAndNoDescriptor) {
  // Kept channels would add two descriptors per device (both ends are in
  // this process), more than the slack below; more devices would make the
  // test slow (each enrolment is a TLS and a Noise handshake).
  constexpr int kDevices = 8;
  Host();
  Sync(Map({}));
  const std::size_t before = OpenFDs();
  std::vector<controlproto::WireGuardDevice> devs;
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = fmt::format("wg{:02}", i);
    devs.push_back(Device(id, "tok-" + id));
  }
  Sync(Map(devs));
  auto enrolled = [&] {
    std::lock_guard lock(logMu_);
    return std::count_if(logs_.begin(), logs_.end(), [](const std::string& l) { return l.ends_with(": enrolled"); });
  };
  // Those over the limit of enrolments at once try at their next passes.
  while (enrolled() < kDevices) ASSERT_TRUE(Tick(250ms));
  // Every nested node has closed its control channel after its enrolment;
  // what stays open is the host's own (a few, not one per device).
  ASSERT_TRUE(Until([&] { return OpenFDs() < before + 6; })) << OpenFDs() << " against " << before;
}

}  // namespace
}  // namespace kestramar::agent
