// The gateway's certificate storage against the real control server on a
// real database: entry nodes whose control clients reach the server over
// the built-in gateway's in-memory road.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "internal/acmedns/server.h"
#include "internal/acmedns/test_fixture.h"
#include "internal/agent/certcache.h"
#include "internal/agent/control_fixture.h"
#include "internal/control/db_writer.h"
#include "internal/control/routes_testing.h"
#include "internal/controlclient/client.h"
#include "platform/acme/certs.h"
#include "platform/acme/challenges.h"
#include "platform/acme/dns01_solver.h"
#include "platform/acme/issuer.h"
#include "platform/acme/manager.h"
#include "platform/acme/pebble_fixture.h"
#include "platform/acme/tls_select.h"
#include "platform/acme/transport.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/byte_stream.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "internal/core/certificates.h"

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

// Starts the control server with kOrg and hands out storages that are each bound to one device's
// control client. Tests pick the node by its device id from kOrg, so the caps given there decide
// what the server lets that storage do.
class RemoteStorageTest : public InProcessControlTest {
 protected:
  void SetUp() override {
    // RoutesTest's SetUp is named directly because the server must start with kOrg, which the
    // StartControl call below passes in.
    RoutesTest::SetUp();
    // A fatal assertion inside the called SetUp returns only from that function, so its failure
    // has to be tested here before StartControl builds on a half-made fixture.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartControl(kOrg));
  }

  // The source lambda holds the client by value, so the storage keeps it alive and asks the same
  // client on every operation. A test that swaps clients needs a source of its own.
  std::shared_ptr<remoteStorage> StorageOf(const std::string& device) {
    auto c = ClientOf(device);
    return std::make_shared<remoteStorage>([c] { return c; });
  }

  base::Context bg_ = base::Context::Background();
};

TEST_F(RemoteStorageTest, OperationsRoundTripThroughTheServer) {
  auto s = StorageOf("edge");
  ASSERT_TRUE(s->Store(bg_, "certificates/ca/x.test/x.test.json", "{\"a\":1}"));
  // The explicit length 3 is needed: built from the pointer alone, the string would stop at the
  // leading NUL and be empty. The bytes NUL, 0x01 and 0xff show that values cross the channel as
  // raw bytes, not as text.
  ASSERT_TRUE(s->Store(bg_, "acme/ca/users/ops/ops.key", std::string("\0\x01\xff", 3)));
  auto got = s->Load(bg_, "acme/ca/users/ops/ops.key");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::string("\0\x01\xff", 3));

  // Without recursion the listing stops one level down. The only stored key there is
  // certificates/ca/x.test/x.test.json, so the answer is its prefix "certificates/ca", given as a
  // full path although nothing is stored under that exact name.
  auto top = s->List(bg_, "certificates", false);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, std::vector<std::string>{"certificates/ca"});
  // The recursive listing holds stored keys alone and no prefixes. The comparison also fixes the
  // order: the acme key comes first although it was stored second.
  auto all = s->List(bg_, "", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"acme/ca/users/ops/ops.key", "certificates/ca/x.test/x.test.json"}));

  auto file = s->Stat(bg_, "certificates/ca/x.test/x.test.json");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->key, "certificates/ca/x.test/x.test.json");
  // The stored text {"a":1} is 7 bytes long, so 7 is a lower bound and not the expected size.
  EXPECT_GE(file->size, 7);  // the server counts its sealed form
  EXPECT_TRUE(file->is_terminal);
  EXPECT_NE(file->modified, base::TimePoint{});
  // A prefix of stored keys can be asked for like a key. The request succeeds, and is_terminal
  // alone tells that no value lies under that name.
  auto prefix = s->Stat(bg_, "certificates/ca");
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->is_terminal);

  // exists answers true for a bare prefix too, in line with Stat above.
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
  // The key was stored through "edge" above, so the refusal concerns the asking node and not the
  // key. It must not look like a missing key, and it must not count as unreachable either, or a
  // cachedStorage would treat a clear answer of the server as an outage.
  EXPECT_FALSE(refused.error().Is(acme::kNotExist));
  EXPECT_FALSE(cachedStorage::unreachable(refused.error())) << refused.error().message();
}

