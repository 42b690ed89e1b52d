-- Support accesses: a superadmin's time-limited entry into one
-- organisation. Instance-wide.

-- name: CreateSupportAccess :exec
-- params: ID text, SuperadminID text, OrgID text, Reason text, StartedAt int, ExpiresAt int
INSERT INTO support_accesses (id, superadmin_id, org_id, reason, started_at, expires_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- Ends an access once; 0 when it is unknown or already ended.
-- name: EndSupportAccess :rows
-- params: EndedAt ?int, ID text
UPDATE support_accesses SET ended_at = ?1 WHERE id = ?2 AND ended_at IS NULL;

-- name: GetSupportAccess :one
-- params: ID text
-- result: ID text, SuperadminID text, OrgID text, Reason text, StartedAt int, ExpiresAt int, EndedAt ?int, SuperadminName text, OrgSlug text
SELECT s.id, s.superadmin_id, s.org_id, s.reason, s.started_at, s.expires_at, s.ended_at,
       a.username AS superadmin_name, o.slug AS org_slug
FROM support_accesses s
JOIN superadmins a ON a.id = s.superadmin_id
JOIN orgs o ON o.id = s.org_id
WHERE s.id = ?1;

-- name: ListSupportAccesses :many
-- result: ID text, SuperadminID text, OrgID text, Reason text, StartedAt int, ExpiresAt int, EndedAt ?int, SuperadminName text, OrgSlug text
SELECT s.id, s.superadmin_id, s.org_id, s.reason, s.started_at, s.expires_at, s.ended_at,
       a.username AS superadmin_name, o.slug AS org_slug
FROM support_accesses s
JOIN superadmins a ON a.id = s.superadmin_id
JOIN orgs o ON o.id = s.org_id
ORDER BY s.started_at DESC
LIMIT 500;
