/*
 * Plays the browser and authenticator side of WebAuthn in software, producing responses in the
 * form the layer parses. Authenticator::New makes a key pair and a random credential id; Create
 * and Get then build client data, authenticator data and a signature, and wrap them as JSON. The
 * free functions at the end assemble the same JSON from pieces the caller supplies, and
 * ChallengeOf takes the challenge out of an options JSON. The CBOR helpers at the top encode the
 * public key and the attestation object.
 */
#include "platform/webauthn/testing/authenticator.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/openssl/owned.h"
#include "platform/webauthn/json.h"

namespace kestramar::webauthn::testing {
namespace json = boost::json;
using detail::B64;

namespace {

struct CborFree {
  // cbor_decref wants the address of the pointer, which it may set to null; here that is only the
  // local copy.
  void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using Item = std::unique_ptr<cbor_item_t, CborFree>;

// CBOR stores a negative v as the unsigned number -1 - v plus a sign type: -3 becomes 2, and -257
// becomes 256, which needs the two-byte form. The magnitude must fit 32 bits.
cbor_item_t* Int(std::int64_t v) {
  const std::uint64_t u = v >= 0 ? static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(-1 - v);
  cbor_item_t* i = u < 256 ? cbor_build_uint8(static_cast<std::uint8_t>(u))
                   : u < 65536 ? cbor_build_uint16(static_cast<std::uint16_t>(u))
                               : cbor_build_uint32(static_cast<std::uint32_t>(u));
  if (v < 0) cbor_mark_negint(i);
  return i;
}
cbor_item_t* Bytes(std::string_view b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}
// Takes over the caller's references: cbor_move lowers each count without freeing, and
// cbor_map_add raises it again, so a fresh item goes from 1 to 0 to 1 and then belongs to the map.
// A definite map accepts no more pairs than its declared size, so that size must match the number
// of Put calls.
void Put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  (void)cbor_map_add(map, cbor_pair{.key = cbor_move(key), .value = cbor_move(value)});
}
std::string Encode(const cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t n = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char*>(buf), n);
  free(buf);  // NOLINT: libcbor allocates with malloc
  return out;
}

// With `pad` above 0 the number is left-padded with zeros to that width, as EC coordinates need;
// with 0 it takes its shortest form, so 65537 gives the three bytes 01 00 01. bn starts as null so
// that OpenSSL allocates it, and it is freed here.
std::string BigNum(EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  const int size = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  BN_free(bn);
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

base::Result<Authenticator> Authenticator::New(std::int64_t alg) {
  EVP_PKEY* key = nullptr;
  switch (alg) {
    case kES256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    // The key size is a variadic argument that OpenSSL reads as size_t, so a plain int literal
    // would have the wrong type.
    case kRS256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}); break;
    case kEdDSA: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    default: return base::Fail("test authenticator: unsupported algorithm");
  }
  if (key == nullptr) return base::Fail("test authenticator: key generation failed");
  Authenticator a;
  // Copies of an Authenticator share one key, which is released with the last of them.
  a.key_ = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  a.alg_ = alg;
  // Kept apart from alg_: this value is written into the public key, while alg_ selects the key
  // layout and the signing. Changing it yields a key that names an algorithm other than the one it
  // signs with.
  a.CoseAlgorithm = alg;
  a.ID.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(a.ID.data()), 16);
  return a;
}

