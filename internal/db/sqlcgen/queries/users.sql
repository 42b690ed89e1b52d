-- An organisation's users, their web sessions, passkeys and password reset
-- links. Every statement is bound to one organisation. User rows are never
-- deleted here: a user ends with status "deleted" and keeps its row.

-- record: User users
-- fields: ID text, OrgID text, IdpID ?text, Issuer text, Subject text, Email text, Name text, Status text, IdpValues text, OrgRole text, OrgRoleSource text, LastLoginAt ?int, LastInteractiveLoginAt ?int, LastInteractiveAMR text, LastUpstreamLoginAt ?int, LastIdpCheckAt ?int, RefreshTokenEnc bytes, ScimExternalID ?text, ScimUserName ?text, StatusReason text, PasswordHash ?text, TOTPSecretEnc bytes, TOTPEnabledAt ?int, TotpLastStep int, WebAuthnUserID bytes, CreatedAt int, UpdatedAt int

-- record: UserPasskey user_passkeys
-- fields: ID text, OrgID text, UserID text, Name text, CredentialID bytes, Credential text, CreatedAt int, LastUsedAt ?int

-- name: GetUser :one
-- params: OrgID text, ID text
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users WHERE org_id = ?1 AND id = ?2;

-- The e-mail column ignores ASCII case; at most one live local account holds
-- an address.
-- name: GetLocalUserByEmail :one
-- params: OrgID text, Email text
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users WHERE org_id = ?1 AND idp_id IS NULL AND email = ?2 AND status <> 'deleted';

-- name: GetUserByIssuerSubject :one
-- params: OrgID text, Issuer text, Subject text
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users WHERE org_id = ?1 AND issuer = ?2 AND subject = ?3;

-- An absent external id matches no row.
-- name: GetUserByScimExternalID :one
-- params: OrgID text, ScimExternalID ?text
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users WHERE org_id = ?1 AND scim_external_id = ?2;

-- Both filters pass every row when NULL. The search text is a LIKE pattern
-- between two '%': it ignores ASCII case, and '%' or '_' in it are
-- wildcards.
-- name: ListUsers :many
-- params: OrgID text, Status any, Q any
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users
WHERE org_id = ?1
  AND (?2 IS NULL OR status = ?2)
  AND (?3 IS NULL OR email LIKE '%' || ?3 || '%' OR name LIKE '%' || ?3 || '%')
ORDER BY email, id
LIMIT 5000;

-- name: ListUsersByEmail :many
-- params: OrgID text, Email text
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users WHERE org_id = ?1 AND email = ?2 AND status <> 'deleted';

-- name: ListUsersByIdp :many
-- params: OrgID text, IdpID ?text
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users WHERE org_id = ?1 AND idp_id = ?2 AND status <> 'deleted';

-- Users never checked come first (NULL sorts first), then the oldest
-- checks; a NULL cutoff selects only the never-checked ones.
-- name: ListUsersDueForIdpCheck :many
-- params: OrgID text, Cutoff ?int
-- result: User
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source, last_login_at,
       last_interactive_login_at, last_interactive_amr, last_upstream_login_at, last_idp_check_at, refresh_token_enc,
       scim_external_id, scim_user_name, status_reason, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step,
       webauthn_user_id, created_at, updated_at
FROM users
WHERE org_id = ?1 AND status = 'active' AND refresh_token_enc IS NOT NULL
  AND (last_idp_check_at IS NULL OR last_idp_check_at < ?2)
ORDER BY last_idp_check_at
LIMIT 200;

-- name: ListUsersForPolicy :many
-- params: OrgID text
-- result: ID text, Email text, Name text, Status text, OrgRole text, LastInteractiveLoginAt ?int
SELECT id, email, name, status, org_role, last_interactive_login_at FROM users WHERE org_id = ?1;

-- name: CountActiveOwners :one
-- params: OrgID text
-- result: Count int
SELECT count(*) FROM users WHERE org_id = ?1 AND org_role = 'owner' AND status = 'active';

-- name: CountLocalUsers :one
-- params: OrgID text
-- result: Count int
SELECT count(*) FROM users WHERE org_id = ?1 AND idp_id IS NULL AND status = 'active';

