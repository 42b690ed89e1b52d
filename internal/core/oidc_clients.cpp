/*
 * Manages an organisation's OIDC clients, their secrets, and the instance's OIDC crypto key. A
 * save runs in one write: the input is normalised and checked, turned into columns, its subjects
 * and resource link are brought in line, and an event and an audit row are added. Reading goes the
 * other way: rows are rebuilt into the same input record, which the views, the runtime form and
 * the access policy are made from. A client secret is a token that carries the client's row id;
 * only its hash is stored, so the text can be had solely from the call that created it.
 */
#include "internal/core/oidc_clients.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <set>

#include "internal/audit/audit.h"
#include "internal/core/errors.h"
#include "internal/core/helpers.h"
#include "internal/core/oidc_provider.h"
#include "internal/db/sqlcgen/device_checks.h"
#include "internal/db/sqlcgen/instance_settings.h"
#include "internal/db/sqlcgen/orgs.h"
#include "internal/db/sqlcgen/resources.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/db/sqlcgen/users.h"
#include "internal/events/events.h"
#include "internal/secrets/box.h"
#include "internal/secrets/ids.h"
#include "internal/secrets/random.h"
#include "internal/secrets/tokens.h"
#include "internal/store/scopes.h"
#include "platform/base/encoding.h"

