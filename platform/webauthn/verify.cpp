// Verification of registrations (§7.1) and assertions (§7.2).
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/webauthn/cbor.h"
#include "platform/webauthn/cose.h"
#include "platform/webauthn/webauthn.h"

namespace kestramar::webauthn {
using namespace detail;

namespace {

// Gives the 32 raw digest bytes, not hex, so a result can be compared with rpIdHash or appended to
// signed bytes as it is.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. For equal
// sizes the time taken does not depend on where the bytes differ.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Puts the "webauthn: " prefix on a reason. Errors of ParseCoseKey and VerifyCose are wrapped in
// it where they are caught, while those CheckCeremony returns already have it and go up unchanged.
base::Failure Refused(std::string_view why) { return base::Failure(fmt::format("webauthn: {}", why)); }

// The checks both ceremonies make of the client data and the
// authenticator data.
base::Status CheckCeremony(const RelyingParty& rp, const SessionData& session, const ClientData& client,
                           const AuthenticatorData& auth, std::string_view type, base::TimePoint now) {
  // The expiry millisecond itself still counts as valid: with ExpiresAt 1000, a time of 1000
  // passes and 1001 is refused.
  if (base::UnixMillis(now) > session.ExpiresAt) return base::Fail(Refused("the ceremony has expired"));
  if (session.RPID != rp.ID) return base::Fail(Refused("the session belongs to another relying party"));
  // Keeps a response made for one ceremony from being used in the other, since the callers pass
  // "webauthn.create" and "webauthn.get".
  if (client.Type != type) return base::Fail(Refused(fmt::format("client data type is not {}", type)));
  if (!SameBytes(client.Challenge, session.Challenge)) return base::Fail(Refused("challenge mismatch"));
  // The whole origin string must match, so another scheme or port on the same host is refused.
  if (client.Origin != rp.Origin) return base::Fail(Refused(fmt::format("origin {} is not allowed", client.Origin)));
  if (client.CrossOrigin) return base::Fail(Refused("cross-origin requests are not allowed"));
  if (!SameBytes(auth.RPIDHash, Sha256(rp.ID))) return base::Fail(Refused("rpIdHash mismatch"));
  if (!(auth.Flags & kFlagUP)) return base::Fail(Refused("user not present"));
  // Just the value "required" makes UV compulsory; with "preferred" or an empty string a response
  // with UV clear goes on. Flags of 0x01 (UP alone) fail here under "required", and 0x05 passes.
  if (session.UserVerification == kRequired && !(auth.Flags & kFlagUV)) {
    return base::Fail(Refused("user verification required"));
  }
  // A credential can't be backed up unless it is eligible for backup: flags 0x15 have BS without
  // BE and are refused, 0x1d has both and passes.
  if ((auth.Flags & kFlagBS) && !(auth.Flags & kFlagBE)) return base::Fail(Refused("backup state without eligibility"));
  return base::Ok();
}

std::string SignedData(const AuthenticatorData& auth, const ClientData& client) {
  // The signature covers the bytes as received, so both parts come from Raw. Building either again
  // from the parsed fields could change a byte and make a valid signature fail.
  return auth.Raw + Sha256(client.Raw);
}

// "packed" (§8.2): a self attestation signed with the credential key, or
// one signed with the key of the first certificate in x5c. The chain is
// not checked against any trust anchor.
base::Status CheckPacked(const cbor_item_t* stmt, const CoseKey& cred, std::string_view signed_data) {
  KM_ASSIGN_OR_RETURN(const std::int64_t alg, IntOf(MapGet(stmt, "alg"), "attStmt alg"));
  KM_ASSIGN_OR_RETURN(const std::string sig, BytesOf(MapGet(stmt, "sig"), "attStmt sig"));
  // The presence of x5c picks the case: without it the credential key must have signed, with it
  // the certificate's key.
  const cbor_item_t* x5c = MapGet(stmt, "x5c");
  if (x5c == nullptr) {
    if (alg != cred.Algorithm) return base::Fail(Refused("self attestation with another algorithm than the key's"));
    if (auto st = VerifyCose(alg, cred.Key.get(), sig, signed_data); !st) {
      return base::Fail(Refused(fmt::format("attestation: {}", st.error().message())));
    }
    return base::Ok();
  }
  if (!cbor_isa_array(x5c) || cbor_array_size(x5c) == 0) return base::Fail(Refused("attestation: x5c is empty"));
  // The first entry is the certificate whose key signed; later entries are not read.
  KM_ASSIGN_OR_RETURN(const std::string der, BytesOf(cbor_array_handle(x5c)[0], "attestation certificate"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it has read, so p must end exactly at the end of der. Otherwise
  // bytes after the certificate would go unnoticed.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail(Refused("attestation: the certificate does not parse"));
  }
  if (X509_check_ca(cert.get()) != 0) return base::Fail(Refused("attestation: the certificate is a CA"));
  // The key is borrowed from cert and must not be freed here; it stays valid as long as cert does.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) return base::Fail(Refused("attestation: the certificate has no usable key"));
  // Here alg describes the certificate's key and need not equal cred.Algorithm: an ES256
  // attestation key may vouch for an EdDSA credential.
  if (auto st = VerifyCose(alg, key, sig, signed_data); !st) {
    return base::Fail(Refused(fmt::format("attestation: {}", st.error().message())));
  }
  return base::Ok();
}

}  // namespace

base::Result<Credential> FinishRegistration(const RelyingParty& rp, const SessionData& session,
                                            const CreationResponse& response, base::TimePoint now) {
  KM_TRY(CheckCeremony(rp, session, response.Client, response.Auth, "webauthn.create", now));
  const auto& attested = response.Auth.Attested;
  if (!attested) return base::Fail(Refused("no attested credential data"));
  // FinishLogin later finds the record by the rawId of the assertion, so the id stored from the
  // authenticator data has to be the same one.
  if (attested->ID != response.ID) return base::Fail(Refused("the attested credential id differs from rawId"));
  // Parsed before the format is looked at, so a key that can't be used is refused under "none" as
  // well, where no signature would show it.
  auto key = ParseCoseKey(attested->PublicKey);
  if (!key) return base::Fail(Refused(key.error().message()));
  const std::string signed_data = SignedData(response.Auth, response.Client);
  KM_ASSIGN_OR_RETURN(const CborPtr stmt, LoadCbor(response.Statement, "attStmt"));
  if (response.Format == "none") {
    // "none" promises no statement, so its map has to be empty.
    if (cbor_map_size(stmt.get()) != 0) return base::Fail(Refused("attestation \"none\" with a statement"));
  } else if (response.Format == "packed") {
    KM_TRY(CheckPacked(stmt.get(), *key, signed_data));
  } else {
    return base::Fail(Refused(fmt::format("unsupported attestation format \"{}\"", response.Format)));
  }
  const std::uint8_t f = response.Auth.Flags;
  // PublicKey keeps the authenticator's encoding because FinishLogin parses it again at each
  // login. SignCount becomes the base of the first counter check.
  return Credential{.ID = attested->ID,
                    .PublicKey = attested->PublicKey,
                    .Algorithm = key->Algorithm,
                    .SignCount = response.Auth.SignCount,
                    .UserPresent = (f & kFlagUP) != 0,
                    .UserVerified = (f & kFlagUV) != 0,
                    .BackupEligible = (f & kFlagBE) != 0,
                    .BackupState = (f & kFlagBS) != 0,
                    .Transports = response.Transports,
                    .AAGUID = attested->AAGUID,
                    .AttestationFormat = response.Format};
}

base::Result<Credential> FinishLogin(const RelyingParty& rp, const SessionData& session,
                                     std::span<const Credential> credentials, const AssertionResponse& response,
                                     std::string_view user_handle, base::TimePoint now) {
  // An empty list means the session named no credentials, so the choice is then limited by the
  // `credentials` argument alone.
  if (!session.AllowedCredentials.empty() &&
      std::find(session.AllowedCredentials.begin(), session.AllowedCredentials.end(), response.ID) ==
          session.AllowedCredentials.end()) {
    return base::Fail(Refused("the credential was not allowed"));
  }
  const auto it = std::find_if(credentials.begin(), credentials.end(),
                               [&](const Credential& c) { return c.ID == response.ID; });
  if (it == credentials.end()) return base::Fail(Refused("unknown credential"));
  // A discoverable assertion names its account by the handle; one for a
  // known account may carry it too, and then it must be that account's.
  const std::string_view want = !user_handle.empty() ? user_handle : std::string_view(session.UserHandle);
  // Without an allow list the handle is what ties the response to an account, so it can't be left
  // out; with a list the credential id does that.
  if (session.AllowedCredentials.empty() && response.UserHandle.empty()) {
    return base::Fail(Refused("user handle missing"));
  }
  if (!response.UserHandle.empty() && !SameBytes(response.UserHandle, want)) {
    return base::Fail(Refused("user handle mismatch"));
  }
  KM_TRY(CheckCeremony(rp, session, response.Client, response.Auth, "webauthn.get", now));
  const std::uint8_t f = response.Auth.Flags;
  // Eligibility is fixed when a credential is created, so a different BE bit is refused, unlike
  // BS, which may change and is copied below.
  if (((f & kFlagBE) != 0) != it->BackupEligible) return base::Fail(Refused("backup eligibility changed"));
  // The key and its algorithm come from the stored record, not from the response.
  auto key = ParseCoseKey(it->PublicKey);
  if (!key) return base::Fail(Refused(key.error().message()));
  if (auto st = VerifyCose(key->Algorithm, key->Key.get(), response.Signature, SignedData(response.Auth, response.Client));
      !st) {
    return base::Fail(Refused(st.error().message()));
  }
  // Checked after the signature, which covers the counter's bytes. With 5 stored, a new value of 5
  // is refused and 6 passes.
  if (it->SignCount != 0 && response.Auth.SignCount != 0 && response.Auth.SignCount <= it->SignCount) {
    return base::Fail(Refused("signature counter did not increase"));
  }
  // Starts from the stored record, so id, key, transports and eligibility carry over. The caller
  // has to save the result, since `credentials` is left unchanged and the next counter check needs
  // the new value.
  Credential out = *it;
  out.SignCount = response.Auth.SignCount;
  out.UserPresent = (f & kFlagUP) != 0;
  out.UserVerified = (f & kFlagUV) != 0;
  out.BackupState = (f & kFlagBS) != 0;
  return out;
}

}  // namespace kestramar::webauthn
