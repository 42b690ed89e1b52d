-- migrate: own transaction
-- Networks are managed by users, teams or team roles instead of being owned
-- by a team, and team servers become servers of a network: every team that
-- still has servers or pre-auth keys without a network gets a network of
-- its own, every network is managed by its former owner team, and every
-- team rule is copied for each of the team's servers, which become the
-- subjects of the copies. networks, access_rules, auth_keys and devices are
-- rebuilt; reference checks are off for the rebuild, which runs on the
-- single writer connection.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

-- Triggers of other tables that read devices must not outlive the table.
DROP TRIGGER device_flags_kind;
DROP TRIGGER routes_kind;

CREATE TABLE network_managers (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  network_id TEXT NOT NULL,
  user_id TEXT,
  team_id TEXT,
  team_role_id TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  CHECK ((user_id IS NOT NULL) + (team_id IS NOT NULL) + (team_role_id IS NOT NULL) = 1),
  FOREIGN KEY (org_id, network_id) REFERENCES networks (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE
);
CREATE INDEX network_managers_network ON network_managers (org_id, network_id);
CREATE UNIQUE INDEX network_managers_subject
  ON network_managers (org_id, network_id, coalesce(user_id, ''), coalesce(team_id, ''), coalesce(team_role_id, ''));

-- Pre-auth keys without a network that can no longer enrol are dropped.
DELETE FROM auth_keys
 WHERE network_id IS NULL
   AND (revoked_at IS NOT NULL OR expires_at <= CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));

-- A network for every team that has servers or keys without one, named after
-- the team unless the organisation already has a network of that name.
CREATE TEMP TABLE migrate_team_networks AS
SELECT t.org_id AS org_id, t.id AS team_id, t.name AS team_name,
       lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' ||
         lower(hex(randomblob(6))) AS network_id
  FROM teams t
 WHERE EXISTS (SELECT 1 FROM devices d
                WHERE d.org_id = t.org_id AND d.owner_team_id = t.id
                  AND d.kind = 'stationary_team' AND d.network_id IS NULL)
    OR EXISTS (SELECT 1 FROM auth_keys k
                WHERE k.org_id = t.org_id AND k.team_id = t.id AND k.network_id IS NULL);

INSERT INTO networks (id, org_id, name, description, owner_team_id, created_at, updated_at)
SELECT tn.network_id, tn.org_id,
       CASE WHEN EXISTS (SELECT 1 FROM networks n WHERE n.org_id = tn.org_id AND n.name = tn.team_name)
            THEN tn.team_name || ' (' || substr(tn.team_id, 1, 8) || ')'
            ELSE tn.team_name END,
       '', tn.team_id, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)
  FROM migrate_team_networks tn;

UPDATE devices
   SET network_id = (SELECT tn.network_id FROM migrate_team_networks tn
                      WHERE tn.org_id = devices.org_id AND tn.team_id = devices.owner_team_id)
 WHERE kind = 'stationary_team' AND network_id IS NULL;

UPDATE auth_keys
   SET network_id = (SELECT tn.network_id FROM migrate_team_networks tn
                      WHERE tn.org_id = auth_keys.org_id AND tn.team_id = auth_keys.team_id)
 WHERE network_id IS NULL;

-- The owner team of every network becomes its manager.
INSERT INTO network_managers (id, org_id, network_id, team_id, created_at)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' ||
         lower(hex(randomblob(6))),
       org_id, id, owner_team_id, created_at
  FROM networks;

CREATE TABLE networks_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name)
);
INSERT INTO networks_new (id, org_id, name, description, created_at, updated_at)
SELECT id, org_id, name, description, created_at, updated_at FROM networks;
DROP TABLE networks;
ALTER TABLE networks_new RENAME TO networks;

-- A device may now be the subject of a rule.
CREATE TABLE access_rules_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT,
  team_id TEXT,
  team_role_id TEXT,
  device_id TEXT,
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
  CHECK ((user_id IS NOT NULL) + (team_id IS NOT NULL) + (team_role_id IS NOT NULL) + (device_id IS NOT NULL) = 1),
  CHECK (valid_until IS NULL OR valid_until > valid_from),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, device_check_id) REFERENCES device_checks (org_id, id) ON DELETE RESTRICT
);
INSERT INTO access_rules_new (id, org_id, user_id, team_id, team_role_id, resource_id, description, path,
                              device_check_id, valid_from, valid_until, max_session_age_s, approval_required,
                              ssh_users, internet_mode, approved_by, approved_at, created_by_type, created_by_id,
                              created_at, updated_at, updated_by_type, updated_by_id)
SELECT id, org_id, user_id, team_id, team_role_id, resource_id, description, path,
       device_check_id, valid_from, valid_until, max_session_age_s, approval_required,
       ssh_users, internet_mode, approved_by, approved_at, created_by_type, created_by_id,
       created_at, updated_at, updated_by_type, updated_by_id
  FROM access_rules;

