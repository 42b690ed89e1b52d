#pragma once
// An identity provider in memory, for tests and benchmarks of relying
// parties: it answers discovery and the key set itself and hands the token
// and user-information endpoints to functions the test sets. It counts the
// requests of every path and can rotate its signing key.

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/jose/testing/signer.h"
#include "platform/oidc/oidc.h"

namespace kestramar::oidc::testing {

class FakeProvider : public HTTPClient {
 public:
  static constexpr const char* kIssuer = "https://op.test";
  static constexpr const char* kClientID = "kestra";

  explicit FakeProvider(std::string alg = "RS256");

  base::Result<Response> Do(const base::Context& ctx, const Request& request) const override;

  // Extra members of the discovery document (replacing the defaults).
  boost::json::object discovery_extra;
  // The token and user-information endpoints; unset ones answer 404.
  std::function<base::Result<Response>(const Request&)> token;
  std::function<base::Result<Response>(const Request&)> userinfo;

  // An ID token of the current key: iss, aud = the client id, iat now,
  // exp in an hour, then `claims` (which may replace any of them).
  std::string IDToken(const boost::json::object& claims) const;
  // A new signing key under a new kid; the old one leaves the key set.
  void Rotate();
  const jose::testing::Signer& signer() const { return *signer_; }

  // Requests seen for a path ("/.well-known/openid-configuration", "/jwks",
  // "/token", "/userinfo").
  int Count(const std::string& path) const;
  // The last request to a path.
  Request Last(const std::string& path) const;

  static Response JSON(int status, const boost::json::object& body);

 private:
  std::string alg_;
  mutable std::mutex mu_;
  std::shared_ptr<jose::testing::Signer> signer_;
  int generation_ = 0;
  mutable std::map<std::string, int> counts_;
  mutable std::map<std::string, Request> last_;
};

}  // namespace kestramar::oidc::testing
