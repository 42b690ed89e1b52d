/*
 * Keeps the state of a sign-in between requests as a sealed JSON record in the database. A save
 * turns the record into JSON, seals it under a binding made from the row id and puts the row; a
 * load reads the row, opens the state under the same binding and decodes it. Ids come from hashing
 * a kind and a value, for sign-ins the browser binding of the context. A row that is missing,
 * expired or cannot be opened leads to one and the same answer, while database and decoding
 * failures pass through as they are.
 */
#include "internal/core/ceremony.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/core/browser.h"
#include "internal/core/core.h"
#include "internal/core/errors.h"
#include "internal/core/json_members.h"
#include "internal/db/dbtx.h"
#include "internal/db/sqlcgen/auth.h"
#include "internal/secrets/box.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {
namespace json = boost::json;
namespace {

// A plain failure without a domain code, so callers see a fault of the server and not an expired
// login.
base::Failure Malformed(std::string_view what) { return base::Failure(fmt::format("ceremony: {}", what)); }

// One builder for the different causes in loadCeremony, so the answer does not tell which of them
// applied.
base::Failure NoCeremony() {
  return Error{400, "no_ceremony", "the login expired; start again", ""}.ToFailure();
}

// The string member `key` into `out`; an absent member leaves `out` empty.
base::Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  if (!readString(o, key, out)) return base::Fail(Malformed(fmt::format("\"{}\" is not a string", key)));
  return base::Ok();
}

// Members left out when empty.
void PutString(json::object& o, std::string_view key, const std::string& value) { putString(o, key, value, true); }

}  // namespace

// Boost.JSON keeps members in the order of insertion, so the order of these calls is the order in
// the stored text.
base::Result<std::string> ceremonyJSON(const ceremony& c) {
  json::object o;
  o.emplace("stage", c.Stage);
  PutString(o, "orgId", c.OrgID);
  PutString(o, "userId", c.UserID);
  if (!c.Candidates.empty()) {
    json::array candidates;
    candidates.reserve(c.Candidates.size());
    for (const ceremonyCandidate& k : c.Candidates) {
      json::object one;
      one.emplace("orgId", k.OrgID);
      one.emplace("userId", k.UserID);
      candidates.emplace_back(std::move(one));
    }
    o.emplace("candidates", std::move(candidates));
  }
  PutString(o, "slug", c.Slug);
  PutString(o, "returnTo", c.ReturnTo);
  PutString(o, "authRequest", c.AuthRequest);
  if (c.WebAuthn) {
    boost::system::error_code ec;
    // The session data is embedded as a nested value, not as a quoted string. Its text is written
    // anew in this process: {"a": 1} comes back from a load as {"a":1}.
    json::value webauthn = json::parse(*c.WebAuthn, ec);
    if (ec) return base::Fail(Malformed(fmt::format("the WebAuthn session data is not JSON: {}", ec.message())));
    o.emplace("webauthn", std::move(webauthn));
  }
  PutString(o, "totpSecret", c.TOTPSecret);
  return json::serialize(o);
}

base::Result<ceremony> decodeCeremony(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return base::Fail(Malformed(fmt::format("not JSON: {}", ec.message())));
  const json::object* o = v.if_object();
  if (!o) return base::Fail(Malformed("not a JSON object"));
  ceremony c;
  // ReadString accepts an absent member, so a required one needs its own check for presence.
  if (!o->contains("stage")) return base::Fail(Malformed("\"stage\" is missing"));
  KM_TRY(ReadString(*o, "stage", c.Stage));
  KM_TRY(ReadString(*o, "orgId", c.OrgID));
  KM_TRY(ReadString(*o, "userId", c.UserID));
  if (const json::value* list = o->if_contains("candidates")) {
    const json::array* items = list->if_array();
    if (!items) return base::Fail(Malformed("\"candidates\" is not an array"));
    for (const json::value& item : *items) {
      const json::object* one = item.if_object();
      // Both ids must be present but may be empty strings, which matches what ceremonyJSON writes.
      if (!one || !one->contains("orgId") || !one->contains("userId")) {
        return base::Fail(Malformed("a candidate lacks \"orgId\" or \"userId\""));
      }
      ceremonyCandidate k;
      KM_TRY(ReadString(*one, "orgId", k.OrgID));
      KM_TRY(ReadString(*one, "userId", k.UserID));
      c.Candidates.push_back(std::move(k));
    }
  }
  KM_TRY(ReadString(*o, "slug", c.Slug));
  KM_TRY(ReadString(*o, "returnTo", c.ReturnTo));
  KM_TRY(ReadString(*o, "authRequest", c.AuthRequest));
  // Presence decides, not content: an empty object becomes the text "{}", while an absent member
  // leaves the optional unset.
  if (const json::value* webauthn = o->if_contains("webauthn")) c.WebAuthn = json::serialize(*webauthn);
  KM_TRY(ReadString(*o, "totpSecret", c.TOTPSecret));
  return c;
}

