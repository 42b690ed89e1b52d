-- Resources with their ports, uploaded icon images and the domain patterns of
-- internet resources. Every statement is bound to one organisation.

-- record: ResourcePort resource_ports
-- fields: ID text, OrgID text, ResourceID text, Protocol text, PortFrom int, PortTo int, Mode text, Name text, Scheme text, CreatedAt int

-- record: InternetDomain internet_domains
-- fields: OrgID text, ResourceID text, Pattern text

-- name: CreateResource :exec
-- params: ID text, OrgID text, Name text, Description text, Kind text, HostDeviceID ?text, GatewayDeviceID ?text, HostAddress ?text, HostType text, ContainerNetwork text, CIDR ?text, FailureMode ?text, FailoverDeviceID ?text, Icon text, CreatedAt int, UpdatedAt int
INSERT INTO resources (
  id, org_id, name, description, kind, host_device_id, gateway_device_id, host_address, host_type,
  container_network, cidr, failure_mode, failover_device_id, icon, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16);

-- The network of a resource is its host device's, else its gateway device's.
-- name: GetResource :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, Name text, Description text, Kind text, HostDeviceID ?text, GatewayDeviceID ?text, HostAddress ?text, CIDR ?text, FailureMode ?text, FailoverDeviceID ?text, BlockV4 ?text, BlockV6 ?text, CreatedAt int, UpdatedAt int, HostType text, ContainerNetwork text, Icon text, HostDeviceName text, GatewayDeviceName text, NetworkID text
SELECT r.id, r.org_id, r.name, r.description, r.kind, r.host_device_id, r.gateway_device_id, r.host_address, r.cidr,
       r.failure_mode, r.failover_device_id, r.block_v4, r.block_v6, r.created_at, r.updated_at, r.host_type,
       r.container_network, r.icon,
       coalesce(h.name, '') AS host_device_name,
       coalesce(g.name, '') AS gateway_device_name,
       CAST(coalesce(h.network_id, g.network_id, '') AS TEXT) AS network_id
FROM resources r
LEFT JOIN devices h ON h.org_id = r.org_id AND h.id = r.host_device_id
LEFT JOIN devices g ON g.org_id = r.org_id AND g.id = r.gateway_device_id
WHERE r.org_id = ?1 AND r.id = ?2;

-- name: ListResources :many
-- params: OrgID text
-- result: ID text, OrgID text, Name text, Description text, Kind text, HostDeviceID ?text, GatewayDeviceID ?text, HostAddress ?text, CIDR ?text, FailureMode ?text, FailoverDeviceID ?text, BlockV4 ?text, BlockV6 ?text, CreatedAt int, UpdatedAt int, HostType text, ContainerNetwork text, Icon text, HostDeviceName text, HostDeviceIPv4 text, GatewayDeviceName text, FailoverDeviceName text, NetworkID text
SELECT r.id, r.org_id, r.name, r.description, r.kind, r.host_device_id, r.gateway_device_id, r.host_address, r.cidr,
       r.failure_mode, r.failover_device_id, r.block_v4, r.block_v6, r.created_at, r.updated_at, r.host_type,
       r.container_network, r.icon,
       coalesce(h.name, '') AS host_device_name,
       coalesce(h.ipv4, '') AS host_device_ipv4,
       coalesce(g.name, '') AS gateway_device_name,
       coalesce(f.name, '') AS failover_device_name,
       CAST(coalesce(h.network_id, g.network_id, '') AS TEXT) AS network_id
FROM resources r
LEFT JOIN devices h ON h.org_id = r.org_id AND h.id = r.host_device_id
LEFT JOIN devices g ON g.org_id = r.org_id AND g.id = r.gateway_device_id
LEFT JOIN devices f ON f.org_id = r.org_id AND f.id = r.failover_device_id
WHERE r.org_id = ?1
ORDER BY r.name;

-- name: ListResourcesOfDevice :many
-- params: OrgID text, DeviceID ?text
-- result: ID text, Name text
SELECT id, name FROM resources
WHERE org_id = ?1 AND (host_device_id = ?2 OR gateway_device_id = ?2 OR failover_device_id = ?2);

