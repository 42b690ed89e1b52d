-- DNS names of internet resources with the address pair mapped for each, out
-- of the resource's two blocks. Every statement is bound to one organisation.

-- record: DnsMapping dns_mappings
-- fields: ID text, OrgID text, ResourceID text, FQDN text, IPv4 text, IPv6 text, LastUsedAt int, CreatedAt int

-- name: CreateDNSMapping :exec
-- params: ID text, OrgID text, ResourceID text, FQDN text, IPv4 text, IPv6 text, LastUsedAt int, CreatedAt int
INSERT INTO dns_mappings (id, org_id, resource_id, fqdn, ipv4, ipv6, last_used_at, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);

-- name: GetDNSMapping :one
-- params: OrgID text, ResourceID text, FQDN text
-- result: DnsMapping
SELECT id, org_id, resource_id, fqdn, ipv4, ipv6, last_used_at, created_at
FROM dns_mappings WHERE org_id = ?1 AND resource_id = ?2 AND fqdn = ?3;

-- name: GetDNSMappingByAddr :one
-- params: OrgID text, Addr text
-- result: DnsMapping
SELECT id, org_id, resource_id, fqdn, ipv4, ipv6, last_used_at, created_at
FROM dns_mappings WHERE org_id = ?1 AND (ipv4 = ?2 OR ipv6 = ?2);

-- name: ListDNSMappingsOfResource :many
-- params: OrgID text, ResourceID text
-- result: DnsMapping
SELECT id, org_id, resource_id, fqdn, ipv4, ipv6, last_used_at, created_at
FROM dns_mappings WHERE org_id = ?1 AND resource_id = ?2
ORDER BY last_used_at;

-- name: TouchDNSMapping :exec
-- params: LastUsedAt int, OrgID text, ID text
UPDATE dns_mappings SET last_used_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: DeleteDNSMapping :exec
-- params: OrgID text, ID text
DELETE FROM dns_mappings WHERE org_id = ?1 AND id = ?2;

-- name: DeleteDNSMappingsOfResource :exec
-- params: OrgID text, ResourceID text
DELETE FROM dns_mappings WHERE org_id = ?1 AND resource_id = ?2;
