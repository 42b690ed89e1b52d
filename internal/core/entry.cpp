/*
 * Issues short-lived entry codes, exchanges them for sessions, and checks those sessions later.
 * IssueEntryCode stores a row under a hash of the code; RedeemEntryCode recomputes the hash,
 * deletes that row and creates the session in one transaction; EntrySession finds the session by
 * its id and verifies the secret against the stored hash. The code and session rows carry the
 * organisation, user and domain, so the later steps take these from the row and not from the
 * caller.
 */
#include "internal/core/entry.h"

#include <chrono>

#include "internal/audit/audit.h"
#include "internal/core/certificates.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/dns.h"
#include "internal/db/sqlcgen/entry.h"
#include "internal/db/sqlcgen/entry_lookup.h"
#include "internal/db/sqlcgen/settings.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "internal/store/store.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace {

constexpr std::chrono::seconds kEntryCodeTTL{60};
// A session's last-seen time moves forward at most this often.
constexpr std::chrono::minutes kTouchEvery{5};

// Refusals of codes and sessions share this one failure, so the answer does not tell an expired
// token from a wrong secret or a foreign domain.
base::Failure sessionInvalid() { return controlproto::ToFailure(ErrSessionInvalid()); }

// Folds only ASCII letters, independent of the locale, and compares other bytes exactly. The
// length test also keeps b[i] in range.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string entryCodeID(std::string_view /*kind*/, std::string_view id, std::string_view secret) {
  std::string input;
  input.reserve(id.size() + 1 + secret.size());
  input.append(id).append(".").append(secret);
  return base::HexEncode(secrets::HashSecret(input));
}

// The result points into the caller's characters and must not outlive them.
std::string_view withoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// The code's text is returned only after its row is committed. The row holds just the hash, so a
// lost code cannot be read back from it.
base::Result<std::string> Certificates::IssueEntryCode(const base::Context& ctx, std::string_view org_id,
                                            std::string_view user_id, std::string_view domain_id) {
  const secrets::Token code = secrets::NewToken(kEntryCodeKind);
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    return tx.Org(org_id).CreateEntryCode(ctx, {.ID = entryCodeID(code.kind, code.id, code.secret),
                                                .OrgID = std::string(org_id),
                                                .UserID = std::string(user_id),
                                                .DomainID = std::string(domain_id),
                                                .ExpiresAt = ms(tx.Now + kEntryCodeTTL),
                                                .CreatedAt = tx.NowMillis()});
  }));
  return code.Text();
}

base::Result<EntryLogin> Certificates::RedeemEntryCode(const base::Context& ctx, std::string_view code_text,
                                            std::string_view domain) {
  // A token of another kind stops here, before any database work.
  auto code = secrets::ParseToken(code_text, kEntryCodeKind);
  if (!code) return base::Fail(sessionInvalid());
  EntryLogin login;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
    // Deleting the row is what uses the code up; every refusal below rolls
    // the deletion back, so a refused code stays good for its own domain.
    auto row = tx.Auth().GetEntryCodeByID(ctx, entryCodeID(code->kind, code->id, code->secret));
    if (!row) return base::Fail(sessionInvalid());
    auto q = tx.Org(row->OrgID);
    auto deleted = q.DeleteEntryCode(ctx, row->ID);
    // Requiring exactly one deleted row makes the row itself the guard against double use: a
    // redemption that deletes nothing opens no session.
    if (!deleted || *deleted != 1) return base::Fail(sessionInvalid());
    auto d = q.GetDomain(ctx, row->DomainID);
    if (!d || !equalFold(withoutFinalDot(domain), d->FQDN)) return base::Fail(sessionInvalid());
    // The expiry moment itself still counts: with ExpiresAt at 60000, a redemption at 60000 passes
    // and one at 60001 is refused.
    if (row->ExpiresAt < tx.NowMillis()) return base::Fail(sessionInvalid());
    KM_ASSIGN_OR_RETURN(const sqlcgen::OrgSetting settings, q.GetOrgSettings(ctx));
    const secrets::Token session = secrets::NewToken(kEntrySessionKind);
    // The end is fixed from the setting as it stands now and stored with the session.
    const base::TimePoint expires = tx.Now + std::chrono::seconds(settings.SessionTTLS);
    KM_TRY(q.CreateEntrySession(ctx, {.ID = session.id,
                                      .OrgID = row->OrgID,
                                      .UserID = row->UserID,
                                      .DomainID = row->DomainID,
                                      .TokenHash = secrets::HashSecret(session.secret),
                                      .CreatedAt = tx.NowMillis(),
                                      .ExpiresAt = ms(expires)}));
    KM_TRY(audit::Org(ctx, tx, row->OrgID, audit::Actor{"user", row->UserID, "", "", ""},
                      "entry_session.create", "domain", d->ID, {{"fqdn", d->FQDN}}));
    // Expires goes through ms and back so that it equals the whole-millisecond value EntrySession
    // later reads from the row.
    login = EntryLogin{row->OrgID, row->UserID, row->DomainID, session.Text(), FromMs(ms(expires))};
    return base::Ok();
  }));
  return login;
}

base::Result<EntryLogin> Certificates::EntrySession(const base::Context& ctx, std::string_view token, std::string_view host) {
  auto parsed = secrets::ParseToken(token, kEntrySessionKind);
  if (!parsed) return base::Fail(sessionInvalid());
  auto row = store_.Auth().GetEntrySessionByID(ctx, parsed->id);
  if (!row) return base::Fail(sessionInvalid());
  const std::int64_t now = ms(store_.Now());
  if (!secrets::VerifySecret(parsed->secret, row->TokenHash.value_or("")) || row->RevokedAt.has_value() ||
      row->ExpiresAt < now) {
    return base::Fail(sessionInvalid());
  }
  // The domain is read at each check, so a session stops working once its domain is gone, and its
  // token is no use on another host.
  auto d = store_.Org(row->OrgID).GetDomain(ctx, row->DomainID);
  if (!d || !equalFold(withoutFinalDot(host), d->FQDN)) return base::Fail(sessionInvalid());
  constexpr std::int64_t touch_every = std::chrono::milliseconds(kTouchEvery).count();
  std::int64_t last_seen = row->LastSeenAt;
  // With a last-seen time of 0, a check at 300000 writes nothing and one at 300001 does, so
  // frequent checks mostly cost reads alone.
  if (last_seen + touch_every < now) {
    // Only a hint for administrators: a failed refresh leaves the check good.
    std::int64_t touched = last_seen;
    const base::Status st = store_.Write(ctx, [&](store::Tx& tx) -> base::Status {
      touched = tx.NowMillis();
      return tx.Org(row->OrgID).TouchEntrySession(ctx, {.LastSeenAt = touched, .OrgID = row->OrgID, .ID = row->ID});
    });
    // Only a committed write moves last_seen. After a failed one TouchAfter still derives from the
    // old time, and the next check tries again.
    if (st) last_seen = touched;
    base::IgnoreFailure(st, "the last-seen time of an entry session is advisory");
  }
  return EntryLogin{row->OrgID, row->UserID, row->DomainID, "", FromMs(row->ExpiresAt),
                    FromMs(last_seen + touch_every)};
}

}  // namespace kestramar::core
