-- The records of an organisation's own OpenID Connect provider: clients
-- with their subjects and resource links, authorization requests, sessions,
-- refresh and access tokens. One-use steps are conditional statements whose
-- row count says whether they won. Every statement is bound to one
-- organisation.

-- record: OidcClient oidc_clients
-- fields: ID text, OrgID text, Name text, ClientID text, Type text, SecretHash bytes, RedirectUris text, PostLogoutRedirectUris text, BackchannelLogoutUri text, AllowedScopes text, ClaimMapping text, SilentLogin int, RequireFreshInteractive int, NonceOptional int, MaxSessionAgeS ?int, DeviceCheckID ?text, SigningAlg text, IDTokenTtlS int, AccessTokenTtlS int, RefreshTokenTtlS int, CreatedAt int, UpdatedAt int

-- record: OidcClientSubject oidc_client_subjects
-- fields: ID text, OrgID text, ClientID text, UserID ?text, TeamID ?text, TeamRoleID ?text

-- record: OidcClientResource oidc_client_resources
-- fields: ID text, OrgID text, ClientID text, ResourceID text

-- record: OidcAuthRequest oidc_auth_requests
-- fields: ID text, OrgID text, ClientID text, Request text, UserID ?text, DeviceID ?text, Kind ?text, Amr text, Acr text, AuthTime ?int, SessionID ?text, CodeHash bytes, CreatedAt int, ExpiresAt int

-- record: OidcSession oidc_sessions
-- fields: ID text, OrgID text, UserID text, DeviceID ?text, ClientID text, Kind text, Amr text, Acr text, AuthTime int, CreatedAt int, RenewedAt int, ExpiresAt int, RevokedAt ?int, RevokeReason text

-- record: OidcRefreshToken oidc_refresh_tokens
-- fields: ID text, OrgID text, SessionID text, TokenHash bytes, Scopes text, CreatedAt int, ExpiresAt int, UsedAt ?int, RevokedAt ?int

-- record: OidcAccessToken oidc_access_tokens
-- fields: ID text, OrgID text, SessionID ?text, ClientID text, UserID text, Scopes text, CreatedAt int, ExpiresAt int, RevokedAt ?int

-- The one time value goes into both created_at and updated_at.
-- name: CreateOIDCClient :exec
-- params: ID text, OrgID text, Name text, ClientID text, Type text, SecretHash bytes, RedirectUris text, PostLogoutRedirectUris text, BackchannelLogoutUri text, AllowedScopes text, ClaimMapping text, SilentLogin int, RequireFreshInteractive int, NonceOptional int, MaxSessionAgeS ?int, DeviceCheckID ?text, SigningAlg text, IDTokenTtlS int, AccessTokenTtlS int, RefreshTokenTtlS int, CreatedAt int
INSERT INTO oidc_clients (
  id, org_id, name, client_id, type, secret_hash, redirect_uris, post_logout_redirect_uris, backchannel_logout_uri,
  allowed_scopes, claim_mapping, silent_login, require_fresh_interactive, nonce_optional, max_session_age_s,
  device_check_id, signing_alg, id_token_ttl_s, access_token_ttl_s, refresh_token_ttl_s, created_at, updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?21);

-- name: GetOIDCClient :one
-- params: OrgID text, ID text
-- result: OidcClient
SELECT id, org_id, name, client_id, type, secret_hash, redirect_uris, post_logout_redirect_uris, backchannel_logout_uri,
       allowed_scopes, claim_mapping, silent_login, require_fresh_interactive, nonce_optional, max_session_age_s,
       device_check_id, signing_alg, id_token_ttl_s, access_token_ttl_s, refresh_token_ttl_s, created_at, updated_at
FROM oidc_clients WHERE org_id = ?1 AND id = ?2;

-- name: GetOIDCClientByClientID :one
-- params: OrgID text, ClientID text
-- result: OidcClient
SELECT id, org_id, name, client_id, type, secret_hash, redirect_uris, post_logout_redirect_uris, backchannel_logout_uri,
       allowed_scopes, claim_mapping, silent_login, require_fresh_interactive, nonce_optional, max_session_age_s,
       device_check_id, signing_alg, id_token_ttl_s, access_token_ttl_s, refresh_token_ttl_s, created_at, updated_at
