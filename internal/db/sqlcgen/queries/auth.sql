-- Lookups made before the caller's organisation is known (sessions, bearer
-- tokens, invitation and reset links, passkeys, local accounts by e-mail),
-- each with the owning organisation's status, and the short-lived login
-- states and ceremonies. No organisation is bound.

-- record: LoginState login_states
-- fields: ID text, OrgID text, IdpID text, Purpose text, CodeVerifier text, Nonce text, ReturnTo text, InvitationID ?text, RefID ?text, BrowserHash text, CreatedAt int, ExpiresAt int

-- record: LoginCeremony login_ceremonies
-- fields: ID text, State bytes, CreatedAt int, ExpiresAt int

-- Revoked and expired sessions included; the caller judges them.
-- name: GetUserSessionForAuth :one
-- params: ID text
-- result: ID text, OrgID text, UserID ?text, SupportAccessID ?text, TokenHash bytes, IP text, UserAgent text, CreatedAt int, LastSeenAt int, ExpiresAt int, RevokedAt ?int, AuthTime int, Amr text, OrgStatus text
SELECT s.id, s.org_id, s.user_id, s.support_access_id, s.token_hash, s.ip, s.user_agent, s.created_at, s.last_seen_at,
       s.expires_at, s.revoked_at, s.auth_time, s.amr, o.status AS org_status
FROM user_sessions s
JOIN orgs o ON o.id = s.org_id
WHERE s.id = ?1;

-- name: GetAccessTokenForAuth :one
-- params: ID text
-- result: ID text, OrgID text, UserID text, Name text, ExpiresAt int, TokenHash bytes, LastUsedAt ?int, CreatedAt int, OrgStatus text
SELECT t.id, t.org_id, t.user_id, t.name, t.expires_at, t.token_hash, t.last_used_at, t.created_at,
       o.status AS org_status
FROM access_tokens t
JOIN orgs o ON o.id = t.org_id
WHERE t.id = ?1;

-- name: GetServiceAccountForAuth :one
-- params: ID text
-- result: ID text, OrgID text, Name text, OrgRole text, ExpiresAt int, TokenHash bytes, LastUsedAt ?int, CreatedAt int, OrgStatus text
SELECT a.id, a.org_id, a.name, a.org_role, a.expires_at, a.token_hash, a.last_used_at, a.created_at,
       o.status AS org_status
FROM service_accounts a
JOIN orgs o ON o.id = a.org_id
WHERE a.id = ?1;

-- name: GetInvitationForAuth :one
-- params: ID text
-- result: ID text, OrgID text, Email text, OrgRole text, TokenHash bytes, ExpiresAt int, InvitedByType text, InvitedByID text, UsedAt ?int, UsedByUserID ?text, RevokedAt ?int, CreatedAt int, Local int, OrgStatus text
SELECT i.id, i.org_id, i.email, i.org_role, i.token_hash, i.expires_at, i.invited_by_type, i.invited_by_id, i.used_at,
       i.used_by_user_id, i.revoked_at, i.created_at, i.local, o.status AS org_status
FROM invitations i
JOIN orgs o ON o.id = i.org_id
WHERE i.id = ?1;

-- name: GetPasswordResetForAuth :one
-- params: ID text
-- result: ID text, OrgID text, UserID text, TokenHash bytes, CreatedByType text, CreatedByID text, ExpiresAt int, CreatedAt int, OrgStatus text
SELECT r.id, r.org_id, r.user_id, r.token_hash, r.created_by_type, r.created_by_id, r.expires_at, r.created_at,
       o.status AS org_status
FROM password_resets r
JOIN orgs o ON o.id = r.org_id
WHERE r.id = ?1;

-- Credential ids are unique across all organisations.
-- name: GetUserPasskeyForAuth :one
-- params: CredentialID bytes
-- result: ID text, OrgID text, UserID text, Name text, CredentialID bytes, Credential text, CreatedAt int, LastUsedAt ?int, OrgStatus text
SELECT p.id, p.org_id, p.user_id, p.name, p.credential_id, p.credential, p.created_at, p.last_used_at,
       o.status AS org_status
