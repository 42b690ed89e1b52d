-- Named device checks, and the posture reports of devices they are judged
-- against. Every statement is bound to one organisation.

-- record: DeviceCheck device_checks
-- fields: ID text, OrgID text, Name text, Description text, MinAgentVersion text, OSRequirements text, RequireDiskEncryption int, RequireScreenLock int, ForbidRoot int, CreatedAt int, UpdatedAt int

-- name: CreateDeviceCheck :exec
-- params: ID text, OrgID text, Name text, Description text, MinAgentVersion text, OSRequirements text, RequireDiskEncryption int, RequireScreenLock int, ForbidRoot int, CreatedAt int, UpdatedAt int
INSERT INTO device_checks (
  id, org_id, name, description, min_agent_version, os_requirements, require_disk_encryption, require_screen_lock,
  forbid_root, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);

-- name: GetDeviceCheck :one
-- params: OrgID text, ID text
-- result: DeviceCheck
SELECT id, org_id, name, description, min_agent_version, os_requirements, require_disk_encryption, require_screen_lock,
       forbid_root, created_at, updated_at
FROM device_checks WHERE org_id = ?1 AND id = ?2;

-- name: ListDeviceChecks :many
-- params: OrgID text
-- result: DeviceCheck
SELECT id, org_id, name, description, min_agent_version, os_requirements, require_disk_encryption, require_screen_lock,
       forbid_root, created_at, updated_at
FROM device_checks WHERE org_id = ?1
ORDER BY name;

-- name: UpdateDeviceCheck :rows
-- params: Name text, Description text, MinAgentVersion text, OSRequirements text, RequireDiskEncryption int, RequireScreenLock int, ForbidRoot int, UpdatedAt int, OrgID text, ID text
UPDATE device_checks SET name = ?1, description = ?2, min_agent_version = ?3, os_requirements = ?4,
                         require_disk_encryption = ?5, require_screen_lock = ?6, forbid_root = ?7, updated_at = ?8
WHERE org_id = ?9 AND id = ?10;

-- name: DeleteDeviceCheck :rows
-- params: OrgID text, ID text
DELETE FROM device_checks WHERE org_id = ?1 AND id = ?2;

-- name: UpdateDevicePosture :exec
-- params: Posture text, PostureAt ?int, OrgID text, ID text
UPDATE devices SET posture = ?1, posture_at = ?2 WHERE org_id = ?3 AND id = ?4;