FROM oidc_clients WHERE org_id = ?1 AND client_id = ?2;

-- name: ListOIDCClients :many
-- params: OrgID text
-- result: OidcClient
SELECT id, org_id, name, client_id, type, secret_hash, redirect_uris, post_logout_redirect_uris, backchannel_logout_uri,
       allowed_scopes, claim_mapping, silent_login, require_fresh_interactive, nonce_optional, max_session_age_s,
       device_check_id, signing_alg, id_token_ttl_s, access_token_ttl_s, refresh_token_ttl_s, created_at, updated_at
FROM oidc_clients WHERE org_id = ?1
ORDER BY name;

-- The public client id, the type and the secret are left as they are.
-- name: UpdateOIDCClient :rows
-- params: Name text, RedirectUris text, PostLogoutRedirectUris text, BackchannelLogoutUri text, AllowedScopes text, ClaimMapping text, SilentLogin int, RequireFreshInteractive int, NonceOptional int, MaxSessionAgeS ?int, DeviceCheckID ?text, SigningAlg text, IDTokenTtlS int, AccessTokenTtlS int, RefreshTokenTtlS int, UpdatedAt int, OrgID text, ID text
UPDATE oidc_clients
SET name = ?1, redirect_uris = ?2, post_logout_redirect_uris = ?3, backchannel_logout_uri = ?4, allowed_scopes = ?5,
    claim_mapping = ?6, silent_login = ?7, require_fresh_interactive = ?8, nonce_optional = ?9,
    max_session_age_s = ?10, device_check_id = ?11, signing_alg = ?12, id_token_ttl_s = ?13,
    access_token_ttl_s = ?14, refresh_token_ttl_s = ?15, updated_at = ?16
WHERE org_id = ?17 AND id = ?18;

-- Type and verifier change together: a confidential client has one, a
-- public client none.
-- name: SetOIDCClientType :rows
-- params: Type text, SecretHash bytes, UpdatedAt int, OrgID text, ID text
UPDATE oidc_clients SET type = ?1, secret_hash = ?2, updated_at = ?3 WHERE org_id = ?4 AND id = ?5;

-- A public client keeps having no secret.
-- name: SetOIDCClientSecret :rows
-- params: SecretHash bytes, UpdatedAt int, OrgID text, ID text
UPDATE oidc_clients SET secret_hash = ?1, updated_at = ?2 WHERE org_id = ?3 AND id = ?4 AND type = 'confidential';

-- name: DeleteOIDCClient :rows
-- params: OrgID text, ID text
DELETE FROM oidc_clients WHERE org_id = ?1 AND id = ?2;

