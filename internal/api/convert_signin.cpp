#include "internal/api/convert_signin.h"

#include "internal/api/convert.h"
#include "internal/core/helpers.h"
#include "internal/core/idps.h"
#include "internal/core/login.h"
#include "internal/core/totp.h"

namespace kestramar::api {

core::IdpInput idpInput(const apigen::IdpInput& in) {
  core::IdpInput out;
  out.Name = in.Name;
  out.Preset = in.Preset.value();
  out.Issuer = in.Issuer;
  out.ClientID = in.ClientId;
  out.ClientSecret = in.ClientSecret;
  out.Scopes = in.Scopes;
  out.RolesClaimPath = in.RolesClaimPath;
  out.RolesClaimFormat = in.RolesClaimFormat.value();
  out.Enabled = in.Enabled;
  out.RoleMappings.reserve(in.RoleMappings.size());
  for (const auto& m : in.RoleMappings) out.RoleMappings.push_back({m.Value, m.OrgRole.value()});
  out.Passkeys = in.Passkeys.value_or(false);
  out.PasskeyMaxAgeS = in.PasskeyMaxAgeSeconds.value_or(0);
  out.NetworkResourceID = in.NetworkResourceId.value_or("");
  return out;
}

apigen::Passkey passkeyJSON(const sqlcgen::UserPasskey& p) {
  return apigen::Passkey{
      .CreatedAt = core::FromMs(p.CreatedAt), .Id = p.ID, .LastUsedAt = timePtr(p.LastUsedAt), .Name = p.Name};
}

apigen::LoginStep loginStepJSON(const core::LoginStep& s) {
  apigen::LoginStep out;
  out.Step = apigen::LoginStepStep{s.Step};
  out.RedirectUrl = strPtr(s.RedirectURL);
  if (!s.Methods.empty()) {
    auto& methods = out.Methods.emplace();
    methods.reserve(s.Methods.size());
    for (const auto& m : s.Methods) methods.push_back(apigen::LoginStepMethods{m});
  }
  if (!s.Orgs.empty()) {
    auto& orgs = out.Orgs.emplace();
    orgs.reserve(s.Orgs.size());
    for (const auto& o : s.Orgs) orgs.push_back(apigen::OrgChoice{.Name = o.Name, .Slug = o.Slug});
  }
  return out;
}

apigen::TotpEnrollment totpJSON(const core::TOTPEnrollment& e) {
  return apigen::TotpEnrollment{.OtpauthUrl = e.URL, .Secret = e.Secret};
}

std::vector<apigen::PublicIdp> publicIdps(const std::vector<sqlcgen::Idp>& idps) {
  std::vector<apigen::PublicIdp> out;
  out.reserve(idps.size());
  for (const auto& i : idps) {
    if (i.Enabled != 1) continue;
    out.push_back(apigen::PublicIdp{.Id = i.ID, .Name = i.Name, .Preset = apigen::IdpPresetName{i.Preset}});
  }
  return out;
}

}  // namespace kestramar::api
