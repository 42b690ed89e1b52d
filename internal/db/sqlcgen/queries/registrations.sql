-- Device registrations that wait for a person to approve them with a user
-- code. The organisation is open until approval, so nothing binds one.

-- record: PendingRegistration pending_registrations
-- fields: ID text, UserCode text, MachineKey text, NodeKey text, DiscoKey text, Hostinfo text, OrgSlug text, Stationary int, Status text, OrgID ?text, DeviceID ?text, CreatedAt int, ExpiresAt int

-- name: CreatePendingRegistration :exec
-- params: ID text, UserCode text, MachineKey text, NodeKey text, DiscoKey text, Hostinfo text, OrgSlug text, Stationary int, CreatedAt int, ExpiresAt int
INSERT INTO pending_registrations (
  id, user_code, machine_key, node_key, disco_key, hostinfo, org_slug, stationary, status, created_at, expires_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10);

-- name: GetPendingRegistrationByCode :one
-- params: UserCode text
-- result: PendingRegistration
SELECT id, user_code, machine_key, node_key, disco_key, hostinfo, org_slug, stationary, status, org_id, device_id, created_at, expires_at
FROM pending_registrations WHERE user_code = ?1;

-- name: GetPendingRegistrationByMachineKey :one
-- params: MachineKey text
-- result: PendingRegistration
SELECT id, user_code, machine_key, node_key, disco_key, hostinfo, org_slug, stationary, status, org_id, device_id, created_at, expires_at
FROM pending_registrations WHERE machine_key = ?1;

-- name: ResolvePendingRegistration :rows
-- params: Status text, OrgID ?text, DeviceID ?text, ID text, Now int
UPDATE pending_registrations SET status = ?1, org_id = ?2, device_id = ?3
WHERE id = ?4 AND status = 'pending' AND expires_at > ?5;

-- name: DeletePendingRegistrationOfMachine :exec
-- params: MachineKey text
DELETE FROM pending_registrations WHERE machine_key = ?1;

-- name: DeleteExpiredPendingRegistrations :exec
-- params: Now int
DELETE FROM pending_registrations WHERE expires_at < ?1;
