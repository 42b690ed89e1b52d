-- Upstream identity providers of an organisation and the mappings of their
-- role or group values to organisation roles. Every statement is bound to
-- one organisation.

-- record: Idp idps
-- fields: ID text, OrgID text, Name text, Preset text, Issuer text, ClientID text, ClientSecretEnc bytes, Scopes text, RolesClaimPath text, RolesClaimFormat text, Enabled int, BootstrapInvitationID ?text, CreatedAt int, UpdatedAt int, Passkeys int, PasskeyMaxAgeS int, NetworkResourceID ?text

-- record: IdpRoleMapping idp_role_mappings
-- fields: ID text, OrgID text, IdpID text, Value text, OrgRole text

-- name: CreateIdp :exec
-- params: ID text, OrgID text, Name text, Preset text, Issuer text, ClientID text, ClientSecretEnc bytes, Scopes text, RolesClaimPath text, RolesClaimFormat text, Enabled int, BootstrapInvitationID ?text, CreatedAt int, UpdatedAt int, Passkeys int, PasskeyMaxAgeS int
INSERT INTO idps (
  id, org_id, name, preset, issuer, client_id, client_secret_enc, scopes, roles_claim_path, roles_claim_format,
  enabled, bootstrap_invitation_id, created_at, updated_at, passkeys, passkey_max_age_s
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16);

-- name: GetIdp :one
-- params: OrgID text, ID text
-- result: Idp
SELECT id, org_id, name, preset, issuer, client_id, client_secret_enc, scopes, roles_claim_path, roles_claim_format,
       enabled, bootstrap_invitation_id, created_at, updated_at, passkeys, passkey_max_age_s, network_resource_id
FROM idps WHERE org_id = ?1 AND id = ?2;

-- name: ListIdps :many
-- params: OrgID text
-- result: Idp
SELECT id, org_id, name, preset, issuer, client_id, client_secret_enc, scopes, roles_claim_path, roles_claim_format,
       enabled, bootstrap_invitation_id, created_at, updated_at, passkeys, passkey_max_age_s, network_resource_id
FROM idps WHERE org_id = ?1
ORDER BY name;

-- name: CountEnabledIdps :one
-- params: OrgID text
-- result: Count int
SELECT count(*) FROM idps WHERE org_id = ?1 AND enabled = 1;

-- Deleted users keep their rows but are not counted.
-- name: CountUsersOfIdp :one
-- params: OrgID text, IdpID ?text
-- result: Count int
SELECT count(*) FROM users WHERE org_id = ?1 AND idp_id = ?2 AND status <> 'deleted';

-- The bootstrap invitation and the network resource are left as they are.
-- name: UpdateIdp :exec
-- params: Name text, Preset text, Issuer text, ClientID text, ClientSecretEnc bytes, Scopes text, RolesClaimPath text, RolesClaimFormat text, Enabled int, Passkeys int, PasskeyMaxAgeS int, UpdatedAt int, OrgID text, ID text
UPDATE idps
SET name = ?1, preset = ?2, issuer = ?3, client_id = ?4, client_secret_enc = ?5, scopes = ?6, roles_claim_path = ?7,
    roles_claim_format = ?8, enabled = ?9, passkeys = ?10, passkey_max_age_s = ?11, updated_at = ?12
WHERE org_id = ?13 AND id = ?14;

-- name: SetIdpNetworkResource :exec
-- params: NetworkResourceID ?text, OrgID text, ID text
UPDATE idps SET network_resource_id = ?1 WHERE org_id = ?2 AND id = ?3;

-- name: ActivateBootstrapIdp :exec
-- params: UpdatedAt int, OrgID text, ID text
UPDATE idps SET enabled = 1, bootstrap_invitation_id = NULL, updated_at = ?1 WHERE org_id = ?2 AND id = ?3;

-- Only providers still waiting for their first sign-in go.
-- name: DeleteBootstrapIdps :exec
-- params: OrgID text, BootstrapInvitationID ?text
DELETE FROM idps WHERE org_id = ?1 AND bootstrap_invitation_id = ?2 AND enabled = 0;

-- Fails with a foreign-key failure while any user row of the provider
-- exists, whatever its status.
-- name: DeleteIdp :rows
-- params: OrgID text, ID text
DELETE FROM idps WHERE org_id = ?1 AND id = ?2;

-- name: InsertRoleMapping :exec
-- params: ID text, OrgID text, IdpID text, Value text, OrgRole text
INSERT INTO idp_role_mappings (id, org_id, idp_id, value, org_role) VALUES (?1, ?2, ?3, ?4, ?5);

-- name: ListRoleMappings :many
-- params: OrgID text
-- result: IdpRoleMapping
SELECT id, org_id, idp_id, value, org_role FROM idp_role_mappings WHERE org_id = ?1 ORDER BY idp_id, value;

-- name: DeleteRoleMappingsOfIdp :exec
-- params: OrgID text, IdpID text
DELETE FROM idp_role_mappings WHERE org_id = ?1 AND idp_id = ?2;