std::string Authenticator::CosePublicKey() const {
  // An EC2 key has five members, type, algorithm, curve, x and y; the RSA and OKP keys have four.
  Item map(cbor_new_definite_map(alg_ == kRS256 ? 4 : alg_ == kEdDSA ? 4 : 5));
  EVP_PKEY* k = key_.get();
  if (alg_ == kES256) {
    Put(map.get(), Int(1), Int(2));
    Put(map.get(), Int(3), Int(CoseAlgorithm));
    Put(map.get(), Int(-1), Int(1));
    Put(map.get(), Int(-2), Bytes(BigNum(k, OSSL_PKEY_PARAM_EC_PUB_X, 32)));
    Put(map.get(), Int(-3), Bytes(BigNum(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
  } else if (alg_ == kRS256) {
    Put(map.get(), Int(1), Int(3));
    Put(map.get(), Int(3), Int(CoseAlgorithm));
    Put(map.get(), Int(-1), Bytes(BigNum(k, OSSL_PKEY_PARAM_RSA_N, 0)));
    Put(map.get(), Int(-2), Bytes(BigNum(k, OSSL_PKEY_PARAM_RSA_E, 0)));
  } else {
    // Ed25519 public keys are 32 bytes. len passes the buffer size in and receives the length
    // written.
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len);
    Put(map.get(), Int(1), Int(1));
    Put(map.get(), Int(3), Int(CoseAlgorithm));
    Put(map.get(), Int(-1), Int(6));
    Put(map.get(), Int(-2), Bytes(raw));
  }
  return Encode(map.get());
}

// Writes the layout ParseAuthenticatorData reads: a 37-byte head and, when `attested` is set, the
// AAGUID, id length, id and public key. No extensions are written.
std::string Authenticator::AuthData(std::string_view rp_id, bool attested) const {
  std::string out = Sha256(rp_id);
  out.push_back(static_cast<char>(Flags | (attested ? kFlagAT : 0)));
  // Big-endian, so a counter of 258 becomes 00 00 01 02.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((Counter >> shift) & 0xff));
  if (attested) {
    // There is no length field for the AAGUID, so it must have 16 bytes for a reader to find the
    // id length behind it.
    out += AAGUID;
    out.push_back(static_cast<char>(ID.size() >> 8));
    out.push_back(static_cast<char>(ID.size() & 0xff));
    out += ID;
    out += CosePublicKey();
  }
  return out;
}

// Uses the one-shot EVP_DigestSign because Ed25519 has no incremental form. The first call, with a
// null buffer, only asks for the maximum signature size.
base::Result<std::string> Authenticator::Sign(std::string_view data) const {
  openssl::EvpMdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = alg_ == kEdDSA ? nullptr : EVP_sha256();
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return base::Fail("test authenticator: cannot sign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return base::Fail("test authenticator: cannot sign");
  }
  // DER-encoded ECDSA signatures vary in length: for P-256 the maximum is 72 bytes, and many come
  // out as 70 or 71. The unused tail has to be cut off.
  sig.resize(len);
  return sig;
}

// "packed" gets a self attestation, signed with the credential's own key over the authenticator
// data followed by the client data hash. Any other format gets an empty statement.
base::Result<std::string> Authenticator::AttestationObject(std::string_view fmt, std::string_view auth_data,
                                                           std::string_view client_data) const {
  Item stmt(cbor_new_definite_map(fmt == "packed" ? 2 : 0));
  if (fmt == "packed") {
    KM_ASSIGN_OR_RETURN(const std::string sig, Sign(std::string(auth_data) + Sha256(client_data)));
    Put(stmt.get(), cbor_build_string("alg"), Int(alg_));
    Put(stmt.get(), cbor_build_string("sig"), Bytes(sig));
  }
  Item att(cbor_new_definite_map(3));
  // fmt is a view and need not end in a zero byte, hence the variant that takes a length.
  Put(att.get(), cbor_build_string("fmt"), cbor_build_stringn(fmt.data(), fmt.size()));
  // Put consumes a reference, and stmt still owns one. The extra count lets att and stmt each
  // release their own; without it the item would be released twice.
  Put(att.get(), cbor_build_string("attStmt"), cbor_incref(stmt.get()));
  Put(att.get(), cbor_build_string("authData"), Bytes(auth_data));
  return Encode(att.get());
}

base::Result<std::string> Authenticator::Create(const RelyingParty& rp, std::string_view challenge,
                                                std::string_view fmt) const {
  // The same string is hashed for the attestation and returned in the response. Building it twice
  // would risk a signature over different bytes.
  const std::string client = ClientDataJSON("webauthn.create", challenge, rp.Origin);
  KM_ASSIGN_OR_RETURN(const std::string att, AttestationObject(fmt, AuthData(rp.ID, true), client));
  return CreationJSON(ID, client, att);
}

// Signs the authenticator data, without a public key, followed by the client data hash. The
// credential id returned is this authenticator's own; no allow list is consulted.
base::Result<std::string> Authenticator::Get(const RelyingParty& rp, std::string_view challenge,
                                             std::string_view user_handle) const {
  const std::string client = ClientDataJSON("webauthn.get", challenge, rp.Origin);
  const std::string auth = AuthData(rp.ID, false);
  KM_ASSIGN_OR_RETURN(const std::string sig, Sign(auth + Sha256(client)));
  return AssertionJSON(ID, client, auth, sig, user_handle);
}

std::string ClientDataJSON(std::string_view type, std::string_view challenge, std::string_view origin) {
  return json::serialize(
      json::object{{"type", type}, {"challenge", B64(challenge)}, {"origin", origin}, {"crossOrigin", false}});
}

std::string CreationJSON(std::string_view id, std::string_view client_data, std::string_view attestation_object) {
  return json::serialize(json::object{
      {"id", B64(id)},
      {"rawId", B64(id)},
      {"type", "public-key"},
      {"response",
       {{"clientDataJSON", B64(client_data)},
        {"attestationObject", B64(attestation_object)},
        {"transports", json::array{"internal"}}}},
      {"clientExtensionResults", json::object{}},
  });
}

std::string AssertionJSON(std::string_view id, std::string_view client_data, std::string_view auth_data,
                          std::string_view signature, std::string_view user_handle) {
  json::object response{{"clientDataJSON", B64(client_data)},
                        {"authenticatorData", B64(auth_data)},
                        {"signature", B64(signature)}};
  // Left out when empty, which ParseAssertionResponse accepts as an absent handle.
  if (!user_handle.empty()) response.emplace("userHandle", B64(user_handle));
  return json::serialize(json::object{{"id", B64(id)},
                                      {"rawId", B64(id)},
                                      {"type", "public-key"},
                                      {"response", std::move(response)},
                                      {"clientExtensionResults", json::object{}}});
}

// Returns the decoded bytes, ready to pass to Create or Get, which encode them again for the
// client data.
base::Result<std::string> ChallengeOf(std::string_view options_json) {
  KM_ASSIGN_OR_RETURN(const json::object o, detail::ParseObject(options_json, "options"));
  return detail::BytesMember(o, "challenge");
}

}  // namespace kestramar::webauthn::testing