-- name: UpdateResource :rows
-- params: Name text, Description text, HostDeviceID ?text, GatewayDeviceID ?text, HostAddress ?text, HostType text, ContainerNetwork text, CIDR ?text, FailureMode ?text, FailoverDeviceID ?text, UpdatedAt int, OrgID text, ID text
UPDATE resources SET name = ?1, description = ?2, host_device_id = ?3, gateway_device_id = ?4, host_address = ?5,
                     host_type = ?6, container_network = ?7, cidr = ?8, failure_mode = ?9,
                     failover_device_id = ?10, updated_at = ?11
WHERE org_id = ?12 AND id = ?13;

-- name: DeleteResource :rows
-- params: OrgID text, ID text
DELETE FROM resources WHERE org_id = ?1 AND id = ?2;

-- name: ListResourceBlocks :many
-- params: OrgID text
-- result: ID text, BlockV4 ?text, BlockV6 ?text
SELECT id, block_v4, block_v6 FROM resources WHERE org_id = ?1 AND block_v4 IS NOT NULL;

-- name: SetResourceBlocks :rows
-- params: BlockV4 ?text, BlockV6 ?text, OrgID text, ID text
UPDATE resources SET block_v4 = ?1, block_v6 = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: SetResourceIcon :rows
-- params: Icon text, UpdatedAt int, OrgID text, ID text
UPDATE resources SET icon = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: CreateResourcePort :exec
-- params: ID text, OrgID text, ResourceID text, Protocol text, PortFrom int, PortTo int, Mode text, Name text, Scheme text, CreatedAt int
INSERT INTO resource_ports (id, org_id, resource_id, protocol, port_from, port_to, mode, name, scheme, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);

-- name: UpdateResourcePort :rows
-- params: Protocol text, PortFrom int, PortTo int, Mode text, Name text, Scheme text, OrgID text, ID text, ResourceID text
UPDATE resource_ports SET protocol = ?1, port_from = ?2, port_to = ?3, mode = ?4, name = ?5, scheme = ?6
WHERE org_id = ?7 AND id = ?8 AND resource_id = ?9;

-- name: DeleteResourcePort :rows
-- params: OrgID text, ID text
DELETE FROM resource_ports WHERE org_id = ?1 AND id = ?2;

-- name: ListPortsOfResource :many
-- params: OrgID text, ResourceID text
-- result: ResourcePort
SELECT id, org_id, resource_id, protocol, port_from, port_to, mode, name, scheme, created_at
FROM resource_ports WHERE org_id = ?1 AND resource_id = ?2
ORDER BY protocol, port_from;

-- name: ListAllResourcePorts :many
-- params: OrgID text
-- result: ResourcePort
SELECT id, org_id, resource_id, protocol, port_from, port_to, mode, name, scheme, created_at
FROM resource_ports WHERE org_id = ?1
ORDER BY resource_id, protocol, port_from;

-- name: PutResourceIconImage :exec
-- params: OrgID text, ResourceID text, ContentType text, Data bytes, UpdatedAt int
INSERT INTO resource_icons (org_id, resource_id, content_type, data, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT (org_id, resource_id) DO UPDATE SET
  content_type = excluded.content_type, data = excluded.data, updated_at = excluded.updated_at;

-- name: GetResourceIconImage :one
-- params: OrgID text, ResourceID text
-- result: ContentType text, Data bytes
SELECT content_type, data FROM resource_icons WHERE org_id = ?1 AND resource_id = ?2;

-- name: DeleteResourceIconImage :exec
-- params: OrgID text, ResourceID text
DELETE FROM resource_icons WHERE org_id = ?1 AND resource_id = ?2;

-- name: AddInternetDomain :exec
-- params: OrgID text, ResourceID text, Pattern text
INSERT INTO internet_domains (org_id, resource_id, pattern) VALUES (?1, ?2, ?3);

-- name: ClearInternetDomains :exec
-- params: OrgID text, ResourceID text
DELETE FROM internet_domains WHERE org_id = ?1 AND resource_id = ?2;

-- name: ListInternetDomains :many
-- params: OrgID text
-- result: InternetDomain
SELECT org_id, resource_id, pattern FROM internet_domains WHERE org_id = ?1
ORDER BY resource_id, pattern;
