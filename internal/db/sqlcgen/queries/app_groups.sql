-- Named, ordered groups of apps for the home page. Every statement is bound
-- to one organisation.

-- record: AppGroup app_groups
-- fields: ID text, OrgID text, Name text, Position int, CreatedAt int, UpdatedAt int

-- record: AppGroupMember app_group_members
-- fields: OrgID text, ResourceID text, AppGroupID text

-- A new group goes after the organisation's last one, or to 0 for the first.
-- name: CreateAppGroup :exec
-- params: ID text, OrgID text, Name text, CreatedAt int, UpdatedAt int
INSERT INTO app_groups (id, org_id, name, position, created_at, updated_at)
SELECT ?1, ?2, ?3, COALESCE(MAX(position), -1) + 1, ?4, ?5 FROM app_groups WHERE org_id = ?2;

-- name: GetAppGroup :one
-- params: OrgID text, ID text
-- result: AppGroup
SELECT id, org_id, name, position, created_at, updated_at FROM app_groups WHERE org_id = ?1 AND id = ?2;

-- name: ListAppGroups :many
-- params: OrgID text
-- result: AppGroup
SELECT id, org_id, name, position, created_at, updated_at FROM app_groups WHERE org_id = ?1
ORDER BY position, name;

-- name: RenameAppGroup :rows
-- params: Name text, UpdatedAt int, OrgID text, ID text
UPDATE app_groups SET name = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: SetAppGroupPosition :rows
-- params: Position int, UpdatedAt int, OrgID text, ID text
UPDATE app_groups SET position = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: DeleteAppGroup :rows
-- params: OrgID text, ID text
DELETE FROM app_groups WHERE org_id = ?1 AND id = ?2;

-- An app is in at most one group: putting it into another moves it.
-- name: SetAppGroupMember :exec
-- params: OrgID text, ResourceID text, AppGroupID text
INSERT INTO app_group_members (org_id, resource_id, app_group_id) VALUES (?1, ?2, ?3)
ON CONFLICT (org_id, resource_id) DO UPDATE SET app_group_id = excluded.app_group_id;

-- name: ClearAppGroupMember :exec
-- params: OrgID text, ResourceID text
DELETE FROM app_group_members WHERE org_id = ?1 AND resource_id = ?2;

-- name: ListAppGroupMembers :many
-- params: OrgID text
-- result: AppGroupMember
SELECT org_id, resource_id, app_group_id FROM app_group_members WHERE org_id = ?1;