TEST_F(RemoteStorageTest, ALockOfOneEntryNodeHoldsTheOtherUntilTheUnlock) {
  auto one = StorageOf("edge");
  auto two = StorageOf("edge2");
  ASSERT_TRUE(one->Lock(bg_, "issue-app.zone.test"));
  // Set just before the Unlock call, so a lock granted because of that unlock must read true,
  // while false would mean that both nodes held it at once. It is declared before the future,
  // whose destructor waits for the task that reads it.
  std::atomic<bool> unlocking{false};
  // Lock blocks its caller, so it runs on a thread of its own. The async policy is required: a
  // deferred task would not start before get(), and the wait_for below would never report ready.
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
  // The server finds the pair by its path: the issuer's prefix for the name, then the name again
  // as the file stem, with .key and .crt beside each other.
  const std::string dir = acme::CertificatePrefix("ca.test-dir", "app.zone.test") + "/app.zone.test";
  ASSERT_TRUE(s->Store(bg_, dir + ".key", cert->key_pem));
  ASSERT_TRUE(s->Store(bg_, dir + ".crt", cert->cert_pem));
  // The lookup goes by organisation and domain id, not by storage key. It works because kOrg lists
  // d-app as app.zone.test, the name used in the path above.
  auto served = svc_->Certificates().DomainCertificate(ctx_, "o1", "d-app");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->certPem, cert->cert_pem);
  EXPECT_EQ(served->keyPem, cert->key_pem);
}

// A front that answers everything with 502, so the channel cannot open: the
// gateway's storage counts that as an outage and answers certificates from
// its mirror.
TEST_F(RemoteStorageTest, AFrontAnswering502IsAnOutageTheMirrorCovers) {
  base::testutil::TempDir state;
  // The storage's source loads this pointer anew for each request, so storing another client here
  // redirects the same storage without rebuilding it.
  std::shared_ptr<controlclient::Client> current = ClientOf("edge");
  cachedStorage storage(std::make_shared<remoteStorage>([&current] { return std::atomic_load(&current); }),
                        acme::NewFileStorage(state.File("entry-certs")), nullptr);
  constexpr std::string_view kCrt = "certificates/ca/app.zone.test/app.zone.test.crt";
  // Both writes are made while the server still answers. The first key lies under "certificates/"
  // and is mirrored as well; the account key is not, which is why the two loads below end
  // differently.
  ASSERT_TRUE(storage.Store(bg_, kCrt, "chain"));
  ASSERT_TRUE(storage.Store(bg_, "acme/ca/users/ops/ops.key", "account"));

  http::ServerOptions so;
  so.handler = http::Plain([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(502);
    w.Write("bad gateway");
  });
  auto failing = std::make_shared<http::Server>(rt_.io(), std::move(so));
  controlclient::HTTPOptions ho;
  ho.in_process = true;
  // Each dial makes an in-memory pipe, gives one end to the failing server as a connection and
  // returns the other, so no socket is opened. The coroutine reads `failing` through the lambda
  // object, which therefore has to outlive each call that is still running.
  ho.dial = [failing](base::Context, std::string, std::string) -> http::Task<base::Result<http::ByteStreamPtr>> {
    auto [mine, theirs] = http::MakePipe(co_await asio::this_coro::executor);
    failing->ServeConn(http::Conn{std::move(theirs), "127.0.0.1:1", "pipe"});
    co_return std::move(mine);
  };
  // The node's next client reaches only that front.
  auto next = std::make_shared<controlclient::Client>(rt_.io().get_executor(), clientClock_);
  next->Server = "https://kestramar.test";
  next->HTTP = std::make_shared<controlclient::HTTPClient>(ho);
  next->Machine = controlproto::NewMachinePrivate();
  next->ServerKey = serverKey_;
  next->OS = "linux";
  clients_.push_back(next);
  // Swapped in only once the client is fully set up, since from here on each storage request uses
  // it.
  std::atomic_store(&current, next);

  EXPECT_EQ(storage.Load(bg_, kCrt).value(), "chain");
  // The account key has no mirrored copy, so the error of the failed connection comes back
  // unchanged. The handshake text expected below is what Boost.Beast reports when the peer answers
  // the upgrade with something other than 101.
  auto account = storage.Load(bg_, "acme/ca/users/ops/ops.key");
  ASSERT_FALSE(account);
  EXPECT_TRUE(cachedStorage::unreachable(account.error())) << account.error().message();
  EXPECT_EQ(account.error().message(), "dial control: websocket: The WebSocket handshake was declined by the remote peer");
  EXPECT_TRUE(storage.Exists(bg_, kCrt));
  // Existence is still answered from the mirror, but a lock is not: granting one locally would let
  // two gateways order the same certificate during an outage.
  EXPECT_FALSE(storage.Lock(bg_, "issue-app.zone.test"));
  failing->Close();
}

