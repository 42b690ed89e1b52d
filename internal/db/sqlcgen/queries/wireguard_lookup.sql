-- WireGuard devices looked up across organisations: before a caller is known,
-- for instance gateways, and the sweep of expired pickups.

-- name: ClearExpiredWireGuardPickups :exec
-- params: Now int
UPDATE wireguard_devices SET client_private_key_enc = NULL, pickup_token_hash = NULL, pickup_expires_at = NULL
WHERE pickup_expires_at IS NOT NULL AND pickup_expires_at <= CAST(?1 AS INTEGER);

-- name: CountWireGuardDevicesOfSharedGateway :one
-- params: SharedGatewayID ?text
-- result: Count int
SELECT count(*) FROM wireguard_devices WHERE shared_gateway_id = ?1;

-- Found through the device's own id, then the record's key: the record's
-- key begins with the organisation, so a look-up by device id alone would
-- read every record.
-- name: GetWireGuardDeviceForAuth :one
-- params: DeviceID text
-- result: OrgID text, DeviceID text, Kind text, Platform text, SharedGatewayID ?text, GatewayDeviceID ?text, ListenerPrivateKeyEnc bytes, ListenerPublicKey text, ClientPublicKey text, ClientPrivateKeyEnc bytes, OwnKey int, PickupTokenHash bytes, PickupExpiresAt ?int, EnrollTokenHash bytes, EnrollTokenEnc bytes, LANCIDR ?text, LANAddress ?text, AllowedSources text, EndpointFamily text, IssuedHash text, IssuedAt int, CreatedAt int, UpdatedAt int, OrgStatus text
SELECT w.org_id, w.device_id, w.kind, w.platform, w.shared_gateway_id, w.gateway_device_id, w.listener_private_key_enc,
       w.listener_public_key, w.client_public_key, w.client_private_key_enc, w.own_key, w.pickup_token_hash,
       w.pickup_expires_at, w.enroll_token_hash, w.enroll_token_enc, w.lan_cidr, w.lan_address, w.allowed_sources,
       w.endpoint_family, w.issued_hash, w.issued_at, w.created_at, w.updated_at,
       o.status AS org_status
FROM devices d
JOIN wireguard_devices w ON w.org_id = d.org_id AND w.device_id = d.id
JOIN orgs o ON o.id = w.org_id
WHERE d.id = ?1;

-- The devices an instance gateway may serve now: usable devices of
-- organisations that allow WireGuard devices and that the gateway serves.
-- name: ListHostedWireGuardDevices :many
-- params: SharedGatewayID ?text
-- result: OrgID text, DeviceID text, Kind text, Platform text, SharedGatewayID ?text, GatewayDeviceID ?text, ListenerPrivateKeyEnc bytes, ListenerPublicKey text, ClientPublicKey text, ClientPrivateKeyEnc bytes, OwnKey int, PickupTokenHash bytes, PickupExpiresAt ?int, EnrollTokenHash bytes, EnrollTokenEnc bytes, LANCIDR ?text, LANAddress ?text, AllowedSources text, EndpointFamily text, IssuedHash text, IssuedAt int, CreatedAt int, UpdatedAt int, Name text, IPv4 text, IPv6 text
SELECT w.org_id, w.device_id, w.kind, w.platform, w.shared_gateway_id, w.gateway_device_id, w.listener_private_key_enc,
       w.listener_public_key, w.client_public_key, w.client_private_key_enc, w.own_key, w.pickup_token_hash,
       w.pickup_expires_at, w.enroll_token_hash, w.enroll_token_enc, w.lan_cidr, w.lan_address, w.allowed_sources,
       w.endpoint_family, w.issued_hash, w.issued_at, w.created_at, w.updated_at,
       d.name, d.ipv4, d.ipv6
FROM wireguard_devices w
JOIN devices d ON d.org_id = w.org_id AND d.id = w.device_id
JOIN orgs o ON o.id = w.org_id
JOIN org_settings s ON s.org_id = w.org_id
JOIN shared_gateways g ON g.id = w.shared_gateway_id
LEFT JOIN users u ON u.org_id = d.org_id AND u.id = d.owner_user_id
WHERE w.shared_gateway_id = ?1
  AND d.approved = 1
  AND d.blocked = 0
  AND o.status = 'active'
  AND s.wireguard_devices = 1
  AND (d.owner_user_id IS NULL OR u.status = 'active')
  AND (g.all_orgs = 1 OR EXISTS (
        SELECT 1 FROM shared_gateway_orgs sgo WHERE sgo.gateway_id = g.id AND sgo.org_id = w.org_id))
ORDER BY w.device_id;
