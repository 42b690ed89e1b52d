#include "internal/core/signing.h"

#include <openssl/crypto.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/audit/audit.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"
#include "platform/jose/sign.h"

namespace kestramar::core {

using base::Result;
using base::Status;

namespace json = boost::json;

namespace {

constexpr std::string_view kActive = "active";
constexpr std::string_view kVerifyOnly = "verify_only";
constexpr std::string_view kRetired = "retired";

bool signingAlg(std::string_view alg) { return alg == "RS256" || alg == "ES256"; }

// A new key of `alg` with its id, public JWK and sealed private part.
Result<signingKeyMaterial> makeKeyMaterial(const secrets::Box& box, std::string_view alg) {
  KM_ASSIGN_OR_RETURN(jose::PrivateKey key, jose::GenerateKey(alg));
  KM_ASSIGN_OR_RETURN(std::string der, jose::EncodePKCS8(key.get()));
  signingKeyMaterial m;
  m.id = secrets::NewID();
  m.alg = std::string(alg);
  auto jwk = jose::PublicJWK(key.get(), m.id, alg);
  if (!jwk) {
    OPENSSL_cleanse(der.data(), der.size());
    return base::Fail(jwk.error());
  }
  m.public_jwk = json::serialize(*jwk);
  m.sealed_private_key = box.Seal(der, signingKeySealBinding(m.id));
  OPENSSL_cleanse(der.data(), der.size());
  return m;
}

// The stored key opened and parsed.
Result<signer> openSigner(const secrets::Box& box, const sqlcgen::SigningKey& row) {
  auto der = box.Open(row.PrivateKeyEnc.value_or(""), signingKeySealBinding(row.ID));
  if (!der) return base::Fail(der.error().Wrap("signing key " + row.ID + ": open"));
  auto key = jose::ParsePKCS8(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!key) return base::Fail(key.error().Wrap("signing key " + row.ID));
  auto prepared = jose::Signer::Prepare(std::move(*key), row.Alg);
  if (!prepared) return base::Fail(prepared.error().Wrap("signing key " + row.ID));
  return signer{row.ID, row.Alg, std::make_shared<const jose::Signer>(std::move(*prepared))};
}

std::int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string signingKeySealBinding(std::string_view key_id) {
  return secrets::SealBinding("signing_keys", "private_key", key_id);
}

void OIDCProvider::dropSigners(std::string_view org_id) {
  signerGens_.Advance(org_id, [&] {
    for (std::string_view alg : kSignerAlgorithms) signers_.Delete(OrgKey(org_id, alg));
    keySets_.Delete(org_id);
  });
}

Result<std::shared_ptr<const signer>> OIDCProvider::activeSigner(const base::Context& ctx,
                                                                 std::string_view org_id,
                                                                 std::string_view alg) {
  const std::string key = OrgKey(org_id, alg);
  if (auto cached = signers_.Load(key)) return cached;
  if (!signingAlg(alg)) return base::Fail(fmt::format("signing keys: unsupported algorithm {}", base::Quote(alg)));
  // A second round follows the creation of the key; a third would mean the
  // key vanished again at once.
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t gen = signerGens_.Current(org_id);
    auto row = store_.Org(org_id).GetActiveSigningKey(ctx, alg);
    if (!row) {
      if (!row.error().Is(db::kNoRows)) return base::Wrap(row, "signing keys: read");
      // The key is made before the write, so that RSA generation never
      // holds the single writer; the write re-reads and keeps a key that
      // another writer made meanwhile.
      KM_ASSIGN_OR_RETURN(signingKeyMaterial made, makeKeyMaterial(store_.Box, alg));
      KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
        KM_TRY(createSigningKey(ctx, tx, org_id, alg, &made));
        return base::Ok();
      }));
      // The commit's event advanced the generation: read again.
      continue;
    }
    if (signer_load_hook_) signer_load_hook_();
    KM_ASSIGN_OR_RETURN(signer opened, openSigner(store_.Box, *row));
    auto shared = std::make_shared<const signer>(std::move(opened));
    // A key change since the read dropped the entry; keep it dropped.
    signerGens_.IfCurrent(org_id, gen, [&] { signers_.Store(key, shared); });
    return shared;
  }
  return base::Fail("signing keys: no active key after making one");
}

Result<sqlcgen::SigningKey> OIDCProvider::createSigningKey(const base::Context& ctx, store::Tx& tx,
                                                           std::string_view org_id, std::string_view alg,
                                                           const signingKeyMaterial* made) {
  auto q = tx.Org(org_id);
  auto existing = q.GetActiveSigningKey(ctx, alg);
  if (existing) return existing;
  if (!existing.error().Is(db::kNoRows)) return existing;
  signingKeyMaterial own;
  if (made == nullptr || made->alg != alg) {
    KM_ASSIGN_OR_RETURN(own, makeKeyMaterial(tx.Box(), alg));
    made = &own;
  }
  KM_TRY(q.CreateSigningKey(ctx, {.ID = made->id,
                                  .OrgID = std::string(org_id),
                                  .Alg = std::string(alg),
                                  .PublicJwk = made->public_jwk,
                                  .PrivateKeyEnc = made->sealed_private_key,
                                  .CreatedAt = tx.NowMillis()}));
  tx.Emit(events::kOrgSigningKeys, org_id, "");
  KM_TRY(audit::Org(ctx, tx, org_id, audit::SystemActor(), "signing_key.create", "signing_key", made->id,
                    {{"alg", std::string(alg)}}));
  return q.GetActiveSigningKey(ctx, alg);
}

