-- ACME storage, entry sign-in codes and sessions, signing keys, external
-- exits, and the instance's shared entry nodes with their organisation
-- stacks.

CREATE TABLE acme_storage (
  namespace TEXT NOT NULL,
  "key" TEXT NOT NULL,
  value_enc BLOB NOT NULL,
  modified_at INTEGER NOT NULL,
  PRIMARY KEY (namespace, "key")
);

-- Certificate material kept for an organisation's own gateways goes with the
-- organisation.
CREATE TRIGGER orgs_acme_storage AFTER DELETE ON orgs
BEGIN
  DELETE FROM acme_storage WHERE namespace = 'org:' || OLD.id;
END;

CREATE TABLE entry_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  domain_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  revoked_at INTEGER,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, domain_id) REFERENCES domains (org_id, id) ON DELETE CASCADE
);
CREATE INDEX entry_sessions_user ON entry_sessions (org_id, user_id);

CREATE TABLE entry_codes (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  domain_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, domain_id) REFERENCES domains (org_id, id) ON DELETE CASCADE
);

CREATE TABLE signing_keys (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  alg TEXT NOT NULL CHECK (alg IN ('RS256', 'ES256')),
  public_jwk TEXT NOT NULL CHECK (json_valid(public_jwk)),
  private_key_enc BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'verify_only', 'retired')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id)
);
CREATE UNIQUE INDEX signing_keys_active ON signing_keys (org_id, alg) WHERE status = 'active';

CREATE TABLE external_exits (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  gateway_device_id TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('wireguard', 'openvpn')),
  config_enc BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, device_id),
  FOREIGN KEY (org_id, device_id) REFERENCES devices (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, gateway_device_id) REFERENCES devices (org_id, id)
);
CREATE INDEX external_exits_gateway ON external_exits (org_id, gateway_device_id);

CREATE TABLE shared_entry_nodes (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  hostname TEXT NOT NULL,
  public_addresses TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(public_addresses)),
  machine_key TEXT UNIQUE,
  enrollment_token_hash BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'disabled')),
  version TEXT NOT NULL DEFAULT '',
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE entry_org_stacks (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  entry_node_id TEXT NOT NULL REFERENCES shared_entry_nodes (id) ON DELETE CASCADE,
  node_key TEXT NOT NULL UNIQUE,
  disco_key TEXT NOT NULL DEFAULT '',
  ipv4 TEXT NOT NULL,
  ipv6 TEXT NOT NULL,
  endpoints TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(endpoints)),
  home_relay INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, entry_node_id),
  UNIQUE (org_id, ipv4),
  UNIQUE (org_id, ipv6)
);
