-- The mesh: networks (each owned by a team), devices owned by a user or a
-- team, device flags, pre-auth keys (issued to a team), organisation relay
-- nodes, address quarantine, pending registrations and the instance's
-- shared relay nodes.

CREATE TABLE networks (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  owner_team_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name),
  FOREIGN KEY (org_id, owner_team_id) REFERENCES teams (org_id, id)
);

CREATE TABLE devices (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE CHECK (length(name) BETWEEN 1 AND 63),
  kind TEXT NOT NULL CHECK (kind IN ('stationary_user', 'otg_user', 'stationary_team', 'external_exit')),
  owner_user_id TEXT,
  owner_team_id TEXT,
  network_id TEXT,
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
  approved INTEGER NOT NULL DEFAULT 0 CHECK (approved IN (0, 1)),
  approved_by TEXT NOT NULL DEFAULT '',
  blocked INTEGER NOT NULL DEFAULT 0 CHECK (blocked IN (0, 1)),
  ephemeral INTEGER NOT NULL DEFAULT 0 CHECK (ephemeral IN (0, 1)),
  auth_key_id TEXT,
  key_expiry INTEGER,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name),
  UNIQUE (org_id, ipv4),
  UNIQUE (org_id, ipv6),
  CHECK (CASE kind
    WHEN 'stationary_user' THEN owner_user_id IS NOT NULL AND owner_team_id IS NULL
    WHEN 'otg_user' THEN owner_user_id IS NOT NULL AND owner_team_id IS NULL AND network_id IS NULL
    WHEN 'stationary_team' THEN owner_user_id IS NULL AND owner_team_id IS NOT NULL
    WHEN 'external_exit' THEN (owner_user_id IS NULL) <> (owner_team_id IS NULL)
    ELSE 0 END),
  FOREIGN KEY (org_id, owner_user_id) REFERENCES users (org_id, id),
  FOREIGN KEY (org_id, owner_team_id) REFERENCES teams (org_id, id),
  FOREIGN KEY (org_id, network_id) REFERENCES networks (org_id, id)
);
CREATE INDEX devices_network ON devices (org_id, network_id);
CREATE INDEX devices_owner_user ON devices (org_id, owner_user_id);

CREATE TABLE device_flags (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  flag TEXT NOT NULL CHECK (flag IN ('exit', 'jump', 'entry')),
  config TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(config)),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, device_id, flag),
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE
);

-- Only stationary devices carry flags. A device that does not exist has no
-- kind; its insert then fails on the reference instead.
CREATE TRIGGER device_flags_kind BEFORE INSERT ON device_flags
WHEN (SELECT kind FROM devices WHERE org_id = NEW.org_id AND id = NEW.device_id)
     NOT IN ('stationary_user', 'stationary_team')
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TRIGGER devices_kind_flags BEFORE UPDATE OF kind ON devices
WHEN NEW.kind NOT IN ('stationary_user', 'stationary_team')
     AND EXISTS (SELECT 1 FROM device_flags WHERE org_id = OLD.org_id AND device_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TABLE auth_keys (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  team_id TEXT NOT NULL,
  network_id TEXT,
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
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, network_id) REFERENCES networks (org_id, id) ON DELETE CASCADE
);
CREATE INDEX auth_keys_network ON auth_keys (org_id, network_id);

CREATE TABLE org_nodes (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  relay_enabled INTEGER NOT NULL DEFAULT 1 CHECK (relay_enabled IN (0, 1)),
  entry_enabled INTEGER NOT NULL DEFAULT 0 CHECK (entry_enabled IN (0, 1)),
  region_id INTEGER NOT NULL CHECK (region_id BETWEEN 900 AND 999),
  region TEXT NOT NULL,
  public_hostname TEXT NOT NULL,
  relay_port INTEGER NOT NULL DEFAULT 443 CHECK (relay_port BETWEEN 1 AND 65535),
  stun_port INTEGER NOT NULL DEFAULT 3478 CHECK (stun_port BETWEEN 1 AND 65535),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, device_id),
  UNIQUE (org_id, region_id),
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE
);

CREATE TABLE ip_quarantine (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  addr TEXT NOT NULL,
  until INTEGER NOT NULL,
  PRIMARY KEY (org_id, addr)
);

CREATE TABLE pending_registrations (
  id TEXT NOT NULL PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  machine_key TEXT NOT NULL UNIQUE,
  node_key TEXT NOT NULL,
  disco_key TEXT NOT NULL DEFAULT '',
  hostinfo TEXT NOT NULL CHECK (json_valid(hostinfo)),
  org_slug TEXT NOT NULL DEFAULT '',
  stationary INTEGER NOT NULL DEFAULT 0 CHECK (stationary IN (0, 1)),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'denied')),
  org_id TEXT REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX pending_registrations_expiry ON pending_registrations (expires_at);

CREATE TABLE shared_relay_nodes (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  region_id INTEGER NOT NULL UNIQUE CHECK (region_id BETWEEN 1 AND 899),
  region_code TEXT NOT NULL,
  hostname TEXT NOT NULL,
  public_addresses TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(public_addresses)),
  relay_port INTEGER NOT NULL DEFAULT 443 CHECK (relay_port BETWEEN 1 AND 65535),
  stun_port INTEGER NOT NULL DEFAULT 3478 CHECK (stun_port BETWEEN 1 AND 65535),
  public_key TEXT NOT NULL DEFAULT '',
  machine_key TEXT UNIQUE,
  relay_cert TEXT NOT NULL DEFAULT '',
  enrollment_token_hash BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'disabled')),
  version TEXT NOT NULL DEFAULT '',
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
