// The gateway's certificate storage against the real control server on a
// real database: entry nodes whose control clients reach the server over
// the built-in gateway's in-memory road.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>

#include "internal/agent/certcache.h"
#include "internal/control/db_writer.h"
#include "internal/control/routes_testing.h"
#include "internal/controlclient/client.h"
#include "platform/acme/certs.h"
#include "platform/acme/manager.h"
#include "platform/http/byte_stream.h"
#include "platform/http/server.h"

namespace kestramar::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two entry nodes of one organisation, and an application on the verified
// external domain "app.zone.test".
constexpr std::string_view kOrg = R"({
  "org": {"id": "o1", "slug": "zone", "name": "Zone"},
  "users": [{"id": "u-ann", "email": "ann@zone.test", "name": "Ann"}],
  "teams": {},
  "networks": {"n1": "hq"},
  "memberships": [],
  "devices": [
    {"id": "edge", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.1"],
     "flags": ["entry"], "caps": ["entry"]},
    {"id": "edge2", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.1.3"],
     "flags": ["entry"], "caps": ["entry"]},
    {"id": "srv", "kind": "stationary_network", "network": "n1", "addrs": ["100.64.2.1"]}
  ],
  "orgNodes": {"edge": {"regionId": 900, "region": "hq", "hostname": "edge.zone.test", "entryEnabled": true},
               "edge2": {"regionId": 901, "region": "hq2", "hostname": "edge2.zone.test", "entryEnabled": true}},
  "apps": [{"id": "a-web", "hostDevice": "srv", "ports": ["http=tcp/80:http"]}],
  "rules": [{"id": "r-web", "subject": "user:u-ann", "app": "a-web"}],
  "zones": [],
  "upstreams": [],
  "domains": [{"id": "d-app", "fqdn": "app.zone.test", "external": true, "verified": true, "app": "a-web",
               "port": "http"}]
})";

class RemoteStorageTest : public control::testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure()) return;
    auto w = control::testing::WriteFixture(ctx_, store(), kOrg, {.now_ms = base::UnixMillis(clock_.Now())});
    ASSERT_TRUE(w) << w.error().message();
    http::ServerOptions so;
    so.handler = srv_->Handler();
    so.read_header_timeout = 10s;
    front_ = std::make_shared<http::Server>(rt_.io(), std::move(so));
    controlclient::HTTPOptions ho;
    ho.in_process = true;
    ho.dial = [front = front_](base::Context, std::string,
                               std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
      auto [mine, theirs] = http::MakePipe(co_await asio::this_coro::executor);
      front->ServeConn(http::Conn{std::move(theirs), "127.0.0.1:1", "pipe"});
      co_return std::move(mine);
    };
    http_ = std::make_shared<controlclient::HTTPClient>(ho);
    auto key = asio::co_spawn(rt_.io(), controlclient::FetchServerKey(base::Context::Background(), *http_,
                                                                      "https://kestramar.test/"),
                              asio::use_future)
                   .get();
    ASSERT_TRUE(key) << key.error().message();
    serverKey_ = *key;
  }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
    clients_.clear();
    if (front_) front_->Close();
    RoutesTest::TearDown();
  }

  // A control client whose machine key is that of `device`.
  std::shared_ptr<controlclient::Client> ClientOf(const std::string& device) {
    auto c = std::make_shared<controlclient::Client>(rt_.io().get_executor(), clientClock_);
    c->Server = "https://kestramar.test";
    c->HTTP = http_;
    c->Machine = controlproto::NewMachinePrivate();
    c->ServerKey = serverKey_;
    c->OS = "linux";
    Exec("UPDATE devices SET machine_key = ?1 WHERE id = ?2", {c->Machine.Public().String(), device});
    clients_.push_back(c);
    return c;
  }
  std::shared_ptr<remoteStorage> StorageOf(const std::string& device) {
    auto c = ClientOf(device);
    return std::make_shared<remoteStorage>([c] { return c; });
  }

  base::SystemClock clientClock_;
  std::shared_ptr<http::Server> front_;
  std::shared_ptr<controlclient::HTTPClient> http_;
  controlproto::MachineKey serverKey_;
  std::vector<std::shared_ptr<controlclient::Client>> clients_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(RemoteStorageTest, OperationsRoundTripThroughTheServer) {
  auto s = StorageOf("edge");
  ASSERT_TRUE(s->Store(bg_, "certificates/ca/x.test/x.test.json", "{\"a\":1}"));
  ASSERT_TRUE(s->Store(bg_, "acme/ca/users/ops/ops.key", std::string("\0\x01\xff", 3)));
  auto got = s->Load(bg_, "acme/ca/users/ops/ops.key");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string("\0\x01\xff", 3));

  auto top = s->List(bg_, "certificates", false);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, std::vector<std::string>{"certificates/ca"});
  auto all = s->List(bg_, "", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"acme/ca/users/ops/ops.key", "certificates/ca/x.test/x.test.json"}));

  auto file = s->Stat(bg_, "certificates/ca/x.test/x.test.json");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->key, "certificates/ca/x.test/x.test.json");
  EXPECT_GE(file->size, 7);  // the server counts its sealed form
  EXPECT_TRUE(file->is_terminal);
  EXPECT_NE(file->modified, base::TimePoint{});
  auto prefix = s->Stat(bg_, "certificates/ca");
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->is_terminal);

  EXPECT_EQ(s->exists(bg_, "certificates/ca").value(), true);
  EXPECT_TRUE(s->Exists(bg_, "certificates/ca/x.test/x.test.json"));
  EXPECT_FALSE(s->Exists(bg_, "certificates/none"));

  // A missing key is the storage's does-not-exist error alone.
  for (auto missing : {s->Load(bg_, "certificates/none").error(), s->Stat(bg_, "certificates/none").error()}) {
    EXPECT_TRUE(missing.Is(acme::kNotExist)) << missing.message();
  }
  ASSERT_TRUE(s->Delete(bg_, "certificates/ca/x.test/x.test.json"));
  EXPECT_TRUE(s->Delete(bg_, "certificates/ca/x.test/x.test.json"));  // missing: still done
  EXPECT_TRUE(s->Load(bg_, "certificates/ca/x.test/x.test.json").error().Is(acme::kNotExist));

  // A node without an entry service is refused, and that is no outage.
  auto laptop = StorageOf("srv");
  auto refused = laptop->Load(bg_, "acme/ca/users/ops/ops.key");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(acme::kNotExist));
  EXPECT_FALSE(cachedStorage::unreachable(refused.error())) << refused.error().message();
}