std::string ceremonyID(std::string_view kind, std::string_view value) {
  std::string input;
  input.reserve(kind.size() + 1 + value.size());
  // The zero byte keeps the parts apart. Without it, "browser" with "x" and "browserx" with an
  // empty value would both hash "browserx".
  input.append(kind).push_back('\0');
  input.append(value);
  return labelledHash(kCeremonyIDLabel, input);
}

base::Result<std::string> browserCeremonyID(const base::Context& ctx) {
  const std::string_view binding = browserBinding(ctx);
  // The check needs just the context, so a request without a binding is refused before the
  // database is touched.
  if (binding.empty()) return base::Fail(ErrBadRequest("no_browser", "", "logins must start in a browser"));
  return ceremonyID(kCeremonyBrowser, binding);
}

// Table, column and row id all enter the binding, so a state moved to another row does not open
// there. Changing one of them would make the stored states unreadable.
std::string ceremonySealBinding(std::string_view id) { return secrets::SealBinding("login_ceremonies", "state", id); }

Result<ceremony> Service::loadCeremony(const base::Context& ctx, std::string_view id) {
  const std::int64_t now = ms(Store.Now());
  // The time goes into the query, which leaves out expired rows; a row whose expiry equals Now is
  // already gone for the caller.
  auto row = Store.Auth().GetLoginCeremony(ctx, {.ID = std::string(id), .Now = now});
  if (!row) {
    if (row.error().Is(db::kNoRows)) return base::Fail(NoCeremony());
    return base::Fail(row.error());
  }
  if (!row->State) return base::Fail(NoCeremony());
  // A state that does not open under this id (copied from another row, or
  // changed) is no ceremony; one that opens but does not decode is a fault.
  auto plain = Store.Box.Open(*row->State, ceremonySealBinding(row->ID));
  if (!plain) return base::Fail(NoCeremony());
  return decodeCeremony(*plain);
}

// Runs in the caller's transaction, so the new state can be committed together with the caller's
// other writes.
Status Service::saveCeremony(const base::Context& ctx, store::Tx& tx, std::string_view id, const ceremony& c) {
  const std::int64_t now = tx.NowMillis();
  // A failed purge must not stop the sign-in. The purge spares a row that expires exactly now,
  // although a load no longer returns it.
  base::IgnoreFailure(tx.Auth().DeleteExpiredLoginCeremonies(ctx, now),
                      "expired ceremonies also go with the next save and the housekeeping");
  KM_ASSIGN_OR_RETURN(const std::string text, ceremonyJSON(c));
  // Putting a row under an existing id replaces it, and both times start again from this save: the
  // expiry is now + 600000 ms.
  return tx.Auth().PutLoginCeremony(ctx, {.ID = std::string(id),
                                          .State = tx.Box().Seal(text, ceremonySealBinding(id)),
                                          .CreatedAt = now,
                                          .ExpiresAt = now + std::chrono::milliseconds(kCeremonyTTL).count()});
}

// For callers without a transaction of their own.
Status Service::putCeremony(const base::Context& ctx, std::string_view id, const ceremony& c) {
  return Store.Write(ctx, [&](store::Tx& tx) { return saveCeremony(ctx, tx, id, c); });
}

}  // namespace kestramar::core
