-- DNS names of resources (each holding its own TXT proof at this stage),
-- the names access rules apply through, organisation CAs and certificates,
-- filter lists with subscriptions, personal DNS rules, the domain patterns
-- and name mappings of internet resources; devices learn which of their
-- routes collide with local networks.

CREATE TABLE domains (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  fqdn TEXT NOT NULL COLLATE NOCASE,
  kind TEXT NOT NULL CHECK (kind IN ('internal', 'external')),
  resource_id TEXT NOT NULL,
  resource_port_id TEXT,
  internal_only INTEGER NOT NULL DEFAULT 0 CHECK (internal_only IN (0, 1)),
  public_paths TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(public_paths)),
  max_session_age_s INTEGER CHECK (max_session_age_s > 0),
  inject_headers INTEGER NOT NULL DEFAULT 1 CHECK (inject_headers IN (0, 1)),
  verification_status TEXT CHECK (verification_status IN ('pending', 'verified', 'failed')),
  txt_token TEXT NOT NULL DEFAULT '',
  verified_at INTEGER,
  last_check_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, fqdn),
  CHECK ((kind = 'external') = (verification_status IS NOT NULL)),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_port_id) REFERENCES resource_ports (org_id, id) ON DELETE RESTRICT
);
CREATE INDEX domains_app ON domains (org_id, resource_id);
CREATE UNIQUE INDEX domains_external_verified ON domains (fqdn) WHERE kind = 'external' AND verification_status = 'verified';

CREATE TABLE access_rule_domains (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  access_rule_id TEXT NOT NULL,
  domain_id TEXT NOT NULL,
  PRIMARY KEY (org_id, access_rule_id, domain_id),
  FOREIGN KEY (org_id, access_rule_id) REFERENCES access_rules (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, domain_id) REFERENCES domains (org_id, id) ON DELETE CASCADE
);

CREATE TABLE org_cas (
  org_id TEXT NOT NULL PRIMARY KEY REFERENCES orgs (id) ON DELETE CASCADE,
  cert_pem TEXT NOT NULL,
  private_key_enc BLOB NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE certificates (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  domain_id TEXT NOT NULL,
  issuer TEXT NOT NULL CHECK (issuer IN ('org_ca', 'acme')),
  cert_pem TEXT NOT NULL,
  private_key_enc BLOB NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, domain_id, issuer),
  FOREIGN KEY (org_id, domain_id) REFERENCES domains (org_id, id) ON DELETE CASCADE
);

CREATE TABLE filter_lists (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  format TEXT NOT NULL CHECK (format IN ('hosts', 'domains', 'adblock')),
  refresh_interval_s INTEGER NOT NULL DEFAULT 86400 CHECK (refresh_interval_s >= 3600),
  last_fetched_at INTEGER,
  last_error TEXT NOT NULL DEFAULT '',
  etag TEXT NOT NULL DEFAULT '',
  entries INTEGER NOT NULL DEFAULT 0,
  content BLOB,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name)
);

CREATE TABLE filter_list_subscriptions (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  filter_list_id TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope IN ('org', 'team', 'user')),
  team_id TEXT,
  user_id TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  CHECK ((team_id IS NOT NULL) = (scope = 'team') AND (user_id IS NOT NULL) = (scope = 'user')),
  FOREIGN KEY (org_id, filter_list_id) REFERENCES filter_lists (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX filter_list_subscriptions_unique
  ON filter_list_subscriptions (org_id, filter_list_id, scope, IFNULL(team_id, ''), IFNULL(user_id, ''));

CREATE TABLE dns_rules (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  pattern TEXT NOT NULL COLLATE NOCASE,
  action TEXT NOT NULL CHECK (action IN ('block', 'allow')),
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, user_id, pattern),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);

CREATE TABLE internet_domains (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  pattern TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY (org_id, resource_id, pattern),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE
);

CREATE TABLE dns_mappings (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  fqdn TEXT NOT NULL COLLATE NOCASE,
  ipv4 TEXT NOT NULL,
  ipv6 TEXT NOT NULL,
  last_used_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, resource_id, fqdn),
  UNIQUE (org_id, ipv4),
  UNIQUE (org_id, ipv6),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE
);

-- Deleting a failover exit turns its resources to blocking instead of
-- failing on their reference.
CREATE TRIGGER devices_failover_exit BEFORE DELETE ON devices
BEGIN
  UPDATE resources SET failure_mode = 'block', failover_device_id = NULL
   WHERE org_id = OLD.org_id AND failover_device_id = OLD.id;
END;

ALTER TABLE devices ADD COLUMN local_collisions TEXT NOT NULL DEFAULT '[]';
