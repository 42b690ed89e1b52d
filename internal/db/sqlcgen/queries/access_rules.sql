-- Access rules with the ports they are limited to. Every statement is bound
-- to one organisation.

-- record: AccessRule access_rules
-- fields: ID text, OrgID text, UserID ?text, TeamID ?text, TeamRoleID ?text, DeviceID ?text, Everyone int, ResourceID text, Description text, Path text, DeviceCheckID ?text, ValidFrom int, ValidUntil ?int, MaxSessionAgeS ?int, ApprovalRequired int, SshUsers text, InternetMode text, ApprovedBy text, ApprovedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, UpdatedAt int, UpdatedByType text, UpdatedByID text

-- record: AccessRulePort access_rule_ports
-- fields: OrgID text, AccessRuleID text, ResourcePortID text

-- A new rule records its creator as its last editor too.
-- name: CreateAccessRule :exec
-- params: ID text, OrgID text, UserID ?text, TeamID ?text, TeamRoleID ?text, DeviceID ?text, Everyone int, ResourceID text, Description text, Path text, DeviceCheckID ?text, ValidFrom int, ValidUntil ?int, MaxSessionAgeS ?int, ApprovalRequired int, SshUsers text, InternetMode text, ApprovedBy text, ApprovedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, UpdatedAt int
INSERT INTO access_rules (
  id, org_id, user_id, team_id, team_role_id, device_id, everyone, resource_id, description, path, device_check_id,
  valid_from, valid_until, max_session_age_s, approval_required, ssh_users, internet_mode, approved_by, approved_at,
  created_by_type, created_by_id, created_at, updated_at, updated_by_type, updated_by_id
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?20, ?21);

-- name: GetAccessRule :one
-- params: OrgID text, ID text
-- result: AccessRule
SELECT id, org_id, user_id, team_id, team_role_id, device_id, everyone, resource_id, description, path, device_check_id,
       valid_from, valid_until, max_session_age_s, approval_required, ssh_users, internet_mode, approved_by, approved_at,
       created_by_type, created_by_id, created_at, updated_at, updated_by_type, updated_by_id
FROM access_rules WHERE org_id = ?1 AND id = ?2;

-- name: ListAccessRules :many
-- params: OrgID text
-- result: ID text, OrgID text, UserID ?text, TeamID ?text, TeamRoleID ?text, DeviceID ?text, Everyone int, ResourceID text, Description text, Path text, DeviceCheckID ?text, ValidFrom int, ValidUntil ?int, MaxSessionAgeS ?int, ApprovalRequired int, SshUsers text, InternetMode text, ApprovedBy text, ApprovedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, UpdatedAt int, UpdatedByType text, UpdatedByID text, ResourceName text, ResourceKind text, UserEmail text, TeamName text, TeamRoleName text, TeamRoleTeamName text, DeviceCheckName text, DeviceName text, NetworkID text
SELECT a.id, a.org_id, a.user_id, a.team_id, a.team_role_id, a.device_id, a.everyone, a.resource_id, a.description,
       a.path, a.device_check_id, a.valid_from, a.valid_until, a.max_session_age_s, a.approval_required, a.ssh_users,
       a.internet_mode, a.approved_by, a.approved_at, a.created_by_type, a.created_by_id, a.created_at, a.updated_at,
       a.updated_by_type, a.updated_by_id,
       res.name AS resource_name,
       res.kind AS resource_kind,
       coalesce(u.email, '') AS user_email,
       coalesce(t.name, '') AS team_name,
       coalesce(tr.name, '') AS team_role_name,
       coalesce(trt.name, '') AS team_role_team_name,
       coalesce(dc.name, '') AS device_check_name,
       coalesce(sd.name, '') AS device_name,
       coalesce(h.network_id, g.network_id, '') AS network_id
FROM access_rules a
JOIN resources res ON res.org_id = a.org_id AND res.id = a.resource_id
LEFT JOIN users u ON u.org_id = a.org_id AND u.id = a.user_id
LEFT JOIN teams t ON t.org_id = a.org_id AND t.id = a.team_id
LEFT JOIN team_roles tr ON tr.org_id = a.org_id AND tr.id = a.team_role_id
LEFT JOIN teams trt ON trt.org_id = tr.org_id AND trt.id = tr.team_id
LEFT JOIN device_checks dc ON dc.org_id = a.org_id AND dc.id = a.device_check_id
LEFT JOIN devices sd ON sd.org_id = a.org_id AND sd.id = a.device_id
LEFT JOIN devices h ON h.org_id = res.org_id AND h.id = res.host_device_id
LEFT JOIN devices g ON g.org_id = res.org_id AND g.id = res.gateway_device_id
WHERE a.org_id = ?1
ORDER BY res.name, a.created_at;

