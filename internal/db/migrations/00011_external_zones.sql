-- Public DNS zones that an organisation claims with one TXT proof for the
-- whole zone. Each external name becomes a zone of its own, carrying the
-- proof it held, and then lies in that zone.

CREATE TABLE external_zones (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  zone TEXT NOT NULL COLLATE NOCASE,
  txt_token TEXT NOT NULL,
  verification_status TEXT NOT NULL CHECK (verification_status IN ('pending', 'verified', 'failed')),
  verified_at INTEGER,
  last_check_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, zone)
);
CREATE UNIQUE INDEX external_zones_verified ON external_zones (zone) WHERE verification_status = 'verified';

ALTER TABLE domains ADD COLUMN zone_id TEXT REFERENCES external_zones (id);
CREATE INDEX domains_zone ON domains (org_id, zone_id);

INSERT INTO external_zones (id, org_id, zone, txt_token, verification_status, verified_at, last_check_at,
                            created_at, updated_at)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
       substr(lower(hex(randomblob(2))), 2) || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' ||
       lower(hex(randomblob(6))),
       org_id, fqdn, txt_token, verification_status, verified_at, last_check_at, created_at, updated_at
  FROM domains
 WHERE kind = 'external';

UPDATE domains
   SET zone_id = (SELECT z.id FROM external_zones z WHERE z.org_id = domains.org_id AND z.zone = domains.fqdn)
 WHERE kind = 'external';

ALTER TABLE domains DROP COLUMN txt_token;
ALTER TABLE domains DROP COLUMN verified_at;
ALTER TABLE domains DROP COLUMN last_check_at;
