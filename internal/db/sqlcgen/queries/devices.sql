-- Devices of an organisation's mesh, their flags and the quarantine of
-- released mesh addresses. Every statement is bound to one organisation.

-- record: Device devices
-- fields: ID text, OrgID text, Name text, Kind text, OwnerUserID ?text, NetworkID ?text, SharedGatewayID ?text, MachineKey ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, Posture text, PostureAt ?int, Endpoints text, HomeRelay int, RelayCert text, LocalCollisions text, Approved int, ApprovedBy text, Blocked int, Ephemeral int, AuthKeyID ?text, KeyExpiry ?int, LastSeenAt ?int, CreatedAt int, UpdatedAt int, SharedVPNExitID ?text

-- record: DeviceFlag device_flags
-- fields: OrgID text, DeviceID text, Flag text, Config text, CreatedAt int

-- name: CreateDevice :exec
-- params: ID text, OrgID text, Name text, Kind text, OwnerUserID ?text, NetworkID ?text, MachineKey ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, Approved int, ApprovedBy text, Ephemeral int, AuthKeyID ?text, KeyExpiry ?int, CreatedAt int, UpdatedAt int
INSERT INTO devices (
  id, org_id, name, kind, owner_user_id, network_id, machine_key, node_key, disco_key,
  ipv4, ipv6, hostname, os, os_version, agent_version, host_capabilities,
  approved, approved_by, ephemeral, auth_key_id, key_expiry, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23);

-- name: GetDevice :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, Name text, Kind text, OwnerUserID ?text, NetworkID ?text, SharedGatewayID ?text, MachineKey ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, Posture text, PostureAt ?int, Endpoints text, HomeRelay int, RelayCert text, LocalCollisions text, Approved int, ApprovedBy text, Blocked int, Ephemeral int, AuthKeyID ?text, KeyExpiry ?int, LastSeenAt ?int, CreatedAt int, UpdatedAt int, SharedVPNExitID ?text, OwnerEmail text, OwnerName text, OwnerStatus text, OwnerRole text
SELECT d.id, d.org_id, d.name, d.kind, d.owner_user_id, d.network_id, d.shared_gateway_id, d.machine_key, d.node_key, d.disco_key,
       d.ipv4, d.ipv6, d.hostname, d.os, d.os_version, d.agent_version, d.host_capabilities, d.posture, d.posture_at,
       d.endpoints, d.home_relay, d.relay_cert, d.local_collisions, d.approved, d.approved_by, d.blocked, d.ephemeral,
       d.auth_key_id, d.key_expiry, d.last_seen_at, d.created_at, d.updated_at, d.shared_vpn_exit_id,
       coalesce(u.email, '') AS owner_email, coalesce(u.name, '') AS owner_name,
       coalesce(u.status, '') AS owner_status, coalesce(u.org_role, '') AS owner_role
FROM devices d
LEFT JOIN users u ON u.org_id = d.org_id AND u.id = d.owner_user_id
WHERE d.org_id = ?1 AND d.id = ?2;

-- name: ListDevices :many
-- params: OrgID text
-- result: ID text, OrgID text, Name text, Kind text, OwnerUserID ?text, NetworkID ?text, SharedGatewayID ?text, MachineKey ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, Posture text, PostureAt ?int, Endpoints text, HomeRelay int, RelayCert text, LocalCollisions text, Approved int, ApprovedBy text, Blocked int, Ephemeral int, AuthKeyID ?text, KeyExpiry ?int, LastSeenAt ?int, CreatedAt int, UpdatedAt int, SharedVPNExitID ?text, OwnerEmail text, OwnerName text, OwnerStatus text, OwnerRole text
SELECT d.id, d.org_id, d.name, d.kind, d.owner_user_id, d.network_id, d.shared_gateway_id, d.machine_key, d.node_key, d.disco_key,
       d.ipv4, d.ipv6, d.hostname, d.os, d.os_version, d.agent_version, d.host_capabilities, d.posture, d.posture_at,
       d.endpoints, d.home_relay, d.relay_cert, d.local_collisions, d.approved, d.approved_by, d.blocked, d.ephemeral,
       d.auth_key_id, d.key_expiry, d.last_seen_at, d.created_at, d.updated_at, d.shared_vpn_exit_id,
       coalesce(u.email, '') AS owner_email, coalesce(u.name, '') AS owner_name,
       coalesce(u.status, '') AS owner_status, coalesce(u.org_role, '') AS owner_role
FROM devices d
LEFT JOIN users u ON u.org_id = d.org_id AND u.id = d.owner_user_id
WHERE d.org_id = ?1
ORDER BY d.name;

-- The columns the organisation loader keeps, in no particular order (the
-- loader sorts what it builds) and without the owner, which it takes from
-- the user list: no sort and no per-row lookup of the owner.
-- name: ListDevicesForPolicy :many
-- params: OrgID text
-- result: ID text, Name text, Kind text, OwnerUserID ?text, NetworkID ?text, SharedGatewayID ?text, NodeKey ?text, DiscoKey text, IPv4 text, IPv6 text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, Posture text, Endpoints text, HomeRelay int, RelayCert text, LocalCollisions text, Approved int, Blocked int, KeyExpiry ?int, LastSeenAt ?int, SharedVPNExitID ?text
SELECT id, name, kind, owner_user_id, network_id, shared_gateway_id, node_key, disco_key, ipv4, ipv6,
       os, os_version, agent_version, host_capabilities, posture, endpoints, home_relay, relay_cert,
       local_collisions, approved, blocked, key_expiry, last_seen_at, shared_vpn_exit_id
