-- Entry codes, sessions, names, exits and gateway stacks looked up across
-- organisations, before the caller's organisation is known.

-- name: GetEntryCodeByID :one
-- params: ID text
-- result: EntryCode
SELECT id, org_id, user_id, domain_id, expires_at, created_at FROM entry_codes WHERE id = ?1;

-- name: GetEntrySessionByID :one
-- params: ID text
-- result: EntrySession
SELECT id, org_id, user_id, domain_id, token_hash, created_at, expires_at, last_seen_at, revoked_at
FROM entry_sessions WHERE id = ?1;

-- name: GetVerifiedExternalDomain :one
-- params: FQDN text
-- result: ID text, OrgID text
SELECT id, org_id FROM domains WHERE fqdn = ?1 AND kind = 'external' AND verification_status = 'verified';

-- name: ListOrgsWithEntryDomains :many
-- result: ID text, Slug text, Name text
SELECT o.id, o.slug, o.name FROM orgs o
WHERE o.status = 'active'
  AND EXISTS (SELECT 1 FROM domains d
              WHERE d.org_id = o.id AND d.kind = 'external' AND d.verification_status = 'verified')
ORDER BY o.slug;

-- name: GetExternalExitByNodeKey :one
-- params: NodeKey ?text
-- result: ID text, OrgID text
SELECT id, org_id FROM devices WHERE node_key = ?1 AND kind = 'external_exit';

-- name: ListGatewayStacks :many
-- params: SharedGatewayID ?text
-- result: ID text, OrgID text
SELECT id, org_id FROM devices WHERE shared_gateway_id = ?1
ORDER BY org_id;

-- name: ListVPNExitStacks :many
-- params: SharedVPNExitID ?text
-- result: ID text, OrgID text
SELECT id, org_id FROM devices WHERE shared_vpn_exit_id = ?1
ORDER BY org_id;

-- A gateway whose enrolment is reset forgets the keys of all its stacks; the
-- administrative time of the devices stays.
-- name: ClearGatewayStackKeys :exec
-- params: SharedGatewayID ?text
UPDATE devices SET node_key = NULL, disco_key = '', endpoints = '[]', home_relay = 0
WHERE shared_gateway_id = ?1;

-- One count per pair of resource and stack device that it uses as its
-- gateway or failover exit.
-- name: CountResourcesOnGateway :one
-- params: SharedGatewayID ?text
-- result: Count int
SELECT count(*) FROM resources r
JOIN devices d ON d.org_id = r.org_id AND (d.id = r.gateway_device_id OR d.id = r.failover_device_id)
WHERE d.shared_gateway_id = ?1;

-- name: CountResourcesOnVPNExit :one
-- params: SharedVPNExitID ?text
-- result: Count int
SELECT count(*) FROM resources r
JOIN devices d ON d.org_id = r.org_id AND (d.id = r.gateway_device_id OR d.id = r.failover_device_id)
WHERE d.shared_vpn_exit_id = ?1;