namespace kestramar::core {

using base::Result;
using base::Status;

namespace json = boost::json;

namespace {

constexpr std::string_view kConfidential = "confidential";
constexpr std::string_view kPublic = "public";
constexpr std::string_view kOIDCClient = "OIDC client";
// Used when the input names no scopes. offline_access is known but not among these, so a client
// gets it only by asking for it.
const std::vector<std::string> kDefaultScopes = {"openid", "profile", "email", "groups"};
const std::set<std::string, std::less<>> kKnownScopes = {"openid", "profile", "email", "groups", "offline_access"};
// Lifetimes are in seconds: by default one hour for ID and access tokens and 30 days for refresh
// tokens. The lower limit of 5 minutes is shared; the upper ones are 24 hours and 90 days.
constexpr std::int64_t kDefaultTokenTTL = 3600;
constexpr std::int64_t kDefaultRefreshTTL = 2592000;
constexpr std::int64_t kMinTTL = 300;
constexpr std::int64_t kMaxTokenTTL = 86400;
constexpr std::int64_t kMaxRefreshTTL = 7776000;
constexpr std::int64_t kMinSessionAge = 60;
constexpr std::size_t kMaxGroupsClaim = 64;
// Used both to make the instance's crypto key and to check the length of a stored one, so a change
// here would make an existing key fail that check.
constexpr std::size_t kCryptoKeyBytes = 32;

// Whole seconds as hours, minutes and seconds: "5m0s", "24h0m0s".
std::string durationText(std::int64_t s) {
  // Hours are the largest unit, so the 90-day limit of 7776000 seconds reads "2160h0m0s". Leading
  // zero units are left out: 45 gives "45s".
  const std::int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points. "é"
// is C3 A9: C3 counts, A9 does not, so the length is 1. It does not check that the text is valid
// UTF-8.
std::size_t utf8Length(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Zero stands for "not given" and is replaced by the fallback in the caller's own field, so the
// stored row holds the real lifetime. Both limits are allowed values: 300 passes and 299 is
// refused.
base::Status ttl(std::int64_t& value, std::int64_t fallback, std::int64_t max, std::string_view field) {
  if (value == 0) value = fallback;
  if (value < kMinTTL || value > max) {
    return base::Fail(ErrBadRequest("invalid_token_ttl", field, "lifetime must be between {} and {}",
                                    durationText(kMinTTL), durationText(max)));
  }
  return base::Ok();
}

// Overwrites each entry with its trimmed form and stops at the first bad one, leaving the rest
// unchecked. An empty list passes, so a caller that needs an entry has to test for that itself.
base::Status uris(std::vector<std::string>& list, std::string_view field, bool other_schemes) {
  for (auto& u : list) {
    KM_ASSIGN_OR_RETURN(u, validURI(field, u, other_schemes));
  }
  return base::Ok();
}

std::string jsonList(const std::vector<std::string>& v) { return jsonStr(v); }

// A subject row keeps its target in one of three nullable columns, and the filled one tells the
// type. With none filled the type is empty.
std::string subjectType(const sqlcgen::OidcClientSubject& s) {
  if (s.UserID) return "user";
  if (s.TeamID) return "team";
  if (s.TeamRoleID) return "team_role";
  return "";
}

// Looks at the columns in the same order as subjectType, which keeps the type and the id of a row
// taken from the same column.
std::string subjectID(const sqlcgen::OidcClientSubject& s) {
  return s.UserID.value_or(s.TeamID.value_or(s.TeamRoleID.value_or("")));
}

// Called after validation, so the audit row shows the normalised values. It records a selection:
// scopes, lifetimes and subjects are not in it.
audit::Details clientDetails(const OIDCClientInput& in) {
  audit::Value::List redirect;
  for (const auto& u : in.RedirectURIs) redirect.emplace_back(u);
  return {{"name", in.Name},
          {"type", in.Type},
          {"redirect_uris", std::move(redirect)},
          {"silent_login", in.SilentLogin},
          {"require_fresh_interactive", in.RequireFreshInteractive},
          {"nonce_optional", in.NonceOptional},
          {"resource_id", in.ResourceID}};
}

// AuthenticateOIDCClient answers with this one failure whether the client is unknown, public or
// given a wrong secret, so the reply does not tell which ids exist.
base::Failure invalidClient() { return ErrUnauthorized("invalid_client", "invalid client credentials"); }

// The columns a save writes from the input, alike for a new client and a
// changed one; the caller adds the row's keys, its type and its times.
template <class Params>
Params clientColumns(const OIDCClientInput& in) {
  // Works for the create and the update parameters alike because both have fields of these names;
  // a column added here must exist in both. It must run after validation, since it copies the
  // values as they stand.
  Params p;
  p.Name = in.Name;
  p.RedirectUris = jsonList(in.RedirectURIs);
  p.PostLogoutRedirectUris = jsonList(in.PostLogoutRedirectURIs);
  p.BackchannelLogoutUri = in.BackchannelLogoutURI;
  p.AllowedScopes = jsonList(in.Scopes);
  p.ClaimMapping = oidcClaimMappingJSON(in.Claims);
  // Flags are stored as 0 or 1, and oidcClientInput takes only 1 as true.
  p.SilentLogin = in.SilentLogin ? 1 : 0;
  p.RequireFreshInteractive = in.RequireFreshInteractive ? 1 : 0;
  p.NonceOptional = in.NonceOptional ? 1 : 0;
  p.MaxSessionAgeS = in.MaxSessionAgeS;
  p.DeviceCheckID = nullStr(in.DeviceCheckID);
  p.SigningAlg = in.SigningAlg;
  p.IDTokenTtlS = in.IDTokenTTLS;
  p.AccessTokenTtlS = in.AccessTokenTTLS;
  p.RefreshTokenTtlS = in.RefreshTokenTTLS;
  return p;
}

}  // namespace

// The key "groupsClaim" is written only when a name is set, and parseOIDCClaimMapping leaves the
// name empty when the key is missing, so a mapping survives the round trip.
std::string oidcClaimMappingJSON(const OIDCClaimMapping& m) {
  json::object o{{"email", m.Email}, {"name", m.Name}, {"groups", m.Groups}};
  if (!m.GroupsClaim.empty()) o["groupsClaim"] = m.GroupsClaim;
  return json::serialize(o);
}

// Never fails: text that is not JSON, or not an object, gives a default mapping. In an object,
// unknown keys are ignored and a value of the wrong type counts as missing.
OIDCClaimMapping parseOIDCClaimMapping(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.as_object();
  OIDCClaimMapping m;
  // Only a JSON true sets a flag; a missing key, 1 or "true" all give false.
  auto flag = [&](std::string_view k) {
    auto it = o.find(k);
    return it != o.end() && it->value().is_bool() && it->value().as_bool();
  };
  m.Email = flag("email");
  m.Name = flag("name");
  m.Groups = flag("groups");
  if (auto it = o.find("groupsClaim"); it != o.end() && it->value().is_string()) {
    m.GroupsClaim = std::string(it->value().as_string());
  }
  return m;
}

// Returns the trimmed text as entered, not a normalised form. The input may be any URI reference
// at first, so a relative one such as "/cb" parses and is then refused for its missing scheme.
// With other_schemes set, "app:/cb" is accepted too.
base::Result<std::string> validURI(std::string_view field, std::string_view text, bool other_schemes) {
  const std::string trimmed(base::TrimSpace(text));
  // The parsed result refers to the characters of `trimmed`, which therefore has to stay alive and
  // unchanged while `u` is used.
  auto u = boost::urls::parse_uri_reference(trimmed);
  if (trimmed.empty() || !u || !u->has_scheme() || u->has_fragment()) {
    return base::Fail(ErrBadRequest("invalid_uri", field, "{} is not an absolute URI without fragment",
                                    base::Quote(trimmed)));
  }
  // Schemes are case-insensitive, so "HTTPS" has to count as a web scheme. The lowered copy serves
  // these comparisons only; the returned text keeps its case.
  const std::string scheme = lower(u->scheme());
  const bool web = scheme == "https" || scheme == "http";
  if (!web && !other_schemes) {
    return base::Fail(ErrBadRequest("invalid_uri", field, "{} must use http or https", base::Quote(trimmed)));
  }
  // Only web addresses need a host. "https:cb" parses and has a scheme but no authority, so it is
  // caught here.
  if (web && (!u->has_authority() || u->host().empty())) {
    return base::Fail(ErrBadRequest("invalid_uri", field, "{} has no host", base::Quote(trimmed)));
  }
  return trimmed;
}

// Normalises the members in place while checking them, so the caller must store this object after
// the call and not an earlier copy. The first failing step decides the error. After a failure some
// members may already have changed, so the object should not be saved.
base::Status OIDCClientInput::validate(const base::Context& ctx, const store::OrgQ& q, std::string_view,
                                       bool creating) {
  // 1. Name.
  Name = std::string(base::TrimSpace(Name));
  if (const std::size_t n = utf8Length(Name); n < 1 || n > 100) {
    return base::Fail(ErrBadRequest("invalid_name", "name", "name must be 1-100 characters"));
  }
  // 2. Type.
  if (creating && Type.empty()) Type = std::string(kConfidential);
  // An empty type is filled in above only on creation. For an update SaveOIDCClient has to put in
  // the stored type first, otherwise an absent one is refused here.
  if (Type != kConfidential && Type != kPublic) {
    return base::Fail(ErrBadRequest("invalid_client_type", "type", "type must be confidential or public"));
  }
  const bool native = Type == kPublic;
  // 3, 4, 5. URIs; other schemes only for the native applications of public clients.
  if (RedirectURIs.empty()) {
    return base::Fail(ErrBadRequest("redirect_uri_required", "redirectUris", "at least one redirect URI is required"));
  }
  KM_TRY(uris(RedirectURIs, "redirectUris", native));
  KM_TRY(uris(PostLogoutRedirectURIs, "postLogoutRedirectUris", native));
  // A blank value means that there is no such endpoint. A given one must be a web address even for
  // a public client, unlike the two lists above.
  BackchannelLogoutURI = std::string(base::TrimSpace(BackchannelLogoutURI));
  if (!BackchannelLogoutURI.empty()) {
    KM_ASSIGN_OR_RETURN(BackchannelLogoutURI, validURI("backchannelLogoutUri", BackchannelLogoutURI, false));
  }
  // 6. Scopes.
  if (Scopes.empty()) Scopes = kDefaultScopes;
  for (const auto& s : Scopes) {
    if (!kKnownScopes.contains(s)) {
      return base::Fail(ErrBadRequest("invalid_scope", "scopes", "unknown scope {}", base::Quote(s)));
    }
  }
  if (std::find(Scopes.begin(), Scopes.end(), "openid") == Scopes.end()) {
    return base::Fail(ErrBadRequest("invalid_scope", "scopes", "the scope openid is required"));
  }
  // std::unique removes only equal neighbours, so the sort has to come first: profile, openid,
  // openid becomes openid, profile. The stored order is thus alphabetical, not the order of the
  // input.
  std::sort(Scopes.begin(), Scopes.end());
  Scopes.erase(std::unique(Scopes.begin(), Scopes.end()), Scopes.end());
  // 7. The name of the groups claim.
  Claims.GroupsClaim = std::string(base::TrimSpace(Claims.GroupsClaim));
  // An empty name is allowed and means that none was chosen. The limit of 64 is in bytes, whereas
  // the client's name is measured in characters.
  if (!Claims.GroupsClaim.empty() &&
      (Claims.GroupsClaim.size() > kMaxGroupsClaim || Claims.GroupsClaim.find_first_of(" \t\"") != std::string::npos)) {
    return base::Fail(ErrBadRequest("invalid_claim", "claims", "invalid groups claim name"));
  }
  // 8. Maximum session age.
  if (MaxSessionAgeS && *MaxSessionAgeS < kMinSessionAge) {
    // An absent age skips this check, but a given 0 is refused. That keeps 0 free for
    // OIDCClientPolicy, where it stands for an absent age.
    return base::Fail(ErrBadRequest("invalid_max_session_age", "maxSessionAgeS",
                                    "the maximum session age must be at least 60 seconds"));
  }
  // 9. Signing algorithm.
  if (SigningAlg.empty()) SigningAlg = "RS256";
  if (SigningAlg != "RS256" && SigningAlg != "ES256") {
    return base::Fail(ErrBadRequest("invalid_signing_alg", "signingAlg", "signing algorithm must be RS256 or ES256"));
  }
  // 10, 11, 12. Lifetimes.
  KM_TRY(ttl(IDTokenTTLS, kDefaultTokenTTL, kMaxTokenTTL, "idTokenTtlS"));
  KM_TRY(ttl(AccessTokenTTLS, kDefaultTokenTTL, kMaxTokenTTL, "accessTokenTtlS"));
  KM_TRY(ttl(RefreshTokenTTLS, kDefaultRefreshTTL, kMaxRefreshTTL, "refreshTokenTtlS"));
  // 13. Device check.
  if (!DeviceCheckID.empty() && !q.GetDeviceCheck(ctx, DeviceCheckID)) {
    return base::Fail(ErrBadRequest("invalid_device_check", "deviceCheckId", "unknown device check"));
  }
  // 14. Subjects.
  for (const auto& s : Subjects) KM_TRY(checkSubject(ctx, q, s.Type, s.ID, "subjects"));
  // 15. Resource.
  if (!ResourceID.empty()) {
    // The lookup goes through the organisation's own scope. A resource that cannot be read and one
    // of another kind get the same answer.
    auto r = q.GetResource(ctx, ResourceID);
    if (!r || r->Kind != "app") {
      return base::Fail(ErrBadRequest("invalid_resource", "resourceId", "sign-in belongs to apps"));
    }
    // A client has its access rules either on itself or on its resource. Allowing both would leave
    // two sets of subjects and posture for one sign-in.
    if (!Subjects.empty() || !DeviceCheckID.empty()) {
      return base::Fail(ErrBadRequest("client_access_from_app", "subjects",
                                      "a client of a resource takes subjects and posture from the resource's rules"));
    }
  }
  return base::Ok();
}

// Translates the stored settings into the form the policy code takes. Each subject becomes a
// record with one id field filled, chosen by its type; a type other than these three would give a
// record with no id, so the input should have passed validate.
policy::OIDCClient OIDCClientPolicy(const OIDCClientInput& in) {
  policy::OIDCClient c;
  c.Silent = in.SilentLogin;
  // The policy type has no "absent" for the age, so a missing value becomes 0 seconds.
  c.MaxSessionAge = in.MaxSessionAgeS ? std::chrono::seconds(*in.MaxSessionAgeS) : std::chrono::seconds(0);
  c.Posture = in.DeviceCheckID;
  c.Subjects.reserve(in.Subjects.size());
  for (const auto& s : in.Subjects) {
    policy::Subject p;
    if (s.Type == "user") {
      p.UserID = s.ID;
    } else if (s.Type == "team") {
      p.TeamID = s.ID;
    } else if (s.Type == "team_role") {
      p.RoleID = s.ID;
    }
    c.Subjects.push_back(std::move(p));
  }
  c.App = in.ResourceID;
  return c;
}

policy::OIDCClient OIDCClientRuntime::Policy() const { return OIDCClientPolicy(Input); }

// The inverse of what SaveOIDCClient writes. `subjects` and `links` may hold rows of the whole
// organisation; only those whose ClientID is this row's ID are taken, which lets ListOIDCClients
// read both lists once and reuse them for each client.
OIDCClientInput oidcClientInput(const sqlcgen::OidcClient& row, const std::vector<sqlcgen::OidcClientSubject>& subjects,
                                const std::vector<sqlcgen::OidcClientResource>& links) {
  OIDCClientInput in;
  in.Name = row.Name;
  in.Type = row.Type;
  in.RedirectURIs = JSONStrings(row.RedirectUris);
  in.PostLogoutRedirectURIs = JSONStrings(row.PostLogoutRedirectUris);
  in.BackchannelLogoutURI = row.BackchannelLogoutUri;
  in.Scopes = JSONStrings(row.AllowedScopes);
  in.Claims = parseOIDCClaimMapping(row.ClaimMapping);
  in.SilentLogin = row.SilentLogin == 1;
  in.RequireFreshInteractive = row.RequireFreshInteractive == 1;
  in.NonceOptional = row.NonceOptional == 1;
  in.MaxSessionAgeS = row.MaxSessionAgeS;
  in.DeviceCheckID = row.DeviceCheckID.value_or("");
  in.SigningAlg = row.SigningAlg;
  in.IDTokenTTLS = row.IDTokenTtlS;
  in.AccessTokenTTLS = row.AccessTokenTtlS;
  in.RefreshTokenTTLS = row.RefreshTokenTtlS;
  for (const auto& s : subjects) {
    if (s.ClientID == row.ID) in.Subjects.push_back({subjectType(s), subjectID(s)});
  }
  // The input has room for one resource, so if several links matched, the last would win.
  for (const auto& l : links) {
    if (l.ClientID == row.ID) in.ResourceID = l.ResourceID;
  }
  return in;
}

// A name that cannot be read stays empty instead of failing the whole view; type and id are still
// shown. A team role is named "Ops / lead", or by the role alone when its team cannot be read.
SubjectView OIDCProvider::subjectViewOf(const base::Context& ctx, const store::OrgQ& q, std::string_view,
                                        std::string_view type, std::string_view id) {
  SubjectView v{std::string(type), std::string(id), ""};
  if (type == "user") {
    if (auto u = q.GetUser(ctx, id)) v.Name = u->Email;
  } else if (type == "team") {
    if (auto t = q.GetTeam(ctx, id)) v.Name = t->Name;
  } else if (type == "team_role") {
    if (auto r = q.GetTeamRoleByID(ctx, id)) {
      auto t = q.GetTeam(ctx, r->TeamID);
      v.Name = t ? t->Name + " / " + r->Name : r->Name;
    }
  }
  return v;
}

// Reads the organisation's clients, subjects, sessions, links and resources once each and joins
// them in memory. Only the subjects' names are looked up one by one, so the cost grows with the
// number of subjects shown.
Result<std::vector<OIDCClientView>> OIDCProvider::ListOIDCClients(const base::Context& ctx,
                                                                  const authn::Principal& p) {
  auto q = store_.Org(p.OrgID);
  KM_ASSIGN_OR_RETURN(auto org, store_.Instance().GetOrg(ctx, p.OrgID));
  KM_ASSIGN_OR_RETURN(auto clients, q.ListOIDCClients(ctx));
  KM_ASSIGN_OR_RETURN(auto subjects, q.ListOIDCClientSubjects(ctx));
  KM_ASSIGN_OR_RETURN(auto sessions, q.ListActiveOIDCSessions(ctx));
  KM_ASSIGN_OR_RETURN(auto links, q.ListOIDCClientResources(ctx));
  KM_ASSIGN_OR_RETURN(auto resources, q.ListResources(ctx));
  const std::int64_t now = ms(store_.Now());
  // Sessions are counted by the client's row ID, not by its ClientID. The list may still hold
  // sessions that have run out; one that expires exactly now no longer counts.
  std::map<std::string, std::int64_t, std::less<>> active;
  for (const auto& s : sessions) {
    if (s.ExpiresAt > now) ++active[s.ClientID];
  }
  std::map<std::string, std::string, std::less<>> resource_names;
  for (const auto& r : resources) resource_names[r.ID] = r.Name;
  const std::string issuer = Issuer(org.Slug);
  std::vector<OIDCClientView> out;
  out.reserve(clients.size());
  for (const auto& c : clients) {
    OIDCClientView v;
    v.Input = oidcClientInput(c, subjects, links);
    v.ID = c.ID;
    v.ClientID = c.ClientID;
    v.Issuer = issuer;
    if (auto it = resource_names.find(v.Input.ResourceID); it != resource_names.end()) v.ResourceName = it->second;
    for (const auto& s : v.Input.Subjects) v.SubjectViews.push_back(subjectViewOf(ctx, q, p.OrgID, s.Type, s.ID));
    if (auto it = active.find(c.ID); it != active.end()) v.ActiveSessions = it->second;
    v.CreatedAt = FromMs(c.CreatedAt);
    v.UpdatedAt = FromMs(c.UpdatedAt);
    out.push_back(std::move(v));
  }
  return out;
}

// Builds the view of the whole organisation and picks one entry, so it costs as much as the list.
// An id from another organisation is simply not found.
Result<OIDCClientView> OIDCProvider::getOIDCClientView(const base::Context& ctx, const authn::Principal& p,
                                                       std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto all, ListOIDCClients(ctx, p));
  for (auto& v : all) {
    if (v.ID == id) return std::move(v);
  }
  return base::Fail(ErrNotFound(kOIDCClient));
}

// An empty `id` creates a client, any other changes that one. The returned text is the new secret
// and is empty when none was made: for a public client, or for an update that keeps the type. The
// caller must pass it on at once, as it cannot be read back.
Result<std::pair<std::string, OIDCClientView>> OIDCProvider::SaveOIDCClient(const base::Context& ctx,
                                                                            const authn::Principal& p,
                                                                            std::string_view id,
                                                                            OIDCClientInput in) {
  const bool creating = id.empty();
  const std::string& org = p.OrgID;
  std::string row_id(id);
  std::string secret_text;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    // Starts each run of the callback without a secret, so that what is returned belongs to the
    // run that was committed.
    secret_text.clear();
    auto q = tx.Org(org);
    bool type_changed = false;
    if (!creating) {
      KM_ASSIGN_OR_RETURN(auto current, notFound(q.GetOIDCClient(ctx, id), kOIDCClient));
      // Must come before the comparison: a type left out of an update means "unchanged" and must
      // not count as a change, which would replace the secret.
      if (in.Type.empty()) in.Type = current.Type;
      type_changed = in.Type != current.Type;
    }
    // Checked inside the write, so the subjects, device check and resource it looks up are read in
    // the same transaction that stores references to them.
    KM_TRY(in.validate(ctx, q, org, creating));
    KM_TRY(requireResourceOwner(ctx, q, p, in.ResourceID));
    const std::int64_t now = tx.NowMillis();
    // A new secret bound to the row id; only its verifier is stored.
    auto new_secret = [&]() -> db::Bytes {
      // Takes row_id by reference and sets secret_text as a side effect, so it may be called only
      // once row_id has its final value.
      const secrets::Token t = secrets::NewTokenWithID(kOIDCClientSecretKind, row_id);
      secret_text = t.Text();
      return secrets::HashSecret(t.secret);
    };
    constexpr std::string_view taken_code = "name_taken";
    constexpr std::string_view taken = "an OIDC client with this name exists";
    if (creating) {
      // The id has to exist before new_secret runs, because the token carries it and
      // oidcClientSecretMatches compares it with the row's.
      row_id = secrets::NewID();
      auto row = clientColumns<sqlcgen::CreateOIDCClientParams>(in);
      row.ID = row_id;
      row.OrgID = org;
      // The identifier the application presents, separate from the row's ID. The update branch
      // does not write it, so it stays the same through later changes.
      row.ClientID = secrets::RandomString(15);
      row.Type = in.Type;
      if (in.Type == kConfidential) row.SecretHash = new_secret();
      row.CreatedAt = now;
      KM_TRY(uniqueErr(q.CreateOIDCClient(ctx, row), taken_code, taken));
    } else {
      // These columns include neither the type nor the secret, so an ordinary update leaves the
      // present secret valid.
      auto row = clientColumns<sqlcgen::UpdateOIDCClientParams>(in);
      row.UpdatedAt = now;
      row.OrgID = org;
      row.ID = row_id;
      KM_TRY(uniqueErr(q.UpdateOIDCClient(ctx, row), taken_code, taken));
      // Becoming confidential makes a new secret; becoming public overwrites the old hash with an
      // empty one. Switching there and back therefore does not revive the earlier secret.
      if (type_changed) {
        db::Bytes hash;
        if (in.Type == kConfidential) hash = new_secret();
        KM_TRY(q.SetOIDCClientType(ctx, {.Type = in.Type, .SecretHash = hash, .UpdatedAt = now, .OrgID = org,
                                         .ID = row_id}));
      }
      // The list is replaced as a whole: old rows go, and the loop below writes the given ones. A
      // new client has no rows to remove.
      KM_TRY(q.DeleteOIDCClientSubjects(ctx, row_id));
    }
    for (const auto& s : in.Subjects) {
      KM_TRY(q.CreateOIDCClientSubject(ctx, {.ID = secrets::NewID(),
                                             .OrgID = org,
                                             .ClientID = row_id,
                                             .UserID = s.Type == "user" ? nullStr(s.ID) : std::nullopt,
                                             .TeamID = s.Type == "team" ? nullStr(s.ID) : std::nullopt,
                                             .TeamRoleID = s.Type == "team_role" ? nullStr(s.ID) : std::nullopt}));
    }
    // The link is set or removed on every save, so leaving the resource out of an update detaches
    // the client from it.
    if (!in.ResourceID.empty()) {
      KM_TRY(q.SetOIDCClientResource(
          ctx, {.ID = secrets::NewID(), .OrgID = org, .ClientID = row_id, .ResourceID = in.ResourceID}));
    } else {
      KM_TRY(q.DeleteOIDCClientResource(ctx, row_id));
    }
    // Event and audit row belong to the same write, and a failing audit row is the callback's
    // result, so the change is not kept without its record.
    tx.Emit(events::kOrgOIDCClients, org, row_id);
    return audit::Org(ctx, tx, org, p.Actor(), creating ? "oidc_client.create" : "oidc_client.update",
                      "oidc_client", row_id, clientDetails(in));
  }));
  auto view = getOIDCClientView(ctx, p, row_id);
  if (!view) {
    // The change is committed and its secret exists only here: hand it
    // back with what is known of the client rather than lose it.
    log_.Warn("oidc client: read back after save", {{"org", org}, {"client", row_id}, {"err", view.error()}});
    // Only the input and the row ID are filled; ClientID, issuer, names and times are missing, so
    // a caller cannot count on them in this case.
    OIDCClientView partial;
    partial.Input = std::move(in);
    partial.ID = row_id;
    return std::pair{std::move(secret_text), std::move(partial)};
  }
  return std::pair{std::move(secret_text), std::move(*view)};
}