// Forwards to another storage and tells when a lock is asked for.
class lockWatch final : public acme::Storage {
 public:
  lockWatch(std::shared_ptr<acme::Storage> inner, std::function<void()> on_lock)
      : inner_(std::move(inner)), on_lock_(std::move(on_lock)) {}
  base::Status Store(const base::Context& c, std::string_view k, std::string_view v) override {
    return inner_->Store(c, k, v);
  }
  base::Result<std::string> Load(const base::Context& c, std::string_view k) override { return inner_->Load(c, k); }
  base::Status Delete(const base::Context& c, std::string_view k) override { return inner_->Delete(c, k); }
  bool Exists(const base::Context& c, std::string_view k) override { return inner_->Exists(c, k); }
  base::Result<std::vector<std::string>> List(const base::Context& c, std::string_view d, bool r) override {
    return inner_->List(c, d, r);
  }
  base::Result<acme::KeyInfo> Stat(const base::Context& c, std::string_view k) override { return inner_->Stat(c, k); }
  base::Status Lock(const base::Context& c, std::string_view n) override {
    // The callback runs before the call is forwarded, because the inner Lock may block until
    // another node unlocks. Called afterwards, it could not report a caller that is still waiting.
    on_lock_();
    return inner_->Lock(c, n);
  }
  base::Status Unlock(const base::Context& c, std::string_view n) override { return inner_->Unlock(c, n); }

 private:
  std::shared_ptr<acme::Storage> inner_;
  std::function<void()> on_lock_;
};

// Counts orders; the first waits until it is let go.
class gatedIssuer final : public acme::Issuer {
 public:
  base::Result<acme::IssuedCertificate> Issue(const base::Context&, const std::vector<std::string>& names,
                                              int) override {
    // fetch_add returns the count before the addition, so only the first order sees 0 and waits.
    // Later orders must skip this branch, since both promises can be used just once and would
    // throw the second time.
    if (orders.fetch_add(1) == 0) {
      ordered.set_value();
      go.get_future().wait();
    }
    auto c = acme::MakeTlsAlpnCertificate(names[0], "x", std::chrono::system_clock::now());
    if (!c) return base::Fail(c.error());
    return acme::IssuedCertificate{names, c->cert_pem, c->key_pem, "https://ca.test/cert/1"};
  }
  std::string Key() const override { return "ca.test-dir"; }
  std::atomic<int> orders{0};
  std::promise<void> ordered;  // the first order began
  // Set by the test to let the first order finish; without it that order waits for ever.
  std::promise<void> go;
};

