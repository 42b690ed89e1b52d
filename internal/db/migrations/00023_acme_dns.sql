-- External zones get a label below the ACME challenge zone, unique in the
-- whole instance, and may hold a wildcard certificate. Existing zones get a
-- random label before the label becomes unique.
ALTER TABLE external_zones ADD COLUMN acme_label TEXT NOT NULL DEFAULT '';
UPDATE external_zones SET acme_label = lower(hex(randomblob(10)));
CREATE UNIQUE INDEX external_zones_acme_label ON external_zones (acme_label);
ALTER TABLE external_zones ADD COLUMN acme_delegated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE external_zones ADD COLUMN wildcard_cert_pem TEXT NOT NULL DEFAULT '';
ALTER TABLE external_zones ADD COLUMN wildcard_key_enc BLOB;
ALTER TABLE external_zones ADD COLUMN wildcard_expires_at INTEGER;
