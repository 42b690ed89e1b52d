// The issuer and the protocol client against a real test CA.

#include "platform/acme/issuer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/acme/certs.h"
#include "platform/acme/client.h"
#include "platform/acme/pebble_fixture.h"

namespace kestramar::acme {
namespace {

namespace fs = std::filesystem;

// These roots vouch for the CA's own HTTPS listener. The root that signs the issued certificates
// is a separate one, from IssuingRootPem.
std::shared_ptr<Transport> TestTransport(const testing::Pebble& ca) {
  CurlTransportOptions o;
  o.ca_roots_pem = ca.ListenerCaPem();
  return NewCurlTransport(o);
}

// Gives each test an empty storage directory and collects the log messages of all issuers it
// makes, so tests can count events across issuers.
class IssuerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp before dir_ is set, which is why TearDown checks for an empty dir_.
    if (auto why = testing::Pebble::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/km-acme-iss-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    storage_ = NewFileStorage(dir_ + "/acme");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Each call returns an issuer with nothing cached but with the shared storage, so an account can
  // pass from one issuer to the next only through the stored files. The log callback captures the
  // fixture, which must outlive the issuer.
  std::shared_ptr<Issuer> Make(const testing::Pebble& ca) {
    AcmeIssuerOptions o;
    o.directory_url = ca.DirectoryUrl();
    o.email = "ops@example.test";
    o.transport = TestTransport(ca);
    o.storage = storage_;
    o.solvers = {{std::string(kHttp01), std::make_shared<NoSolver>()}};
    o.poll_interval = std::chrono::milliseconds(100);
    o.log = [this](LogLevel, std::string_view msg, const std::vector<LogField>&) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(msg);
    };
    return NewAcmeIssuer(std::move(o));
  }

  // Matches whole messages, so the wording of the issuer's log lines is part of what these tests
  // depend on.
  int Count(std::string_view msg) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(logs_.begin(), logs_.end(), msg));
  }

  // The key must exist, because the result is dereferenced without a check.
  std::string Read(const std::string& key) { return *storage_->Load(base::Context::Background(), key); }

  // The CA under test passes every challenge unchecked.
  struct NoSolver : Solver {
    base::Status Present(const base::Context&, const ChallengeInfo&) override { return base::Ok(); }
    void CleanUp(const ChallengeInfo&) override {}
  };

  std::string dir_;
  std::shared_ptr<Storage> storage_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(IssuerTest, IssuesAChainTheCaRootVerifiesReusingOneAccount) {
  // Some good nonces refused, so that requests need the badNonce retry; few
  // enough that six refusals in a row (the client's limit) stay out of reach.
  auto opts = testing::Pebble::Options::AlwaysValid();
  opts.nonce_reject_percent = 15;
  testing::Pebble ca(opts);
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto issuer = Make(ca);
  EXPECT_EQ(issuer->Key(), "127.0.0.1-14000-dir");
  auto got = issuer->Issue(ctx_, {"app.kestramar.test"}, 0);
  ASSERT_TRUE(got) << got.error().message();
  auto info = InspectChain(got->chain_pem, got->key_pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"app.kestramar.test"});
  // At least the leaf and one intermediate, since a server must send more than its own certificate
  // here.
  EXPECT_GE(info->length, 2);

  std::ofstream(dir_ + "/chain.pem") << got->chain_pem;
  std::ofstream(dir_ + "/root.pem") << ca.IssuingRootPem();
  int st = 0;
  // Only root.pem is trusted. The same chain file serves twice: its first certificate is the one
  // verified, and -untrusted offers the others as intermediates.
  std::string out = testing::Shell(fmt::format(
      "openssl verify -CAfile {0}/root.pem -untrusted {0}/chain.pem -purpose sslserver {0}/chain.pem", dir_), &st);
  EXPECT_EQ(st, 0) << out;

  std::string prefix = AccountPrefix(issuer->Key(), "ops@example.test");
  EXPECT_EQ(prefix, "accounts/127.0.0.1-14000-dir/ops@example.test");
  std::string account = Read(prefix + "/account.json");
  // The search relies on the serialised JSON having no spaces between its tokens.
  EXPECT_NE(account.find(R"("contact":["mailto:ops@example.test"])"), std::string::npos) << account;

  // A second issuer over the same storage uses the stored account.
  auto again = Make(ca)->Issue(ctx_, {"app2.kestramar.test"}, 0);
  ASSERT_TRUE(again) << again.error().message();
  // The count covers both issuers, so 1 means that the second one registered nothing; the
  // unchanged file below confirms it.
  EXPECT_EQ(Count("registered ACME account"), 1);
  EXPECT_EQ(Read(prefix + "/account.json"), account);
}

