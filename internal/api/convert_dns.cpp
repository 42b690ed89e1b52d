#include "internal/api/convert_dns.h"

#include "internal/api/convert.h"

namespace kestramar::api {

apigen::Domain domainJSON(const core::DomainView& v) {
  apigen::Domain d;
  d.CertificateUntil = v.CertUntil;
  d.CreatedAt = v.CreatedAt;
  d.Fqdn = v.FQDN;
  d.Id = v.ID;
  d.InjectHeaders = v.InjectHeaders;
  d.InternalOnly = v.InternalOnly;
  d.Kind = apigen::DomainKind(std::string_view(v.Kind));
  d.MaxSessionAgeSeconds = intPtr(v.MaxSessionAgeS);
  d.PublicPaths = v.PublicPaths;
  d.ResourceId = v.ResourceID;
  d.ResourceName = v.ResourceName;
  d.ResourcePortId = strPtr(v.ResourcePortID);
  if (!v.VerificationStatus.empty()) {
    d.VerificationStatus = apigen::DomainVerification(std::string_view(v.VerificationStatus));
  }
  d.ZoneId = strPtr(v.ZoneID);
  return d;
}

core::DomainInput fromDomain(const apigen::DomainInput& in) {
  core::DomainInput out;
  out.FQDN = in.Fqdn;
  out.Kind = in.Kind.value();
  out.ResourceID = in.ResourceId;
  out.ResourcePortID = deref(in.ResourcePortId);
  out.InternalOnly = in.InternalOnly;
  out.PublicPaths = in.PublicPaths;
  out.MaxSessionAgeS = int64Ptr(in.MaxSessionAgeSeconds);
  out.InjectHeaders = in.InjectHeaders;
  return out;
}

apigen::ExternalZone zoneJSON(const core::ExternalZoneView& v, bool wildcard) {
  apigen::ExternalZone z;
  // The delegation shows only while the challenge zone is served.
  z.AcmeDelegated = !v.ACMETarget.empty() && v.ACMEDelegated;
  z.AcmeName = v.ACMEName;
  z.AcmeTarget = strPtr(v.ACMETarget);
  z.CreatedAt = v.CreatedAt;
  z.Domains = v.Domains;
  z.Id = v.ID;
  z.LastCheckAt = v.LastCheckAt;
  z.TxtName = v.TXTName;
  z.TxtToken = v.TXTToken;
  z.VerificationStatus = apigen::DomainVerification(std::string_view(v.VerificationStatus));
  z.VerifiedAt = v.VerifiedAt;
  if (wildcard && !v.Wildcard.empty())
    z.Wildcard = apigen::ExternalZoneWildcard(std::string_view(v.Wildcard));
  z.Zone = v.Zone;
  return z;
}

apigen::OrgCA orgCAJSON(const core::OrgCAView& v) {
  return apigen::OrgCA{.CertPem = v.CertPEM,
                       .InstallRoot = v.InstallRoot,
                       .NotAfter = v.NotAfter,
                       .Sha256 = v.SHA256,
                       .Subject = v.Subject};
}

apigen::Certificate certificateJSON(const core::CertificateView& v) {
  return apigen::Certificate{.CertPem = v.CertPEM,
                             .CreatedAt = v.CreatedAt,
                             .DomainId = v.DomainID,
                             .ExpiresAt = v.ExpiresAt,
                             .Fqdn = v.FQDN,
                             .Id = v.ID,
                             .Issuer = apigen::CertificateIssuer(std::string_view(v.Issuer))};
}

apigen::FilterList filterListJSON(const core::FilterListView& v) {
  return apigen::FilterList{.CreatedAt = v.CreatedAt,
                            .Entries = v.Entries,
                            .Format = apigen::FilterListFormat(std::string_view(v.Format)),
                            .Id = v.ID,
                            .LastError = v.LastError,
                            .LastFetchedAt = v.LastFetchedAt,
                            .Name = v.Name,
                            .RefreshIntervalSeconds = v.RefreshIntervalS,
                            .Url = v.URL};
}

core::FilterListInput fromFilterList(const apigen::FilterListInput& in) {
  core::FilterListInput out;
  out.Name = in.Name;
  out.URL = in.Url;
  out.Format = in.Format.value();
  out.RefreshIntervalS = deref(in.RefreshIntervalSeconds);
  return out;
}

apigen::FilterSubscription filterSubscriptionJSON(const core::FilterSubscriptionView& v) {
  return apigen::FilterSubscription{.CreatedAt = v.CreatedAt,
                                    .FilterListId = v.FilterListID,
                                    .FilterListName = v.FilterListName,
                                    .Id = v.ID,
                                    .Scope = apigen::RuleScope(std::string_view(v.Scope)),
                                    .TeamId = strPtr(v.TeamID),
                                    .TeamName = strPtr(v.TeamName),
                                    .UserEmail = strPtr(v.UserEmail),
                                    .UserId = strPtr(v.UserID)};
}

core::FilterSubscriptionInput fromFilterSubscription(const apigen::FilterSubscriptionInput& in) {
  return core::FilterSubscriptionInput{.FilterListID = in.FilterListId,
                                       .Scope = in.Scope.value(),
                                       .TeamID = deref(in.TeamId),
                                       .UserID = deref(in.UserId)};
}

apigen::DNSRule dnsRuleJSON(const core::DNSRuleView& v) {
  return apigen::DNSRule{.Action = apigen::DNSRuleAction(std::string_view(v.Action)),
                         .CreatedAt = v.CreatedAt,
                         .Id = v.ID,
                         .Pattern = v.Pattern};
}

}  // namespace kestramar::api
