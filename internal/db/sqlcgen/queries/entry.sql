-- Entry sign-in codes and sessions, signing keys, external exits and the
-- device rows of exits and gateway stacks. Every statement is bound to one
-- organisation.

-- record: EntryCode entry_codes
-- fields: ID text, OrgID text, UserID text, DomainID text, ExpiresAt int, CreatedAt int

-- record: EntrySession entry_sessions
-- fields: ID text, OrgID text, UserID text, DomainID text, TokenHash bytes, CreatedAt int, ExpiresAt int, LastSeenAt int, RevokedAt ?int

-- record: SigningKey signing_keys
-- fields: ID text, OrgID text, Alg text, PublicJwk text, PrivateKeyEnc bytes, Status text, CreatedAt int, UpdatedAt int

-- record: ExternalExit external_exits
-- fields: OrgID text, DeviceID text, GatewayDeviceID text, Type text, ConfigEnc bytes, CreatedAt int, UpdatedAt int

-- name: CreateEntryCode :exec
-- params: ID text, OrgID text, UserID text, DomainID text, ExpiresAt int, CreatedAt int
INSERT INTO entry_codes (id, org_id, user_id, domain_id, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- Deleting the code is what consumes it: only the call that gets 1 may go on.
-- name: DeleteEntryCode :rows
-- params: OrgID text, ID text
DELETE FROM entry_codes WHERE org_id = ?1 AND id = ?2;

-- name: CreateEntrySession :exec
-- params: ID text, OrgID text, UserID text, DomainID text, TokenHash bytes, CreatedAt int, ExpiresAt int
INSERT INTO entry_sessions (id, org_id, user_id, domain_id, token_hash, created_at, expires_at, last_seen_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6);

-- name: GetEntrySession :one
-- params: OrgID text, ID text
-- result: EntrySession
SELECT id, org_id, user_id, domain_id, token_hash, created_at, expires_at, last_seen_at, revoked_at
FROM entry_sessions WHERE org_id = ?1 AND id = ?2;

-- name: TouchEntrySession :exec
-- params: LastSeenAt int, OrgID text, ID text
UPDATE entry_sessions SET last_seen_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: RevokeUserEntrySessions :rows
-- params: RevokedAt ?int, OrgID text, UserID text
UPDATE entry_sessions SET revoked_at = ?1 WHERE org_id = ?2 AND user_id = ?3 AND revoked_at IS NULL;

-- name: DeleteExpiredEntrySessions :rows
-- params: OrgID text, Before int
DELETE FROM entry_sessions WHERE org_id = ?1 AND expires_at < ?2;

-- name: CreateSigningKey :exec
-- params: ID text, OrgID text, Alg text, PublicJwk text, PrivateKeyEnc bytes, CreatedAt int
INSERT INTO signing_keys (id, org_id, alg, public_jwk, private_key_enc, status, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6);

-- name: GetActiveSigningKey :one
-- params: OrgID text, Alg text
-- result: SigningKey
SELECT id, org_id, alg, public_jwk, private_key_enc, status, created_at, updated_at
FROM signing_keys WHERE org_id = ?1 AND alg = ?2 AND status = 'active';

-- name: ListSigningKeys :many
-- params: OrgID text
-- result: SigningKey
SELECT id, org_id, alg, public_jwk, private_key_enc, status, created_at, updated_at
FROM signing_keys WHERE org_id = ?1 AND status <> 'retired'
ORDER BY created_at;

-- name: SetSigningKeyStatus :rows
-- params: Status text, UpdatedAt int, OrgID text, ID text
UPDATE signing_keys SET status = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: CreateExternalExit :exec
-- params: OrgID text, DeviceID text, GatewayDeviceID text, Type text, ConfigEnc bytes, CreatedAt int
INSERT INTO external_exits (org_id, device_id, gateway_device_id, type, config_enc, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6);

-- name: GetExternalExit :one
-- params: OrgID text, DeviceID text
-- result: ExternalExit
SELECT org_id, device_id, gateway_device_id, type, config_enc, created_at, updated_at
FROM external_exits WHERE org_id = ?1 AND device_id = ?2;

-- name: UpdateExternalExit :rows
-- params: GatewayDeviceID text, Type text, ConfigEnc bytes, UpdatedAt int, OrgID text, DeviceID text
UPDATE external_exits SET gateway_device_id = ?1, type = ?2, config_enc = ?3, updated_at = ?4
WHERE org_id = ?5 AND device_id = ?6;

-- name: ListExternalExits :many
-- params: OrgID text
-- result: OrgID text, DeviceID text, GatewayDeviceID text, Type text, CreatedAt int, UpdatedAt int, Name text, IPv4 text, IPv6 text, NodeKey ?text, NetworkID ?text, OwnerUserID ?text, LastSeenAt ?int
SELECT x.org_id, x.device_id, x.gateway_device_id, x.type, x.created_at, x.updated_at,
       d.name, d.ipv4, d.ipv6, d.node_key, d.network_id, d.owner_user_id, d.last_seen_at
FROM external_exits x
JOIN devices d ON d.org_id = x.org_id AND d.id = x.device_id
WHERE x.org_id = ?1
ORDER BY d.name;

-- name: CountExternalExitsOfGateway :one
-- params: OrgID text, GatewayDeviceID text
-- result: Count int
SELECT count(*) FROM external_exits WHERE org_id = ?1 AND gateway_device_id = ?2;

-- name: SetExternalExitKeys :rows
-- params: NodeKey ?text, DiscoKey text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET node_key = ?1, disco_key = ?2, updated_at = ?3
WHERE org_id = ?4 AND id = ?5 AND kind = 'external_exit';

-- name: SetExternalExitOwner :rows
-- params: NetworkID ?text, OwnerUserID ?text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET network_id = ?1, owner_user_id = ?2, updated_at = ?3
WHERE org_id = ?4 AND id = ?5 AND kind = 'external_exit';

-- name: CreateGatewayStack :exec
-- params: ID text, OrgID text, Name text, SharedGatewayID ?text, SharedVPNExitID ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, CreatedAt int, UpdatedAt int
INSERT INTO devices (
  id, org_id, name, kind, shared_gateway_id, shared_vpn_exit_id, node_key, disco_key, ipv4, ipv6,
  approved, approved_by, created_at, updated_at
) VALUES (?1, ?2, ?3, 'gateway_stack', ?4, ?5, ?6, ?7, ?8, ?9, 1, 'instance', ?10, ?11);

-- The empty text selects the gateway's own stack, a VPN exit's id that exit's.
-- name: GetGatewayStack :one
-- params: OrgID text, SharedGatewayID ?text, SharedVPNExitID ?text
-- result: Device
SELECT id, org_id, name, kind, owner_user_id, network_id, shared_gateway_id, machine_key, node_key, disco_key,
       ipv4, ipv6, hostname, os, os_version, agent_version, host_capabilities, posture, posture_at,
       endpoints, home_relay, relay_cert, local_collisions, approved, approved_by, blocked, ephemeral,
       auth_key_id, key_expiry, last_seen_at, created_at, updated_at, shared_vpn_exit_id
FROM devices
WHERE org_id = ?1 AND shared_gateway_id = ?2 AND coalesce(shared_vpn_exit_id, '') = ?3;

-- name: UpdateGatewayStackKeys :rows
-- params: NodeKey ?text, DiscoKey text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET node_key = ?1, disco_key = ?2, updated_at = ?3
WHERE org_id = ?4 AND id = ?5 AND kind = 'gateway_stack';

-- name: ListAllTeamRoles :many
-- params: OrgID text
-- result: ID text, TeamID text, Name text
SELECT id, team_id, name FROM team_roles WHERE org_id = ?1
ORDER BY id;