// Replaces the hash in place, with no period in which both secrets work: the old one stops
// matching once the write is committed. The client's type and other settings stay as they are.
Result<std::string> OIDCProvider::RotateOIDCClientSecret(const base::Context& ctx, const authn::Principal& p,
                                                         std::string_view id) {
  // Made before the write but returned only after it has succeeded; on a failure the token is
  // dropped and the stored secret remains in force.
  const secrets::Token t = secrets::NewTokenWithID(kOIDCClientSecretKind, id);
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(p.OrgID);
    KM_ASSIGN_OR_RETURN(auto client, notFound(q.GetOIDCClient(ctx, id), kOIDCClient));
    if (client.Type == kPublic)
      return base::Fail(ErrBadRequest("public_client", "", "public clients have no secret"));
    KM_TRY(q.SetOIDCClientSecret(ctx, {.SecretHash = secrets::HashSecret(t.secret),
                                       .UpdatedAt = tx.NowMillis(),
                                       .OrgID = p.OrgID,
                                       .ID = client.ID}));
    tx.Emit(events::kOrgOIDCClients, p.OrgID, client.ID);
    return audit::Org(ctx, tx, p.OrgID, p.Actor(), "oidc_client.rotate_secret", "oidc_client", client.ID,
                      {{"name", client.Name}});
  }));
  return t.Text();
}

