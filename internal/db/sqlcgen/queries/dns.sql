-- An organisation's DNS names, external zones, certificates and CA, its filter
-- lists with their subscriptions, personal DNS rules and the names through
-- which access rules apply. Every statement is bound to one organisation.

-- record: ExternalZone external_zones
-- fields: ID text, OrgID text, Zone text, TXTToken text, VerificationStatus text, VerifiedAt ?int, LastCheckAt ?int, CreatedAt int, UpdatedAt int, ACMELabel text, ACMEDelegated int, WildcardCertPEM text, WildcardKeyEnc bytes, WildcardExpiresAt ?int

-- record: Certificate certificates
-- fields: ID text, OrgID text, DomainID text, Issuer text, CertPEM text, PrivateKeyEnc bytes, ExpiresAt int, CreatedAt int

-- record: OrgCa org_cas
-- fields: OrgID text, CertPEM text, PrivateKeyEnc bytes, ExpiresAt int, CreatedAt int

-- record: FilterListSubscription filter_list_subscriptions
-- fields: ID text, OrgID text, FilterListID text, Scope text, TeamID ?text, UserID ?text, CreatedAt int

-- record: DnsRule dns_rules
-- fields: ID text, OrgID text, UserID text, Pattern text, Action text, CreatedAt int

-- record: AccessRuleDomain access_rule_domains
-- fields: OrgID text, AccessRuleID text, DomainID text

-- name: CreateDomain :exec
-- params: ID text, OrgID text, FQDN text, Kind text, ResourceID text, ResourcePortID ?text, InternalOnly int, PublicPaths text, MaxSessionAgeS ?int, InjectHeaders int, ZoneID ?text, VerificationStatus ?text, CreatedAt int, UpdatedAt int
INSERT INTO domains (
  id, org_id, fqdn, kind, resource_id, resource_port_id, internal_only, public_paths, max_session_age_s,
  inject_headers, zone_id, verification_status, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14);

-- name: UpdateDomain :rows
-- params: ResourceID text, ResourcePortID ?text, InternalOnly int, PublicPaths text, MaxSessionAgeS ?int, InjectHeaders int, UpdatedAt int, OrgID text, ID text
UPDATE domains SET resource_id = ?1, resource_port_id = ?2, internal_only = ?3, public_paths = ?4,
                   max_session_age_s = ?5, inject_headers = ?6, updated_at = ?7
WHERE org_id = ?8 AND id = ?9;

-- name: DeleteDomain :rows
-- params: OrgID text, ID text
DELETE FROM domains WHERE org_id = ?1 AND id = ?2;

-- name: GetDomain :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, FQDN text, Kind text, ResourceID text, ResourcePortID ?text, InternalOnly int, PublicPaths text, MaxSessionAgeS ?int, InjectHeaders int, VerificationStatus ?text, CreatedAt int, UpdatedAt int, ZoneID ?text, ResourceName text
SELECT d.id, d.org_id, d.fqdn, d.kind, d.resource_id, d.resource_port_id, d.internal_only, d.public_paths,
       d.max_session_age_s, d.inject_headers, d.verification_status, d.created_at, d.updated_at, d.zone_id,
       r.name AS resource_name
FROM domains d
JOIN resources r ON r.org_id = d.org_id AND r.id = d.resource_id
WHERE d.org_id = ?1 AND d.id = ?2;

-- name: ListDomains :many
-- params: OrgID text
-- result: ID text, OrgID text, FQDN text, Kind text, ResourceID text, ResourcePortID ?text, InternalOnly int, PublicPaths text, MaxSessionAgeS ?int, InjectHeaders int, VerificationStatus ?text, CreatedAt int, UpdatedAt int, ZoneID ?text, ResourceName text
SELECT d.id, d.org_id, d.fqdn, d.kind, d.resource_id, d.resource_port_id, d.internal_only, d.public_paths,
       d.max_session_age_s, d.inject_headers, d.verification_status, d.created_at, d.updated_at, d.zone_id,
       r.name AS resource_name