-- name: CreateUser :exec
-- params: ID text, OrgID text, IdpID ?text, Issuer text, Subject text, Email text, Name text, Status text, IdpValues text, OrgRole text, OrgRoleSource text, ScimExternalID ?text, ScimUserName ?text, CreatedAt int, UpdatedAt int
INSERT INTO users (
  id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role, org_role_source,
  scim_external_id, scim_user_name, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);

-- name: LinkUserSubject :exec
-- params: Subject text, Issuer text, UpdatedAt int, OrgID text, ID text
UPDATE users SET subject = ?1, issuer = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: UpdateUserProfile :exec
-- params: Email text, Name text, UpdatedAt int, OrgID text, ID text
UPDATE users SET email = ?1, name = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: UpdateUserRole :exec
-- params: OrgRole text, OrgRoleSource text, UpdatedAt int, OrgID text, ID text
UPDATE users SET org_role = ?1, org_role_source = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- name: UpdateUserStatus :exec
-- params: Status text, StatusReason text, UpdatedAt int, OrgID text, ID text
UPDATE users SET status = ?1, status_reason = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- An upstream sign-in: the interactive sign-in time is also the last
-- upstream sign-in time.
-- name: UpdateUserLogin :exec
-- params: Email text, Name text, IdpValues text, LastLoginAt ?int, LastInteractiveLoginAt ?int, LastInteractiveAMR text, RefreshTokenEnc bytes, LastIdpCheckAt ?int, UpdatedAt int, OrgID text, ID text
UPDATE users
SET email = ?1, name = ?2, idp_values = ?3, last_login_at = ?4, last_interactive_login_at = ?5,
    last_upstream_login_at = ?5, last_interactive_amr = ?6, refresh_token_enc = ?7, last_idp_check_at = ?8,
    updated_at = ?9
WHERE org_id = ?10 AND id = ?11;

-- A local interactive sign-in: one time value for all three times.
-- name: UpdateUserInteractiveLogin :exec
-- params: LastLoginAt ?int, LastInteractiveAMR text, OrgID text, ID text
UPDATE users
SET last_login_at = ?1, last_interactive_login_at = ?1, updated_at = ?1, last_interactive_amr = ?2
WHERE org_id = ?3 AND id = ?4;

-- name: UpdateUserIdpCheck :exec
-- params: IdpValues text, RefreshTokenEnc bytes, LastIdpCheckAt ?int, UpdatedAt int, OrgID text, ID text
UPDATE users SET idp_values = ?1, refresh_token_enc = ?2, last_idp_check_at = ?3, updated_at = ?4
WHERE org_id = ?5 AND id = ?6;

-- Leaves updated_at alone.
-- name: ClearUserRefreshToken :exec
-- params: OrgID text, ID text
UPDATE users SET refresh_token_enc = NULL WHERE org_id = ?1 AND id = ?2;

-- name: SetUserScim :exec
-- params: ScimExternalID ?text, ScimUserName ?text, UpdatedAt int, OrgID text, ID text
UPDATE users SET scim_external_id = ?1, scim_user_name = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- Only local accounts hold a password; an upstream user is left unchanged.
-- name: SetUserPassword :exec
-- params: PasswordHash ?text, UpdatedAt int, OrgID text, ID text
UPDATE users SET password_hash = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4 AND idp_id IS NULL;

-- Enabling, disabling or resetting TOTP also resets the replay guard.
-- name: SetUserTOTP :exec
-- params: TOTPSecretEnc bytes, TOTPEnabledAt ?int, UpdatedAt int, OrgID text, ID text
UPDATE users SET totp_secret_enc = ?1, totp_enabled_at = ?2, totp_last_step = 0, updated_at = ?3
WHERE org_id = ?4 AND id = ?5;

-- Replay guard: only a step newer than the stored one is recorded.
-- name: SetUserTOTPStep :rows
-- params: Step int, OrgID text, ID text
UPDATE users SET totp_last_step = ?1 WHERE org_id = ?2 AND id = ?3 AND totp_last_step < ?1;

-- The first handle stored wins, also when two registrations race.
-- name: SetUserWebAuthnID :exec
-- params: WebAuthnUserID bytes, OrgID text, ID text
UPDATE users SET webauthn_user_id = ?1 WHERE org_id = ?2 AND id = ?3 AND webauthn_user_id IS NULL;

