#pragma once
// Tests only: the challenge zone server over a real domain service (a real
// database on the store's manual clock) with its event loop and worker pool,
// and the two resolvers of the delegation: an unbound holding the
// organisation's own zone and a recursive one that reaches it and the
// challenge zone by stub zones.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/acmedns/server.h"
#include "internal/core/certificates.h"
#include "internal/core/entry_testing.h"
#include "platform/base/worker_pool.h"
#include "platform/dns/netns_fixture.h"
#include "platform/dns/resolver_fixture.h"

namespace kestramar::acmedns::testing {

// The organisation's zone ("zone.test") on one unbound, and the recursive
// unbound everybody asks: it reaches that zone and the challenge zone
// ("acme.access.example.test.") by stub zones, and caches nothing, so that
// each question sees what is published at that moment. Both run in the
// calling thread's namespace and are stopped with the object.
class DelegationResolvers {
 public:
  static constexpr int kAuthPort = 5301;      // unbound with the organisation's zone
  static constexpr int kRecursorPort = 5300;  // unbound that resolvers and CAs ask
  static constexpr const char* kZone = "zone.test";

  // Writes both configurations to `dir` and starts both servers, each ready
  // once it says so on its own output; empty, or what went wrong with both
  // outputs. `local_data` are the organisation zone's records.
  std::string Start(const std::string& dir, const std::vector<std::string>& local_data, int challenge_port) {
    std::string auth_conf = Head(dir, kAuthPort) + "  local-zone: \".\" static\n";
    for (const auto& rr : local_data) auth_conf += "  local-data: '" + rr + "'\n";
    std::ofstream(dir + "/auth.conf") << auth_conf << kTail;
    std::ofstream(dir + "/recursor.conf")
        << Head(dir, kRecursorPort)
        << "  do-not-query-localhost: no\n  qname-minimisation: no\n"
           "  cache-max-ttl: 0\n  cache-max-negative-ttl: 0\n"
           // unbound answers names under "test." itself unless told not to.
           "  local-zone: \"test.\" nodefault\n"
           "stub-zone:\n  name: \"" + std::string(kZone) + ".\"\n  stub-addr: 127.0.0.1@" + std::to_string(kAuthPort) +
               "\nstub-zone:\n  name: \"acme.access.example.test.\"\n  stub-addr: 127.0.0.1@" +
               std::to_string(challenge_port) + "\n"
        << kTail;
    if (!auth.StartHere({"/usr/sbin/unbound", "-d", "-c", dir + "/auth.conf"}) || !auth.WaitFor("start of service") ||
        !recursor.StartHere({"/usr/sbin/unbound", "-d", "-c", dir + "/recursor.conf"}) ||
        !recursor.WaitFor("start of service")) {
      return "unbound did not start:\n" + auth.Output() + recursor.Output();
    }
    return "";
  }
  // "127.0.0.1:5300", the recursive resolver.
  static std::string Recursor() { return "127.0.0.1:" + std::to_string(kRecursorPort); }

  dns::testing::PeerProcess auth, recursor;

 private:
  static constexpr const char* kTail = "remote-control:\n  control-enable: no\n";
  static std::string Head(const std::string& dir, int port) {
    return "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir +
           "\"\n  pidfile: \"\"\n  use-syslog: no\n  interface: 127.0.0.1@" + std::to_string(port) +
           "\n  module-config: \"iterator\"\n";
  }
};

class ZoneServerTest : public core::testing::EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    if (HasFatalFailure()) return;
    svc_->Certificates().ACMEDNS = true;
    for (int i = 0; i < 2; ++i) loops_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    servers_.clear();
    guard_.reset();
    for (auto& t : loops_) t.join();
    EntryTest::TearDown();
  }

  // A server of the test's service, not yet listening.
  Server& NewServer() {
    auto s = std::make_unique<Server>(io_, pool_, clock_, base::Logger());
    s->Zone = [this] { return svc_->Certificates().ACMEZoneShared(); };
    s->Answers = [this](const base::Context& ctx, const std::string& label) { return svc_->Certificates().ACMEAnswer(ctx, label); };
    s->AnswersTogether = [this](const base::Context& ctx, std::span<const std::string_view> labels,
                                std::span<LabelAnswer> out) { svc_->Certificates().ACMEAnswers(ctx, labels, out); };
    servers_.push_back(std::move(s));
    return *servers_.back();
  }
  // Starts `s` on `address` from inside `ns`, with `ctx`; gives the bound
  // UDP address.
  base::Result<std::string> ListenIn(const dns::testing::LoopbackNetns& ns, Server& s, const std::string& address,
                                     base::Context ctx = base::Context::Background()) {
    dns::testing::InNetns in(ns);
    if (!in.ok()) return base::Fail(base::Failure("cannot enter the namespace"));
    return Listen(s, address, std::move(ctx));
  }
  // Starts `s` on `address` in the current namespace.
  static base::Result<std::string> Listen(Server& s, const std::string& address,
                                          base::Context ctx = base::Context::Background()) {
    s.Address = address;
    KM_TRY(s.Start(std::move(ctx)));
    return s.Addr();
  }


  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> loops_;
  base::WorkerPool pool_{2};
  base::ManualClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  std::vector<std::unique_ptr<Server>> servers_;
};

}  // namespace kestramar::acmedns::testing
