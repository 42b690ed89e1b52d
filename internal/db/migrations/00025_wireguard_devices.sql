-- migrate: own transaction
-- Plain WireGuard devices hosted by gateways. The device flag "wireguard"
-- marks a gateway device that hosts them; device_flags is rebuilt for the
-- new flag. Reference checks are off for the rebuild, which runs on the
-- single writer connection.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

ALTER TABLE shared_gateways ADD COLUMN wireguard_enabled INTEGER NOT NULL DEFAULT 0
  CHECK (wireguard_enabled IN (0, 1));
ALTER TABLE shared_gateways ADD COLUMN wireguard_port INTEGER NOT NULL DEFAULT 51820
  CHECK (wireguard_port BETWEEN 1 AND 65535);
ALTER TABLE org_settings ADD COLUMN wireguard_devices INTEGER NOT NULL DEFAULT 1
  CHECK (wireguard_devices IN (0, 1));
UPDATE shared_gateways SET wireguard_enabled = 1 WHERE builtin = 1;

-- Triggers of other tables that read device_flags must not outlive it.
DROP TRIGGER devices_kind_flags;

CREATE TABLE device_flags_new (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  flag TEXT NOT NULL CHECK (flag IN ('exit', 'entry', 'wireguard')),
  config TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(config)),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, device_id, flag),
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE
);
INSERT INTO device_flags_new (org_id, device_id, flag, config, created_at)
SELECT org_id, device_id, flag, config, created_at FROM device_flags WHERE flag IN ('exit', 'entry');
DROP TABLE device_flags;
ALTER TABLE device_flags_new RENAME TO device_flags;

-- The table's own trigger went with it; it and the dropped one return.
CREATE TRIGGER device_flags_kind BEFORE INSERT ON device_flags
WHEN (SELECT kind FROM devices WHERE org_id = NEW.org_id AND id = NEW.device_id)
     NOT IN ('stationary_user', 'stationary_network')
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TRIGGER devices_kind_flags BEFORE UPDATE OF kind ON devices
WHEN NEW.kind NOT IN ('stationary_user', 'stationary_network')
     AND EXISTS (SELECT 1 FROM device_flags WHERE org_id = OLD.org_id AND device_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'device flags require a stationary device');
END;

CREATE TABLE wireguard_devices (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('phone', 'network')),
  platform TEXT NOT NULL
    CHECK (platform IN ('iphone', 'ipad', 'android_tv', 'fritzbox', 'router', 'other')),
  shared_gateway_id TEXT REFERENCES shared_gateways (id),
  gateway_device_id TEXT,
  listener_private_key_enc BLOB NOT NULL,
  listener_public_key TEXT NOT NULL,
  client_public_key TEXT NOT NULL,
  client_private_key_enc BLOB,
  own_key INTEGER NOT NULL DEFAULT 0 CHECK (own_key IN (0, 1)),
  pickup_token_hash BLOB,
  pickup_expires_at INTEGER,
  enroll_token_hash BLOB,
  enroll_token_enc BLOB,
  lan_cidr TEXT CHECK (lan_cidr IS NULL OR kind = 'network'),
  lan_address TEXT,
  allowed_sources TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(allowed_sources)),
  endpoint_family TEXT NOT NULL DEFAULT 'auto' CHECK (endpoint_family IN ('auto', 'ipv4', 'ipv6')),
  issued_hash TEXT NOT NULL,
  issued_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, device_id),
  CHECK ((kind = 'network') = (platform IN ('fritzbox', 'router'))),
  CHECK ((shared_gateway_id IS NULL) <> (gateway_device_id IS NULL)),
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, gateway_device_id) REFERENCES devices (org_id, id)
);
CREATE INDEX wireguard_devices_gateway ON wireguard_devices (org_id, gateway_device_id);
CREATE INDEX wireguard_devices_shared_gateway ON wireguard_devices (shared_gateway_id);
-- A client key is used once per listener host: an instance gateway serves
-- every organisation, an organisation's gateway device only its own.
CREATE UNIQUE INDEX wireguard_devices_client_key
  ON wireguard_devices (coalesce(shared_gateway_id, org_id || '/' || gateway_device_id), client_public_key);

COMMIT;
PRAGMA foreign_keys = ON;