-- name: CreateUserSession :exec
-- params: ID text, OrgID text, UserID ?text, SupportAccessID ?text, TokenHash bytes, IP text, UserAgent text, CreatedAt int, LastSeenAt int, ExpiresAt int, AuthTime int, Amr text
INSERT INTO user_sessions (
  id, org_id, user_id, support_access_id, token_hash, ip, user_agent, created_at, last_seen_at, expires_at,
  auth_time, amr
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);

-- name: TouchUserSession :exec
-- params: LastSeenAt int, OrgID text, ID text
UPDATE user_sessions SET last_seen_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- An earlier revocation time stays.
-- name: RevokeUserSession :exec
-- params: RevokedAt ?int, OrgID text, ID text
UPDATE user_sessions SET revoked_at = ?1 WHERE org_id = ?2 AND id = ?3 AND revoked_at IS NULL;

-- name: RevokeUserSessionsOfUser :rows
-- params: RevokedAt ?int, OrgID text, UserID ?text
UPDATE user_sessions SET revoked_at = ?1 WHERE org_id = ?2 AND user_id = ?3 AND revoked_at IS NULL;

-- name: RevokeOtherUserSessions :exec
-- params: RevokedAt ?int, OrgID text, UserID ?text, KeepID text
UPDATE user_sessions SET revoked_at = ?1
WHERE org_id = ?2 AND user_id = ?3 AND id <> ?4 AND revoked_at IS NULL;

-- name: RevokeSupportSessions :exec
-- params: RevokedAt ?int, OrgID text, SupportAccessID ?text
UPDATE user_sessions SET revoked_at = ?1 WHERE org_id = ?2 AND support_access_id = ?3 AND revoked_at IS NULL;

-- Revoked or not.
-- name: DeleteExpiredUserSessions :exec
-- params: OrgID text, ExpiresAt int
DELETE FROM user_sessions WHERE org_id = ?1 AND expires_at < ?2;

-- name: CreateUserPasskey :exec
-- params: ID text, OrgID text, UserID text, Name text, CredentialID bytes, Credential text, CreatedAt int
INSERT INTO user_passkeys (id, org_id, user_id, name, credential_id, credential, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: ListUserPasskeys :many
-- params: OrgID text, UserID text
-- result: UserPasskey
SELECT id, org_id, user_id, name, credential_id, credential, created_at, last_used_at
FROM user_passkeys WHERE org_id = ?1 AND user_id = ?2
ORDER BY created_at;

-- name: CountUserPasskeys :one
-- params: OrgID text, UserID text
-- result: Count int
SELECT count(*) FROM user_passkeys WHERE org_id = ?1 AND user_id = ?2;

-- The users of the organisation with a passkey, each once: the list of
-- users reads this instead of a count per user.
-- name: ListUsersWithPasskeys :many
-- params: OrgID text
-- result: UserID text
SELECT DISTINCT user_id FROM user_passkeys WHERE org_id = ?1;

-- name: UpdateUserPasskeyUse :exec
-- params: Credential text, LastUsedAt ?int, OrgID text, ID text
UPDATE user_passkeys SET credential = ?1, last_used_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- name: DeleteUserPasskey :rows
-- params: OrgID text, ID text, UserID text
DELETE FROM user_passkeys WHERE org_id = ?1 AND id = ?2 AND user_id = ?3;

-- name: DeleteUserPasskeysOfUser :exec
-- params: OrgID text, UserID text
DELETE FROM user_passkeys WHERE org_id = ?1 AND user_id = ?2;

-- One open link per user: a new link replaces the row, id included, so the
-- older token finds nothing.
-- name: CreatePasswordReset :exec
-- params: ID text, OrgID text, UserID text, TokenHash bytes, CreatedByType text, CreatedByID text, ExpiresAt int, CreatedAt int
INSERT INTO password_resets (id, org_id, user_id, token_hash, created_by_type, created_by_id, expires_at, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (org_id, user_id) DO UPDATE
SET id = excluded.id, token_hash = excluded.token_hash, created_by_type = excluded.created_by_type,
    created_by_id = excluded.created_by_id, expires_at = excluded.expires_at, created_at = excluded.created_at;

-- name: DeletePasswordReset :rows
-- params: OrgID text, ID text
DELETE FROM password_resets WHERE org_id = ?1 AND id = ?2;

-- name: DeletePasswordResetsOfUser :exec
-- params: OrgID text, UserID text
DELETE FROM password_resets WHERE org_id = ?1 AND user_id = ?2;