// Holds the first node's order open until the second node has asked for the lock, then checks that
// the second takes over the stored certificate instead of ordering another.
TEST_F(RemoteStorageTest, TwoCachesOverTheServersStorageAskedAtOncePlaceOneOrder) {
  auto issuer = std::make_shared<gatedIssuer>();
  // The mutex, the condition variable and the counters are used by reference from the managers'
  // callbacks. They are declared ahead of the managers so that they are destroyed after them.
  std::mutex mu;
  std::condition_variable cv;
  int locks = 0, looks = 0;
  auto signal = [&](int& n) {
    {
      std::lock_guard lock(mu);
      ++n;
    }
    cv.notify_all();
  };
  // Each manager has the storage of its own device, but both share one issuer, so `orders` counts
  // the orders of both together.
  auto make = [&](const std::string& device) {
    acme::ManagerOptions o;
    o.storage = std::make_shared<lockWatch>(StorageOf(device), [&] { signal(locks); });
    o.issuer = issuer;
    o.on_look = [&](std::string_view) { signal(looks); };
    auto m = std::make_unique<acme::Manager>(std::move(o));
    EXPECT_TRUE(m->Start(base::Context::Background()));
    return m;
  };
  auto one = make("edge");
  auto two = make("edge2");
  ASSERT_TRUE(one->ManageAsync({"app.zone.test"}));
  // The first holds the server's lock while its order waits.
  ASSERT_EQ(issuer->ordered.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(two->ManageAsync({"app.zone.test"}));
  {
    std::unique_lock lock(mu);
    // The count rises when a lock is asked for, so 2 means that the second manager is at the lock
    // while the first still holds it. Releasing the order earlier could let the second find a
    // finished certificate without ever competing for the lock.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return locks == 2; }));
  }
  issuer->go.set_value();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return looks == 2; }));
  }
  auto a = one->Get("app.zone.test");
  auto b = two->Get("app.zone.test");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->serial, (*b)->serial);  // the second found it after the lock
  EXPECT_EQ(issuer->orders, 1);
}

// ---- issuance against a test CA, with the server as the storage ----

constexpr int kTlsPort = 5001, kHttpPort = 5002;

// Counts the looks of the managers, for waiting on them.
struct Looks {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Read it directly only inside a predicate passed to Until, and through Count()
  // elsewhere.
  int n = 0;
  void Add() {
    {
      std::lock_guard lock(mu);
      ++n;
    }
    cv.notify_all();
  }
  // Until `pred` holds after some look (the limit only stops a broken run).
  template <class P>
  bool Until(P pred) {
    std::unique_lock lock(mu);
    // The predicate runs with mu held, so it may read n but must not call Count(), which would
    // lock the same mutex again. It is tested at the start, after a wake-up and once at the limit,
    // so a condition that comes true without a look is noticed late. The result is false if it
    // still fails after 60 seconds.
    return cv.wait_for(lock, 60s, [&] { return pred(); });
  }
  int Count() {
    std::lock_guard lock(mu);
    return n;
  }
};

