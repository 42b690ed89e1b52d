-- Teams, their roles and memberships. A membership without a role is a
-- plain membership. Every statement is bound to one organisation.

-- record: TeamRole team_roles
-- fields: ID text, OrgID text, TeamID text, Name text, Source text, IdpID ?text, IdpValue ?text, CreatedAt int

-- record: TeamMembership team_memberships
-- fields: ID text, OrgID text, TeamID text, UserID text, TeamRoleID ?text, Source text, CreatedAt int

-- name: CreateTeam :exec
-- params: ID text, OrgID text, Name text, Description text, CreatedAt int, UpdatedAt int
INSERT INTO teams (id, org_id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- Members are distinct users over all the team's memberships; networks are
-- distinct networks managed by the team itself or by any of its roles.
-- The two ways are counted apart, each from the index of its subject column
-- (see ListNetworksNamingTeam).
-- name: GetTeam :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, Name text, Description text, CreatedAt int, UpdatedAt int, MemberCount int, NetworkCount int
SELECT t.id, t.org_id, t.name, t.description, t.created_at, t.updated_at,
       (SELECT count(DISTINCT m.user_id) FROM team_memberships m
        WHERE m.org_id = t.org_id AND m.team_id = t.id) AS member_count,
       (SELECT count(DISTINCT network_id) FROM (
          SELECT nm.network_id FROM network_managers nm WHERE nm.org_id = t.org_id AND nm.team_id = t.id
          UNION ALL
          SELECT nm.network_id
          FROM team_roles r
          CROSS JOIN network_managers nm ON nm.org_id = r.org_id AND nm.team_role_id = r.id
          WHERE r.org_id = t.org_id AND r.team_id = t.id)
       ) AS network_count
FROM teams t
WHERE t.org_id = ?1 AND t.id = ?2;

-- name: ListTeams :many
-- params: OrgID text
-- result: ID text, OrgID text, Name text, Description text, CreatedAt int, UpdatedAt int, MemberCount int, NetworkCount int
SELECT t.id, t.org_id, t.name, t.description, t.created_at, t.updated_at,
       (SELECT count(DISTINCT m.user_id) FROM team_memberships m
        WHERE m.org_id = t.org_id AND m.team_id = t.id) AS member_count,
       (SELECT count(DISTINCT network_id) FROM (
          SELECT nm.network_id FROM network_managers nm WHERE nm.org_id = t.org_id AND nm.team_id = t.id
          UNION ALL
          SELECT nm.network_id
          FROM team_roles r
          CROSS JOIN network_managers nm ON nm.org_id = r.org_id AND nm.team_role_id = r.id
          WHERE r.org_id = t.org_id AND r.team_id = t.id)
       ) AS network_count
FROM teams t
WHERE t.org_id = ?1
ORDER BY t.name;

-- name: UpdateTeam :rows
-- params: Name text, Description text, UpdatedAt int, OrgID text, ID text
UPDATE teams SET name = ?1, description = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- Roles, memberships and everything that names the team or its roles go by
-- cascade.
-- name: DeleteTeam :rows
-- params: OrgID text, ID text
DELETE FROM teams WHERE org_id = ?1 AND id = ?2;

-- name: CreateTeamRole :exec
-- params: ID text, OrgID text, TeamID text, Name text, Source text, IdpID ?text, IdpValue ?text, CreatedAt int
INSERT INTO team_roles (id, org_id, team_id, name, source, idp_id, idp_value, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);

-- name: GetTeamRole :one
-- params: OrgID text, TeamID text, ID text
-- result: TeamRole
SELECT id, org_id, team_id, name, source, idp_id, idp_value, created_at
FROM team_roles WHERE org_id = ?1 AND team_id = ?2 AND id = ?3;

-- name: GetTeamRoleByID :one
-- params: OrgID text, ID text
-- result: TeamRole
SELECT id, org_id, team_id, name, source, idp_id, idp_value, created_at FROM team_roles WHERE org_id = ?1 AND id = ?2;

-- name: ListTeamRoles :many
-- params: OrgID text, TeamID text
-- result: TeamRole
SELECT id, org_id, team_id, name, source, idp_id, idp_value, created_at
FROM team_roles WHERE org_id = ?1 AND team_id = ?2
ORDER BY name;

-- name: ListIdpTeamRoles :many
-- params: OrgID text
-- result: TeamRole
SELECT id, org_id, team_id, name, source, idp_id, idp_value, created_at
FROM team_roles WHERE org_id = ?1 AND source = 'idp';

-- name: UpdateTeamRole :rows
-- params: Name text, Source text, IdpID ?text, IdpValue ?text, OrgID text, TeamID text, ID text
UPDATE team_roles SET name = ?1, source = ?2, idp_id = ?3, idp_value = ?4
WHERE org_id = ?5 AND team_id = ?6 AND id = ?7;

-- name: DeleteTeamRole :rows
-- params: OrgID text, TeamID text, ID text
DELETE FROM team_roles WHERE org_id = ?1 AND team_id = ?2 AND id = ?3;

-- name: CreateMembership :exec
-- params: ID text, OrgID text, TeamID text, UserID text, TeamRoleID ?text, Source text, CreatedAt int
INSERT INTO team_memberships (id, org_id, team_id, user_id, team_role_id, source, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: GetMembership :one
-- params: OrgID text, TeamID text, ID text
-- result: TeamMembership
SELECT id, org_id, team_id, user_id, team_role_id, source, created_at
FROM team_memberships WHERE org_id = ?1 AND team_id = ?2 AND id = ?3;

-- name: DeleteMembership :rows
-- params: OrgID text, TeamID text, ID text
DELETE FROM team_memberships WHERE org_id = ?1 AND team_id = ?2 AND id = ?3;

-- Memberships an administrator added stay.
-- name: DeleteIdpMembershipsOfUser :exec
-- params: OrgID text, UserID text
DELETE FROM team_memberships WHERE org_id = ?1 AND user_id = ?2 AND source = 'idp';

-- name: ListAllMemberships :many
-- params: OrgID text
-- result: ID text, OrgID text, TeamID text, UserID text, TeamRoleID ?text, Source text, CreatedAt int, TeamName text, RoleName ?text
SELECT m.id, m.org_id, m.team_id, m.user_id, m.team_role_id, m.source, m.created_at,
       t.name AS team_name, r.name AS role_name
FROM team_memberships m
JOIN teams t ON t.org_id = m.org_id AND t.id = m.team_id
LEFT JOIN team_roles r ON r.org_id = m.org_id AND r.id = m.team_role_id
WHERE m.org_id = ?1;

-- Every membership of the organisation, as the organisation loader keeps
-- it: the names of teams and roles come from their own lists, so no row
-- looks up its team or role.
-- name: ListMembershipsForPolicy :many
-- params: OrgID text
-- result: UserID text, TeamID text, TeamRoleID ?text
SELECT user_id, team_id, team_role_id FROM team_memberships WHERE org_id = ?1;

-- A plain membership (no role name, NULL sorts first) precedes the role
-- memberships of the same team.
-- name: ListMembershipsOfUser :many
-- params: OrgID text, UserID text
-- result: ID text, OrgID text, TeamID text, UserID text, TeamRoleID ?text, Source text, CreatedAt int, TeamName text, RoleName ?text
SELECT m.id, m.org_id, m.team_id, m.user_id, m.team_role_id, m.source, m.created_at,
       t.name AS team_name, r.name AS role_name
FROM team_memberships m
JOIN teams t ON t.org_id = m.org_id AND t.id = m.team_id
LEFT JOIN team_roles r ON r.org_id = m.org_id AND r.id = m.team_role_id
WHERE m.org_id = ?1 AND m.user_id = ?2
ORDER BY t.name, r.name;

-- Every membership of the organisation as ListMembershipsOfUser gives one
-- user's, by user and then in its order: the list of users reads this
-- once instead of once per user.
-- name: ListMembershipsOfOrg :many
-- params: OrgID text
-- result: ID text, OrgID text, TeamID text, UserID text, TeamRoleID ?text, Source text, CreatedAt int, TeamName text, RoleName ?text
SELECT m.id, m.org_id, m.team_id, m.user_id, m.team_role_id, m.source, m.created_at,
       t.name AS team_name, r.name AS role_name
FROM team_memberships m
JOIN teams t ON t.org_id = m.org_id AND t.id = m.team_id
LEFT JOIN team_roles r ON r.org_id = m.org_id AND r.id = m.team_role_id
WHERE m.org_id = ?1
ORDER BY m.user_id, t.name, r.name;

-- name: ListTeamMembers :many
-- params: OrgID text, TeamID text
-- result: ID text, OrgID text, TeamID text, UserID text, TeamRoleID ?text, Source text, CreatedAt int, UserEmail text, UserName text, RoleName ?text
SELECT m.id, m.org_id, m.team_id, m.user_id, m.team_role_id, m.source, m.created_at,
       u.email AS user_email, u.name AS user_name, r.name AS role_name
FROM team_memberships m
JOIN users u ON u.org_id = m.org_id AND u.id = m.user_id
LEFT JOIN team_roles r ON r.org_id = m.org_id AND r.id = m.team_role_id
WHERE m.org_id = ?1 AND m.team_id = ?2
ORDER BY u.email, r.name;
