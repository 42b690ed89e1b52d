-- Routes, device checks, resources with their ports, access rules (a user,
-- a team or a team role as subject), shares with their ports and subjects,
-- and the addresses that shares give devices and apps in other
-- organisations.

CREATE TABLE routes (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  cidr TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('agent', 'manual')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved')),
  approved_by TEXT NOT NULL DEFAULT '',
  approved_at INTEGER,
  masquerade INTEGER NOT NULL DEFAULT 1 CHECK (masquerade IN (0, 1)),
  virtual_cidr TEXT,
  priority INTEGER NOT NULL DEFAULT 100 CHECK (priority BETWEEN 0 AND 1000),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, device_id, cidr),
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE
);

CREATE TRIGGER routes_kind BEFORE INSERT ON routes
WHEN (SELECT kind FROM devices WHERE org_id = NEW.org_id AND id = NEW.device_id)
     NOT IN ('stationary_user', 'stationary_team')
BEGIN
  SELECT RAISE(ABORT, 'routes require a stationary device');
END;

CREATE TABLE device_checks (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  min_agent_version TEXT NOT NULL DEFAULT '',
  os_requirements TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(os_requirements)),
  require_disk_encryption INTEGER NOT NULL DEFAULT 0 CHECK (require_disk_encryption IN (0, 1)),
  require_screen_lock INTEGER NOT NULL DEFAULT 0 CHECK (require_screen_lock IN (0, 1)),
  forbid_root INTEGER NOT NULL DEFAULT 0 CHECK (forbid_root IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name)
);

CREATE TABLE resources (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'app' CHECK (kind IN ('app', 'subnet', 'internet')),
  host_device_id TEXT,
  gateway_device_id TEXT,
  host_address TEXT,
  cidr TEXT,
  failure_mode TEXT CHECK (failure_mode IN ('block', 'failover', 'direct')),
  failover_device_id TEXT,
  block_v4 TEXT,
  block_v6 TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name),
  UNIQUE (org_id, block_v4),
  UNIQUE (org_id, block_v6),
  CHECK (kind <> 'app' OR ((host_device_id IS NULL) <> (gateway_device_id IS NULL)
                           AND (gateway_device_id IS NULL) = (host_address IS NULL))),
  CHECK (kind = 'app' OR (host_device_id IS NULL AND host_address IS NULL AND gateway_device_id IS NOT NULL)),
  CHECK ((cidr IS NOT NULL) = (kind = 'subnet')),
  CHECK ((failure_mode IS NOT NULL) = (kind = 'internet')),
  CHECK ((failure_mode = 'failover') = (failover_device_id IS NOT NULL)),
  CHECK (failover_device_id IS NULL OR failover_device_id <> gateway_device_id),
  CHECK ((block_v4 IS NULL) = (block_v6 IS NULL) AND (block_v4 IS NULL OR kind = 'internet')),
  FOREIGN KEY (org_id, host_device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, gateway_device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, failover_device_id) REFERENCES devices (org_id, id)
);
CREATE INDEX resources_host ON resources (org_id, host_device_id);
CREATE INDEX resources_gateway ON resources (org_id, gateway_device_id);

CREATE TABLE resource_ports (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  protocol TEXT NOT NULL CHECK (protocol IN ('tcp', 'udp')),
  port_from INTEGER NOT NULL CHECK (port_from BETWEEN 1 AND 65535),
  port_to INTEGER NOT NULL CHECK (port_to BETWEEN 1 AND 65535),
  mode TEXT NOT NULL DEFAULT 'raw' CHECK (mode IN ('raw', 'http', 'https', 'ssh')),
  name TEXT NOT NULL DEFAULT '',
  scheme TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  CHECK (port_to >= port_from),
  CHECK (protocol = 'tcp' OR mode = 'raw'),
  CHECK (mode <> 'ssh' OR (port_from = 22 AND port_to = 22)),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE
);
CREATE INDEX resource_ports_app ON resource_ports (org_id, resource_id);

CREATE TABLE access_rules (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT,
  team_id TEXT,
  team_role_id TEXT,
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
  UNIQUE (org_id, id),
  CHECK ((user_id IS NOT NULL) + (team_id IS NOT NULL) + (team_role_id IS NOT NULL) = 1),
  CHECK (valid_until IS NULL OR valid_until > valid_from),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, device_check_id) REFERENCES device_checks (org_id, id) ON DELETE RESTRICT
);
CREATE INDEX access_rules_app ON access_rules (org_id, resource_id);

CREATE TABLE access_rule_ports (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  access_rule_id TEXT NOT NULL,
  resource_port_id TEXT NOT NULL,
  PRIMARY KEY (org_id, access_rule_id, resource_port_id),
  FOREIGN KEY (org_id, access_rule_id) REFERENCES access_rules (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_port_id) REFERENCES resource_ports (org_id, id) ON DELETE RESTRICT
);

CREATE TABLE shares (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  target_org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('offered', 'accepted', 'revoked')),
  description TEXT NOT NULL DEFAULT '',
  device_check_id TEXT,
  valid_until INTEGER,
  created_by_type TEXT NOT NULL CHECK (created_by_type IN ('user', 'service_account', 'superadmin')),
  created_by_id TEXT NOT NULL,
  accepted_at INTEGER,
  accepted_by TEXT NOT NULL DEFAULT '',
  revoked_at INTEGER,
  revoked_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  CHECK (target_org_id <> org_id),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, device_check_id) REFERENCES device_checks (org_id, id) ON DELETE RESTRICT
);
CREATE INDEX shares_target ON shares (target_org_id);

CREATE TABLE share_ports (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  share_id TEXT NOT NULL,
  resource_port_id TEXT NOT NULL,
  PRIMARY KEY (org_id, share_id, resource_port_id),
  FOREIGN KEY (org_id, share_id) REFERENCES shares (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_port_id) REFERENCES resource_ports (org_id, id) ON DELETE RESTRICT
);

CREATE TABLE share_subjects (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  share_id TEXT NOT NULL REFERENCES shares (id) ON DELETE CASCADE,
  user_id TEXT,
  team_id TEXT,
  team_role_id TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  CHECK ((user_id IS NOT NULL) + (team_id IS NOT NULL) + (team_role_id IS NOT NULL) = 1),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE
);
CREATE INDEX share_subjects_share ON share_subjects (share_id);

CREATE TABLE foreign_addresses (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  device_org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  ipv4 TEXT NOT NULL,
  ipv6 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, device_id),
  UNIQUE (org_id, ipv4),
  UNIQUE (org_id, ipv6),
  CHECK (device_org_id <> org_id)
);
CREATE INDEX foreign_addresses_device_org ON foreign_addresses (device_org_id);

CREATE TABLE foreign_app_addresses (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL REFERENCES resources (id) ON DELETE CASCADE,
  app_org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  ipv4 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, resource_id),
  UNIQUE (org_id, ipv4),
  CHECK (app_org_id <> org_id)
);
CREATE INDEX foreign_app_addresses_app_org ON foreign_app_addresses (app_org_id);