// Runs real managers against a Pebble test CA. The managers place their challenge answers in
// challenges_, the two listeners started by Serve present them, and the CA connects back to those
// listeners to validate. StartCa comes first, then Serve, then NewManager.
class GatewayIssuanceTest : public RemoteStorageTest {
 protected:
  // Moves this thread into the CA's namespace: the listeners made below
  // and the managers' workers live there.
  void StartCa(std::string dns_server = "") {
    acme::testing::Pebble::Options o;
    o.dns_server = std::move(dns_server);
    // These are the ports the CA connects to when it validates, so they have to equal the ones
    // Serve binds.
    o.http_port = kHttpPort;
    o.tls_port = kTlsPort;
    ca_ = std::make_unique<acme::testing::Pebble>(o);
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    root_ = dir_.File("root.pem");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // openssl command in Presented reads it.
    std::ofstream(root_) << ca_->IssuingRootPem();
  }
  void TearDown() override {
    // The managers go first because their callbacks use the fixture. logMu_ and logs_ are declared
    // after managers_, so plain member destruction would remove them while managers still exist.
    // The listeners may be null here when a test was skipped or failed early.
    managers_.clear();
    challengeZone_.reset();
    if (https_) https_->Close();
    if (plain_) plain_->Close();
    ca_.reset();
    RemoteStorageTest::TearDown();
  }
  // The TLS listener selects from whichever cache is current; the plain
  // one answers HTTP-01.
  void Serve() {
    http::TlsServerOptions t;
    // "acme-tls/1" is the protocol a TLS-ALPN-01 validation asks for; without it in the list that
    // handshake could not be negotiated.
    t.alpn = {"h2", "http/1.1", "acme-tls/1"};
    t.select = [this](const http::ClientHello& hello) {
      // The cache pointer is loaded for each handshake, so a cache swapped in by a test is used
      // from the next connection on. The loaded shared_ptr lives until the call returns, which
      // keeps the cache alive even if it is replaced meanwhile.
      return acme::SelectCertificate(*std::atomic_load(&current_), *challenges_, hello);
    };
    auto tls = http::TlsContext::NewServer(t);
    ASSERT_TRUE(tls) << tls.error().message();
    http::ServerOptions so;
    so.handler = http::Plain([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
    so.tls = *tls;
    https_ = std::make_unique<http::Server>(rt_.io(), so);
    auto ln = http::ListenTcp(rt_.io(), fmt::format("127.0.0.1:{}", kTlsPort));
    ASSERT_TRUE(ln) << ln.error().message();
    https_->Serve(std::move(*ln), nullptr);
    http::ServerOptions po;
    po.handler = acme::HTTPChallengeHandler(challenges_);
    plain_ = std::make_unique<http::Server>(rt_.io(), po);
    auto pl = http::ListenTcp(rt_.io(), fmt::format("127.0.0.1:{}", kHttpPort));
    ASSERT_TRUE(pl) << pl.error().message();
    plain_->Serve(std::move(*pl), nullptr);
  }
  // The gateway's storage: the server, while `connected_`, and the mirror.
  std::shared_ptr<acme::Storage> GatewayStorage(std::shared_ptr<controlclient::Client> c = nullptr) {
    if (!c) c = ClientOf("edge");
    // connected_ is read at each request, so a test can begin an outage under a storage already in
    // use. The null client then gives the "not connected" error, which sends certificate reads to
    // the mirror.
    auto remote = std::make_shared<remoteStorage>([this, c] { return connected_ ? c : nullptr; });
    // The folder is the same for every call, so a storage made later finds the certificates
    // mirrored by an earlier one, as after a restart.
    return std::make_shared<cachedStorage>(remote, acme::NewFileStorage(dir_.File("state/entry-certs")),
                                           [this](std::string_view line) { Log(std::string(line)); });
  }
  acme::Manager& NewManager(std::shared_ptr<acme::Storage> storage, std::shared_ptr<acme::Cache> cache,
                            std::vector<std::string> challenge_types, double renew_when_left = 1.0 / 3,
                            acme::Dns01Publisher publish = nullptr) {
    acme::CurlTransportOptions t;
    // This root is for talking to the CA itself. The chains it issues are checked against
    // root.pem, which StartCa writes from IssuingRootPem.
    t.ca_roots_pem = ca_->ListenerCaPem();
    acme::AcmeIssuerOptions io;
    io.directory_url = ca_->DirectoryUrl();
    io.email = "ops@zone.test";
    io.transport = acme::NewCurlTransport(t);
    io.storage = storage;
    io.poll_interval = 100ms;
    for (const auto& type : challenge_types) {
      // Any type other than HTTP-01 and DNS-01 ends up with the TLS-ALPN-01 solver. `publish` is
      // used for DNS-01 alone and may stay null otherwise.
      io.solvers.emplace_back(type, type == acme::kHttp01    ? challenges_->Http01Solver()
                                    : type == acme::kDns01 ? acme::NewDns01Solver(publish)
                                                           : challenges_->TlsAlpn01Solver());
    }
    acme::ManagerOptions mo;
    mo.storage = storage;
    mo.issuer = acme::NewAcmeIssuer(std::move(io));
    mo.cache = std::move(cache);
    mo.renew_when_left = renew_when_left;
    mo.on_look = [this](std::string_view) { looks_.Add(); };
    mo.log = [this](acme::LogLevel, std::string_view msg, const std::vector<acme::LogField>& fields) {
      // The message and its fields become one line in the order given, such as "certificate
      // obtained identifier=app.zone.test". The tests search for such pieces, so the separators
      // matter.
      std::string line(msg);
      for (const auto& f : fields) line += " " + f.key + "=" + f.value;
      Log(line);
    };
    managers_.push_back(std::make_unique<acme::Manager>(std::move(mo)));
    EXPECT_TRUE(managers_.back()->Start(base::Context::Background()));
    // The reference stays valid when more managers are added, since the vector holds pointers, but
    // it ends with managers_.clear().
    return *managers_.back();
  }
  // The serial of what the TLS listener presents for `name`, when the
  // chain verifies against the CA's root; "" otherwise.
  std::string Presented(const std::string& name) {
    // The echo closes the client's input so that it leaves after the handshake, and timeout ends
    // one that hangs. The server name selects the certificate.
    const std::string out = acme::testing::Shell(fmt::format(
        "echo | timeout 10 openssl s_client -connect 127.0.0.1:{} -servername {} -CAfile {} -verify_return_error "
        "-showcerts 2>&1",
        kTlsPort, name, root_));
    if (out.find("Verify return code: 0 (ok)") == std::string::npos) return "";
    const std::string pem = dir_.File(name + ".pem");
    std::ofstream(pem) << out;
    // The whole output is saved, and openssl x509 reads the first PEM block in it, which is the
    // leaf because the server sends it first. The result is openssl's full output line, meant only
    // for comparison with another result.
    return acme::testing::Shell("openssl x509 -noout -serial -in " + pem);
  }
  void Log(std::string line) {
    std::lock_guard lock(logMu_);
    logs_.push_back(std::move(line));
  }
  std::string Logs() {
    std::lock_guard lock(logMu_);
    std::string out;
    for (const auto& l : logs_) out += l + "\n";
    return out;
  }
  bool Logged(std::string_view part) {
    std::lock_guard lock(logMu_);
    return std::any_of(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  std::unique_ptr<acmedns::Server> challengeZone_;
  base::testutil::TempDir dir_;
  std::string root_;
  std::unique_ptr<acme::testing::Pebble> ca_;
  std::shared_ptr<acme::ChallengeStore> challenges_ = std::make_shared<acme::ChallengeStore>();
  // Replaced by the test thread while the listener's handshakes read it, so both sides go through
  // std::atomic_load and std::atomic_store.
  std::shared_ptr<acme::Cache> current_ = std::make_shared<acme::Cache>();
  std::unique_ptr<http::Server> https_, plain_;
  std::atomic<bool> connected_{true};
  Looks looks_;
  std::vector<std::unique_ptr<acme::Manager>> managers_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(GatewayIssuanceTest, IssuedOverBothChallengesStoredOnTheServerAndServedFromTheMirrorInAnOutage) {
  if (auto why = acme::testing::Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(StartCa());
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto storage = GatewayStorage();
  auto cache = std::atomic_load(&current_);
  // Each manager has a single challenge type, so neither can succeed by falling back on the
  // other's. They share the storage and the cache, where both results are awaited.
  acme::Manager& http01 = NewManager(storage, cache, {std::string(acme::kHttp01)});
  acme::Manager& alpn = NewManager(storage, cache, {std::string(acme::kTlsAlpn01)});
  ASSERT_TRUE(http01.ManageAsync({"app.zone.test"}));
  ASSERT_TRUE(alpn.ManageAsync({"other.zone.test"}));
  ASSERT_TRUE(looks_.Until([&] { return cache->Find("app.zone.test") && cache->Find("other.zone.test"); }))
      << ca_->Log("pebble");
  EXPECT_TRUE(Logged("certificate obtained identifier=app.zone.test"));
  EXPECT_TRUE(Logged("certificate obtained identifier=other.zone.test"));

  const std::string served = Presented("app.zone.test");
  ASSERT_NE(served, "");
  EXPECT_NE(Presented("other.zone.test"), "");
  // The server took the pair of its verified domain.
  auto held = svc_->Certificates().DomainCertificate(ctx_, "o1", "d-app");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->certPem, cache->Find("app.zone.test")->chain_pem);

  // The server out of reach: a new proxy's cache over the same mirror
  // serves the certificate; a renewal forced due fails at the lock and
  // leaves it in place.
  connected_ = false;
  managers_.clear();
  auto later = std::make_shared<acme::Cache>();
  std::atomic_store(&current_, later);
  // Counted after the old managers are gone, so a higher count can only come from the new one.
  const int before = looks_.Count();
  // The share 1.0 makes a certificate due at any age. With the usual third, one valid for 90 days
  // would be due when 30 days are left; with 1.0 it is due at once.
  acme::Manager& after = NewManager(GatewayStorage(), later, {std::string(acme::kHttp01)}, /*renew_when_left=*/1.0);
  ASSERT_TRUE(after.ManageAsync({"app.zone.test"}));
  ASSERT_TRUE(looks_.Until([&] { return looks_.n > before; }));
  EXPECT_TRUE(Logged("loaded certificate from storage identifier=app.zone.test"));
  EXPECT_TRUE(Logged("could not get certificate identifier=app.zone.test attempt=1"));
  // The certificate itself came from the mirror, so this error belongs to the renewal, whose Lock
  // has no local fallback.
  EXPECT_TRUE(Logged("error=not connected"));
  EXPECT_EQ(Presented("app.zone.test"), served);
}

// The wildcard of a zone, proven by DNS-01: the gateway publishes through
// the control channel into the server's challenge zone, which the CA's
// resolver reaches through the zone's delegation.
TEST_F(GatewayIssuanceTest, AZonesWildcardOverDns01ThroughTheServersChallengeZone) {
  if (auto why = acme::testing::Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!dns::testing::HaveTools({"unbound", "dig"})) GTEST_SKIP() << "needs unbound and dig";
  using acmedns::testing::DelegationResolvers;
  // "zone.test" verified and delegated: the entry node answers "*.zone.test".
  Exec("INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, created_at, updated_at, "
       "acme_label, acme_delegated) VALUES ('z1', 'o1', 'zone.test', 't', 'verified', 1, 1, 'lbl1', 1)");
  // Ties app.zone.test to the zone, so that the zone's wildcard can be served as the certificate
  // of d-app at the end of the test.
  Exec("UPDATE domains SET zone_id = 'z1' WHERE id = 'd-app'");
  svc_->Certificates().ACMEDNS = true;
  // The host of this URL and the label in the row above reappear in the delegation record below:
  // lbl1 and access.example.test give lbl1.acme.access.example.test. Changing one means changing
  // the other.
  SetPublicURL("https://access.example.test");

  ASSERT_NO_FATAL_FAILURE(StartCa(DelegationResolvers::Recursor()));
  challengeZone_ = std::make_unique<acmedns::Server>(rt_.io(), pool_, clock_, base::Logger());
  challengeZone_->Zone = [this] { return svc_->Certificates().ACMEZoneShared(); };
  challengeZone_->Answers = [this](const base::Context& ctx, const std::string& label) {
    return svc_->Certificates().ACMEAnswer(ctx, label);
  };
  challengeZone_->AnswersTogether = [this](const base::Context& ctx, std::span<const std::string_view> labels,
                                           std::span<acmedns::LabelAnswer> out) { svc_->Certificates().ACMEAnswers(ctx, labels, out); };
  challengeZone_->Address = "127.0.0.1:0";
  ASSERT_TRUE(challengeZone_->Start(base::Context::Background()));
  const std::string bound = challengeZone_->Addr();
  DelegationResolvers resolvers;
  ASSERT_EQ(resolvers.Start(ca_->dir(),
                            {"zone.test. 60 IN A 127.0.0.1",
                             "_acme-challenge.zone.test. 60 IN CNAME lbl1.acme.access.example.test."},
                            std::stoi(bound.substr(bound.rfind(':') + 1))),
            "");

  // The publisher a gateway's DNS-01 solver uses: the control channel.
  auto client = ClientOf("edge");
  std::vector<std::string> published;
  std::mutex publishedMu;
  auto publish = [&, client](const base::Context& ctx, std::string_view name, std::string_view value,
                             bool present) -> base::Status {
    {
      std::lock_guard lock(publishedMu);
      published.push_back((present ? "+" : "-") + std::string(name));
    }
    // Runs the request on the client's executor and blocks until it is done. It must be called
    // from another thread, such as a manager's worker; on the executor's only thread, get() would
    // wait for work that cannot run.
    return asio::co_spawn(client->executor(), client->ACME(ctx, std::string(name), std::string(value), present),
                          asio::use_future)
        .get();
  };
  auto storage = GatewayStorage(client);
  auto cache = std::atomic_load(&current_);
  acme::Manager& dns = NewManager(storage, cache, {std::string(acme::kDns01)}, 1.0 / 3, publish);
  ASSERT_TRUE(dns.ManageAsync({"*.zone.test"}));
  ASSERT_TRUE(looks_.Until([&] { return looks_.n >= 1; }));
  auto wildcard = cache->Find("a.zone.test");
  ASSERT_NE(wildcard, nullptr) << Logs();
  // A wildcard stands for exactly one label: a.zone.test matches "*.zone.test", b.a.zone.test does
  // not.
  EXPECT_EQ(cache->Find("b.a.zone.test"), nullptr);
  {
    std::lock_guard lock(publishedMu);
    // One publication and one removal, in that order. The solver passes the bare name without
    // "*.", and recording happens before sending, so a repeated attempt would show up here as
    // extra entries.
    EXPECT_EQ(published, (std::vector<std::string>{"+zone.test", "-zone.test"}));
  }
  // Stored in the layout the server reads, and taken as the zone's wildcard.
  const std::string key = acme::CertificatePrefix(acme::IssuerKey(ca_->DirectoryUrl()), "*.zone.test") +
                          "/wildcard_.zone.test.crt";
  // In the file name the star is written as "wildcard_", so "*.zone.test" is stored as
  // wildcard_.zone.test.crt.
  EXPECT_EQ(storage->Load(bg_, key).value(), wildcard->chain_pem);
  auto held = svc_->Certificates().DomainCertificate(ctx_, "o1", "d-app");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->certPem, wildcard->chain_pem);

  // An issuer without DNS-01 refuses the wildcard before any order.
  acme::AcmeIssuerOptions io;
  io.directory_url = ca_->DirectoryUrl();
  io.transport = acme::NewCurlTransport({.ca_roots_pem = ca_->ListenerCaPem()});
  io.storage = storage;
  // HTTP-01 is the only solver offered, and Issue is called directly, so the refusal is the
  // issuer's own and no manager's retry or lock is involved.
  io.solvers = {{std::string(acme::kHttp01), challenges_->Http01Solver()}};
  auto refused = acme::NewAcmeIssuer(std::move(io))->Issue(bg_, {"*.zone.test"}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "acme: a wildcard needs the dns-01 challenge");
}

}  // namespace
}  // namespace kestramar::agent