FROM user_passkeys p
JOIN orgs o ON o.id = p.org_id
WHERE p.credential_id = ?1;

-- Live local accounts with a password, across organisations (suspended
-- users and organisations included, for the caller to refuse).
-- name: ListLocalAccountsForLogin :many
-- params: Email text
-- result: ID text, OrgID text, IdpID ?text, Issuer text, Subject text, Email text, Name text, Status text, IdpValues text, OrgRole text, OrgRoleSource text, LastLoginAt ?int, LastInteractiveLoginAt ?int, LastInteractiveAMR text, LastUpstreamLoginAt ?int, LastIdpCheckAt ?int, RefreshTokenEnc bytes, ScimExternalID ?text, ScimUserName ?text, StatusReason text, PasswordHash ?text, TOTPSecretEnc bytes, TOTPEnabledAt ?int, TotpLastStep int, WebAuthnUserID bytes, CreatedAt int, UpdatedAt int, OrgStatus text, OrgSlug text, OrgName text
SELECT u.id, u.org_id, u.idp_id, u.issuer, u.subject, u.email, u.name, u.status, u.idp_values, u.org_role,
       u.org_role_source, u.last_login_at, u.last_interactive_login_at, u.last_interactive_amr,
       u.last_upstream_login_at, u.last_idp_check_at, u.refresh_token_enc, u.scim_external_id, u.scim_user_name,
       u.status_reason, u.password_hash, u.totp_secret_enc, u.totp_enabled_at, u.totp_last_step, u.webauthn_user_id,
       u.created_at, u.updated_at,
       o.status AS org_status, o.slug AS org_slug, o.name AS org_name
FROM users u
JOIN orgs o ON o.id = u.org_id
WHERE u.email = ?1 AND u.idp_id IS NULL AND u.password_hash IS NOT NULL AND u.status <> 'deleted'
ORDER BY o.name, o.id
LIMIT 20;

-- name: CreateLoginState :exec
-- params: ID text, OrgID text, IdpID text, Purpose text, CodeVerifier text, Nonce text, ReturnTo text, InvitationID ?text, RefID ?text, BrowserHash text, CreatedAt int, ExpiresAt int
INSERT INTO login_states (
  id, org_id, idp_id, purpose, code_verifier, nonce, return_to, invitation_id, ref_id, browser_hash, created_at,
  expires_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);

-- Deletes and returns in one statement, so a state is taken at most once.
-- Expiry is the caller's to judge.
-- name: TakeLoginState :one
-- params: ID text
-- result: LoginState
DELETE FROM login_states WHERE id = ?1
RETURNING id, org_id, idp_id, purpose, code_verifier, nonce, return_to, invitation_id, ref_id, browser_hash,
          created_at, expires_at;

-- name: DeleteExpiredLoginStates :exec
-- params: ExpiresAt int
DELETE FROM login_states WHERE expires_at < ?1;

-- name: PutLoginCeremony :exec
-- params: ID text, State bytes, CreatedAt int, ExpiresAt int
INSERT INTO login_ceremonies (id, state, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (id) DO UPDATE
SET state = excluded.state, created_at = excluded.created_at, expires_at = excluded.expires_at;

-- A ceremony is gone once its expiry is reached.
-- name: GetLoginCeremony :one
-- params: ID text, Now int
-- result: LoginCeremony
SELECT id, state, created_at, expires_at FROM login_ceremonies WHERE id = ?1 AND expires_at > ?2;

-- name: DeleteLoginCeremony :exec
-- params: ID text
DELETE FROM login_ceremonies WHERE id = ?1;

-- name: DeleteExpiredLoginCeremonies :exec
-- params: ExpiresAt int
DELETE FROM login_ceremonies WHERE expires_at < ?1;