FROM domains d
JOIN resources r ON r.org_id = d.org_id AND r.id = d.resource_id
WHERE d.org_id = ?1
ORDER BY d.fqdn;

-- The names of a zone follow the zone's status.
-- name: SetZoneDomainsVerification :exec
-- params: VerificationStatus ?text, UpdatedAt int, OrgID text, ZoneID ?text
UPDATE domains SET verification_status = ?1, updated_at = ?2 WHERE org_id = ?3 AND zone_id = ?4;

-- name: CreateExternalZone :exec
-- params: ID text, OrgID text, Zone text, TXTToken text, ACMELabel text, CreatedAt int, UpdatedAt int
INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, acme_label, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7);

-- name: GetExternalZone :one
-- params: OrgID text, ID text
-- result: ExternalZone
SELECT id, org_id, zone, txt_token, verification_status, verified_at, last_check_at, created_at, updated_at,
       acme_label, acme_delegated, wildcard_cert_pem, wildcard_key_enc, wildcard_expires_at
FROM external_zones WHERE org_id = ?1 AND id = ?2;

-- name: ListExternalZones :many
-- params: OrgID text
-- result: ID text, OrgID text, Zone text, TXTToken text, VerificationStatus text, VerifiedAt ?int, LastCheckAt ?int, CreatedAt int, UpdatedAt int, ACMELabel text, ACMEDelegated int, WildcardCertPEM text, WildcardKeyEnc bytes, WildcardExpiresAt ?int, DomainCount int
SELECT z.id, z.org_id, z.zone, z.txt_token, z.verification_status, z.verified_at, z.last_check_at, z.created_at,
       z.updated_at, z.acme_label, z.acme_delegated, z.wildcard_cert_pem, z.wildcard_key_enc, z.wildcard_expires_at,
       (SELECT count(*) FROM domains d WHERE d.org_id = z.org_id AND d.zone_id = z.id) AS domain_count
FROM external_zones z
WHERE z.org_id = ?1
ORDER BY z.zone;

-- name: SetExternalZoneVerification :rows
-- params: VerificationStatus text, VerifiedAt ?int, ACMEDelegated int, LastCheckAt ?int, UpdatedAt int, OrgID text, ID text
UPDATE external_zones SET verification_status = ?1, verified_at = ?2, acme_delegated = ?3, last_check_at = ?4,
                          updated_at = ?5
WHERE org_id = ?6 AND id = ?7;

-- name: SetExternalZoneWildcardCert :exec
-- params: WildcardCertPEM text, WildcardKeyEnc bytes, WildcardExpiresAt ?int, OrgID text, ID text
UPDATE external_zones SET wildcard_cert_pem = ?1, wildcard_key_enc = ?2, wildcard_expires_at = ?3
WHERE org_id = ?4 AND id = ?5;

-- name: DeleteExternalZone :rows
-- params: OrgID text, ID text
DELETE FROM external_zones WHERE org_id = ?1 AND id = ?2;

-- name: GetCertificate :one
-- params: OrgID text, DomainID text, Issuer text
-- result: Certificate
SELECT id, org_id, domain_id, issuer, cert_pem, private_key_enc, expires_at, created_at
FROM certificates WHERE org_id = ?1 AND domain_id = ?2 AND issuer = ?3;

-- name: ListCertificates :many
-- params: OrgID text
-- result: ID text, OrgID text, DomainID text, Issuer text, CertPEM text, ExpiresAt int, CreatedAt int, FQDN text
SELECT c.id, c.org_id, c.domain_id, c.issuer, c.cert_pem, c.expires_at, c.created_at, d.fqdn
FROM certificates c
JOIN domains d ON d.org_id = c.org_id AND d.id = c.domain_id
WHERE c.org_id = ?1
ORDER BY d.fqdn, c.issuer;

