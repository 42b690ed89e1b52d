-- Organisations and the deletion markers that let an organisation's audit
-- log go with it. Instance-wide.

-- record: Org orgs
-- fields: ID text, Name text, Slug text, Status text, BrandingName text, BrandingLogo bytes, BrandingLogoType text, BrandingColors text, CreatedAt int, UpdatedAt int

-- name: CreateOrg :exec
-- params: ID text, Name text, Slug text, CreatedAt int, UpdatedAt int
INSERT INTO orgs (id, name, slug, status, created_at, updated_at) VALUES (?1, ?2, ?3, 'active', ?4, ?5);

-- name: GetOrg :one
-- params: ID text
-- result: Org
SELECT id, name, slug, status, branding_name, branding_logo, branding_logo_type, branding_colors, created_at, updated_at
FROM orgs WHERE id = ?1;

-- Slugs compare case-sensitively.
-- name: GetOrgBySlug :one
-- params: Slug text
-- result: Org
SELECT id, name, slug, status, branding_name, branding_logo, branding_logo_type, branding_colors, created_at, updated_at
FROM orgs WHERE slug = ?1;

-- The e-mail domain column ignores ASCII case; only a verified domain
-- routes, and at most one organisation holds it verified.
-- name: FindOrgByVerifiedEmailDomain :one
-- params: Domain text
-- result: Org
SELECT o.id, o.name, o.slug, o.status, o.branding_name, o.branding_logo, o.branding_logo_type, o.branding_colors,
       o.created_at, o.updated_at
FROM orgs o
JOIN org_email_domains d ON d.org_id = o.id
WHERE d.domain = ?1 AND d.verified_at IS NOT NULL;

-- name: ListOrgs :many
-- result: Org
SELECT id, name, slug, status, branding_name, branding_logo, branding_logo_type, branding_colors, created_at, updated_at
FROM orgs ORDER BY name;

-- name: ListActiveOrgIDs :many
-- result: ID text
SELECT id FROM orgs WHERE status = 'active';

-- The logo is changed only through SetOrgLogo.
-- name: UpdateOrg :exec
-- params: Name text, Slug text, Status text, BrandingName text, BrandingColors text, UpdatedAt int, ID text
UPDATE orgs SET name = ?1, slug = ?2, status = ?3, branding_name = ?4, branding_colors = ?5, updated_at = ?6
WHERE id = ?7;

-- name: SetOrgLogo :exec
-- params: BrandingLogo bytes, BrandingLogoType text, UpdatedAt int, ID text
UPDATE orgs SET branding_logo = ?1, branding_logo_type = ?2, updated_at = ?3 WHERE id = ?4;

-- The cascade removes every row the organisation owns; only the orgs row is
-- counted.
-- name: DeleteOrg :rows
-- params: ID text
DELETE FROM orgs WHERE id = ?1;

-- name: InsertOrgDeletion :exec
-- params: OrgID text, DeletedAt int
INSERT OR REPLACE INTO org_deletions (org_id, deleted_at) VALUES (?1, ?2);

-- name: DeleteOrgDeletionMarker :exec
-- params: OrgID text
DELETE FROM org_deletions WHERE org_id = ?1;
