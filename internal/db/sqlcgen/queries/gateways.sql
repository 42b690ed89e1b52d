-- Instance gateways, the organisations they serve when they do not serve all,
-- and the VPN exits they run. Instance-wide: nothing binds an organisation.

-- record: SharedGateway shared_gateways
-- fields: ID text, Name text, Hostname text, PublicAddresses text, RelayEnabled int, EntryEnabled int, ExitEnabled int, AllOrgs int, RegionID int, RegionCode text, RelayPort int, STUNPort int, PublicKey text, MachineKey ?text, RelayCert text, EnrollmentTokenHash bytes, Status text, Version text, LastSeenAt ?int, CreatedAt int, UpdatedAt int, Builtin int, WireGuardEnabled int, WireGuardPort int, WireGuardMaxDevices int

-- record: SharedGatewayOrg shared_gateway_orgs
-- fields: GatewayID text, OrgID text

-- record: SharedVpnExit shared_vpn_exits
-- fields: ID text, GatewayID text, Name text, Type text, ConfigEnc bytes, CreatedAt int, UpdatedAt int

-- name: NextSharedRegionID :one
-- result: NextRegionID int
SELECT CAST(coalesce(max(region_id) + 1, 1) AS INTEGER) AS next_region_id FROM shared_gateways;

-- name: CreateSharedGateway :exec
-- params: ID text, Name text, Hostname text, PublicAddresses text, RelayEnabled int, EntryEnabled int, ExitEnabled int, AllOrgs int, RegionID int, RegionCode text, RelayPort int, STUNPort int, EnrollmentTokenHash bytes, Builtin int, CreatedAt int, UpdatedAt int
INSERT INTO shared_gateways (
  id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs, region_id,
  region_code, relay_port, stun_port, enrollment_token_hash, status, builtin, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'pending', ?14, ?15, ?16);

-- name: GetSharedGateway :one
-- params: ID text
-- result: SharedGateway
SELECT id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs, region_id,
       region_code, relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash, status,
       version, last_seen_at, created_at, updated_at, builtin, wireguard_enabled, wireguard_port,
       wireguard_max_devices
FROM shared_gateways WHERE id = ?1;

-- name: GetBuiltinSharedGateway :one
-- result: SharedGateway
SELECT id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs, region_id,
       region_code, relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash, status,
       version, last_seen_at, created_at, updated_at, builtin, wireguard_enabled, wireguard_port,
       wireguard_max_devices
FROM shared_gateways WHERE builtin = 1;

-- name: GetSharedGatewayByMachineKey :one
-- params: MachineKey ?text
-- result: SharedGateway
SELECT id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs, region_id,
       region_code, relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash, status,
       version, last_seen_at, created_at, updated_at, builtin, wireguard_enabled, wireguard_port,
       wireguard_max_devices
FROM shared_gateways WHERE machine_key = ?1;

-- name: ListSharedGateways :many
-- result: SharedGateway
SELECT id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs, region_id,
       region_code, relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash, status,
       version, last_seen_at, created_at, updated_at, builtin, wireguard_enabled, wireguard_port,
       wireguard_max_devices
FROM shared_gateways
ORDER BY name;

-- name: ListSharedGatewaysOfOrg :many
-- params: OrgID text
-- result: SharedGateway
SELECT id, name, hostname, public_addresses, relay_enabled, entry_enabled, exit_enabled, all_orgs, region_id,
       region_code, relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash, status,
       version, last_seen_at, created_at, updated_at, builtin, wireguard_enabled, wireguard_port,
       wireguard_max_devices
FROM shared_gateways
WHERE all_orgs = 1 OR id IN (SELECT gateway_id FROM shared_gateway_orgs WHERE org_id = ?1)
ORDER BY name;

-- name: UpdateSharedGateway :rows
-- params: Name text, Hostname text, PublicAddresses text, RelayEnabled int, EntryEnabled int, ExitEnabled int, AllOrgs int, RegionCode text, RelayPort int, STUNPort int, UpdatedAt int, ID text
UPDATE shared_gateways SET name = ?1, hostname = ?2, public_addresses = ?3, relay_enabled = ?4, entry_enabled = ?5,
                           exit_enabled = ?6, all_orgs = ?7, region_code = ?8, relay_port = ?9, stun_port = ?10,
                           updated_at = ?11
WHERE id = ?12;