-- A renewal rewrites the row in place and keeps its id, which the sealed key
-- is bound to.
-- name: UpsertCertificate :exec
-- params: ID text, OrgID text, DomainID text, Issuer text, CertPEM text, PrivateKeyEnc bytes, ExpiresAt int, CreatedAt int
INSERT INTO certificates (id, org_id, domain_id, issuer, cert_pem, private_key_enc, expires_at, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (org_id, domain_id, issuer) DO UPDATE SET
  cert_pem = excluded.cert_pem, private_key_enc = excluded.private_key_enc,
  expires_at = excluded.expires_at, created_at = excluded.created_at;

-- name: DeleteOrgCACertificates :exec
-- params: OrgID text
DELETE FROM certificates WHERE org_id = ?1 AND issuer = 'org_ca';

-- name: CreateOrgCA :exec
-- params: OrgID text, CertPEM text, PrivateKeyEnc bytes, ExpiresAt int, CreatedAt int
INSERT INTO org_cas (org_id, cert_pem, private_key_enc, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5);

-- name: GetOrgCA :one
-- params: OrgID text
-- result: OrgCa
SELECT org_id, cert_pem, private_key_enc, expires_at, created_at FROM org_cas WHERE org_id = ?1;

-- name: DeleteOrgCA :exec
-- params: OrgID text
DELETE FROM org_cas WHERE org_id = ?1;

-- name: CreateFilterList :exec
-- params: ID text, OrgID text, Name text, URL text, Format text, RefreshIntervalS int, CreatedAt int, UpdatedAt int
INSERT INTO filter_lists (id, org_id, name, url, format, refresh_interval_s, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);

-- name: UpdateFilterList :rows
-- params: Name text, URL text, Format text, RefreshIntervalS int, UpdatedAt int, OrgID text, ID text
UPDATE filter_lists SET name = ?1, url = ?2, format = ?3, refresh_interval_s = ?4, updated_at = ?5
WHERE org_id = ?6 AND id = ?7;

-- name: DeleteFilterList :rows
-- params: OrgID text, ID text
DELETE FROM filter_lists WHERE org_id = ?1 AND id = ?2;

-- List reads leave the stored content out; only GetFilterListContent reads it.
-- name: GetFilterList :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, Name text, URL text, Format text, RefreshIntervalS int, LastFetchedAt ?int, LastError text, Etag text, Entries int, CreatedAt int, UpdatedAt int
SELECT id, org_id, name, url, format, refresh_interval_s, last_fetched_at, last_error, etag, entries, created_at,
       updated_at
FROM filter_lists WHERE org_id = ?1 AND id = ?2;

-- name: GetFilterListContent :one
-- params: OrgID text, ID text
-- result: Content bytes, LastFetchedAt ?int
SELECT content, last_fetched_at FROM filter_lists WHERE org_id = ?1 AND id = ?2;

-- name: ListFilterLists :many
-- params: OrgID text
-- result: ID text, OrgID text, Name text, URL text, Format text, RefreshIntervalS int, LastFetchedAt ?int, LastError text, Etag text, Entries int, CreatedAt int, UpdatedAt int
SELECT id, org_id, name, url, format, refresh_interval_s, last_fetched_at, last_error, etag, entries, created_at,
       updated_at
FROM filter_lists WHERE org_id = ?1
ORDER BY name;

-- name: SetFilterListContent :rows
-- params: Content bytes, Entries int, Etag text, LastFetchedAt ?int, OrgID text, ID text
UPDATE filter_lists SET content = ?1, entries = ?2, etag = ?3, last_error = '', last_fetched_at = ?4,
                        updated_at = ?4
WHERE org_id = ?5 AND id = ?6;

-- name: SetFilterListUnchanged :rows
-- params: Etag text, LastFetchedAt ?int, OrgID text, ID text
UPDATE filter_lists SET etag = ?1, last_error = '', last_fetched_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: SetFilterListFetched :rows
-- params: LastError text, LastFetchedAt ?int, OrgID text, ID text
UPDATE filter_lists SET last_error = ?1, last_fetched_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: CreateFilterSubscription :exec
-- params: ID text, OrgID text, FilterListID text, Scope text, TeamID ?text, UserID ?text, CreatedAt int
INSERT INTO filter_list_subscriptions (id, org_id, filter_list_id, scope, team_id, user_id, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: DeleteFilterSubscription :rows
-- params: OrgID text, ID text
DELETE FROM filter_list_subscriptions WHERE org_id = ?1 AND id = ?2;

-- name: GetFilterSubscription :one
-- params: OrgID text, ID text
-- result: FilterListSubscription
SELECT id, org_id, filter_list_id, scope, team_id, user_id, created_at
FROM filter_list_subscriptions WHERE org_id = ?1 AND id = ?2;

-- name: ListFilterSubscriptions :many
-- params: OrgID text
-- result: ID text, OrgID text, FilterListID text, Scope text, TeamID ?text, UserID ?text, CreatedAt int, FilterListName text, TeamName text, UserEmail text
SELECT s.id, s.org_id, s.filter_list_id, s.scope, s.team_id, s.user_id, s.created_at,
       l.name AS filter_list_name,
       coalesce(t.name, '') AS team_name,
       coalesce(u.email, '') AS user_email
FROM filter_list_subscriptions s
JOIN filter_lists l ON l.org_id = s.org_id AND l.id = s.filter_list_id
LEFT JOIN teams t ON t.org_id = s.org_id AND t.id = s.team_id
LEFT JOIN users u ON u.org_id = s.org_id AND u.id = s.user_id
WHERE s.org_id = ?1
ORDER BY l.name, s.scope, s.created_at;

-- name: CreateDNSRule :exec
-- params: ID text, OrgID text, UserID text, Pattern text, Action text, CreatedAt int
INSERT INTO dns_rules (id, org_id, user_id, pattern, action, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: DeleteDNSRule :rows
-- params: OrgID text, ID text
DELETE FROM dns_rules WHERE org_id = ?1 AND id = ?2;

-- name: GetDNSRule :one
-- params: OrgID text, ID text
-- result: DnsRule
SELECT id, org_id, user_id, pattern, action, created_at FROM dns_rules WHERE org_id = ?1 AND id = ?2;

-- name: ListDNSRules :many
-- params: OrgID text
-- result: DnsRule
SELECT id, org_id, user_id, pattern, action, created_at FROM dns_rules WHERE org_id = ?1
ORDER BY user_id, pattern;

-- name: ListDNSRulesOfUser :many
-- params: OrgID text, UserID text
-- result: DnsRule
SELECT id, org_id, user_id, pattern, action, created_at FROM dns_rules WHERE org_id = ?1 AND user_id = ?2
ORDER BY pattern;

-- name: AddAccessRuleDomain :exec
-- params: OrgID text, AccessRuleID text, DomainID text
INSERT INTO access_rule_domains (org_id, access_rule_id, domain_id) VALUES (?1, ?2, ?3);

-- name: DeleteAccessRuleDomains :exec
-- params: OrgID text, AccessRuleID text
DELETE FROM access_rule_domains WHERE org_id = ?1 AND access_rule_id = ?2;

-- name: ListAccessRuleDomains :many
-- params: OrgID text, AccessRuleID text
-- result: DomainID text
SELECT domain_id FROM access_rule_domains WHERE org_id = ?1 AND access_rule_id = ?2
ORDER BY domain_id;

-- name: ListAllAccessRuleDomains :many
-- params: OrgID text
-- result: AccessRuleDomain
SELECT org_id, access_rule_id, domain_id FROM access_rule_domains WHERE org_id = ?1;
