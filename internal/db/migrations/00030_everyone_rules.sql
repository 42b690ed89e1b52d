-- migrate: own transaction
-- Rules may open an app to everyone on the internet through its public
-- names. Public paths "/" and "/*" opened a whole external name without
-- sign-in; each such name gets an everyone rule limited to it instead, and
-- loses those two paths. access_rules is rebuilt; reference checks are off
-- for the rebuild, which runs on the single writer connection.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

CREATE TABLE access_rules_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT,
  team_id TEXT,
  team_role_id TEXT,
  device_id TEXT,
  everyone INTEGER NOT NULL DEFAULT 0 CHECK (everyone IN (0, 1)),
  resource_id TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT 'any' CHECK (path IN ('any', 'internal_only', 'external_only', 'domains')),
  device_check_id TEXT,
  valid_from INTEGER NOT NULL,
  valid_until INTEGER,
  max_session_age_s INTEGER CHECK (max_session_age_s > 0),
  approval_required INTEGER NOT NULL DEFAULT 0 CHECK (approval_required IN (0, 1)),
  ssh_users TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(ssh_users)),
  internet_mode TEXT NOT NULL DEFAULT 'optional' CHECK (internet_mode IN ('optional', 'default', 'required')),
  approved_by TEXT NOT NULL DEFAULT '',
  approved_at INTEGER,
  created_by_type TEXT NOT NULL CHECK (created_by_type IN ('user', 'service_account', 'superadmin')),
  created_by_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by_type TEXT NOT NULL DEFAULT '',
  updated_by_id TEXT NOT NULL DEFAULT '',
  UNIQUE (org_id, id),
  CHECK ((user_id IS NOT NULL) + (team_id IS NOT NULL) + (team_role_id IS NOT NULL) + (device_id IS NOT NULL)
         + everyone = 1),
  CHECK (everyone = 0 OR path IN ('external_only', 'domains') AND device_check_id IS NULL
         AND max_session_age_s IS NULL AND ssh_users = '[]'),
  CHECK (valid_until IS NULL OR valid_until > valid_from),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, device_check_id) REFERENCES device_checks (org_id, id) ON DELETE RESTRICT
);
INSERT INTO access_rules_new (id, org_id, user_id, team_id, team_role_id, device_id, everyone, resource_id,
                              description, path, device_check_id, valid_from, valid_until, max_session_age_s,
                              approval_required, ssh_users, internet_mode, approved_by, approved_at,
                              created_by_type, created_by_id, created_at, updated_at, updated_by_type,
                              updated_by_id)
SELECT id, org_id, user_id, team_id, team_role_id, device_id, 0, resource_id,
       description, path, device_check_id, valid_from, valid_until, max_session_age_s,
       approval_required, ssh_users, internet_mode, approved_by, approved_at,
       created_by_type, created_by_id, created_at, updated_at, updated_by_type,
       updated_by_id
  FROM access_rules;

CREATE TEMP TABLE migrate_public_paths AS
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
       substr(lower(hex(randomblob(2))), 2) || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' ||
       lower(hex(randomblob(6))) AS rule_id,
       d.org_id AS org_id, d.id AS domain_id, d.resource_id AS resource_id
  FROM domains d
 WHERE d.kind = 'external' AND d.internal_only = 0
   AND EXISTS (SELECT 1 FROM json_each(d.public_paths) WHERE value IN ('/', '/*'));

INSERT INTO access_rules_new (id, org_id, everyone, resource_id, description, path, valid_from,
                              created_by_type, created_by_id, created_at, updated_at, updated_by_type,
                              updated_by_id)
SELECT rule_id, org_id, 1, resource_id, 'was open through the public path /', 'domains', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER),
       'superadmin', 'migration', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), 'superadmin', 'migration'
  FROM migrate_public_paths;

INSERT INTO access_rule_domains (org_id, access_rule_id, domain_id)
SELECT org_id, rule_id, domain_id FROM migrate_public_paths;

UPDATE domains
   SET public_paths = (SELECT json_group_array(value ORDER BY key)
                         FROM json_each(domains.public_paths)
                        WHERE value IS NULL OR value NOT IN ('/', '/*'))
 WHERE id IN (SELECT domain_id FROM migrate_public_paths);

DROP TABLE access_rules;
ALTER TABLE access_rules_new RENAME TO access_rules;
CREATE INDEX access_rules_app ON access_rules (org_id, resource_id);
CREATE INDEX access_rules_device ON access_rules (org_id, device_id);

DROP TABLE migrate_public_paths;

COMMIT;
PRAGMA foreign_keys = ON;
