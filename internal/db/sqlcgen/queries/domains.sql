-- Lookups of names, zones, certificates and filter lists across
-- organisations: ownership probes of public names and the maintenance sweeps.

-- Ownership probes look only at zones that other organisations have proven.
-- A name lies below a zone when it ends with a dot and the zone's name. The
-- suffix is compared as text with ASCII case folded, like the zone column's
-- collation; the names are never used as patterns, so "%" and "_" in them
-- match only themselves.
-- name: ExternalZoneTaken :one
-- params: OrgID text, Zone text
-- result: Count int
SELECT count(*) FROM external_zones
WHERE verification_status = 'verified'
  AND org_id <> ?1
  AND (zone = ?2
       OR lower(substr(zone, -length(?2) - 1)) = lower('.' || ?2)
       OR lower(substr(?2, -length(zone) - 1)) = lower('.' || zone));

-- name: ExternalNameTaken :one
-- params: OrgID text, FQDN text
-- result: Count int
SELECT count(*) FROM external_zones
WHERE verification_status = 'verified'
  AND org_id <> ?1
  AND (zone = ?2 OR lower(substr(?2, -length(zone) - 1)) = lower('.' || zone));

-- name: GetVerifiedExternalZone :one
-- params: Zone text
-- result: ExternalZone
SELECT id, org_id, zone, txt_token, verification_status, verified_at, last_check_at, created_at, updated_at,
       acme_label, acme_delegated, wildcard_cert_pem, wildcard_key_enc, wildcard_expires_at
FROM external_zones WHERE zone = ?1 AND verification_status = 'verified';

-- name: ACMELabelExists :one
-- params: ACMELabel text
-- result: Count int
SELECT count(*) FROM external_zones WHERE acme_label = ?1;

-- name: ListExternalZonesCheckedBefore :many
-- params: Before int
-- result: ID text, OrgID text
SELECT id, org_id FROM external_zones WHERE last_check_at IS NULL OR last_check_at < ?1;

-- name: ListInternalDomainsWithoutCertificate :many
-- result: ID text, OrgID text
SELECT d.id, d.org_id FROM domains d
WHERE d.kind = 'internal'
  AND NOT EXISTS (SELECT 1 FROM certificates c
                  WHERE c.org_id = d.org_id AND c.domain_id = d.id AND c.issuer = 'org_ca');

-- name: ListCertificatesExpiringBefore :many
-- params: Before int
-- result: DomainID text, OrgID text
SELECT domain_id, org_id FROM certificates WHERE issuer = 'org_ca' AND expires_at < ?1;

-- name: ListOrgCAs :many
-- result: OrgID text, CertPEM text
SELECT org_id, cert_pem FROM org_cas;

-- A list is due when it was never refreshed or when its last refresh plus its
-- interval lies strictly before now.
-- name: ListFilterListsDue :many
-- params: Now int
-- result: ID text, OrgID text
SELECT l.id, l.org_id FROM filter_lists l
WHERE l.last_fetched_at IS NULL OR l.last_fetched_at + l.refresh_interval_s * 1000 < ?1;

-- name: ListSubscribedFilterLists :many
-- result: OrgID text, FilterListID text
SELECT DISTINCT org_id, filter_list_id FROM filter_list_subscriptions;