Status OIDCProvider::DeleteOIDCClient(const base::Context& ctx, const authn::Principal& p,
                                      std::string_view id) {
  return store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Org(p.OrgID);
    // Read first for two reasons: an unknown id becomes a not-found error, and the audit row needs
    // the name after the row is gone.
    KM_ASSIGN_OR_RETURN(auto client, notFound(q.GetOIDCClient(ctx, id), kOIDCClient));
    // Subjects, resource link, requests, sessions and tokens go with it.
    KM_TRY(q.DeleteOIDCClient(ctx, client.ID));
    tx.Emit(events::kOrgOIDCClients, p.OrgID, client.ID);
    return audit::Org(ctx, tx, p.OrgID, p.Actor(), "oidc_client.delete", "oidc_client", client.ID,
                      {{"name", client.Name}});
  });
}

// Joins a client row with its subjects and resource link. It reads through the caller's `q`, so
// inside a write it sees that write's state.
Result<OIDCClientRuntime> OIDCProvider::oidcClientRuntime(const base::Context& ctx, const store::OrgQ& q,
                                                          std::string_view, const sqlcgen::OidcClient& row) {
  KM_ASSIGN_OR_RETURN(auto subjects, q.ListOIDCClientSubjects(ctx));
  KM_ASSIGN_OR_RETURN(auto links, q.ListOIDCClientResources(ctx));
  return OIDCClientRuntime{row, oidcClientInput(row, subjects, links)};
}