Result<std::vector<std::string>> OIDCProvider::JWKS(const base::Context& ctx, std::string_view org_id) {
  // The cached set answers while both active signers are cached as well,
  // so that it never outlives the check that both keys open.
  if (auto cached = keySets_.Load(org_id)) {
    bool opened = true;
    for (std::string_view alg : kSignerAlgorithms) opened = opened && signers_.Load(OrgKey(org_id, alg)) != nullptr;
    if (opened) return *cached;
  }
  for (std::string_view alg : kSignerAlgorithms) KM_TRY(activeSigner(ctx, org_id, alg));
  // Read under the generation the signers are guarded by: a key change
  // after this read keeps the entry dropped.
  const std::uint64_t gen = signerGens_.Current(org_id);
  KM_ASSIGN_OR_RETURN(auto rows, store_.Org(org_id).ListSigningKeys(ctx));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    boost::system::error_code ec;
    const json::value jwk = json::parse(r.PublicJwk, ec);
    if (ec || !jwk.is_object()) continue;
    out.push_back(json::serialize(jwk));
  }
  signerGens_.IfCurrent(org_id, gen, [&] { keySets_.Store(std::string(org_id), out); });
  return out;
}

Result<std::pair<std::string, std::shared_ptr<const signer>>> OIDCProvider::OrgSigner(
    const base::Context& ctx, std::string_view org_id, std::string_view alg) {
  KM_ASSIGN_OR_RETURN(auto s, activeSigner(ctx, org_id, alg));
  std::string id = s->KeyID;
  return std::pair{std::move(id), std::move(s)};
}

Result<SignedAssertion> OIDCProvider::SignAssertion(const base::Context& ctx, std::string_view org_id,
                                                    std::string_view slug, std::string_view audience,
                                                    const AssertionClaims& c) {
  KM_ASSIGN_OR_RETURN(auto s, activeSigner(ctx, org_id, "RS256"));
  const std::int64_t now = unixSeconds(store_.Now());
  const std::int64_t exp = now + kAssertionLifetime.count();
  json::object claims;
  claims["iss"] = Issuer(slug);
  claims["aud"] = audience;
  claims["iat"] = now;
  claims["nbf"] = now - kAssertionSkew.count();
  claims["exp"] = exp;
  claims["sub"] = c.Subject;
  if (!c.Email.empty()) claims["email"] = c.Email;
  if (!c.Name.empty()) claims["name"] = c.Name;
  if (!c.Groups.empty()) {
    json::array groups;
    for (const auto& g : c.Groups) groups.emplace_back(g);
    claims["groups"] = std::move(groups);
  }
  if (!c.Org.empty()) claims["org"] = c.Org;
  if (!c.Device.empty()) claims["device"] = c.Device;
  claims["via"] = c.Via;
  KM_ASSIGN_OR_RETURN(std::string token, s->Key->Sign(s->KeyID, "JWT", json::serialize(claims)));
  return SignedAssertion{std::move(token), base::TimePoint(std::chrono::seconds(exp))};
}

Status OIDCProvider::rotateSigningKey(const base::Context& ctx, std::string_view org_id, std::string_view alg,
                                      const audit::Actor& actor) {
  KM_ASSIGN_OR_RETURN(signingKeyMaterial made, makeKeyMaterial(store_.Box, alg));
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(org_id);
    auto current = q.GetActiveSigningKey(ctx, alg);
    if (current) {
      KM_TRY(q.SetSigningKeyStatus(ctx, {.Status = std::string(kVerifyOnly),
                                         .UpdatedAt = tx.NowMillis(),
                                         .OrgID = std::string(org_id),
                                         .ID = current->ID}));
    } else if (!current.error().Is(db::kNoRows)) {
      return base::Fail(current.error());
    }
    KM_ASSIGN_OR_RETURN(auto row, createSigningKey(ctx, tx, org_id, alg, &made));
    return audit::Org(ctx, tx, org_id, actor, "signing_key.rotate", "signing_key", row.ID,
                      {{"alg", std::string(alg)}});
  });
}

Status OIDCProvider::RotateSigningKey(const base::Context& ctx, const authn::Principal& p,
                                      std::string_view alg) {
  if (!signingAlg(alg)) return base::Fail(ErrBadRequest("invalid_signing_alg", "alg", "algorithm must be RS256 or ES256"));
  return rotateSigningKey(ctx, p.OrgID, alg, p.Actor());
}

void OIDCProvider::RotateSigningKeys(const base::Context& ctx) {
  const std::int64_t now = ms(store_.Now());
  auto orgs = store_.Instance().ListOrgs(ctx);
  if (!orgs) return;
  for (const auto& org : *orgs) {
    auto keys = store_.Org(org.ID).ListSigningKeys(ctx);
    if (!keys) continue;
    for (const auto& k : *keys) {
      if (k.Status == kActive && now - k.CreatedAt > kSigningKeyLifetime.count()) {
        if (Status st = rotateSigningKey(ctx, org.ID, k.Alg, audit::SystemActor()); !st) {
          log_.Warn("rotate signing key", {{"org", org.ID}, {"err", st.error()}});
        }
      } else if (k.Status == kVerifyOnly && now - k.UpdatedAt > kSigningKeyGrace.count()) {
        Status st = store_.Write(ctx, [&](store::Tx& tx) -> Status {
          KM_TRY(tx.Org(org.ID).SetSigningKeyStatus(
              ctx, {.Status = std::string(kRetired), .UpdatedAt = tx.NowMillis(), .OrgID = org.ID, .ID = k.ID}));
          tx.Emit(events::kOrgSigningKeys, org.ID, "");
          return audit::Org(ctx, tx, org.ID, audit::SystemActor(), "signing_key.retire", "signing_key", k.ID,
                            {{"alg", k.Alg}});
        });
        if (!st) log_.Warn("retire signing key", {{"org", org.ID}, {"err", st.error()}});
      }
    }
  }
}

}  // namespace kestramar::core
