-- migrate: own transaction
-- Instance gateways replace the shared relay nodes and shared entry nodes:
-- each node becomes a gateway with the same id, and each organisation stack
-- of an entry node becomes a device of kind "gateway_stack" of its
-- organisation. devices is rebuilt for the new kind and its gateway column;
-- reference checks are off for the rebuild, which runs on the single writer
-- connection.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

CREATE TABLE shared_gateways (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  hostname TEXT NOT NULL,
  public_addresses TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(public_addresses)),
  relay_enabled INTEGER NOT NULL DEFAULT 0 CHECK (relay_enabled IN (0, 1)),
  entry_enabled INTEGER NOT NULL DEFAULT 0 CHECK (entry_enabled IN (0, 1)),
  exit_enabled INTEGER NOT NULL DEFAULT 0 CHECK (exit_enabled IN (0, 1)),
  all_orgs INTEGER NOT NULL DEFAULT 1 CHECK (all_orgs IN (0, 1)),
  region_id INTEGER NOT NULL UNIQUE CHECK (region_id BETWEEN 1 AND 899),
  region_code TEXT NOT NULL DEFAULT '',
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

CREATE TABLE shared_gateway_orgs (
  gateway_id TEXT NOT NULL REFERENCES shared_gateways (id) ON DELETE CASCADE,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  PRIMARY KEY (gateway_id, org_id)
);
CREATE INDEX shared_gateway_orgs_org ON shared_gateway_orgs (org_id);

INSERT INTO shared_gateways (id, name, hostname, public_addresses, relay_enabled, region_id, region_code,
                             relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash,
                             status, version, last_seen_at, created_at, updated_at)
SELECT id, name, hostname, public_addresses, 1, region_id, region_code,
       relay_port, stun_port, public_key, machine_key, relay_cert, enrollment_token_hash,
       status, version, last_seen_at, created_at, updated_at
  FROM shared_relay_nodes;

-- Entry nodes take the region numbers after the highest relay region, in
-- the order of their creation.
INSERT INTO shared_gateways (id, name, hostname, public_addresses, entry_enabled, region_id, machine_key,
                             enrollment_token_hash, status, version, last_seen_at, created_at, updated_at)
SELECT e.id,
       CASE WHEN EXISTS (SELECT 1 FROM shared_relay_nodes r WHERE r.name = e.name)
            THEN e.name || ' (entry)' ELSE e.name END,
       e.hostname, e.public_addresses, 1,
       (SELECT coalesce(max(region_id), 0) FROM shared_relay_nodes)
         + row_number() OVER (ORDER BY e.created_at, e.id),
       e.machine_key, e.enrollment_token_hash, e.status, e.version, e.last_seen_at, e.created_at, e.updated_at
  FROM shared_entry_nodes e;

-- Triggers of other tables that read devices must not outlive the table.
DROP TRIGGER device_flags_kind;
DROP TRIGGER routes_kind;

CREATE TABLE devices_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE CHECK (length(name) BETWEEN 1 AND 63),
  kind TEXT NOT NULL
    CHECK (kind IN ('stationary_user', 'otg_user', 'stationary_team', 'external_exit', 'gateway_stack')),
  owner_user_id TEXT,
  owner_team_id TEXT,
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
  UNIQUE (org_id, id),
  UNIQUE (org_id, name),
  UNIQUE (org_id, ipv4),
  UNIQUE (org_id, ipv6),
  CHECK (CASE kind
    WHEN 'stationary_user' THEN owner_user_id IS NOT NULL AND owner_team_id IS NULL
    WHEN 'otg_user' THEN owner_user_id IS NOT NULL AND owner_team_id IS NULL AND network_id IS NULL
    WHEN 'stationary_team' THEN owner_user_id IS NULL AND owner_team_id IS NOT NULL
    WHEN 'external_exit' THEN (owner_user_id IS NULL) <> (owner_team_id IS NULL)
    WHEN 'gateway_stack' THEN owner_user_id IS NULL AND owner_team_id IS NULL AND network_id IS NULL
    ELSE 0 END),
  CHECK ((kind = 'gateway_stack') = (shared_gateway_id IS NOT NULL)),
  FOREIGN KEY (org_id, owner_user_id) REFERENCES users (org_id, id),
  FOREIGN KEY (org_id, owner_team_id) REFERENCES teams (org_id, id),
  FOREIGN KEY (org_id, network_id) REFERENCES networks (org_id, id)
);
INSERT INTO devices_new (id, org_id, name, kind, owner_user_id, owner_team_id, network_id, machine_key, node_key,
                         disco_key, ipv4, ipv6, hostname, os, os_version, agent_version, host_capabilities,
                         posture, posture_at, endpoints, home_relay, relay_cert, local_collisions, approved,
                         approved_by, blocked, ephemeral, auth_key_id, key_expiry, last_seen_at, created_at,
                         updated_at)
SELECT id, org_id, name, kind, owner_user_id, owner_team_id, network_id, machine_key, node_key,
       disco_key, ipv4, ipv6, hostname, os, os_version, agent_version, host_capabilities,
       posture, posture_at, endpoints, home_relay, relay_cert, local_collisions, approved,
       approved_by, blocked, ephemeral, auth_key_id, key_expiry, last_seen_at, created_at,
       updated_at
  FROM devices;
INSERT INTO devices_new (id, org_id, name, kind, shared_gateway_id, node_key, disco_key, ipv4, ipv6, endpoints,
                         home_relay, approved, approved_by, last_seen_at, created_at, updated_at)
SELECT id, org_id, 'gw-' || lower(substr(id, -6)), 'gateway_stack', entry_node_id, node_key, disco_key, ipv4,
       ipv6, endpoints, home_relay, 1, 'instance', last_seen_at, created_at, updated_at
  FROM entry_org_stacks;
DROP TABLE devices;
ALTER TABLE devices_new RENAME TO devices;
CREATE INDEX devices_network ON devices (org_id, network_id);
CREATE INDEX devices_owner_user ON devices (org_id, owner_user_id);
CREATE UNIQUE INDEX devices_gateway_stack ON devices (org_id, shared_gateway_id) WHERE shared_gateway_id IS NOT NULL;

-- The table's own triggers went with it; they and the dropped ones return.
CREATE TRIGGER devices_kind_flags BEFORE UPDATE OF kind ON devices
WHEN NEW.kind NOT IN ('stationary_user', 'stationary_team')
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
     NOT IN ('stationary_user', 'stationary_team')
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TRIGGER routes_kind BEFORE INSERT ON routes
WHEN (SELECT kind FROM devices WHERE org_id = NEW.org_id AND id = NEW.device_id)
     NOT IN ('stationary_user', 'stationary_team')
BEGIN
  SELECT RAISE(ABORT, 'routes require a stationary device');
END;

DROP TABLE entry_org_stacks;
DROP TABLE shared_entry_nodes;
DROP TABLE shared_relay_nodes;

COMMIT;
PRAGMA foreign_keys = ON;