-- name: CreateOIDCClientSubject :exec
-- params: ID text, OrgID text, ClientID text, UserID ?text, TeamID ?text, TeamRoleID ?text
INSERT INTO oidc_client_subjects (id, org_id, client_id, user_id, team_id, team_role_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: ListOIDCClientSubjects :many
-- params: OrgID text
-- result: OidcClientSubject
SELECT id, org_id, client_id, user_id, team_id, team_role_id FROM oidc_client_subjects WHERE org_id = ?1 ORDER BY id;

-- name: DeleteOIDCClientSubjects :exec
-- params: OrgID text, ClientID text
DELETE FROM oidc_client_subjects WHERE org_id = ?1 AND client_id = ?2;

-- A client has at most one link; linking again moves it and keeps its id.
-- name: SetOIDCClientResource :exec
-- params: ID text, OrgID text, ClientID text, ResourceID text
INSERT INTO oidc_client_resources (id, org_id, client_id, resource_id) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (org_id, client_id) DO UPDATE SET resource_id = excluded.resource_id;

-- name: ListOIDCClientResources :many
-- params: OrgID text
-- result: OidcClientResource
SELECT id, org_id, client_id, resource_id FROM oidc_client_resources WHERE org_id = ?1 ORDER BY id;

-- name: DeleteOIDCClientResource :exec
-- params: OrgID text, ClientID text
DELETE FROM oidc_client_resources WHERE org_id = ?1 AND client_id = ?2;

-- name: CreateOIDCAuthRequest :exec
-- params: ID text, OrgID text, ClientID text, Request text, CreatedAt int, ExpiresAt int
INSERT INTO oidc_auth_requests (id, org_id, client_id, request, created_at, expires_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6);

-- name: GetOIDCAuthRequest :one
-- params: OrgID text, ID text
-- result: OidcAuthRequest
SELECT id, org_id, client_id, request, user_id, device_id, kind, amr, acr, auth_time, session_id, code_hash, created_at,
       expires_at
FROM oidc_auth_requests WHERE org_id = ?1 AND id = ?2;

-- name: GetOIDCAuthRequestByCode :one
-- params: OrgID text, CodeHash bytes
-- result: OidcAuthRequest
SELECT id, org_id, client_id, request, user_id, device_id, kind, amr, acr, auth_time, session_id, code_hash, created_at,
       expires_at
FROM oidc_auth_requests WHERE org_id = ?1 AND code_hash = ?2;

-- Compare-and-set: only a pending request can be completed.
-- name: CompleteOIDCAuthRequest :rows
-- params: UserID ?text, DeviceID ?text, Kind ?text, Amr text, Acr text, AuthTime ?int, SessionID ?text, OrgID text, ID text
UPDATE oidc_auth_requests
SET user_id = ?1, device_id = ?2, kind = ?3, amr = ?4, acr = ?5, auth_time = ?6, session_id = ?7
WHERE org_id = ?8 AND id = ?9 AND user_id IS NULL;

-- Compare-and-set: a code is attached once, and only to a completed request.
-- name: SetOIDCAuthCode :rows
-- params: CodeHash bytes, OrgID text, ID text
UPDATE oidc_auth_requests SET code_hash = ?1
WHERE org_id = ?2 AND id = ?3 AND user_id IS NOT NULL AND code_hash IS NULL;

-- Redeeming a code: only the deletion that returns 1 issues tokens.
-- name: DeleteOIDCAuthRequest :rows
-- params: OrgID text, ID text
DELETE FROM oidc_auth_requests WHERE org_id = ?1 AND id = ?2;

-- The creation time is also the first renewal time.
-- name: CreateOIDCSession :exec
-- params: ID text, OrgID text, UserID text, DeviceID ?text, ClientID text, Kind text, Amr text, Acr text, AuthTime int, CreatedAt int, ExpiresAt int
INSERT INTO oidc_sessions (
  id, org_id, user_id, device_id, client_id, kind, amr, acr, auth_time, created_at, renewed_at, expires_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11);

-- name: GetOIDCSession :one
-- params: OrgID text, ID text
-- result: OidcSession
SELECT id, org_id, user_id, device_id, client_id, kind, amr, acr, auth_time, created_at, renewed_at, expires_at,
       revoked_at, revoke_reason
FROM oidc_sessions WHERE org_id = ?1 AND id = ?2;

-- Expired sessions stay listed until a sweep deletes them.
-- name: ListActiveOIDCSessions :many
-- params: OrgID text
-- result: OidcSession
SELECT id, org_id, user_id, device_id, client_id, kind, amr, acr, auth_time, created_at, renewed_at, expires_at,
       revoked_at, revoke_reason
FROM oidc_sessions WHERE org_id = ?1 AND revoked_at IS NULL
ORDER BY created_at DESC;

-- name: ListOIDCSessionsOfClient :many
-- params: OrgID text, ClientID text
-- result: OidcSession
SELECT id, org_id, user_id, device_id, client_id, kind, amr, acr, auth_time, created_at, renewed_at, expires_at,
       revoked_at, revoke_reason
FROM oidc_sessions WHERE org_id = ?1 AND client_id = ?2 AND revoked_at IS NULL
ORDER BY created_at DESC;

-- name: RenewOIDCSession :exec
-- params: RenewedAt int, ExpiresAt int, OrgID text, ID text
UPDATE oidc_sessions SET renewed_at = ?1, expires_at = ?2 WHERE org_id = ?3 AND id = ?4;

-- Compare-and-set: a session is revoked once.
-- name: RevokeOIDCSession :rows
-- params: RevokedAt ?int, RevokeReason text, OrgID text, ID text
UPDATE oidc_sessions SET revoked_at = ?1, revoke_reason = ?2 WHERE org_id = ?3 AND id = ?4 AND revoked_at IS NULL;

-- name: RevokeOIDCSessionTokens :exec
-- params: RevokedAt ?int, OrgID text, SessionID text
UPDATE oidc_refresh_tokens SET revoked_at = ?1 WHERE org_id = ?2 AND session_id = ?3 AND revoked_at IS NULL;

-- name: RevokeOIDCSessionAccessTokens :exec
-- params: RevokedAt ?int, OrgID text, SessionID ?text
UPDATE oidc_access_tokens SET revoked_at = ?1 WHERE org_id = ?2 AND session_id = ?3 AND revoked_at IS NULL;

-- name: CreateOIDCRefreshToken :exec
-- params: ID text, OrgID text, SessionID text, TokenHash bytes, Scopes text, CreatedAt int, ExpiresAt int
INSERT INTO oidc_refresh_tokens (id, org_id, session_id, token_hash, scopes, created_at, expires_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);

-- name: GetOIDCRefreshToken :one
-- params: OrgID text, ID text
-- result: OidcRefreshToken
SELECT id, org_id, session_id, token_hash, scopes, created_at, expires_at, used_at, revoked_at
FROM oidc_refresh_tokens WHERE org_id = ?1 AND id = ?2;

-- Compare-and-set: 0 means the token was used or revoked before (a reuse).
-- name: UseOIDCRefreshToken :rows
-- params: UsedAt ?int, OrgID text, ID text
UPDATE oidc_refresh_tokens SET used_at = ?1
WHERE org_id = ?2 AND id = ?3 AND used_at IS NULL AND revoked_at IS NULL;

-- name: RevokeOIDCRefreshToken :rows
-- params: RevokedAt ?int, OrgID text, ID text
UPDATE oidc_refresh_tokens SET revoked_at = ?1 WHERE org_id = ?2 AND id = ?3 AND revoked_at IS NULL;

-- name: CreateOIDCAccessToken :exec
-- params: ID text, OrgID text, SessionID ?text, ClientID text, UserID text, Scopes text, CreatedAt int, ExpiresAt int
INSERT INTO oidc_access_tokens (id, org_id, session_id, client_id, user_id, scopes, created_at, expires_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);

-- Expiry is the caller's to judge.
-- name: GetOIDCAccessToken :one
-- params: OrgID text, ID text
-- result: OidcAccessToken
SELECT id, org_id, session_id, client_id, user_id, scopes, created_at, expires_at, revoked_at
FROM oidc_access_tokens WHERE org_id = ?1 AND id = ?2;

-- name: RevokeOIDCAccessToken :rows
-- params: RevokedAt ?int, OrgID text, ID text
UPDATE oidc_access_tokens SET revoked_at = ?1 WHERE org_id = ?2 AND id = ?3 AND revoked_at IS NULL;

-- Runs with every new request: "+org_id" keeps the planner on the expiry
-- index (the equality would pick the (org_id, id) index and read every
-- live request of the organisation).
-- name: DeleteExpiredOIDCAuthRequests :rows
-- params: OrgID text, Before int
DELETE FROM oidc_auth_requests WHERE +org_id = ?1 AND expires_at < ?2;

-- "+org_id" keeps the planner on the expiry index, as above.
-- name: DeleteExpiredOIDCAccessTokens :rows
-- params: OrgID text, Before int
DELETE FROM oidc_access_tokens WHERE +org_id = ?1 AND expires_at < ?2;

-- name: DeleteExpiredOIDCRefreshTokens :rows
-- params: OrgID text, Before int
DELETE FROM oidc_refresh_tokens WHERE org_id = ?1 AND expires_at < ?2;

-- Revoked or not; the session's remaining tokens go by cascade.
-- name: DeleteExpiredOIDCSessions :rows
-- params: OrgID text, Before int
DELETE FROM oidc_sessions WHERE org_id = ?1 AND expires_at < ?2;
