#pragma once
// The claims of an ID token as the provider signs them: registered claims,
// profile, e-mail and groups, about 600 bytes of JSON. The signing
// benchmarks sign this text.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace kestramar::bench {

inline std::string IDTokenClaims() {
  boost::json::object c{{"iss", "https://access.example.test/o/bench"},
                        {"sub", "0190f5c2-7a51-7cc3-9d0e-3f6f8f1f2a11"},
                        {"aud", "k3zq7m2x4v6b8n1p5r9t0w2y"},
                        {"exp", 1700003600},
                        {"iat", 1700000000},
                        {"auth_time", 1699999990},
                        {"nonce", "n-0S6_WzA2Mj"},
                        {"acr", "kestramar:interactive"},
                        {"amr", boost::json::array{"pwd", "mfa"}},
                        {"azp", "k3zq7m2x4v6b8n1p5r9t0w2y"},
                        {"sid", "0190f5c2-7a51-7cc3-9d0e-3f6f8f1f2a12"},
                        {"email", "ada.lovelace@example.test"},
                        {"email_verified", true},
                        {"name", "Ada Lovelace"},
                        {"groups", boost::json::array{"engineering", "platform", "on-call"}}};
  return boost::json::serialize(c);
}

}  // namespace kestramar::bench
