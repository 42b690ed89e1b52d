-- Subnet routes that stationary devices offer the mesh. Every statement is
-- bound to one organisation.

-- record: Route routes
-- fields: ID text, OrgID text, DeviceID text, CIDR text, Source text, Status text, ApprovedBy text, ApprovedAt ?int, Masquerade int, VirtualCIDR ?text, Priority int, CreatedAt int, UpdatedAt int

-- name: CreateRoute :exec
-- params: ID text, OrgID text, DeviceID text, CIDR text, Source text, Status text, ApprovedBy text, ApprovedAt ?int, Masquerade int, Priority int, CreatedAt int, UpdatedAt int
INSERT INTO routes (
  id, org_id, device_id, cidr, source, status, approved_by, approved_at, masquerade, priority, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);

-- name: GetRoute :one
-- params: OrgID text, ID text
-- result: Route
SELECT id, org_id, device_id, cidr, source, status, approved_by, approved_at, masquerade, virtual_cidr, priority,
       created_at, updated_at
FROM routes WHERE org_id = ?1 AND id = ?2;

-- name: ListRoutes :many
-- params: OrgID text
-- result: ID text, OrgID text, DeviceID text, CIDR text, Source text, Status text, ApprovedBy text, ApprovedAt ?int, Masquerade int, VirtualCIDR ?text, Priority int, CreatedAt int, UpdatedAt int, DeviceName text, DeviceKind text, OwnerUserID ?text, DeviceNetworkID ?text
SELECT r.id, r.org_id, r.device_id, r.cidr, r.source, r.status, r.approved_by, r.approved_at, r.masquerade,
       r.virtual_cidr, r.priority, r.created_at, r.updated_at,
       d.name AS device_name, d.kind AS device_kind, d.owner_user_id, d.network_id AS device_network_id
FROM routes r
JOIN devices d ON d.org_id = r.org_id AND d.id = r.device_id
WHERE r.org_id = ?1
ORDER BY d.name, r.cidr;

-- name: ListRoutesOfDevice :many
-- params: OrgID text, DeviceID text
-- result: Route
SELECT id, org_id, device_id, cidr, source, status, approved_by, approved_at, masquerade, virtual_cidr, priority,
       created_at, updated_at
FROM routes WHERE org_id = ?1 AND device_id = ?2
ORDER BY cidr;

-- name: ListVirtualCIDRs :many
-- params: OrgID text
-- result: CIDR text, VirtualCIDR ?text
SELECT DISTINCT cidr, virtual_cidr FROM routes WHERE org_id = ?1 AND virtual_cidr IS NOT NULL;

-- name: UpdateRoute :rows
-- params: Status text, ApprovedBy text, ApprovedAt ?int, Masquerade int, VirtualCIDR ?text, Priority int, UpdatedAt int, OrgID text, ID text
UPDATE routes SET status = ?1, approved_by = ?2, approved_at = ?3, masquerade = ?4, virtual_cidr = ?5,
                  priority = ?6, updated_at = ?7
WHERE org_id = ?8 AND id = ?9;

-- name: SetRouteSource :rows
-- params: Source text, UpdatedAt int, OrgID text, ID text
UPDATE routes SET source = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: DeleteRoute :rows
-- params: OrgID text, ID text
DELETE FROM routes WHERE org_id = ?1 AND id = ?2;
