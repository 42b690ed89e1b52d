-- Networks with their managers, pre-auth keys and the organisation's own
-- relay nodes. Every statement is bound to one organisation.

-- name: CreateNetwork :exec
-- params: ID text, OrgID text, Name text, Description text, CreatedAt int, UpdatedAt int
INSERT INTO networks (id, org_id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: GetNetwork :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, Name text, Description text, CreatedAt int, UpdatedAt int, DeviceCount int
SELECT n.id, n.org_id, n.name, n.description, n.created_at, n.updated_at,
       (SELECT count(*) FROM devices d WHERE d.org_id = n.org_id AND d.network_id = n.id) AS device_count
FROM networks n
WHERE n.org_id = ?1 AND n.id = ?2;

-- name: ListNetworks :many
-- params: OrgID text
-- result: ID text, OrgID text, Name text, Description text, CreatedAt int, UpdatedAt int, DeviceCount int
SELECT n.id, n.org_id, n.name, n.description, n.created_at, n.updated_at,
       (SELECT count(*) FROM devices d WHERE d.org_id = n.org_id AND d.network_id = n.id) AS device_count
FROM networks n
WHERE n.org_id = ?1
ORDER BY n.name;

-- name: UpdateNetwork :rows
-- params: Name text, Description text, UpdatedAt int, OrgID text, ID text
UPDATE networks SET name = ?1, description = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: DeleteNetwork :rows
-- params: OrgID text, ID text
DELETE FROM networks WHERE org_id = ?1 AND id = ?2;

-- name: CountServersOfNetwork :one
-- params: OrgID text, NetworkID ?text
-- result: Count int
SELECT count(*) FROM devices
WHERE org_id = ?1 AND network_id = ?2 AND kind IN ('stationary_network', 'external_exit');

-- name: ListDevicesOfNetwork :many
-- params: OrgID text, NetworkID ?text
-- result: ID text, Name text, IPv4 text, IPv6 text, Kind text
SELECT id, name, ipv4, ipv6, kind FROM devices
WHERE org_id = ?1 AND network_id = ?2
ORDER BY name;

-- name: ClearNetworkDevices :exec
-- params: OrgID text, NetworkID ?text
UPDATE devices SET network_id = NULL WHERE org_id = ?1 AND network_id = ?2;

-- name: SetDeviceNetwork :rows
-- params: NetworkID ?text, UpdatedAt int, OrgID text, ID text
UPDATE devices SET network_id = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: CreateNetworkManager :exec
-- params: ID text, OrgID text, NetworkID text, UserID ?text, TeamID ?text, TeamRoleID ?text, CreatedAt int
INSERT INTO network_managers (id, org_id, network_id, user_id, team_id, team_role_id, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: DeleteNetworkManagers :exec
-- params: OrgID text, NetworkID text
DELETE FROM network_managers WHERE org_id = ?1 AND network_id = ?2;

-- Every manager row of the organisation as the network views show it: the
-- subject's type and id, and its name (a user's email, a team's name, a
-- role as "team / role"), built here so that a listing of thousands reads
-- four columns a row. The names come from covering indexes, one search
-- each (INDEXED BY: the planner rates the unique (org_id, id) indexes as
-- high, not counting the table read each of their hits costs).
-- name: ListNetworkManagers :many
-- params: OrgID text
-- result: NetworkID text, SubjectType text, SubjectID text, SubjectName text
SELECT m.network_id,
       CASE WHEN m.user_id IS NOT NULL THEN 'user' WHEN m.team_id IS NOT NULL THEN 'team' ELSE 'team_role' END
         AS subject_type,
       coalesce(m.user_id, m.team_id, m.team_role_id, '') AS subject_id,
       CASE WHEN m.user_id IS NOT NULL THEN coalesce(u.email, '')
            WHEN m.team_id IS NOT NULL THEN coalesce(t.name, '')
            ELSE coalesce(rt.name, '') || ' / ' || coalesce(r.name, '') END AS subject_name
FROM network_managers m
LEFT JOIN users u INDEXED BY users_names ON u.org_id = m.org_id AND u.id = m.user_id
LEFT JOIN teams t INDEXED BY teams_names ON t.org_id = m.org_id AND t.id = m.team_id
LEFT JOIN team_roles r INDEXED BY team_roles_names ON r.org_id = m.org_id AND r.id = m.team_role_id
LEFT JOIN teams rt INDEXED BY teams_names ON rt.org_id = r.org_id AND rt.id = r.team_id
WHERE m.org_id = ?1
ORDER BY m.created_at, m.id;

-- The three ways of managing are read apart, each from the index of its
-- subject column; the CROSS JOINs keep the user's memberships (a covering
-- index) as the outer loop, which the planner, taking org_id for a
-- selective column, would otherwise turn around into a walk of every
-- manager row of the organisation.
-- name: ListNetworksManagedBy :many
-- params: OrgID text, UserID ?text
-- result: NetworkID text
SELECT DISTINCT network_id FROM (
  SELECT m.network_id FROM network_managers m WHERE m.org_id = ?1 AND m.user_id = ?2
  UNION ALL
  SELECT m.network_id
  FROM team_memberships tm
  CROSS JOIN network_managers m ON m.org_id = tm.org_id AND m.team_id = tm.team_id
  WHERE tm.org_id = ?1 AND tm.user_id = ?2
  UNION ALL
  SELECT m.network_id
  FROM team_memberships tm
  CROSS JOIN network_managers m ON m.org_id = tm.org_id AND m.team_role_id = tm.team_role_id
  WHERE tm.org_id = ?1 AND tm.user_id = ?2
);

