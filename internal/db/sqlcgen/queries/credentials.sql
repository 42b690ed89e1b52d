-- Personal access tokens, service accounts and invitations of an
-- organisation. Each row's id is the id part of its token; only verifiers
-- are stored. Every statement is bound to one organisation.

-- record: ServiceAccount service_accounts
-- fields: ID text, OrgID text, Name text, OrgRole text, ExpiresAt int, TokenHash bytes, LastUsedAt ?int, CreatedAt int

-- record: Invitation invitations
-- fields: ID text, OrgID text, Email text, OrgRole text, TokenHash bytes, ExpiresAt int, InvitedByType text, InvitedByID text, UsedAt ?int, UsedByUserID ?text, RevokedAt ?int, CreatedAt int, Local int

-- name: CreateAccessToken :exec
-- params: ID text, OrgID text, UserID text, Name text, ExpiresAt int, TokenHash bytes, CreatedAt int
INSERT INTO access_tokens (id, org_id, user_id, name, expires_at, token_hash, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: GetAccessToken :one
-- params: OrgID text, ID text
-- result: ID text, OrgID text, UserID text, Name text, ExpiresAt int, TokenHash bytes, LastUsedAt ?int, CreatedAt int, UserEmail text
SELECT t.id, t.org_id, t.user_id, t.name, t.expires_at, t.token_hash, t.last_used_at, t.created_at,
       u.email AS user_email
FROM access_tokens t
JOIN users u ON u.org_id = t.org_id AND u.id = t.user_id
WHERE t.org_id = ?1 AND t.id = ?2;

-- name: ListAccessTokens :many
-- params: OrgID text
-- result: ID text, OrgID text, UserID text, Name text, ExpiresAt int, TokenHash bytes, LastUsedAt ?int, CreatedAt int, UserEmail text
SELECT t.id, t.org_id, t.user_id, t.name, t.expires_at, t.token_hash, t.last_used_at, t.created_at,
       u.email AS user_email
FROM access_tokens t
JOIN users u ON u.org_id = t.org_id AND u.id = t.user_id
WHERE t.org_id = ?1
ORDER BY t.created_at DESC;

-- name: ListAccessTokensOfUser :many
-- params: OrgID text, UserID text
-- result: ID text, OrgID text, UserID text, Name text, ExpiresAt int, TokenHash bytes, LastUsedAt ?int, CreatedAt int, UserEmail text
SELECT t.id, t.org_id, t.user_id, t.name, t.expires_at, t.token_hash, t.last_used_at, t.created_at,
       u.email AS user_email
FROM access_tokens t
JOIN users u ON u.org_id = t.org_id AND u.id = t.user_id
WHERE t.org_id = ?1 AND t.user_id = ?2
ORDER BY t.created_at DESC;

-- name: TouchAccessToken :exec
-- params: LastUsedAt ?int, OrgID text, ID text
UPDATE access_tokens SET last_used_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: DeleteAccessToken :rows
-- params: OrgID text, ID text
DELETE FROM access_tokens WHERE org_id = ?1 AND id = ?2;

-- Only the owner's own token goes.
-- name: DeleteAccessTokenOfUser :rows
-- params: OrgID text, ID text, UserID text
DELETE FROM access_tokens WHERE org_id = ?1 AND id = ?2 AND user_id = ?3;

-- name: DeleteAccessTokensOfUser :rows
-- params: OrgID text, UserID text
DELETE FROM access_tokens WHERE org_id = ?1 AND user_id = ?2;

-- name: CreateServiceAccount :exec
-- params: ID text, OrgID text, Name text, OrgRole text, ExpiresAt int, TokenHash bytes, CreatedAt int
INSERT INTO service_accounts (id, org_id, name, org_role, expires_at, token_hash, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: GetServiceAccount :one
-- params: OrgID text, ID text
-- result: ServiceAccount
SELECT id, org_id, name, org_role, expires_at, token_hash, last_used_at, created_at
FROM service_accounts WHERE org_id = ?1 AND id = ?2;

-- name: ListServiceAccounts :many
-- params: OrgID text
-- result: ServiceAccount
SELECT id, org_id, name, org_role, expires_at, token_hash, last_used_at, created_at
FROM service_accounts WHERE org_id = ?1
ORDER BY name;

-- The id (and so the token's id part) stays; the old secret stops working.
-- name: RotateServiceAccount :rows
-- params: TokenHash bytes, ExpiresAt int, OrgID text, ID text
UPDATE service_accounts SET token_hash = ?1, expires_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: TouchServiceAccount :exec
-- params: LastUsedAt ?int, OrgID text, ID text
UPDATE service_accounts SET last_used_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: DeleteServiceAccount :rows
-- params: OrgID text, ID text
DELETE FROM service_accounts WHERE org_id = ?1 AND id = ?2;

-- name: CreateInvitation :exec
-- params: ID text, OrgID text, Email text, OrgRole text, TokenHash bytes, ExpiresAt int, InvitedByType text, InvitedByID text, CreatedAt int, Local int
INSERT INTO invitations (
  id, org_id, email, org_role, token_hash, expires_at, invited_by_type, invited_by_id, created_at, local
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);

-- name: GetInvitation :one
-- params: OrgID text, ID text
-- result: Invitation
SELECT id, org_id, email, org_role, token_hash, expires_at, invited_by_type, invited_by_id, used_at, used_by_user_id,
       revoked_at, created_at, local
FROM invitations WHERE org_id = ?1 AND id = ?2;

-- name: ListInvitations :many
-- params: OrgID text
-- result: Invitation
SELECT id, org_id, email, org_role, token_hash, expires_at, invited_by_type, invited_by_id, used_at, used_by_user_id,
       revoked_at, created_at, local
FROM invitations WHERE org_id = ?1
ORDER BY created_at DESC
LIMIT 1000;

-- Compare-and-set: only a pending or expired invitation can be revoked.
-- name: RevokeInvitation :rows
-- params: RevokedAt ?int, OrgID text, ID text
UPDATE invitations SET revoked_at = ?1
WHERE org_id = ?2 AND id = ?3 AND revoked_at IS NULL AND used_at IS NULL;

-- Compare-and-set: the first acceptance of a live invitation wins; expiry
-- at or before Now refuses.
-- name: UseInvitation :rows
-- params: UsedAt ?int, UsedByUserID ?text, OrgID text, ID text, Now int
UPDATE invitations SET used_at = ?1, used_by_user_id = ?2
WHERE org_id = ?3 AND id = ?4 AND used_at IS NULL AND revoked_at IS NULL AND expires_at > ?5;