FROM devices
WHERE org_id = ?1;

-- name: ListDevicesOfUser :many
-- params: OrgID text, OwnerUserID ?text
-- result: Device
SELECT id, org_id, name, kind, owner_user_id, network_id, shared_gateway_id, machine_key, node_key, disco_key,
       ipv4, ipv6, hostname, os, os_version, agent_version, host_capabilities, posture, posture_at,
       endpoints, home_relay, relay_cert, local_collisions, approved, approved_by, blocked, ephemeral,
       auth_key_id, key_expiry, last_seen_at, created_at, updated_at, shared_vpn_exit_id
FROM devices
WHERE org_id = ?1 AND owner_user_id = ?2
ORDER BY name;

-- name: ListDeviceAddrs :many
-- params: OrgID text
-- result: ID text, IPv4 text, IPv6 text
SELECT id, ipv4, ipv6 FROM devices WHERE org_id = ?1;

-- name: DeviceNameTaken :one
-- params: OrgID text, Name text, ID text
-- result: Count int
SELECT count(*) FROM devices WHERE org_id = ?1 AND name = ?2 AND id <> ?3;

-- name: ReauthDevice :exec
-- params: NodeKey ?text, DiscoKey text, KeyExpiry ?int, UpdatedAt int, OrgID text, ID text
UPDATE devices SET node_key = ?1, disco_key = ?2, key_expiry = ?3, updated_at = ?4
WHERE org_id = ?5 AND id = ?6;

-- name: SetDeviceAddresses :exec
-- params: IPv4 text, IPv6 text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET ipv4 = ?1, ipv6 = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: SetDeviceApproved :rows
-- params: Approved int, ApprovedBy text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET approved = ?1, approved_by = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: SetDeviceBlocked :rows
-- params: Blocked int, UpdatedAt int, OrgID text, ID text
UPDATE devices SET blocked = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: SetDeviceKeyExpiry :rows
-- params: KeyExpiry ?int, UpdatedAt int, OrgID text, ID text
UPDATE devices SET key_expiry = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: UpdateDeviceKind :rows
-- params: Kind text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET kind = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: UpdateDeviceName :rows
-- params: Name text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET name = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- Live updates below leave updated_at alone: it records administrative changes only.

-- name: TouchDevice :exec
-- params: LastSeenAt ?int, OrgID text, ID text
UPDATE devices SET last_seen_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: UpdateDeviceEndpoints :exec
-- params: Endpoints text, HomeRelay int, LastSeenAt ?int, OrgID text, ID text
UPDATE devices SET endpoints = ?1, home_relay = ?2, last_seen_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: UpdateDeviceHostinfo :exec
-- params: Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, DiscoKey text, RelayCert text, LastSeenAt ?int, OrgID text, ID text
UPDATE devices SET hostname = ?1, os = ?2, os_version = ?3, agent_version = ?4, host_capabilities = ?5,
                   disco_key = ?6, relay_cert = ?7, last_seen_at = ?8
WHERE org_id = ?9 AND id = ?10;

-- name: SetDeviceCollisions :exec
-- params: LocalCollisions text, OrgID text, ID text
UPDATE devices SET local_collisions = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: DeleteDevice :rows
-- params: OrgID text, ID text
DELETE FROM devices WHERE org_id = ?1 AND id = ?2;

-- A repeated flag keeps the time it was first set and takes the new settings.
-- name: SetDeviceFlag :exec
-- params: OrgID text, DeviceID text, Flag text, Config text, CreatedAt int
INSERT INTO device_flags (org_id, device_id, flag, config, created_at) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT (org_id, device_id, flag) DO UPDATE SET config = excluded.config;

-- name: GetDeviceFlag :one
-- params: OrgID text, DeviceID text, Flag text
-- result: DeviceFlag
SELECT org_id, device_id, flag, config, created_at FROM device_flags
WHERE org_id = ?1 AND device_id = ?2 AND flag = ?3;

-- name: ListDeviceFlags :many
-- params: OrgID text
-- result: DeviceFlag
SELECT org_id, device_id, flag, config, created_at FROM device_flags
WHERE org_id = ?1
ORDER BY device_id, flag;

-- name: ListFlagsOfDevice :many
-- params: OrgID text, DeviceID text
-- result: DeviceFlag
SELECT org_id, device_id, flag, config, created_at FROM device_flags
WHERE org_id = ?1 AND device_id = ?2
ORDER BY flag;

-- name: DeleteDeviceFlag :rows
-- params: OrgID text, DeviceID text, Flag text
DELETE FROM device_flags WHERE org_id = ?1 AND device_id = ?2 AND flag = ?3;

-- A repeated release keeps the later of the two times, so a short quarantine
-- never cuts a longer one short.
-- name: QuarantineAddr :exec
-- params: OrgID text, Addr text, Until int
INSERT INTO ip_quarantine (org_id, addr, until) VALUES (?1, ?2, ?3)
ON CONFLICT (org_id, addr) DO UPDATE SET until = max(until, excluded.until);

-- name: ListQuarantine :many
-- params: OrgID text, Now int
-- result: Addr text
SELECT addr FROM ip_quarantine WHERE org_id = ?1 AND until > ?2;

-- name: DeleteExpiredQuarantine :exec
-- params: OrgID text, Now int
DELETE FROM ip_quarantine WHERE org_id = ?1 AND until <= ?2;
