-- The single row of live instance settings (id 1) and the named, sealed
-- instance secrets. Instance-wide: no organisation is involved.

-- record: InstanceSetting instance_settings
-- fields: ID int, PublicUrl text, ReplicationConfigEnc bytes, SharedRelayMap text, OrgDefaults text, ACMEEmail text, ExternalResolvers text, UpdatedAt int

-- record: InstanceSecret instance_secrets
-- fields: Name text, ValueEnc bytes, CreatedAt int

-- name: GetInstanceSettings :one
-- result: InstanceSetting
SELECT id, public_url, replication_config_enc, shared_relay_map, org_defaults, acme_email, external_resolvers, updated_at
FROM instance_settings WHERE id = 1;

-- Every other column keeps its default.
-- name: InsertInstanceSettings :exec
-- params: PublicUrl text, OrgDefaults text, UpdatedAt int
INSERT INTO instance_settings (id, public_url, org_defaults, updated_at) VALUES (1, ?1, ?2, ?3);

-- The relay map is never written here.
-- name: UpdateInstanceSettings :exec
-- params: PublicUrl text, ReplicationConfigEnc bytes, OrgDefaults text, ACMEEmail text, ExternalResolvers text, UpdatedAt int
UPDATE instance_settings
SET public_url = ?1, replication_config_enc = ?2, org_defaults = ?3, acme_email = ?4, external_resolvers = ?5,
    updated_at = ?6
WHERE id = 1;

-- name: GetInstanceSecret :one
-- params: Name text
-- result: InstanceSecret
SELECT name, value_enc, created_at FROM instance_secrets WHERE name = ?1;

-- name: InsertInstanceSecret :exec
-- params: Name text, ValueEnc bytes, CreatedAt int
INSERT INTO instance_secrets (name, value_enc, created_at) VALUES (?1, ?2, ?3);

-- name: DeleteInstanceSecret :exec
-- params: Name text
DELETE FROM instance_secrets WHERE name = ?1;
