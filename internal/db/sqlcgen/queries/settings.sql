-- Organisation settings, the e-mail domains an organisation claims and its
-- internal DNS zones. Every statement is bound to one organisation.

-- record: OrgSetting org_settings
-- fields: OrgID text, IPv4Range text, IPv6Range text, MappingPoolV4 text, MappingPoolV6 text, VirtualPoolV4 text, DNSUpstreams text, DeviceApproval int, RouteSelfApproval int, IdpCheckIntervalS int, SessionTTLS int, NodeKeyTTLS int, InstallRootCA int, ACMEEmail text, UpdatedAt int, RequireSecondFactor int, HealthChecks int, WireguardDevices int, EntryStrict int

-- record: OrgEmailDomain org_email_domains
-- fields: ID text, OrgID text, Domain text, TXTToken text, VerifiedAt ?int, LastCheckAt ?int, CreatedAt int

-- record: DnsZone dns_zones
-- fields: ID text, OrgID text, Zone text, CreatedAt int

-- New organisations install their CA on devices; the other switches keep
-- their defaults.
-- name: InsertOrgSettings :exec
-- params: OrgID text, IPv4Range text, IPv6Range text, MappingPoolV4 text, MappingPoolV6 text, VirtualPoolV4 text, DNSUpstreams text, IdpCheckIntervalS int, SessionTTLS int, NodeKeyTTLS int, UpdatedAt int
INSERT INTO org_settings (
  org_id, ipv4_range, ipv6_range, mapping_pool_v4, mapping_pool_v6, virtual_pool_v4, dns_upstreams,
  idp_check_interval_s, session_ttl_s, node_key_ttl_s, install_root_ca, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11);

-- name: GetOrgSettings :one
-- params: OrgID text
-- result: OrgSetting
SELECT org_id, ipv4_range, ipv6_range, mapping_pool_v4, mapping_pool_v6, virtual_pool_v4, dns_upstreams, device_approval,
       route_self_approval, idp_check_interval_s, session_ttl_s, node_key_ttl_s, install_root_ca, acme_email, updated_at,
       require_second_factor, health_checks, wireguard_devices, entry_strict
FROM org_settings WHERE org_id = ?1;

-- The WireGuard-devices and strict-entry switches have statements of their
-- own and are left as they are.
-- name: UpdateOrgSettings :exec
-- params: IPv4Range text, IPv6Range text, MappingPoolV4 text, MappingPoolV6 text, VirtualPoolV4 text, DNSUpstreams text, DeviceApproval int, RouteSelfApproval int, IdpCheckIntervalS int, SessionTTLS int, NodeKeyTTLS int, InstallRootCA int, ACMEEmail text, RequireSecondFactor int, HealthChecks int, UpdatedAt int, OrgID text
UPDATE org_settings
SET ipv4_range = ?1, ipv6_range = ?2, mapping_pool_v4 = ?3, mapping_pool_v6 = ?4, virtual_pool_v4 = ?5,
    dns_upstreams = ?6, device_approval = ?7, route_self_approval = ?8, idp_check_interval_s = ?9,
    session_ttl_s = ?10, node_key_ttl_s = ?11, install_root_ca = ?12, acme_email = ?13,
    require_second_factor = ?14, health_checks = ?15, updated_at = ?16
WHERE org_id = ?17;

-- name: SetOrgEntryStrict :exec
-- params: EntryStrict int, UpdatedAt int, OrgID text
UPDATE org_settings SET entry_strict = ?1, updated_at = ?2 WHERE org_id = ?3;

-- name: CreateEmailDomain :exec
-- params: ID text, OrgID text, Domain text, TXTToken text, CreatedAt int
INSERT INTO org_email_domains (id, org_id, domain, txt_token, created_at) VALUES (?1, ?2, ?3, ?4, ?5);

-- name: GetEmailDomain :one
-- params: OrgID text, ID text
-- result: OrgEmailDomain
SELECT id, org_id, domain, txt_token, verified_at, last_check_at, created_at
FROM org_email_domains WHERE org_id = ?1 AND id = ?2;

-- name: ListEmailDomains :many
-- params: OrgID text
-- result: OrgEmailDomain
SELECT id, org_id, domain, txt_token, verified_at, last_check_at, created_at
FROM org_email_domains WHERE org_id = ?1
ORDER BY domain;

-- The caller passes the verification time to keep (or the new one); a
-- domain verified by another organisation fails on the unique index.
-- name: SetEmailDomainCheck :exec
-- params: VerifiedAt ?int, LastCheckAt ?int, OrgID text, ID text
UPDATE org_email_domains SET verified_at = ?1, last_check_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: DeleteEmailDomain :rows
-- params: OrgID text, ID text
DELETE FROM org_email_domains WHERE org_id = ?1 AND id = ?2;

-- name: InsertDNSZone :exec
-- params: ID text, OrgID text, Zone text, CreatedAt int
INSERT INTO dns_zones (id, org_id, zone, created_at) VALUES (?1, ?2, ?3, ?4);

-- name: ListDNSZones :many
-- params: OrgID text
-- result: DnsZone
SELECT id, org_id, zone, created_at FROM dns_zones WHERE org_id = ?1 ORDER BY zone;

-- name: DeleteDNSZones :exec
-- params: OrgID text
DELETE FROM dns_zones WHERE org_id = ?1;
