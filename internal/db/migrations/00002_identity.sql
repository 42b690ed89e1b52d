-- Organisation tables of identity and administration. Every user comes from
-- an identity provider at this stage.

CREATE TABLE org_settings (
  org_id TEXT NOT NULL PRIMARY KEY REFERENCES orgs (id) ON DELETE CASCADE,
  ipv4_range TEXT NOT NULL,
  ipv6_range TEXT NOT NULL,
  mapping_pool_v4 TEXT NOT NULL,
  mapping_pool_v6 TEXT NOT NULL,
  virtual_pool_v4 TEXT NOT NULL,
  dns_upstreams TEXT NOT NULL CHECK (json_valid(dns_upstreams)),
  device_approval INTEGER NOT NULL DEFAULT 0 CHECK (device_approval IN (0, 1)),
  route_self_approval INTEGER NOT NULL DEFAULT 1 CHECK (route_self_approval IN (0, 1)),
  idp_check_interval_s INTEGER NOT NULL DEFAULT 900 CHECK (idp_check_interval_s >= 60),
  session_ttl_s INTEGER NOT NULL DEFAULT 43200 CHECK (session_ttl_s >= 300),
  node_key_ttl_s INTEGER NOT NULL DEFAULT 15552000 CHECK (node_key_ttl_s >= 3600),
  install_root_ca INTEGER NOT NULL DEFAULT 0 CHECK (install_root_ca IN (0, 1)),
  acme_email TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);

CREATE TABLE dns_zones (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  zone TEXT NOT NULL COLLATE NOCASE,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, zone)
);

CREATE TABLE idps (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  preset TEXT NOT NULL CHECK (preset IN ('zitadel', 'keycloak', 'authentik', 'entra', 'okta', 'google', 'generic')),
  issuer TEXT NOT NULL,
  client_id TEXT NOT NULL,
  client_secret_enc BLOB,
  scopes TEXT NOT NULL CHECK (json_valid(scopes)),
  roles_claim_path TEXT NOT NULL DEFAULT '',
  roles_claim_format TEXT NOT NULL DEFAULT 'string_array'
    CHECK (roles_claim_format IN ('string_array', 'comma_separated', 'object_keys')),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  bootstrap_invitation_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id)
);

CREATE TABLE idp_role_mappings (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  idp_id TEXT NOT NULL,
  value TEXT NOT NULL,
  org_role TEXT NOT NULL CHECK (org_role IN ('owner', 'admin', 'auditor', 'user')),
  UNIQUE (org_id, id),
  UNIQUE (org_id, idp_id, value),
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id) ON DELETE CASCADE
);

CREATE TABLE scim_endpoints (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL UNIQUE REFERENCES orgs (id) ON DELETE CASCADE,
  idp_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'disabled')),
  last_sync_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id) ON DELETE CASCADE
);

CREATE TABLE users (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  idp_id TEXT NOT NULL,
  issuer TEXT NOT NULL,
  subject TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '' COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('active', 'suspended', 'deleted')),
  idp_values TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(idp_values)),
  org_role TEXT NOT NULL CHECK (org_role IN ('owner', 'admin', 'auditor', 'user')),
  org_role_source TEXT NOT NULL DEFAULT 'local' CHECK (org_role_source IN ('local', 'idp')),
  last_login_at INTEGER,
  last_interactive_login_at INTEGER,
  last_interactive_amr TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(last_interactive_amr)),
  last_idp_check_at INTEGER,
  refresh_token_enc BLOB,
  scim_external_id TEXT,
  scim_user_name TEXT,
  status_reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, issuer, subject),
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id)
);
CREATE INDEX users_org_email ON users (org_id, email);
CREATE UNIQUE INDEX users_org_scim_external ON users (org_id, scim_external_id) WHERE scim_external_id IS NOT NULL;

CREATE TABLE scim_groups (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  display_name TEXT NOT NULL,
  external_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, display_name)
);

CREATE TABLE scim_group_members (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  group_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (org_id, group_id, user_id),
  FOREIGN KEY (org_id, group_id) REFERENCES scim_groups (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);

CREATE TABLE user_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT,
  support_access_id TEXT,
  token_hash BLOB NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER,
  UNIQUE (org_id, id),
  CHECK ((user_id IS NULL) <> (support_access_id IS NULL)),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, support_access_id) REFERENCES support_accesses (org_id, id) ON DELETE CASCADE
);
CREATE INDEX user_sessions_user ON user_sessions (org_id, user_id);

CREATE TABLE teams (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name)
);

CREATE TABLE team_roles (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  team_id TEXT NOT NULL,
  name TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('custom', 'idp')),
  idp_id TEXT,
  idp_value TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, team_id, name),
  CHECK ((source = 'idp') = (idp_id IS NOT NULL AND idp_value IS NOT NULL)),
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id) ON DELETE CASCADE
);

CREATE TABLE team_memberships (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  team_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  team_role_id TEXT,
  source TEXT NOT NULL CHECK (source IN ('local', 'idp')),
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX team_memberships_unique ON team_memberships (org_id, team_id, user_id, ifnull(team_role_id, ''));
CREATE INDEX team_memberships_user ON team_memberships (org_id, user_id);

CREATE TABLE invitations (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  email TEXT NOT NULL COLLATE NOCASE,
  org_role TEXT NOT NULL CHECK (org_role IN ('owner', 'admin', 'auditor', 'user')),
  token_hash BLOB NOT NULL,
  expires_at INTEGER NOT NULL,
  invited_by_type TEXT NOT NULL CHECK (invited_by_type IN ('user', 'service_account', 'superadmin')),
  invited_by_id TEXT NOT NULL,
  used_at INTEGER,
  used_by_user_id TEXT,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id)
);

CREATE TABLE service_accounts (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  org_role TEXT NOT NULL CHECK (org_role IN ('owner', 'admin', 'auditor', 'user')),
  expires_at INTEGER NOT NULL,
  token_hash BLOB NOT NULL,
  last_used_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name)
);

CREATE TABLE access_tokens (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  token_hash BLOB NOT NULL,
  last_used_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);
CREATE INDEX access_tokens_user ON access_tokens (org_id, user_id);

CREATE TABLE audit_events (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  ts INTEGER NOT NULL,
  actor_type TEXT NOT NULL
    CHECK (actor_type IN ('user', 'service_account', 'superadmin', 'system', 'scim', 'anonymous')),
  actor_id TEXT NOT NULL DEFAULT '',
  actor_name TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  target_type TEXT NOT NULL DEFAULT '',
  target_id TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(details)),
  ip TEXT NOT NULL DEFAULT '',
  UNIQUE (org_id, id)
);
CREATE INDEX audit_events_org_ts ON audit_events (org_id, ts);

CREATE TRIGGER audit_events_no_update BEFORE UPDATE ON audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit events are immutable');
END;

-- Audit rows go only with their organisation, whose deletion writes a marker
-- first.
CREATE TRIGGER audit_events_no_delete BEFORE DELETE ON audit_events
WHEN NOT EXISTS (SELECT 1 FROM org_deletions WHERE org_id = OLD.org_id)
BEGIN
  SELECT RAISE(ABORT, 'audit events are immutable');
END;

CREATE TABLE login_states (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  idp_id TEXT NOT NULL,
  purpose TEXT NOT NULL CHECK (purpose IN ('login', 'invitation', 'device')),
  code_verifier TEXT NOT NULL,
  nonce TEXT NOT NULL,
  return_to TEXT NOT NULL DEFAULT '',
  invitation_id TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id) ON DELETE CASCADE
);
CREATE INDEX login_states_expiry ON login_states (expires_at);