-- Each team rule is copied once per server of the team; the team rule stays.
CREATE TEMP TABLE migrate_rule_copies AS
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' ||
         lower(hex(randomblob(6))) AS new_id,
       r.id AS rule_id, r.org_id AS org_id, d.id AS device_id, t.name AS team_name
  FROM access_rules r
  JOIN teams t ON t.org_id = r.org_id AND t.id = r.team_id
  JOIN devices d ON d.org_id = r.org_id AND d.owner_team_id = r.team_id AND d.kind = 'stationary_team';

INSERT INTO access_rules_new (id, org_id, device_id, resource_id, description, path, device_check_id, valid_from,
                              valid_until, max_session_age_s, approval_required, ssh_users, internet_mode,
                              approved_by, approved_at, created_by_type, created_by_id, created_at, updated_at,
                              updated_by_type, updated_by_id)
SELECT c.new_id, r.org_id, c.device_id, r.resource_id,
       trim(r.description || ' (was covered by the team ' || c.team_name || ')'),
       r.path, r.device_check_id, r.valid_from, r.valid_until, r.max_session_age_s, r.approval_required,
       r.ssh_users, r.internet_mode, r.approved_by, r.approved_at, r.created_by_type, r.created_by_id,
       r.created_at, r.updated_at, r.updated_by_type, r.updated_by_id
  FROM migrate_rule_copies c
  JOIN access_rules r ON r.id = c.rule_id;

INSERT INTO access_rule_ports (org_id, access_rule_id, resource_port_id)
SELECT p.org_id, c.new_id, p.resource_port_id
  FROM migrate_rule_copies c
  JOIN access_rule_ports p ON p.org_id = c.org_id AND p.access_rule_id = c.rule_id;

INSERT INTO access_rule_domains (org_id, access_rule_id, domain_id)
SELECT ad.org_id, c.new_id, ad.domain_id
  FROM migrate_rule_copies c
  JOIN access_rule_domains ad ON ad.org_id = c.org_id AND ad.access_rule_id = c.rule_id;

DROP TABLE access_rules;
ALTER TABLE access_rules_new RENAME TO access_rules;
CREATE INDEX access_rules_app ON access_rules (org_id, resource_id);
CREATE INDEX access_rules_device ON access_rules (org_id, device_id);

-- Pre-auth keys belong to a network, no longer to a team.
CREATE TABLE auth_keys_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  network_id TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  token_hash BLOB NOT NULL,
  reusable INTEGER NOT NULL CHECK (reusable IN (0, 1)),
  ephemeral INTEGER NOT NULL CHECK (ephemeral IN (0, 1)),
  requested_flags TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(requested_flags)),
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER,
  use_count INTEGER NOT NULL DEFAULT 0,
  last_used_at INTEGER,
  created_by_type TEXT NOT NULL CHECK (created_by_type IN ('user', 'service_account', 'superadmin')),
  created_by_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, network_id) REFERENCES networks (org_id, id) ON DELETE CASCADE
);
INSERT INTO auth_keys_new (id, org_id, network_id, description, token_hash, reusable, ephemeral, requested_flags,
                           expires_at, revoked_at, use_count, last_used_at, created_by_type, created_by_id,
                           created_at)
SELECT id, org_id, network_id, description, token_hash, reusable, ephemeral, requested_flags,
       expires_at, revoked_at, use_count, last_used_at, created_by_type, created_by_id,
       created_at
  FROM auth_keys;
DROP TABLE auth_keys;
ALTER TABLE auth_keys_new RENAME TO auth_keys;
CREATE INDEX auth_keys_network ON auth_keys (org_id, network_id);

