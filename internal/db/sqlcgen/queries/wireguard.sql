-- Plain WireGuard devices hosted on a gateway: their keys, the one-time pickup
-- of a generated client key and the single-use enrolment of the agent that
-- runs for them. Every statement is bound to one organisation.

-- record: WireguardDevice wireguard_devices
-- fields: OrgID text, DeviceID text, Kind text, Platform text, SharedGatewayID ?text, GatewayDeviceID ?text, ListenerPrivateKeyEnc bytes, ListenerPublicKey text, ClientPublicKey text, ClientPrivateKeyEnc bytes, OwnKey int, PickupTokenHash bytes, PickupExpiresAt ?int, EnrollTokenHash bytes, EnrollTokenEnc bytes, LANCIDR ?text, LANAddress ?text, AllowedSources text, EndpointFamily text, IssuedHash text, IssuedAt int, CreatedAt int, UpdatedAt int

-- name: CreateWireGuardDevice :exec
-- params: OrgID text, DeviceID text, Kind text, Platform text, SharedGatewayID ?text, GatewayDeviceID ?text, ListenerPrivateKeyEnc bytes, ListenerPublicKey text, ClientPublicKey text, ClientPrivateKeyEnc bytes, PickupTokenHash bytes, PickupExpiresAt ?int, EnrollTokenHash bytes, EnrollTokenEnc bytes, LANCIDR ?text, LANAddress ?text, AllowedSources text, EndpointFamily text, IssuedHash text, IssuedAt int, CreatedAt int
INSERT INTO wireguard_devices (
  org_id, device_id, kind, platform, shared_gateway_id, gateway_device_id, listener_private_key_enc,
  listener_public_key, client_public_key, client_private_key_enc, pickup_token_hash, pickup_expires_at,
  enroll_token_hash, enroll_token_enc, lan_cidr, lan_address, allowed_sources, endpoint_family, issued_hash,
  issued_at, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?21);

-- name: GetWireGuardDevice :one
-- params: OrgID text, DeviceID text
-- result: WireguardDevice
SELECT w.org_id, w.device_id, w.kind, w.platform, w.shared_gateway_id, w.gateway_device_id, w.listener_private_key_enc,
       w.listener_public_key, w.client_public_key, w.client_private_key_enc, w.own_key, w.pickup_token_hash,
       w.pickup_expires_at, w.enroll_token_hash, w.enroll_token_enc, w.lan_cidr, w.lan_address, w.allowed_sources,
       w.endpoint_family, w.issued_hash, w.issued_at, w.created_at, w.updated_at
FROM wireguard_devices w WHERE w.org_id = ?1 AND w.device_id = ?2;

-- name: ListWireGuardDevices :many
-- params: OrgID text
-- result: WireguardDevice
SELECT w.org_id, w.device_id, w.kind, w.platform, w.shared_gateway_id, w.gateway_device_id, w.listener_private_key_enc,
       w.listener_public_key, w.client_public_key, w.client_private_key_enc, w.own_key, w.pickup_token_hash,
       w.pickup_expires_at, w.enroll_token_hash, w.enroll_token_enc, w.lan_cidr, w.lan_address, w.allowed_sources,
       w.endpoint_family, w.issued_hash, w.issued_at, w.created_at, w.updated_at
FROM wireguard_devices w WHERE w.org_id = ?1
ORDER BY w.device_id;

-- name: UpdateWireGuardDevice :rows
-- params: SharedGatewayID ?text, GatewayDeviceID ?text, LANCIDR ?text, LANAddress ?text, AllowedSources text, EndpointFamily text, UpdatedAt int, OrgID text, DeviceID text
UPDATE wireguard_devices SET shared_gateway_id = ?1, gateway_device_id = ?2, lan_cidr = ?3, lan_address = ?4,
                             allowed_sources = ?5, endpoint_family = ?6, updated_at = ?7
WHERE org_id = ?8 AND device_id = ?9;

-- name: SetWireGuardClientKey :rows
-- params: ClientPublicKey text, ClientPrivateKeyEnc bytes, OwnKey int, PickupTokenHash bytes, PickupExpiresAt ?int, IssuedHash text, IssuedAt int, OrgID text, DeviceID text
UPDATE wireguard_devices SET client_public_key = ?1, client_private_key_enc = ?2, own_key = ?3,
                             pickup_token_hash = ?4, pickup_expires_at = ?5, issued_hash = ?6, issued_at = ?7,
                             updated_at = ?7
WHERE org_id = ?8 AND device_id = ?9;

-- The generated client key can be picked up once: only an open pickup clears.
-- name: ClearWireGuardPickup :rows
-- params: OrgID text, DeviceID text
UPDATE wireguard_devices SET client_private_key_enc = NULL, pickup_token_hash = NULL, pickup_expires_at = NULL
WHERE org_id = ?1 AND device_id = ?2 AND pickup_expires_at IS NOT NULL;

-- name: SetWireGuardEnrollment :rows
-- params: EnrollTokenHash bytes, EnrollTokenEnc bytes, UpdatedAt int, OrgID text, DeviceID text
UPDATE wireguard_devices SET enroll_token_hash = ?1, enroll_token_enc = ?2, updated_at = ?3
WHERE org_id = ?4 AND device_id = ?5;

-- name: CountWireGuardDevicesOfGateway :one
-- params: OrgID text, GatewayDeviceID ?text
-- result: Count int
SELECT count(*) FROM wireguard_devices WHERE org_id = ?1 AND gateway_device_id = ?2;

-- name: BindWireGuardDevice :rows
-- params: MachineKey ?text, NodeKey ?text, DiscoKey text, Hostname text, OS text, OSVersion text, AgentVersion text, HostCapabilities text, KeyExpiry ?int, UpdatedAt int, OrgID text, ID text
UPDATE devices SET machine_key = ?1, node_key = ?2, disco_key = ?3, hostname = ?4, os = ?5, os_version = ?6,
                   agent_version = ?7, host_capabilities = ?8, key_expiry = ?9, updated_at = ?10
WHERE org_id = ?11 AND id = ?12;

-- name: SetOrgWireGuardDevices :exec
-- params: WireguardDevices int, UpdatedAt int, OrgID text
UPDATE org_settings SET wireguard_devices = ?1, updated_at = ?2 WHERE org_id = ?3;
