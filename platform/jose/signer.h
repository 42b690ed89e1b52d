#pragma once
// A private key prepared for compact JWS signing with one algorithm: the key
// is checked against the algorithm once, SHA-256 is fetched once, and the
// OpenSSL signing contexts are set up once and reused, so that a signature
// costs the digest of the signing input and the private-key operation.
//
//   auto s = jose::Signer::Prepare(key, "ES256");
//   auto jwt = s->Sign(kid, "JWT", R"({"sub":"u-1"})");
//
// Sign may be called from many threads at once: each call takes an idle
// context (or sets up a new one) and gives it back when done. Needs no
// OpenSSL header.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

struct evp_pkey_st;

namespace kestramar::jose {

using PrivateKey = std::shared_ptr<evp_pkey_st>;

class Signer {
 public:
  // `key` prepared for `alg`: "RS256" (an RSA key of at least 2048 bits)
  // or "ES256" (a P-256 key). Fails for another algorithm or a key that
  // does not fit.
  static base::Result<Signer> Prepare(PrivateKey key, std::string_view alg);

  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  const std::string& Algorithm() const;
  const evp_pkey_st* Key() const;

  // The compact JWS of `payload` (the claims as JSON text, taken as given)
  // with the header {"alg", "kid", "typ"}; kid and typ are left out when
  // empty. An ES256 signature is r‖s, 64 bytes.
  base::Result<std::string> Sign(std::string_view kid, std::string_view typ, std::string_view payload) const;

 private:
  struct State;
  explicit Signer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestramar::jose