// Finds the client by the identifier an application sends, whereas OIDCClientByID takes the row's
// ID; the two are different values and cannot be swapped.
Result<OIDCClientRuntime> OIDCProvider::OIDCClientByClientID(const base::Context& ctx,
                                                             std::string_view org_id,
                                                             std::string_view client_id) {
  auto q = store_.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto row, notFound(q.GetOIDCClientByClientID(ctx, client_id), kOIDCClient));
  return oidcClientRuntime(ctx, q, org_id, row);
}

Result<OIDCClientRuntime> OIDCProvider::OIDCClientByID(const base::Context& ctx, std::string_view org_id,
                                                       std::string_view id) {
  auto q = store_.Org(org_id);
  KM_ASSIGN_OR_RETURN(auto row, notFound(q.GetOIDCClient(ctx, id), kOIDCClient));
  return oidcClientRuntime(ctx, q, org_id, row);
}

// Takes the caller's `q` rather than opening its own, so the policy can be worked out within a
// write that is already under way.
Result<policy::OIDCClient> OIDCProvider::oidcClientPolicy(const base::Context& ctx, const store::OrgQ& q,
                                                          std::string_view org_id, std::string_view id) {
  KM_ASSIGN_OR_RETURN(auto row, notFound(q.GetOIDCClient(ctx, id), kOIDCClient));
  KM_ASSIGN_OR_RETURN(auto rt, oidcClientRuntime(ctx, q, org_id, row));
  return rt.Policy();
}