-- Team servers become network servers; an external exit belongs to the
-- network of the gateway that runs its tunnel, or to the gateway's owner
-- when that gateway is in no network.
CREATE TABLE devices_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE CHECK (length(name) BETWEEN 1 AND 63),
  kind TEXT NOT NULL
    CHECK (kind IN ('stationary_user', 'otg_user', 'stationary_network', 'external_exit', 'gateway_stack')),
  owner_user_id TEXT,
  network_id TEXT,
  shared_gateway_id TEXT REFERENCES shared_gateways (id) ON DELETE CASCADE,
  machine_key TEXT UNIQUE,
  node_key TEXT UNIQUE,
  disco_key TEXT NOT NULL DEFAULT '',
  ipv4 TEXT NOT NULL,
  ipv6 TEXT NOT NULL,
  hostname TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  os_version TEXT NOT NULL DEFAULT '',
  agent_version TEXT NOT NULL DEFAULT '',
  host_capabilities TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(host_capabilities)),
  posture TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(posture)),
  posture_at INTEGER,
  endpoints TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(endpoints)),
  home_relay INTEGER NOT NULL DEFAULT 0,
  relay_cert TEXT NOT NULL DEFAULT '',
  local_collisions TEXT NOT NULL DEFAULT '[]',
  approved INTEGER NOT NULL DEFAULT 0 CHECK (approved IN (0, 1)),
  approved_by TEXT NOT NULL DEFAULT '',
  blocked INTEGER NOT NULL DEFAULT 0 CHECK (blocked IN (0, 1)),
  ephemeral INTEGER NOT NULL DEFAULT 0 CHECK (ephemeral IN (0, 1)),
  auth_key_id TEXT,
  key_expiry INTEGER,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  shared_vpn_exit_id TEXT REFERENCES shared_vpn_exits (id) ON DELETE CASCADE,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name),
  UNIQUE (org_id, ipv4),
  UNIQUE (org_id, ipv6),
  CHECK (CASE kind
    WHEN 'stationary_user' THEN owner_user_id IS NOT NULL
    WHEN 'otg_user' THEN owner_user_id IS NOT NULL AND network_id IS NULL
    WHEN 'stationary_network' THEN owner_user_id IS NULL AND network_id IS NOT NULL
    WHEN 'external_exit' THEN (owner_user_id IS NULL) <> (network_id IS NULL)
    WHEN 'gateway_stack' THEN owner_user_id IS NULL AND network_id IS NULL
    ELSE 0 END),
  CHECK ((kind = 'gateway_stack') = (shared_gateway_id IS NOT NULL)),
  FOREIGN KEY (org_id, owner_user_id) REFERENCES users (org_id, id),
  FOREIGN KEY (org_id, network_id) REFERENCES networks (org_id, id)
);
INSERT INTO devices_new (id, org_id, name, kind, owner_user_id, network_id, shared_gateway_id, machine_key,
                         node_key, disco_key, ipv4, ipv6, hostname, os, os_version, agent_version,
                         host_capabilities, posture, posture_at, endpoints, home_relay, relay_cert,
                         local_collisions, approved, approved_by, blocked, ephemeral, auth_key_id, key_expiry,
                         last_seen_at, created_at, updated_at, shared_vpn_exit_id)
SELECT d.id, d.org_id, d.name,
       CASE d.kind WHEN 'stationary_team' THEN 'stationary_network' ELSE d.kind END,
       CASE WHEN d.kind <> 'external_exit' THEN d.owner_user_id
            WHEN g.network_id IS NULL THEN coalesce(g.owner_user_id, d.owner_user_id)
            END,
       CASE WHEN d.kind <> 'external_exit' THEN d.network_id ELSE g.network_id END,
       d.shared_gateway_id, d.machine_key,
       d.node_key, d.disco_key, d.ipv4, d.ipv6, d.hostname, d.os, d.os_version, d.agent_version,
       d.host_capabilities, d.posture, d.posture_at, d.endpoints, d.home_relay, d.relay_cert,
       d.local_collisions, d.approved, d.approved_by, d.blocked, d.ephemeral, d.auth_key_id, d.key_expiry,
       d.last_seen_at, d.created_at, d.updated_at, d.shared_vpn_exit_id
  FROM devices d
  LEFT JOIN external_exits x ON d.kind = 'external_exit' AND x.org_id = d.org_id AND x.device_id = d.id
  LEFT JOIN devices g ON g.org_id = x.org_id AND g.id = x.gateway_device_id;
DROP TABLE devices;
ALTER TABLE devices_new RENAME TO devices;
CREATE INDEX devices_network ON devices (org_id, network_id);
CREATE INDEX devices_owner_user ON devices (org_id, owner_user_id);
CREATE UNIQUE INDEX devices_gateway_stack ON devices (org_id, shared_gateway_id, coalesce(shared_vpn_exit_id, ''))
  WHERE shared_gateway_id IS NOT NULL;

-- The table's own triggers went with it; they and the dropped ones return
-- with the new stationary kind.
CREATE TRIGGER devices_kind_flags BEFORE UPDATE OF kind ON devices
WHEN NEW.kind NOT IN ('stationary_user', 'stationary_network')
     AND EXISTS (SELECT 1 FROM device_flags WHERE org_id = OLD.org_id AND device_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TRIGGER devices_failover_exit BEFORE DELETE ON devices
BEGIN
  UPDATE resources SET failure_mode = 'block', failover_device_id = NULL
   WHERE org_id = OLD.org_id AND failover_device_id = OLD.id;
END;

CREATE TRIGGER device_flags_kind BEFORE INSERT ON device_flags
WHEN (SELECT kind FROM devices WHERE org_id = NEW.org_id AND id = NEW.device_id)
     NOT IN ('stationary_user', 'stationary_network')
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TRIGGER routes_kind BEFORE INSERT ON routes
WHEN (SELECT kind FROM devices WHERE org_id = NEW.org_id AND id = NEW.device_id)
     NOT IN ('stationary_user', 'stationary_network')
BEGIN
  SELECT RAISE(ABORT, 'routes require a stationary device');
END;

DROP TABLE migrate_rule_copies;
DROP TABLE migrate_team_networks;

COMMIT;
PRAGMA foreign_keys = ON;