-- name: ListNetworksNamingTeam :many
-- params: OrgID text, TeamID ?text
-- result: NetworkID text
SELECT DISTINCT network_id FROM (
  SELECT m.network_id FROM network_managers m WHERE m.org_id = ?1 AND m.team_id = ?2
  UNION ALL
  SELECT m.network_id
  FROM team_roles r
  CROSS JOIN network_managers m ON m.org_id = r.org_id AND m.team_role_id = r.id
  WHERE r.org_id = ?1 AND r.team_id = ?2
);

-- The team behind every manager row that names a team or a team role (the
-- role's own team), without the names the full manager list joins in.
-- name: ListNetworkTeams :many
-- params: OrgID text
-- result: TeamID text, NetworkID text
SELECT m.team_id, m.network_id FROM network_managers m WHERE m.org_id = ?1 AND m.team_id IS NOT NULL
UNION ALL
SELECT r.team_id, m.network_id
FROM network_managers m
JOIN team_roles r ON r.org_id = m.org_id AND r.id = m.team_role_id
WHERE m.org_id = ?1 AND m.team_role_id IS NOT NULL;

-- name: ListTeamsOfUser :many
-- params: OrgID text, UserID text
-- result: TeamID text
SELECT DISTINCT team_id FROM team_memberships WHERE org_id = ?1 AND user_id = ?2;

-- name: CreateAuthKey :exec
-- params: ID text, OrgID text, NetworkID text, Description text, TokenHash bytes, Reusable int, Ephemeral int, RequestedFlags text, ExpiresAt int, CreatedByType text, CreatedByID text, CreatedAt int
INSERT INTO auth_keys (
  id, org_id, network_id, description, token_hash, reusable, ephemeral, requested_flags, expires_at,
  created_by_type, created_by_id, created_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);

-- name: GetAuthKey :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, NetworkID text, Description text, TokenHash bytes, Reusable int, Ephemeral int, RequestedFlags text, ExpiresAt int, RevokedAt ?int, UseCount int, LastUsedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, NetworkName text
SELECT k.id, k.org_id, k.network_id, k.description, k.token_hash, k.reusable, k.ephemeral, k.requested_flags,
       k.expires_at, k.revoked_at, k.use_count, k.last_used_at, k.created_by_type, k.created_by_id, k.created_at,
       n.name AS network_name
FROM auth_keys k
JOIN networks n ON n.org_id = k.org_id AND n.id = k.network_id
WHERE k.org_id = ?1 AND k.id = ?2;

-- name: ListAuthKeys :many
-- params: OrgID text
-- result: ID text, OrgID text, NetworkID text, Description text, TokenHash bytes, Reusable int, Ephemeral int, RequestedFlags text, ExpiresAt int, RevokedAt ?int, UseCount int, LastUsedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, NetworkName text
SELECT k.id, k.org_id, k.network_id, k.description, k.token_hash, k.reusable, k.ephemeral, k.requested_flags,
       k.expires_at, k.revoked_at, k.use_count, k.last_used_at, k.created_by_type, k.created_by_id, k.created_at,
       n.name AS network_name
FROM auth_keys k
JOIN networks n ON n.org_id = k.org_id AND n.id = k.network_id
WHERE k.org_id = ?1
ORDER BY k.created_at DESC;

-- name: RevokeAuthKey :rows
-- params: RevokedAt ?int, OrgID text, ID text
UPDATE auth_keys SET revoked_at = ?1 WHERE org_id = ?2 AND id = ?3 AND revoked_at IS NULL;

-- The whole validity test of a pre-auth key, applied as one compare-and-set:
-- not revoked, not expired, and reusable or still unused.
-- name: UseAuthKey :rows
-- params: UsedAt ?int, OrgID text, ID text, Now int
UPDATE auth_keys SET use_count = use_count + 1, last_used_at = ?1
WHERE org_id = ?2 AND id = ?3
  AND revoked_at IS NULL
  AND expires_at > ?4
  AND (reusable = 1 OR use_count = 0);

-- name: DeleteNetworkAuthKeys :exec
-- params: OrgID text, NetworkID text
DELETE FROM auth_keys WHERE org_id = ?1 AND network_id = ?2;

-- Region numbers are never reused: the next one lies above the highest in use.
-- name: NextOrgRegionID :one
-- params: OrgID text
-- result: NextRegionID int
SELECT CAST(coalesce(max(region_id) + 1, 900) AS INTEGER) AS next_region_id FROM org_nodes WHERE org_id = ?1;

-- name: CreateOrgNode :exec
-- params: ID text, OrgID text, DeviceID text, RelayEnabled int, EntryEnabled int, RegionID int, Region text, PublicHostname text, RelayPort int, STUNPort int, CreatedAt int, UpdatedAt int
INSERT INTO org_nodes (
  id, org_id, device_id, relay_enabled, entry_enabled, region_id, region, public_hostname, relay_port, stun_port,
  created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);

-- name: GetOrgNode :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, DeviceID text, RelayEnabled int, EntryEnabled int, RegionID int, Region text, PublicHostname text, RelayPort int, STUNPort int, CreatedAt int, UpdatedAt int, DeviceName text, NodeKey ?text, DeviceIPv4 text, RelayCert text, LastSeenAt ?int
SELECT n.id, n.org_id, n.device_id, n.relay_enabled, n.entry_enabled, n.region_id, n.region, n.public_hostname,
       n.relay_port, n.stun_port, n.created_at, n.updated_at,
       d.name AS device_name, d.node_key, d.ipv4 AS device_ipv4, d.relay_cert, d.last_seen_at
FROM org_nodes n
JOIN devices d ON d.org_id = n.org_id AND d.id = n.device_id
WHERE n.org_id = ?1 AND n.id = ?2;

-- name: ListOrgNodes :many
-- params: OrgID text
-- result: ID text, OrgID text, DeviceID text, RelayEnabled int, EntryEnabled int, RegionID int, Region text, PublicHostname text, RelayPort int, STUNPort int, CreatedAt int, UpdatedAt int, DeviceName text, NodeKey ?text, DeviceIPv4 text, RelayCert text, LastSeenAt ?int
SELECT n.id, n.org_id, n.device_id, n.relay_enabled, n.entry_enabled, n.region_id, n.region, n.public_hostname,
       n.relay_port, n.stun_port, n.created_at, n.updated_at,
       d.name AS device_name, d.node_key, d.ipv4 AS device_ipv4, d.relay_cert, d.last_seen_at
FROM org_nodes n
JOIN devices d ON d.org_id = n.org_id AND d.id = n.device_id
WHERE n.org_id = ?1
ORDER BY n.region_id;

-- name: UpdateOrgNode :rows
-- params: RelayEnabled int, EntryEnabled int, Region text, PublicHostname text, RelayPort int, STUNPort int, UpdatedAt int, OrgID text, ID text
UPDATE org_nodes SET relay_enabled = ?1, entry_enabled = ?2, region = ?3, public_hostname = ?4,
                     relay_port = ?5, stun_port = ?6, updated_at = ?7
WHERE org_id = ?8 AND id = ?9;

-- name: DeleteOrgNode :rows
-- params: OrgID text, ID text
DELETE FROM org_nodes WHERE org_id = ?1 AND id = ?2;
