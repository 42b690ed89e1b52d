-- The organisation's SCIM endpoint and the groups its provider pushes, with
-- their members. Every statement is bound to one organisation.

-- record: ScimEndpoint scim_endpoints
-- fields: ID text, OrgID text, IdpID text, TokenHash bytes, Status text, LastSyncAt ?int, CreatedAt int

-- record: ScimGroup scim_groups
-- fields: ID text, OrgID text, DisplayName text, ExternalID ?text, CreatedAt int, UpdatedAt int

-- Enabling or rotating replaces the row id and verifier in place, so the old
-- token stops working while the creation and last sync times stay.
-- name: UpsertScimEndpoint :exec
-- params: ID text, OrgID text, IdpID text, TokenHash bytes, CreatedAt int
INSERT INTO scim_endpoints (id, org_id, idp_id, token_hash, status, created_at)
VALUES (?1, ?2, ?3, ?4, 'active', ?5)
ON CONFLICT (org_id) DO UPDATE
SET id = excluded.id, idp_id = excluded.idp_id, token_hash = excluded.token_hash, status = 'active';

-- name: GetScimEndpoint :one
-- params: OrgID text
-- result: ScimEndpoint
SELECT id, org_id, idp_id, token_hash, status, last_sync_at, created_at FROM scim_endpoints WHERE org_id = ?1;

-- name: TouchScimSync :exec
-- params: LastSyncAt ?int, OrgID text
UPDATE scim_endpoints SET last_sync_at = ?1 WHERE org_id = ?2;

-- name: DeleteScimEndpoint :exec
-- params: OrgID text
DELETE FROM scim_endpoints WHERE org_id = ?1;

-- name: CreateScimGroup :exec
-- params: ID text, OrgID text, DisplayName text, ExternalID ?text, CreatedAt int, UpdatedAt int
INSERT INTO scim_groups (id, org_id, display_name, external_id, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: GetScimGroup :one
-- params: OrgID text, ID text
-- result: ScimGroup
SELECT id, org_id, display_name, external_id, created_at, updated_at FROM scim_groups WHERE org_id = ?1 AND id = ?2;

-- The display-name filter compares exactly (case included); NULL lists all.
-- name: ListScimGroups :many
-- params: OrgID text, DisplayName any
-- result: ScimGroup
SELECT id, org_id, display_name, external_id, created_at, updated_at
FROM scim_groups
WHERE org_id = ?1 AND (?2 IS NULL OR display_name = ?2)
ORDER BY display_name;

-- name: UpdateScimGroup :exec
-- params: DisplayName text, ExternalID ?text, UpdatedAt int, OrgID text, ID text
UPDATE scim_groups SET display_name = ?1, external_id = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: DeleteScimGroup :rows
-- params: OrgID text, ID text
DELETE FROM scim_groups WHERE org_id = ?1 AND id = ?2;

-- An existing membership is kept as it is.
-- name: AddScimGroupMember :exec
-- params: OrgID text, GroupID text, UserID text
INSERT OR IGNORE INTO scim_group_members (org_id, group_id, user_id) VALUES (?1, ?2, ?3);

-- name: RemoveScimGroupMember :exec
-- params: OrgID text, GroupID text, UserID text
DELETE FROM scim_group_members WHERE org_id = ?1 AND group_id = ?2 AND user_id = ?3;

-- name: ClearScimGroupMembers :exec
-- params: OrgID text, GroupID text
DELETE FROM scim_group_members WHERE org_id = ?1 AND group_id = ?2;

-- name: ListUserIDsOfScimGroup :many
-- params: OrgID text, GroupID text
-- result: UserID text
SELECT user_id FROM scim_group_members WHERE org_id = ?1 AND group_id = ?2;

-- name: ListScimGroupMembers :many
-- params: OrgID text, GroupID text
-- result: UserID text, Email text, Name text
SELECT m.user_id, u.email, u.name
FROM scim_group_members m
JOIN users u ON u.org_id = m.org_id AND u.id = m.user_id
WHERE m.org_id = ?1 AND m.group_id = ?2;

-- name: ListScimGroupNamesOfUser :many
-- params: OrgID text, UserID text
-- result: DisplayName text
SELECT g.display_name
FROM scim_group_members m
JOIN scim_groups g ON g.org_id = m.org_id AND g.id = m.group_id
WHERE m.org_id = ?1 AND m.user_id = ?2
ORDER BY g.display_name;