TEST_F(RemoteStorageTest, ALockOfOneEntryNodeHoldsTheOtherUntilTheUnlock) {
  auto one = StorageOf("edge");
  auto two = StorageOf("edge2");
  ASSERT_TRUE(one->Lock(bg_, "issue-app.zone.test"));
  std::atomic<bool> unlocking{false};
  auto second = std::async(std::launch::async, [&] {
    auto st = two->Lock(bg_, "issue-app.zone.test");
    return std::make_pair(static_cast<bool>(st), unlocking.load());
  });
  // Both nodes share one namespace: the first node's value is the second's.
  ASSERT_TRUE(one->Store(bg_, "certificates/shared", "v"));
  EXPECT_EQ(two->Load(bg_, "certificates/shared").value(), "v");
  unlocking = true;
  ASSERT_TRUE(one->Unlock(bg_, "issue-app.zone.test"));
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto [locked, after_unlock] = second.get();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(after_unlock);
  EXPECT_TRUE(two->Unlock(bg_, "issue-app.zone.test"));
}

TEST_F(RemoteStorageTest, ACertificatePairStoredInTheManagersLayoutIsTheDomainsCertificate) {
  auto s = StorageOf("edge");
  auto cert = acme::MakeTlsAlpnCertificate("app.zone.test", "x", clock_.Now());
  ASSERT_TRUE(cert);
  const std::string dir = acme::CertificatePrefix("ca.test-dir", "app.zone.test") + "/app.zone.test";
  ASSERT_TRUE(s->Store(bg_, dir + ".key", cert->key_pem));
  ASSERT_TRUE(s->Store(bg_, dir + ".crt", cert->cert_pem));
  auto served = svc_->DomainCertificate(ctx_, "o1", "d-app");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->certPem, cert->cert_pem);
  EXPECT_EQ(served->keyPem, cert->key_pem);
}

}  // namespace
}  // namespace kestramar::agent
