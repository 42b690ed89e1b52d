/*
 * Answers HTTP requests in memory as an OpenID provider would, by matching the path behind the
 * issuer prefix. Do records the request, then serves discovery and the key set itself and passes
 * the token and user-information paths to the test's functions. IDToken signs with the key that
 * /jwks publishes at that time, and Rotate replaces it for both. One mutex covers the signer, its
 * generation and the request records, but not the public members.
 */
#include "platform/oidc/testing/fake_provider.h"

#include <boost/json/serialize.hpp>
#include <chrono>

namespace kestramar::oidc::testing {

namespace json = boost::json;

FakeProvider::FakeProvider(std::string alg)
    : alg_(std::move(alg)), signer_(std::make_shared<jose::testing::Signer>(alg_, "key-0")) {}

Response FakeProvider::JSON(int status, const json::object& body) {
  return Response{status, {{"Content-Type", "application/json"}}, json::serialize(body)};
}

base::Result<Response> FakeProvider::Do(const base::Context& ctx, const Request& request) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  const std::string prefix = kIssuer;
  if (!request.url.starts_with(prefix)) return base::Fail("fake provider: unknown host in " + request.url);
  std::string path = request.url.substr(prefix.size());
  path = path.substr(0, path.find('?'));
  // The shared pointer is copied under the lock, so a concurrent Rotate cannot destroy the signer
  // while /jwks still reads it. The lock ends before the test's functions run, which lets them
  // call Count, Last, IDToken or Rotate without deadlock.
  std::shared_ptr<jose::testing::Signer> signer;
  {
    std::lock_guard lock(mu_);
    // Recorded before routing, so paths that end in a 404 count as well; the query is already cut
    // off.
    ++counts_[path];
    last_[path] = request;
    signer = signer_;
  }
  if (path == "/.well-known/openid-configuration") {
    json::object d{{"issuer", kIssuer},
                   {"authorization_endpoint", prefix + "/auth"},
                   {"token_endpoint", prefix + "/token"},
                   {"userinfo_endpoint", prefix + "/userinfo"},
                   {"jwks_uri", prefix + "/jwks"},
                   {"id_token_signing_alg_values_supported", json::array{alg_}},
                   {"token_endpoint_auth_methods_supported", json::array{"client_secret_basic"}}};
    for (const auto& m : discovery_extra) d[m.key()] = m.value();
    return JSON(200, d);
  }
  if (path == "/jwks") {
    return Response{200, {{"Content-Type", "application/json"}}, jose::testing::KeySetJSON({signer.get()})};
  }
  if (path == "/token" && token) return token(request);
  if (path == "/userinfo" && userinfo) return userinfo(request);
  return JSON(404, {{"error", "not_found"}});
}

std::string FakeProvider::IDToken(const json::object& claims) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  json::object c{{"iss", kIssuer}, {"aud", kClientID}, {"iat", now}, {"exp", now + 3600}};
  for (const auto& m : claims) c[m.key()] = m.value();
  std::lock_guard lock(mu_);
  return signer_->Sign(c);
}

void FakeProvider::Rotate() {
  std::lock_guard lock(mu_);
  // The first call makes "key-1", since the constructor used "key-0".
  signer_ = std::make_shared<jose::testing::Signer>(alg_, "key-" + std::to_string(++generation_));
}

int FakeProvider::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

Request FakeProvider::Last(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(path);
  return it == last_.end() ? Request{} : it->second;
}

}  // namespace kestramar::oidc::testing
