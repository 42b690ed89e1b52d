-- Shares of apps between organisations and the translated addresses that let
-- two meshes meet. Every statement is bound to one organisation; which column
-- it is compared with depends on the side the statement serves.

-- record: Share shares
-- fields: ID text, OrgID text, ResourceID text, TargetOrgID text, Status text, Description text, DeviceCheckID ?text, ValidUntil ?int, CreatedByType text, CreatedByID text, AcceptedAt ?int, AcceptedBy text, RevokedAt ?int, RevokedBy text, CreatedAt int, UpdatedAt int

-- record: SharePort share_ports
-- fields: OrgID text, ShareID text, ResourcePortID text

-- record: ForeignAddress foreign_addresses
-- fields: OrgID text, DeviceID text, DeviceOrgID text, IPv4 text, IPv6 text, CreatedAt int

-- record: ForeignAppAddress foreign_app_addresses
-- fields: OrgID text, ResourceID text, AppOrgID text, IPv4 text, CreatedAt int

-- record: AppAddress app_addresses
-- fields: OrgID text, ResourceID text, IPv4 text, CreatedAt int

-- record: LocalAppAddress local_app_addresses
-- fields: OrgID text, ResourceID text, IPv4 text, CreatedAt int

-- name: CreateShare :exec
-- params: ID text, OrgID text, ResourceID text, TargetOrgID text, Description text, DeviceCheckID ?text, ValidUntil ?int, CreatedByType text, CreatedByID text, CreatedAt int, UpdatedAt int
INSERT INTO shares (
  id, org_id, resource_id, target_org_id, status, description, device_check_id, valid_until,
  created_by_type, created_by_id, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, 'offered', ?5, ?6, ?7, ?8, ?9, ?10, ?11);

-- name: GetOutgoingShare :one
-- params: OrgID text, ID text
-- result: Share
SELECT id, org_id, resource_id, target_org_id, status, description, device_check_id, valid_until, created_by_type,
       created_by_id, accepted_at, accepted_by, revoked_at, revoked_by, created_at, updated_at
FROM shares WHERE org_id = ?1 AND id = ?2;

-- name: GetIncomingShare :one
-- params: OrgID text, ID text
-- result: Share
SELECT id, org_id, resource_id, target_org_id, status, description, device_check_id, valid_until, created_by_type,
       created_by_id, accepted_at, accepted_by, revoked_at, revoked_by, created_at, updated_at
FROM shares WHERE target_org_id = ?1 AND id = ?2;

-- name: ListOutgoingShares :many
-- params: OrgID text
-- result: ID text, OrgID text, ResourceID text, TargetOrgID text, Status text, Description text, DeviceCheckID ?text, ValidUntil ?int, CreatedByType text, CreatedByID text, AcceptedAt ?int, AcceptedBy text, RevokedAt ?int, RevokedBy text, CreatedAt int, UpdatedAt int, ResourceName text, TargetOrgName text, TargetOrgSlug text
SELECT s.id, s.org_id, s.resource_id, s.target_org_id, s.status, s.description, s.device_check_id, s.valid_until,
       s.created_by_type, s.created_by_id, s.accepted_at, s.accepted_by, s.revoked_at, s.revoked_by, s.created_at,
       s.updated_at,
       r.name AS resource_name, t.name AS target_org_name, t.slug AS target_org_slug
FROM shares s
JOIN resources r ON r.org_id = s.org_id AND r.id = s.resource_id
JOIN orgs t ON t.id = s.target_org_id
WHERE s.org_id = ?1
ORDER BY s.created_at DESC, s.rowid DESC;

-- name: ListIncomingShares :many
-- params: OrgID text
-- result: ID text, OrgID text, ResourceID text, TargetOrgID text, Status text, Description text, DeviceCheckID ?text, ValidUntil ?int, CreatedByType text, CreatedByID text, AcceptedAt ?int, AcceptedBy text, RevokedAt ?int, RevokedBy text, CreatedAt int, UpdatedAt int, ResourceName text, ResourceDescription text, ResourceHostDeviceID ?text, SourceOrgName text, SourceOrgSlug text
SELECT s.id, s.org_id, s.resource_id, s.target_org_id, s.status, s.description, s.device_check_id, s.valid_until,
       s.created_by_type, s.created_by_id, s.accepted_at, s.accepted_by, s.revoked_at, s.revoked_by, s.created_at,
       s.updated_at,
       r.name AS resource_name, r.description AS resource_description, r.host_device_id AS resource_host_device_id,
       o.name AS source_org_name, o.slug AS source_org_slug
