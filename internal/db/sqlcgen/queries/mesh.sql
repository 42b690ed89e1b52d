-- Lookups made before the caller's organisation is known, and the sweep of
-- ephemeral devices. Nothing here binds an organisation id.

-- name: GetAuthKeyForAuth :one
-- params: ID text
-- result: ID text, OrgID text, NetworkID text, Description text, TokenHash bytes, Reusable int, Ephemeral int, RequestedFlags text, ExpiresAt int, RevokedAt ?int, UseCount int, LastUsedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, OrgStatus text
SELECT k.id, k.org_id, k.network_id, k.description, k.token_hash, k.reusable, k.ephemeral, k.requested_flags,
       k.expires_at, k.revoked_at, k.use_count, k.last_used_at, k.created_by_type, k.created_by_id, k.created_at,
       o.status AS org_status
FROM auth_keys k
JOIN orgs o ON o.id = k.org_id
WHERE k.id = ?1;

-- name: GetDeviceByMachineKey :one
-- params: MachineKey ?text
-- result: ID text, OrgID text, Name text, Kind text, OwnerUserID ?text, NetworkID ?text, SharedGatewayID ?text, MachineKey ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, Posture text, PostureAt ?int, Endpoints text, HomeRelay int, RelayCert text, LocalCollisions text, Approved int, ApprovedBy text, Blocked int, Ephemeral int, AuthKeyID ?text, KeyExpiry ?int, LastSeenAt ?int, CreatedAt int, UpdatedAt int, SharedVPNExitID ?text, OrgStatus text
SELECT d.id, d.org_id, d.name, d.kind, d.owner_user_id, d.network_id, d.shared_gateway_id, d.machine_key, d.node_key, d.disco_key,
       d.ipv4, d.ipv6, d.hostname, d.os, d.os_version, d.agent_version, d.host_capabilities, d.posture, d.posture_at,
       d.endpoints, d.home_relay, d.relay_cert, d.local_collisions, d.approved, d.approved_by, d.blocked, d.ephemeral,
       d.auth_key_id, d.key_expiry, d.last_seen_at, d.created_at, d.updated_at, d.shared_vpn_exit_id,
       o.status AS org_status
FROM devices d
JOIN orgs o ON o.id = d.org_id
WHERE d.machine_key = ?1;

-- name: GetDeviceByNodeKey :one
-- params: NodeKey ?text
-- result: ID text, OrgID text
SELECT id, org_id FROM devices WHERE node_key = ?1;

-- The node keys an instance gateway's relay admits: usable devices of the
-- organisations the gateway serves.
-- name: ListAdmittedNodeKeys :many
-- params: GatewayID text, Now int
-- result: NodeKey ?text
SELECT d.node_key
FROM devices d
JOIN shared_gateways g ON g.id = ?1
JOIN orgs o ON o.id = d.org_id
LEFT JOIN users u ON u.org_id = d.org_id AND u.id = d.owner_user_id
WHERE d.node_key IS NOT NULL
  AND d.approved = 1
  AND d.blocked = 0
  AND o.status = 'active'
  AND (d.key_expiry IS NULL OR d.key_expiry > CAST(?2 AS INTEGER))
  AND (d.owner_user_id IS NULL OR u.status = 'active')
  AND (g.all_orgs = 1 OR EXISTS (
        SELECT 1 FROM shared_gateway_orgs sgo WHERE sgo.gateway_id = g.id AND sgo.org_id = d.org_id))
ORDER BY d.node_key;

-- name: ListEphemeralDevicesSeenBefore :many
-- params: Cutoff int
-- result: ID text, OrgID text
SELECT id, org_id FROM devices
WHERE ephemeral = 1
  AND (last_seen_at IS NULL OR last_seen_at < CAST(?1 AS INTEGER))
  AND created_at < CAST(?1 AS INTEGER);