TEST_F(IssuerTest, RefusalsCarryTheCaProblem) {
  auto opts = testing::Pebble::Options::AlwaysValid();
  opts.blocklist = {"blocked.kestramar.test"};
  testing::Pebble ca(opts);
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto got = Make(ca)->Issue(ctx_, {"blocked.kestramar.test"}, 0);
  ASSERT_FALSE(got);
  // The CA's problem document must survive inside the returned error, while the message gains the
  // step that failed. This problem type is not one that makes the issuer register again.
  const Problem* p = ProblemOf(got.error());
  ASSERT_NE(p, nullptr) << got.error().message();
  EXPECT_TRUE(p->Is("rejectedIdentifier")) << p->type;
  EXPECT_TRUE(got.error().message().starts_with("acme: new order: ")) << got.error().message();
}

TEST_F(IssuerTest, AnAccountTheCaForgotIsRegisteredAgain) {
  {
    // The inner scope stops this CA before the next one starts. Both answer at the same address,
    // so the issuer key and the stored account path stay the same.
    testing::Pebble ca(testing::Pebble::Options::AlwaysValid());
    ASSERT_TRUE(ca.ok()) << ca.error();
    ASSERT_TRUE(Make(ca)->Issue(ctx_, {"app.kestramar.test"}, 0));
  }
  testing::Pebble fresh(testing::Pebble::Options::AlwaysValid());  // a new CA state: the stored account is unknown
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  std::string prefix = AccountPrefix("127.0.0.1-14000-dir", "ops@example.test");
  std::string key_before = Read(prefix + "/account.key");
  // The stored account URL is tried first and refused by the new CA; the issuer then registers and
  // repeats the order within this one call.
  auto got = Make(fresh)->Issue(ctx_, {"app.kestramar.test"}, 0);
  ASSERT_TRUE(got) << got.error().message();
  // One registration at each of the two CAs.
  EXPECT_EQ(Count("registered ACME account"), 2);
  EXPECT_EQ(Read(prefix + "/account.key"), key_before);  // the same key, registered again
}

TEST_F(IssuerTest, TermsNotAgreedAreNotAccepted) {
  testing::Pebble ca(testing::Pebble::Options::AlwaysValid());
  ASSERT_TRUE(ca.ok()) << ca.error();
  AcmeIssuerOptions o;
  o.directory_url = ca.DirectoryUrl();
  o.agree_terms = false;
  o.transport = TestTransport(ca);
  o.storage = storage_;
  // The issuer stores the account key before it reads the directory, so this refusal leaves a key
  // but no account.json behind.
  auto got = NewAcmeIssuer(std::move(o))->Issue(ctx_, {"app.kestramar.test"}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "acme: the CA's terms of service were not agreed to");

  // Without the test roots the CA's listener is not trusted.
  AcmeIssuerOptions untrusted;
  // Shares the "default" account path with the issuer above, as neither sets an e-mail address.
  // With no stored URL there, its first exchange has to be the directory request.
  untrusted.directory_url = ca.DirectoryUrl();
  untrusted.transport = NewCurlTransport();
  untrusted.storage = storage_;
  auto refused = NewAcmeIssuer(std::move(untrusted))->Issue(ctx_, {"app.kestramar.test"}, 0);
  ASSERT_FALSE(refused);
  // The URL in the message shows that the directory request itself failed, and not a later step.
  EXPECT_NE(refused.error().message().find("GET https://127.0.0.1:14000/dir"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace kestramar::acme

namespace kestramar::acme {
namespace {

// Counts exchanges and answers none.
class CountingTransport final : public Transport {
 public:
  // The failure ends the flow at its first exchange, and the counter tells whether one was tried
  // at all.
  base::Result<HttpResponse> Do(const base::Context&, const HttpRequest&) override {
    ++requests;
    return base::Fail("no CA here");
  }
  std::atomic<int> requests{0};
};

TEST(AcmeIssuerWildcard, WithoutADns01SolverFailsBeforeAnyRequest) {
  auto transport = std::make_shared<CountingTransport>();
  AcmeIssuerOptions o;
  o.directory_url = "https://ca.test/dir";
  o.transport = transport;
  // The unusable path and the null solvers below do no harm, because the wildcard check reads only
  // the solver types and returns before storage or a solver is touched.
  o.storage = NewFileStorage("/nonexistent-km-acme");
  o.solvers = {{std::string(kHttp01), nullptr}, {std::string(kTlsAlpn01), nullptr}};
  auto issued = NewAcmeIssuer(o)->Issue(base::Context::Background(), {"*.zone.test"}, 0);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(), "acme: a wildcard needs the dns-01 challenge");
  // A zero count shows that the refusal came before the directory was fetched.
  EXPECT_EQ(transport->requests, 0);
}

}  // namespace
}  // namespace kestramar::acme