FROM shares s
JOIN resources r ON r.org_id = s.org_id AND r.id = s.resource_id
JOIN orgs o ON o.id = s.org_id
WHERE s.target_org_id = ?1
ORDER BY s.created_at DESC, s.rowid DESC;

-- A share without port links opens every port of its app; with links, only
-- the linked ports.
-- name: ListIncomingSharePorts :many
-- params: OrgID text
-- result: ShareID text, Protocol text, PortFrom int, PortTo int, Mode text, Name text
SELECT s.id AS share_id, p.protocol, p.port_from, p.port_to, p.mode, p.name
FROM shares s
JOIN resource_ports p ON p.org_id = s.org_id AND p.resource_id = s.resource_id
WHERE s.target_org_id = ?1
  AND NOT EXISTS (SELECT 1 FROM share_ports sp WHERE sp.org_id = s.org_id AND sp.share_id = s.id)
UNION ALL
SELECT s.id AS share_id, p.protocol, p.port_from, p.port_to, p.mode, p.name
FROM shares s
JOIN share_ports sp ON sp.org_id = s.org_id AND sp.share_id = s.id
JOIN resource_ports p ON p.org_id = sp.org_id AND p.id = sp.resource_port_id
WHERE s.target_org_id = ?1
ORDER BY protocol, port_from;

-- name: ListSharePartners :many
-- params: OrgID text
-- result: PartnerID text
SELECT target_org_id AS partner_id FROM shares WHERE org_id = ?1 AND status = 'accepted'
UNION
SELECT org_id AS partner_id FROM shares WHERE target_org_id = ?1 AND status = 'accepted';

-- name: AddSharePort :exec
-- params: OrgID text, ShareID text, ResourcePortID text
INSERT INTO share_ports (org_id, share_id, resource_port_id) VALUES (?1, ?2, ?3);

-- name: ListSharePorts :many
-- params: OrgID text
-- result: SharePort
SELECT org_id, share_id, resource_port_id FROM share_ports WHERE org_id = ?1;

