/*
 * Signs identity assertions and reuses one already signed in the same second. signAssertion builds
 * a key from the inputs, asks find, and on a miss signs and hands the result to keep. The map
 * belongs to one second at a time, and mu_ guards both; the signing itself runs outside that lock.
 */
#include "internal/control/assertion_memo.h"

#include <chrono>

#include "internal/control/control_server.h"
#include "internal/core/core.h"
#include "internal/core/oidc_provider.h"
#include "internal/store/store.h"

namespace kestramar::control {

namespace {
// Each part with its length first, so that no two inputs join to one key.
void append(std::string& out, std::string_view part) {
  // The parts "ab" and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc".
  out += std::to_string(part.size());
  out += ':';
  out += part;
}
}  // namespace

std::string assertionMemo::keyOf(std::string_view org_id, std::string_view issuer, std::string_view audience,
                                 const core::AssertionClaims& claims) {
  std::string key;
  for (std::string_view part : {org_id, issuer, audience, std::string_view(claims.Subject),
                                std::string_view(claims.Email), std::string_view(claims.Name),
                                std::string_view(claims.Org), std::string_view(claims.Device),
                                std::string_view(claims.Via)})
    append(key, part);
  append(key, std::to_string(claims.Groups.size()));
  // Groups go in as they are ordered, so the same groups in another order make a separate entry.
  for (const std::string& g : claims.Groups) append(key, g);
  return key;
}

std::optional<core::SignedAssertion> assertionMemo::find(const std::string& key, std::string_view key_id,
                                                         std::int64_t second) {
  std::lock_guard lk(mu_);
  if (second != second_) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.keyID != key_id) return std::nullopt;
  return it->second.signed_;
}

void assertionMemo::keep(std::string key, std::string key_id, std::int64_t second,
                         const core::SignedAssertion& signed_) {
  std::lock_guard lk(mu_);
  // A slow signer may arrive after the memo has moved on; its older second must not wipe the newer
  // entries.
  if (second < second_) return;
  if (second > second_) {
    entries_.clear();
    second_ = second;
  }
  // A full memo still replaces a key it holds, for instance when the signing key changed within
  // the second.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) return;
  entries_.insert_or_assign(std::move(key), entry{std::move(key_id), signed_});
}

base::Result<core::SignedAssertion> ControlServer::signAssertion(const base::Context& c, std::string_view org_id,
                                                                std::string_view slug, std::string_view audience,
                                                                const core::AssertionClaims& claims) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  KM_ASSIGN_OR_RETURN(auto active, svc.OIDCProvider().OrgSigner(c, org_id, "RS256"));
  std::string key = assertionMemo::keyOf(org_id, svc.OIDCProvider().Issuer(slug), audience, claims);
  const std::int64_t now = duration_cast<seconds>(st.Now().time_since_epoch()).count();
  if (auto kept = assertions.find(key, active.first, now)) return std::move(*kept);
  KM_ASSIGN_OR_RETURN(core::SignedAssertion signed_,
                      svc.OIDCProvider().SignAssertion(c, org_id, slug, audience, claims));
  // The second the token was issued in, which may be later than `now`.
  const std::int64_t issued =
      duration_cast<seconds>((signed_.ExpiresAt - core::kAssertionLifetime).time_since_epoch()).count();
  // Kept only when the key it was signed with is still the active one.
  auto after = svc.OIDCProvider().OrgSigner(c, org_id, "RS256");
  if (after && after->first == active.first) assertions.keep(std::move(key), std::move(active.first), issued, signed_);
  return signed_;
}

}  // namespace kestramar::control