-- The rules of one resource, as ListAccessRules joins them, in creation order.
-- name: ListAccessRulesOfResource :many
-- params: OrgID text, ResourceID text
-- result: ID text, OrgID text, UserID ?text, TeamID ?text, TeamRoleID ?text, DeviceID ?text, Everyone int, ResourceID text, Description text, Path text, DeviceCheckID ?text, ValidFrom int, ValidUntil ?int, MaxSessionAgeS ?int, ApprovalRequired int, SshUsers text, InternetMode text, ApprovedBy text, ApprovedAt ?int, CreatedByType text, CreatedByID text, CreatedAt int, UpdatedAt int, UpdatedByType text, UpdatedByID text, ResourceName text, ResourceKind text, UserEmail text, TeamName text, TeamRoleName text, TeamRoleTeamName text, DeviceCheckName text, DeviceName text, NetworkID text
SELECT a.id, a.org_id, a.user_id, a.team_id, a.team_role_id, a.device_id, a.everyone, a.resource_id, a.description,
       a.path, a.device_check_id, a.valid_from, a.valid_until, a.max_session_age_s, a.approval_required, a.ssh_users,
       a.internet_mode, a.approved_by, a.approved_at, a.created_by_type, a.created_by_id, a.created_at, a.updated_at,
       a.updated_by_type, a.updated_by_id,
       res.name AS resource_name,
       res.kind AS resource_kind,
       coalesce(u.email, '') AS user_email,
       coalesce(t.name, '') AS team_name,
       coalesce(tr.name, '') AS team_role_name,
       coalesce(trt.name, '') AS team_role_team_name,
       coalesce(dc.name, '') AS device_check_name,
       coalesce(sd.name, '') AS device_name,
       coalesce(h.network_id, g.network_id, '') AS network_id
FROM access_rules a
JOIN resources res ON res.org_id = a.org_id AND res.id = a.resource_id
LEFT JOIN users u ON u.org_id = a.org_id AND u.id = a.user_id
LEFT JOIN teams t ON t.org_id = a.org_id AND t.id = a.team_id
LEFT JOIN team_roles tr ON tr.org_id = a.org_id AND tr.id = a.team_role_id
LEFT JOIN teams trt ON trt.org_id = tr.org_id AND trt.id = tr.team_id
LEFT JOIN device_checks dc ON dc.org_id = a.org_id AND dc.id = a.device_check_id
LEFT JOIN devices sd ON sd.org_id = a.org_id AND sd.id = a.device_id
LEFT JOIN devices h ON h.org_id = res.org_id AND h.id = res.host_device_id
LEFT JOIN devices g ON g.org_id = res.org_id AND g.id = res.gateway_device_id
WHERE a.org_id = ?1 AND a.resource_id = ?2
ORDER BY a.created_at;

-- name: UpdateAccessRule :rows
-- params: UserID ?text, TeamID ?text, TeamRoleID ?text, DeviceID ?text, Everyone int, Description text, Path text, DeviceCheckID ?text, ValidFrom int, ValidUntil ?int, MaxSessionAgeS ?int, ApprovalRequired int, SshUsers text, InternetMode text, ApprovedBy text, ApprovedAt ?int, UpdatedByType text, UpdatedByID text, UpdatedAt int, OrgID text, ID text
UPDATE access_rules SET user_id = ?1, team_id = ?2, team_role_id = ?3, device_id = ?4, everyone = ?5,
                        description = ?6, path = ?7, device_check_id = ?8, valid_from = ?9, valid_until = ?10,
                        max_session_age_s = ?11, approval_required = ?12, ssh_users = ?13, internet_mode = ?14,
                        approved_by = ?15, approved_at = ?16, updated_by_type = ?17, updated_by_id = ?18,
                        updated_at = ?19
WHERE org_id = ?20 AND id = ?21;

-- name: DeleteAccessRule :rows
-- params: OrgID text, ID text
DELETE FROM access_rules WHERE org_id = ?1 AND id = ?2;

-- name: AddAccessRulePort :exec
-- params: OrgID text, AccessRuleID text, ResourcePortID text
INSERT INTO access_rule_ports (org_id, access_rule_id, resource_port_id) VALUES (?1, ?2, ?3);

-- name: ClearAccessRulePorts :exec
-- params: OrgID text, AccessRuleID text
DELETE FROM access_rule_ports WHERE org_id = ?1 AND access_rule_id = ?2;

-- name: ListAccessRulesUsingPort :many
-- params: OrgID text, ResourcePortID text
-- result: AccessRuleID text
SELECT access_rule_id FROM access_rule_ports WHERE org_id = ?1 AND resource_port_id = ?2;

-- name: ListAllAccessRulePorts :many
-- params: OrgID text
-- result: AccessRulePort
SELECT org_id, access_rule_id, resource_port_id FROM access_rule_ports WHERE org_id = ?1;