-- name: AddShareSubject :exec
-- params: ID text, OrgID text, ShareID text, UserID ?text, TeamID ?text, TeamRoleID ?text, CreatedAt int
INSERT INTO share_subjects (id, org_id, share_id, user_id, team_id, team_role_id, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: ClearShareSubjects :exec
-- params: OrgID text, ShareID text
DELETE FROM share_subjects WHERE org_id = ?1 AND share_id = ?2;

-- name: ListShareSubjects :many
-- params: OrgID text
-- result: ID text, OrgID text, ShareID text, UserID ?text, TeamID ?text, TeamRoleID ?text, CreatedAt int, UserEmail text, TeamName text, TeamRoleName text, TeamRoleTeamName text
SELECT ss.id, ss.org_id, ss.share_id, ss.user_id, ss.team_id, ss.team_role_id, ss.created_at,
       coalesce(u.email, '') AS user_email,
       coalesce(t.name, '') AS team_name,
       coalesce(tr.name, '') AS team_role_name,
       coalesce(trt.name, '') AS team_role_team_name
FROM share_subjects ss
LEFT JOIN users u ON u.org_id = ss.org_id AND u.id = ss.user_id
LEFT JOIN teams t ON t.org_id = ss.org_id AND t.id = ss.team_id
LEFT JOIN team_roles tr ON tr.org_id = ss.org_id AND tr.id = ss.team_role_id
LEFT JOIN teams trt ON trt.org_id = tr.org_id AND trt.id = tr.team_id
WHERE ss.org_id = ?1
ORDER BY ss.created_at, ss.rowid;

-- name: RevokeOutgoingShare :rows
-- params: RevokedAt ?int, RevokedBy text, UpdatedAt int, OrgID text, ID text
UPDATE shares SET status = 'revoked', revoked_at = ?1, revoked_by = ?2, updated_at = ?3
WHERE org_id = ?4 AND id = ?5 AND status <> 'revoked';

-- Address claims: 0 rows means the pair already holds an address, which stays.
-- name: CreateForeignAddress :rows
-- params: OrgID text, DeviceID text, DeviceOrgID text, IPv4 text, IPv6 text, CreatedAt int
INSERT INTO foreign_addresses (org_id, device_id, device_org_id, ipv4, ipv6, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT (org_id, device_id) DO NOTHING;

-- name: CreateForeignAppAddress :rows
-- params: OrgID text, ResourceID text, AppOrgID text, IPv4 text, CreatedAt int
INSERT INTO foreign_app_addresses (org_id, resource_id, app_org_id, ipv4, created_at) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT (org_id, resource_id) DO NOTHING;

-- name: CreateAppAddress :rows
-- params: OrgID text, ResourceID text, IPv4 text, CreatedAt int
INSERT INTO app_addresses (org_id, resource_id, ipv4, created_at) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (org_id, resource_id) DO NOTHING;

-- name: CreateLocalAppAddress :rows
-- params: OrgID text, ResourceID text, IPv4 text, CreatedAt int
INSERT INTO local_app_addresses (org_id, resource_id, ipv4, created_at) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (org_id, resource_id) DO NOTHING;

-- name: ListForeignAddresses :many
-- params: OrgID text
-- result: ForeignAddress
SELECT org_id, device_id, device_org_id, ipv4, ipv6, created_at FROM foreign_addresses WHERE org_id = ?1;

-- name: ListOwnForeignAddresses :many
-- params: OrgID text
-- result: ForeignAddress
SELECT org_id, device_id, device_org_id, ipv4, ipv6, created_at FROM foreign_addresses WHERE device_org_id = ?1;

-- name: ListForeignAppAddresses :many
-- params: OrgID text
-- result: ForeignAppAddress
SELECT org_id, resource_id, app_org_id, ipv4, created_at FROM foreign_app_addresses WHERE org_id = ?1;

-- name: ListOwnForeignAppAddresses :many
-- params: OrgID text
-- result: ForeignAppAddress
SELECT org_id, resource_id, app_org_id, ipv4, created_at FROM foreign_app_addresses WHERE app_org_id = ?1;

-- name: ListAppAddresses :many
-- params: OrgID text
-- result: AppAddress
SELECT org_id, resource_id, ipv4, created_at FROM app_addresses WHERE org_id = ?1;

-- name: ListLocalAppAddresses :many
-- params: OrgID text
-- result: LocalAppAddress
SELECT org_id, resource_id, ipv4, created_at FROM local_app_addresses WHERE org_id = ?1;

-- The released addresses come back so that the caller can quarantine them.
-- name: DeleteForeignAddressesOf :many
-- params: OrgID text, DeviceOrgID text
-- result: IPv4 text, IPv6 text
DELETE FROM foreign_addresses WHERE org_id = ?1 AND device_org_id = ?2
RETURNING ipv4, ipv6;

-- name: DeleteAllForeignAddresses :many
-- params: OrgID text
-- result: IPv4 text, IPv6 text
DELETE FROM foreign_addresses WHERE org_id = ?1
RETURNING ipv4, ipv6;

-- name: DeleteForeignAppAddressesOf :exec
-- params: OrgID text, AppOrgID text
DELETE FROM foreign_app_addresses WHERE org_id = ?1 AND app_org_id = ?2;

-- name: DeleteAllForeignAppAddresses :exec
-- params: OrgID text
DELETE FROM foreign_app_addresses WHERE org_id = ?1;

-- name: DeleteAppAddress :exec
-- params: OrgID text, ResourceID text
DELETE FROM app_addresses WHERE org_id = ?1 AND resource_id = ?2;

-- name: DeleteLocalAppAddress :exec
-- params: OrgID text, ResourceID text
DELETE FROM local_app_addresses WHERE org_id = ?1 AND resource_id = ?2;
