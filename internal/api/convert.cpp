#include "internal/api/convert.h"

#include <cstring>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/core/admin_sessions.h"
#include "internal/core/core.h"
#include "internal/core/helpers.h"
#include "internal/core/idps.h"
#include "internal/core/orgs.h"
#include "internal/db/sqlcgen/teams.h"
#include "internal/store/scopes.h"

namespace kestramar::api {

namespace {

// Reads a details text written in the compact form the audit log stores
// (audit::EncodeDetails: no white space, members sorted by key, integers,
// plain ASCII strings) without a JSON library: each member's value text is
// then exactly what parsing and serialising it would give. Anything else
// (white space, escapes, other bytes, fractions, repeated or unsorted keys,
// deep nesting) is left to the general path below, so the two agree.
class CompactDetails {
 public:
  explicit CompactDetails(std::string_view s) : s_(s) {}

  // Checks the whole text and, with `out`, adds each member to it.
  bool Split(apigen::JsonMap* out) {
    if (!Take('{')) return false;
    std::string_view last;
    bool first = true;
    while (!Take('}')) {
      if (!first && !Take(',')) return false;
      std::string_view key;
      if (!Key(key) || (!first && !(last < key)) || !Take(':')) return false;
      first = false;
      last = key;
      const std::size_t from = i_;
      if (!Value(0)) return false;
      if (out != nullptr) {
        out->emplace_hint(out->end(), std::string(key), apigen::RawJson{std::string(s_.substr(from, i_ - from))});
      }
    }
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 16;

  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A string of printable ASCII without escapes; `text` is its content.
  bool Key(std::string_view& text) {
    if (!Take('"')) return false;
    const std::size_t from = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        text = s_.substr(from, i_ - from);
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++i_;
    }
    return false;
  }
  // An integer that fits a signed 64-bit value, without a leading zero or
  // a negative zero.
  bool Integer() {
    const bool negative = Take('-');
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::size_t digits = i_ - from;
    if (digits == 0 || digits > 18) return false;
    if (s_[from] == '0' && (digits > 1 || negative)) return false;
    return i_ == s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Value(int depth) {
    if (i_ >= s_.size()) return false;
    std::string_view ignored;
    switch (s_[i_]) {
      case '"':
        return Key(ignored);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++i_;
        if (Take(']')) return true;
        do {
          if (!Value(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      }
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++i_;
        if (Take('}')) return true;
        std::string_view last, key;
        bool first = true;
        do {
          if (!Key(key) || (!first && !(last < key)) || !Take(':') || !Value(depth + 1)) return false;
          first = false;
          last = key;
        } while (Take(','));
        return Take('}');
      }
      default:
        return Integer();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

apigen::JsonMap detailsJSON(std::string_view details) {
  apigen::JsonMap out;
  if (details.size() <= 2) return out;  // "{}" or nothing
  if (CompactDetails(details).Split(&out)) return out;
  out.clear();
  // Parsed in an arena: the details of one record are small.
  alignas(std::max_align_t) unsigned char arena[1024];
  boost::json::monotonic_resource mr(arena, sizeof(arena));
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(details, ec, &mr);
  if (ec || !v.is_object()) return out;
  for (const auto& m : v.get_object()) out[std::string(m.key())] = apigen::RawJson{boost::json::serialize(m.value())};
  return out;
}

void appendDetailsJSON(std::string& out, std::string_view details) {
  // The compact form is already the object as the map would write it:
  // its keys need no escapes and come sorted, its values are written back
  // as they stand.
  if (details.size() > 2 && CompactDetails(details).Split(nullptr)) {
    out.append(details);
    return;
  }
  apigen::AppendJson(out, detailsJSON(details));
}

namespace {

// The record's text members in key order, each with its lead (already
// escaped); the details come between the fourth and the fifth, the time
// last. Both writers below follow this one table.
struct auditText {
  std::string_view lead;
  std::string_view AuditRecordView::*field;
};
constexpr auditText kAuditTexts[] = {
    {"{\"action\":", &AuditRecordView::Action},       {",\"actorId\":", &AuditRecordView::ActorID},
    {",\"actorName\":", &AuditRecordView::ActorName}, {",\"actorType\":", &AuditRecordView::ActorType},
    {",\"id\":", &AuditRecordView::ID},               {",\"ip\":", &AuditRecordView::IP},
    {",\"targetId\":", &AuditRecordView::TargetID},   {",\"targetType\":", &AuditRecordView::TargetType},
};
constexpr std::size_t kTextsBeforeDetails = 4;
constexpr std::string_view kDetailsLead = ",\"details\":", kTsLead = ",\"ts\":";

// The bytes of a record's fixed parts: leads and the quotes of each text.
constexpr std::size_t auditFixedBytes() {
  std::size_t n = kDetailsLead.size() + kTsLead.size();
  for (const auto& t : kAuditTexts) n += t.lead.size() + 2;
  return n;
}

char* put(char* q, std::string_view bytes) {
  std::memcpy(q, bytes.data(), bytes.size());
  return q + bytes.size();
}

// The record as auditJSON writes it, one member after another: the path of
// texts that need escapes and of details not in the stored compact form.
void appendAuditRecordMembers(std::string& out, const AuditRecordView& row) {
  apigen::TextMember texts[std::size(kAuditTexts)];
  for (std::size_t i = 0; i < std::size(kAuditTexts); ++i) texts[i] = {kAuditTexts[i].lead, row.*kAuditTexts[i].field};
  apigen::AppendTextMembers(out, std::span(texts).first(kTextsBeforeDetails));
  out.append(kDetailsLead);
  appendDetailsJSON(out, row.Details);
  apigen::AppendTextMembers(out, std::span(texts).subspan(kTextsBeforeDetails));
  out.append(kTsLead);
  apigen::AppendJson(out, base::FromUnixMillis(row.Ts));
  out.push_back('}');
}

}  // namespace

void appendAuditRecordJSON(std::string& out, const AuditRecordView& row) {
  // The usual record: plain texts and details in the stored compact form,
  // written in one pass up to the time.
  if (row.Details.size() <= 2 || !CompactDetails(row.Details).Split(nullptr)) {
    appendAuditRecordMembers(out, row);
    return;
  }
  const std::size_t at = out.size();
  std::size_t size = auditFixedBytes() + row.Details.size();
#pragma GCC unroll 8
  for (const auto& t : kAuditTexts) size += (row.*t.field).size();
  bool plain = true;
  out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
    char* q = p + at;
    auto texts = [&](std::size_t from, std::size_t to) {
#pragma GCC unroll 8
      for (std::size_t i = from; i < to; ++i) {
        const std::string_view text = row.*kAuditTexts[i].field;
        q = put(q, kAuditTexts[i].lead);
        *q++ = '"';
        plain &= apigen::PutPlain(q, text);
        q += text.size();
        *q++ = '"';
      }
    };
    texts(0, kTextsBeforeDetails);
    q = put(put(q, kDetailsLead), row.Details);
    texts(kTextsBeforeDetails, std::size(kAuditTexts));
    put(q, kTsLead);
    return plain ? at + size : at;
  });
  if (!plain) {
    appendAuditRecordMembers(out, row);
    return;
  }
  apigen::AppendJson(out, base::FromUnixMillis(row.Ts));
  out.push_back('}');
}

apigen::Branding branding(const sqlcgen::Org& org) {
  apigen::Branding b;
  const core::BrandingColors colors = core::ParseColors(org.BrandingColors);
  b.Colors.Accent = strPtr(colors.Accent);
  b.Colors.Primary = strPtr(colors.Primary);
  b.HasLogo = org.BrandingLogo.has_value() && !org.BrandingLogo->empty();
  b.Name = org.BrandingName;
  return b;
}

apigen::Org orgJSON(const sqlcgen::Org& org) {
  apigen::Org o;
  o.Branding = branding(org);
  o.CreatedAt = core::FromMs(org.CreatedAt);
  o.Id = org.ID;
  o.Name = org.Name;
  o.Slug = org.Slug;
  o.Status = apigen::OrgStatus{org.Status};
  return o;
}

apigen::Superadmin superadminJSON(const sqlcgen::Superadmin& s, const std::vector<sqlcgen::SuperadminPasskey>& passkeys) {
  apigen::Superadmin out;
  out.CreatedAt = core::FromMs(s.CreatedAt);
  out.Id = s.ID;
  out.LastLoginAt = timePtr(s.LastLoginAt);
  out.Passkeys.reserve(passkeys.size());
  for (const auto& p : passkeys) {
    out.Passkeys.push_back(apigen::Passkey{.CreatedAt = core::FromMs(p.CreatedAt), .Id = p.ID,
                                           .LastUsedAt = timePtr(p.LastUsedAt), .Name = p.Name});
  }
  out.TotpEnabled = s.TOTPEnabledAt.has_value();
  out.Username = s.Username;
  return out;
}

apigen::AdminSession adminSessionJSON(const core::AdminSessionInfo& info) {
  apigen::AdminSession out;
  for (const auto& m : info.Methods) out.Methods.push_back(apigen::AdminSessionMethods{m});
  out.Stage = apigen::AdminSessionStage{info.Stage};
  out.Superadmin = superadminJSON(info.Superadmin, info.Passkeys);
  return out;
}

namespace {

// One membership row (of a user's or of the whole organisation) as a team
// reference.
template <class Membership>
apigen::TeamRef teamRefJSON(const Membership& m) {
  apigen::TeamRef t;
  t.RoleId = m.TeamRoleID ? strPtr(*m.TeamRoleID) : std::nullopt;
  t.RoleName = m.RoleName ? strPtr(*m.RoleName) : std::nullopt;
  t.Source = apigen::TeamRefSource{m.Source};
  t.TeamId = m.TeamID;
  t.TeamName = m.TeamName;
  return t;
}

// The user's own row as its record, with a passkey among the second factors
// when `passkey`; the teams are the caller's.
apigen::User userRowJSON(const sqlcgen::User& u, bool passkey) {
  apigen::User out;
  out.CreatedAt = core::FromMs(u.CreatedAt);
  out.Email = u.Email;
  out.Id = u.ID;
  out.IdpId = u.IdpID ? strPtr(*u.IdpID) : std::nullopt;
  out.IdpValues = core::JSONStrings(u.IdpValues);
  out.Issuer = u.Issuer;
  out.LastIdpCheckAt = timePtr(u.LastIdpCheckAt);
  out.LastInteractiveAmr = core::JSONStrings(u.LastInteractiveAMR);
  out.LastInteractiveLoginAt = timePtr(u.LastInteractiveLoginAt);
  out.LastLoginAt = timePtr(u.LastLoginAt);
  out.Local = !u.IdpID.has_value();
  out.Name = u.Name;
  out.OrgRole = apigen::OrgRole{u.OrgRole};
  out.OrgRoleSource = apigen::UserOrgRoleSource{u.OrgRoleSource};
  out.ScimManaged = u.ScimExternalID.has_value();
  auto& factors = out.SecondFactors.emplace();
  if (u.TOTPEnabledAt) factors.push_back(apigen::UserSecondFactors{std::string("totp")});
  if (passkey) factors.push_back(apigen::UserSecondFactors{std::string("passkey")});
  out.Status = apigen::UserStatus{u.Status};
  out.StatusReason = strPtr(u.StatusReason);
  out.Subject = u.Subject;
  return out;
}

}  // namespace

apigen::User userJSON(const base::Context& ctx, const store::OrgQ& q, const sqlcgen::User& u) {
  const auto passkeys = q.CountUserPasskeys(ctx, u.ID);
  apigen::User out = userRowJSON(u, passkeys && *passkeys > 0);
  if (auto teams = q.ListMembershipsOfUser(ctx, u.ID)) {
    for (const auto& m : *teams) out.Teams.push_back(teamRefJSON(m));
  }
  return out;
}

base::Result<UserExtras> userExtras(const base::Context& ctx, const store::OrgQ& q) {
  UserExtras out;
  KM_ASSIGN_OR_RETURN(auto with_passkey, q.ListUsersWithPasskeys(ctx));
  for (auto& id : with_passkey) out.WithPasskey.insert(std::move(id));
  KM_ASSIGN_OR_RETURN(const auto memberships, q.ListMembershipsOfOrg(ctx));
  for (const auto& m : memberships) out.TeamsOf[m.UserID].push_back(teamRefJSON(m));
  return out;
}

apigen::User userJSON(const sqlcgen::User& u, const UserExtras& extras) {
  apigen::User out = userRowJSON(u, extras.WithPasskey.contains(u.ID));
  if (auto it = extras.TeamsOf.find(u.ID); it != extras.TeamsOf.end()) out.Teams = it->second;
  return out;
}

apigen::Idp idpJSON(const core::IdpView& v, std::string_view redirect_uri) {
  const sqlcgen::Idp& i = v.Idp;
  apigen::Idp out;
  out.ClientId = i.ClientID;
  out.ClientSecretSet = i.ClientSecretEnc.has_value() && !i.ClientSecretEnc->empty();
  out.CreatedAt = core::FromMs(i.CreatedAt);
  out.Enabled = i.Enabled == 1;
  out.Id = i.ID;
  out.Issuer = i.Issuer;
  out.Name = i.Name;
  out.NetworkResourceId = i.NetworkResourceID ? strPtr(*i.NetworkResourceID) : std::nullopt;
  out.PasskeyMaxAgeSeconds = i.PasskeyMaxAgeS;
  out.Passkeys = i.Passkeys == 1;
  out.Preset = apigen::IdpPresetName{i.Preset};
  out.RedirectUri = std::string(redirect_uri);
  for (const auto& m : v.RoleMappings) out.RoleMappings.push_back(apigen::RoleMapping{apigen::OrgRole{m.OrgRole}, m.Value});
  out.RolesClaimFormat = apigen::ClaimFormat{i.RolesClaimFormat};
  out.RolesClaimPath = i.RolesClaimPath;
  out.Scopes = core::JSONStrings(i.Scopes);
  return out;
}

apigen::Invitation invitationJSON(base::TimePoint now, const sqlcgen::Invitation& inv) {
  apigen::Invitation out;
  out.CreatedAt = core::FromMs(inv.CreatedAt);
  out.Email = inv.Email;
  out.ExpiresAt = core::FromMs(inv.ExpiresAt);
  out.Id = inv.ID;
  out.InvitedById = inv.InvitedByID;
  out.InvitedByType = inv.InvitedByType;
  out.Local = inv.Local == 1;
  out.OrgRole = apigen::OrgRole{inv.OrgRole};
  std::string status = "pending";
  if (inv.UsedAt) status = "used";
  else if (inv.RevokedAt) status = "revoked";
  else if (inv.ExpiresAt < base::UnixMillis(now)) status = "expired";
  out.Status = apigen::InvitationStatus{std::move(status)};
  out.UsedAt = timePtr(inv.UsedAt);
  return out;
}

apigen::ServiceAccount serviceAccountJSON(const sqlcgen::ServiceAccount& sa) {
  apigen::ServiceAccount out;
  out.CreatedAt = core::FromMs(sa.CreatedAt);
  out.ExpiresAt = core::FromMs(sa.ExpiresAt);
  out.Id = sa.ID;
  out.LastUsedAt = timePtr(sa.LastUsedAt);
  out.Name = sa.Name;
  out.OrgRole = apigen::OrgRole{sa.OrgRole};
  return out;
}

apigen::EmailDomain emailDomainJSON(const sqlcgen::OrgEmailDomain& d) {
  apigen::EmailDomain out;
  out.CreatedAt = core::FromMs(d.CreatedAt);
  out.Domain = d.Domain;
  out.Id = d.ID;
  out.LastCheckAt = timePtr(d.LastCheckAt);
  out.TxtRecordName = "_kestramar-challenge." + d.Domain;
  out.TxtRecordValue = d.TXTToken;
  out.Verified = d.VerifiedAt.has_value();
  out.VerifiedAt = timePtr(d.VerifiedAt);
  return out;
}

}  // namespace kestramar::api
