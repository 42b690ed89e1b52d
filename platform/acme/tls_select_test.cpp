// What the listeners answer: the certificate of a handshake from the cache
// or a pending TLS-ALPN-01 challenge, and HTTP-01 requests.

#include "platform/acme/tls_select.h"

#include <gtest/gtest.h>

#include "platform/acme/certs.h"
#include "platform/acme/manager.h"
#include "platform/http/request.h"
#include "platform/http/testing/recorder.h"

namespace kestramar::acme {
namespace {

std::shared_ptr<const ManagedCertificate> Cert(const std::string& name) {
  auto made = MakeTlsAlpnCertificate(name, "x", std::chrono::system_clock::now());
  auto info = InspectChain(made->cert_pem, made->key_pem);
  auto c = std::make_shared<ManagedCertificate>();
  c->names = info->dns_names;
  c->chain_pem = made->cert_pem;
  c->key_pem = made->key_pem;
  c->serial = info->serial;
  return c;
}

std::string LeafDer(const http::Certificate& c) { return c.LeafDer(); }

TEST(SelectCertificate, FromTheCacheExactOrOneLabelWildcardParsedOncePerCertificate) {
  Cache cache;
  ChallengeStore challenges;
  auto exact = Cert("app.zone.test");
  auto wildcard = Cert("*.zone.test");
  cache.Put(nullptr, "app.zone.test", exact);
  cache.Put(nullptr, "*.zone.test", wildcard);

  auto first = SelectCertificate(cache, challenges, {"App.Zone.Test.", {"h2", "http/1.1"}});
  ASSERT_TRUE(first) << first.error().message();
  auto again = SelectCertificate(cache, challenges, {"app.zone.test", {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);  // parsed once
  auto other = SelectCertificate(cache, challenges, {"a.zone.test", {}});
  ASSERT_TRUE(other);
  EXPECT_NE(LeafDer(**other), LeafDer(**first));
  for (const char* miss : {"b.a.zone.test", "zone.test", "", "other.test"}) {
    EXPECT_FALSE(SelectCertificate(cache, challenges, {miss, {}})) << miss;
  }
  // A renewed certificate is parsed anew.
  cache.Put(nullptr, "app.zone.test", Cert("app.zone.test"));
  auto renewed = SelectCertificate(cache, challenges, {"app.zone.test", {}});
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
}

TEST(SelectCertificate, AValidatorsHandshakeGetsThePendingChallengeAnswer) {
  Cache cache;
  auto challenges = std::make_shared<ChallengeStore>();
  cache.Put(nullptr, "app.zone.test", Cert("app.zone.test"));
  auto solver = challenges->TlsAlpn01Solver();
  ChallengeInfo info{std::string(kTlsAlpn01), "app.zone.test", "tok", "tok.thumb"};
  ASSERT_TRUE(solver->Present(base::Context::Background(), info));

  auto answer = SelectCertificate(cache, *challenges, {"APP.zone.test", {"acme-tls/1"}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(LeafDer(**answer), LeafDer(**http::Certificate::FromPem(challenges->TlsAlpnAnswer("app.zone.test")->cert_pem,
                                                                    challenges->TlsAlpnAnswer("app.zone.test")->key_pem)));
  // Only "acme-tls/1" alone is a validator; a browser gets the certificate.
  auto browser = SelectCertificate(cache, *challenges, {"app.zone.test", {"acme-tls/1", "h2"}});
  ASSERT_TRUE(browser);
  EXPECT_NE(LeafDer(**browser), LeafDer(**answer));
  EXPECT_FALSE(SelectCertificate(cache, *challenges, {"other.zone.test", {"acme-tls/1"}}));
  solver->CleanUp(info);
  EXPECT_FALSE(SelectCertificate(cache, *challenges, {"app.zone.test", {"acme-tls/1"}}));
}

TEST(HTTPChallengeHandler, AnswersAPendingTokenOfTheRequestsHostOnly) {
  auto challenges = std::make_shared<ChallengeStore>();
  ChallengeInfo info{std::string(kHttp01), "app.zone.test", "tok", "tok.thumb"};
  ASSERT_TRUE(challenges->Http01Solver()->Present(base::Context::Background(), info));
  int passed = 0;
  http::Handler next = [&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    ++passed;
    w.WriteHeader(204);
    co_return;
  };
  struct Case {
    std::string method, host, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "App.Zone.Test:80", "/.well-known/acme-challenge/tok", 200, "tok.thumb"},
      {"HEAD", "app.zone.test.", "/.well-known/acme-challenge/tok", 200, "tok.thumb"},
      {"GET", "other.zone.test", "/.well-known/acme-challenge/tok", 204, ""},
      {"GET", "app.zone.test", "/.well-known/acme-challenge/other", 204, ""},
      {"POST", "app.zone.test", "/.well-known/acme-challenge/tok", 204, ""},
      {"GET", "app.zone.test", "/", 204, ""},
  };
  int declined = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.path);
    for (bool with_next : {true, false}) {
      http::Headers h;
      h.Set("Host", c.host);
      http::Request r(c.method, c.path, h);
      http::Recorder w;
      http::ServeRecorded(HTTPChallengeHandler(challenges, with_next ? next : nullptr), r, w);
      EXPECT_EQ(w.status(), c.status == 204 && !with_next ? 404 : c.status);
      EXPECT_EQ(w.body(), c.body);
      if (c.status == 204 && with_next) ++declined;
    }
  }
  EXPECT_EQ(passed, declined);
}

}  // namespace
}  // namespace kestramar::acme