// A failed read and a wrong secret lead to the same error; success returns no details of the
// client, so a caller that needs them loads them separately.
Status OIDCProvider::AuthenticateOIDCClient(const base::Context& ctx, std::string_view org_id,
                                            std::string_view client_id, std::string_view secret) {
  auto row = store_.Org(org_id).GetOIDCClientByClientID(ctx, client_id);
  if (!row || !oidcClientSecretMatches(*row, secret)) return base::Fail(invalidClient());
  return base::Ok();
}

// A public client never matches, even if its row holds a hash. The token must parse as this kind
// and carry this row's ID, so the secret of another client is refused before its hash is compared.
bool oidcClientSecretMatches(const sqlcgen::OidcClient& row, std::string_view secret) {
  if (row.Type != kConfidential || !row.SecretHash) return false;
  auto token = secrets::ParseToken(secret, kOIDCClientSecretKind);
  return token && token->id == row.ID && secrets::VerifySecret(token->secret, *row.SecretHash);
}

// Returns the instance's key and creates it on first use. Looking and inserting happen in one
// write, and later calls open the stored value, so what was made with the key stays usable after a
// restart.
Result<std::string> OIDCProvider::OIDCCryptoKey(const base::Context& ctx) {
  // Seal and Open get this same binding, so its parts must not change once a key has been stored.
  const std::string binding = secrets::SealBinding("instance_secrets", "value", kOIDCCryptoKeyName);
  std::string key;
  KM_TRY(store_.Write(ctx, [&](store::Tx& tx) -> Status {
    auto q = tx.Instance();
    auto stored = q.GetInstanceSecret(ctx, kOIDCCryptoKeyName);
    if (stored) {
      KM_ASSIGN_OR_RETURN(key, tx.Box().Open(stored->ValueEnc.value_or(""), binding));
      // A damaged row must not become a weak key.
      if (key.size() != kCryptoKeyBytes) {
        return base::Fail(fmt::format("oidc crypto key: stored value has {} bytes, want {}", key.size(),
                                      kCryptoKeyBytes));
      }
      return base::Ok();
    }
    // Only a missing row leads to a new key. Any other read error is passed on, since the key may
    // exist and must not be taken for absent.
    if (!stored.error().Is(db::kNoRows)) return base::Fail(stored.error());
    // Goes into the outer variable but reaches the caller only if the insert and the write
    // succeed, so a key that was not stored is never handed out.
    key = secrets::RandomBytes(kCryptoKeyBytes);
    return q.InsertInstanceSecret(
        ctx, {.Name = std::string(kOIDCCryptoKeyName), .ValueEnc = tx.Box().Seal(key, binding), .CreatedAt = tx.NowMillis()});
  }));
  return key;
}

}  // namespace kestramar::core
