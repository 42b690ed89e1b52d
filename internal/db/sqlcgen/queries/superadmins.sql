-- Superadmin accounts, their passkeys and their browser sessions.
-- Instance-wide.

-- record: Superadmin superadmins
-- fields: ID text, Username text, PasswordHash text, TOTPSecretEnc bytes, TOTPEnabledAt ?int, TotpLastStep int, WebAuthnUserID bytes, LastLoginAt ?int, CreatedAt int, UpdatedAt int

-- record: SuperadminPasskey superadmin_passkeys
-- fields: ID text, SuperadminID text, Name text, CredentialID bytes, Credential text, CreatedAt int, LastUsedAt ?int

-- record: SuperadminSession superadmin_sessions
-- fields: ID text, SuperadminID text, TokenHash bytes, Stage text, PendingState bytes, IP text, UserAgent text, CreatedAt int, LastSeenAt int, ExpiresAt int

-- name: CountSuperadmins :one
-- result: Count int
SELECT count(*) FROM superadmins;

-- A second factor is a confirmed TOTP or at least one passkey.
-- name: CountSuperadminsWithSecondFactor :one
-- result: Count int
SELECT count(*) FROM superadmins s
WHERE s.totp_enabled_at IS NOT NULL
   OR EXISTS (SELECT 1 FROM superadmin_passkeys p WHERE p.superadmin_id = s.id);

-- name: CreateSuperadmin :exec
-- params: ID text, Username text, PasswordHash text, WebAuthnUserID bytes, CreatedAt int, UpdatedAt int
INSERT INTO superadmins (id, username, password_hash, webauthn_user_id, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: GetSuperadmin :one
-- params: ID text
-- result: Superadmin
SELECT id, username, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step, webauthn_user_id, last_login_at,
       created_at, updated_at
FROM superadmins WHERE id = ?1;

-- The username column ignores ASCII case.
-- name: GetSuperadminByUsername :one
-- params: Username text
-- result: Superadmin
SELECT id, username, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step, webauthn_user_id, last_login_at,
       created_at, updated_at
FROM superadmins WHERE username = ?1;

-- name: ListSuperadmins :many
-- result: Superadmin
SELECT id, username, password_hash, totp_secret_enc, totp_enabled_at, totp_last_step, webauthn_user_id, last_login_at,
       created_at, updated_at
FROM superadmins ORDER BY username;

-- name: UpdateSuperadminPassword :exec
-- params: PasswordHash text, UpdatedAt int, ID text
UPDATE superadmins SET password_hash = ?1, updated_at = ?2 WHERE id = ?3;

-- A sealed secret with its confirmation time turns TOTP on; absent values
-- turn it off.
-- name: SetSuperadminTOTP :exec
-- params: TOTPSecretEnc bytes, TOTPEnabledAt ?int, UpdatedAt int, ID text
UPDATE superadmins SET totp_secret_enc = ?1, totp_enabled_at = ?2, updated_at = ?3 WHERE id = ?4;

-- Replay guard: a time step is recorded only when newer than the stored one,
-- in the same statement as the check; 0 means the code is refused.
-- name: SetSuperadminTOTPStep :rows
-- params: Step int, ID text
UPDATE superadmins SET totp_last_step = ?1 WHERE id = ?2 AND totp_last_step < ?1;

-- name: SetSuperadminLastLogin :exec
-- params: LastLoginAt ?int, ID text
UPDATE superadmins SET last_login_at = ?1 WHERE id = ?2;

-- Passkeys, sessions and support accesses go by cascade.
-- name: DeleteSuperadmin :rows
-- params: ID text
DELETE FROM superadmins WHERE id = ?1;

-- name: CreatePasskey :exec
-- params: ID text, SuperadminID text, Name text, CredentialID bytes, Credential text, CreatedAt int
INSERT INTO superadmin_passkeys (id, superadmin_id, name, credential_id, credential, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: ListPasskeys :many
-- params: SuperadminID text
-- result: SuperadminPasskey
SELECT id, superadmin_id, name, credential_id, credential, created_at, last_used_at
FROM superadmin_passkeys WHERE superadmin_id = ?1
ORDER BY created_at;

-- name: UpdatePasskeyCredential :exec
-- params: Credential text, LastUsedAt ?int, ID text, SuperadminID text
UPDATE superadmin_passkeys SET credential = ?1, last_used_at = ?2 WHERE id = ?3 AND superadmin_id = ?4;

-- name: DeletePasskey :rows
-- params: ID text, SuperadminID text
DELETE FROM superadmin_passkeys WHERE id = ?1 AND superadmin_id = ?2;

-- name: CreateAdminSession :exec
-- params: ID text, SuperadminID text, TokenHash bytes, Stage text, IP text, UserAgent text, CreatedAt int, LastSeenAt int, ExpiresAt int
INSERT INTO superadmin_sessions (id, superadmin_id, token_hash, stage, ip, user_agent, created_at, last_seen_at, expires_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9);

-- Whatever its stage or expiry; the caller judges both.
-- name: GetAdminSession :one
-- params: ID text
-- result: SuperadminSession
SELECT id, superadmin_id, token_hash, stage, pending_state, ip, user_agent, created_at, last_seen_at, expires_at
FROM superadmin_sessions WHERE id = ?1;

-- name: SetAdminSessionPending :exec
-- params: PendingState bytes, ID text
UPDATE superadmin_sessions SET pending_state = ?1 WHERE id = ?2;

-- name: SetAdminSessionStage :exec
-- params: Stage text, ExpiresAt int, ID text
UPDATE superadmin_sessions SET stage = ?1, expires_at = ?2 WHERE id = ?3;

-- name: TouchAdminSession :exec
-- params: LastSeenAt int, ExpiresAt int, ID text
UPDATE superadmin_sessions SET last_seen_at = ?1, expires_at = ?2 WHERE id = ?3;

-- name: DeleteAdminSession :exec
-- params: ID text
DELETE FROM superadmin_sessions WHERE id = ?1;

-- name: DeleteOtherAdminSessions :exec
-- params: SuperadminID text, KeepID text
DELETE FROM superadmin_sessions WHERE superadmin_id = ?1 AND id <> ?2;

-- A session that expires exactly now is kept.
-- name: DeleteExpiredAdminSessions :exec
-- params: ExpiresAt int
DELETE FROM superadmin_sessions WHERE expires_at < ?1;