-- name: SetSharedGatewayAddress :rows
-- params: Hostname text, RelayPort int, UpdatedAt int, ID text
UPDATE shared_gateways SET hostname = ?1, relay_port = ?2, updated_at = ?3 WHERE id = ?4;

-- name: SetSharedGatewayStatus :rows
-- params: Status text, UpdatedAt int, ID text
UPDATE shared_gateways SET status = ?1, updated_at = ?2 WHERE id = ?3;

-- name: SetSharedGatewayWireGuard :rows
-- params: WireGuardEnabled int, WireGuardPort int, WireGuardMaxDevices int, UpdatedAt int, ID text
UPDATE shared_gateways SET wireguard_enabled = ?1, wireguard_port = ?2, wireguard_max_devices = ?3, updated_at = ?4
WHERE id = ?5;

-- Only a pending gateway can be enrolled, so one token enrols one machine.
-- name: EnrollSharedGateway :rows
-- params: MachineKey ?text, PublicKey text, UpdatedAt int, ID text
UPDATE shared_gateways SET machine_key = ?1, public_key = ?2, status = 'active', updated_at = ?3
WHERE id = ?4 AND status = 'pending';

-- name: ResetSharedGatewayEnrollment :rows
-- params: EnrollmentTokenHash bytes, UpdatedAt int, ID text
UPDATE shared_gateways SET enrollment_token_hash = ?1, machine_key = NULL, public_key = '', relay_cert = '',
                           status = 'pending', updated_at = ?2
WHERE id = ?3;

-- What the gateway reports leaves the administrative time alone.
-- name: UpdateSharedGatewayLive :exec
-- params: PublicKey text, RelayCert text, Version text, LastSeenAt ?int, ID text
UPDATE shared_gateways SET public_key = ?1, relay_cert = ?2, version = ?3, last_seen_at = ?4 WHERE id = ?5;

-- name: DeleteSharedGateway :rows
-- params: ID text
DELETE FROM shared_gateways WHERE id = ?1;

-- name: AddSharedGatewayOrg :exec
-- params: GatewayID text, OrgID text
INSERT INTO shared_gateway_orgs (gateway_id, org_id) VALUES (?1, ?2);

-- name: DeleteSharedGatewayOrgs :exec
-- params: GatewayID text
DELETE FROM shared_gateway_orgs WHERE gateway_id = ?1;

-- name: ListOrgsOfSharedGateway :many
-- params: GatewayID text
-- result: ID text, Slug text, Name text
SELECT o.id, o.slug, o.name
FROM shared_gateway_orgs sgo
JOIN orgs o ON o.id = sgo.org_id
WHERE sgo.gateway_id = ?1
ORDER BY o.slug;

-- name: ListSharedGatewayOrgs :many
-- result: SharedGatewayOrg
SELECT gateway_id, org_id FROM shared_gateway_orgs
ORDER BY gateway_id, org_id;

-- name: CreateSharedVPNExit :exec
-- params: ID text, GatewayID text, Name text, Type text, ConfigEnc bytes, CreatedAt int
INSERT INTO shared_vpn_exits (id, gateway_id, name, type, config_enc, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6);

-- name: GetSharedVPNExit :one
-- params: ID text
-- result: SharedVpnExit
SELECT id, gateway_id, name, type, config_enc, created_at, updated_at FROM shared_vpn_exits WHERE id = ?1;

-- name: UpdateSharedVPNExit :rows
-- params: Name text, Type text, ConfigEnc bytes, UpdatedAt int, ID text
UPDATE shared_vpn_exits SET name = ?1, type = ?2, config_enc = ?3, updated_at = ?4 WHERE id = ?5;

-- name: DeleteSharedVPNExit :rows
-- params: ID text
DELETE FROM shared_vpn_exits WHERE id = ?1;

-- name: ListSharedVPNExits :many
-- result: ID text, GatewayID text, Name text, Type text, CreatedAt int, UpdatedAt int
SELECT id, gateway_id, name, type, created_at, updated_at FROM shared_vpn_exits
ORDER BY name;

-- name: ListSharedVPNExitsOfGateway :many
-- params: GatewayID text
-- result: ID text, GatewayID text, Name text, Type text, CreatedAt int, UpdatedAt int
SELECT id, gateway_id, name, type, created_at, updated_at FROM shared_vpn_exits WHERE gateway_id = ?1
ORDER BY name;
