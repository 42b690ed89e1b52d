-- Instance-level tables: superadmins with their passkeys and sessions,
-- organisations with deletion markers, e-mail domains and support access,
-- the instance settings and secrets, and the immutable instance audit log.

CREATE TABLE superadmins (
  id TEXT NOT NULL PRIMARY KEY,
  username TEXT NOT NULL COLLATE NOCASE UNIQUE,
  password_hash TEXT NOT NULL,
  totp_secret_enc BLOB,
  totp_enabled_at INTEGER,
  totp_last_step INTEGER NOT NULL DEFAULT 0,
  webauthn_user_id BLOB NOT NULL,
  last_login_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE superadmin_passkeys (
  id TEXT NOT NULL PRIMARY KEY,
  superadmin_id TEXT NOT NULL REFERENCES superadmins (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  credential_id BLOB NOT NULL UNIQUE,
  credential TEXT NOT NULL CHECK (json_valid(credential)),
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE INDEX superadmin_passkeys_admin ON superadmin_passkeys (superadmin_id);

CREATE TABLE superadmin_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  superadmin_id TEXT NOT NULL REFERENCES superadmins (id) ON DELETE CASCADE,
  token_hash BLOB NOT NULL,
  stage TEXT NOT NULL CHECK (stage IN ('mfa', 'enroll', 'full')),
  pending_state BLOB,
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX superadmin_sessions_admin ON superadmin_sessions (superadmin_id);

CREATE TABLE orgs (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL UNIQUE CHECK (slug GLOB '[a-z0-9]*' AND length(slug) BETWEEN 2 AND 40),
  status TEXT NOT NULL CHECK (status IN ('active', 'suspended')),
  branding_name TEXT NOT NULL DEFAULT '',
  branding_logo BLOB,
  branding_logo_type TEXT NOT NULL DEFAULT '',
  branding_colors TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(branding_colors)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

-- A marker exists only inside the transaction that deletes its organisation;
-- it lets the organisation's audit rows go. No reference to orgs, so the
-- marker can name the organisation while its row is being deleted.
CREATE TABLE org_deletions (
  org_id TEXT NOT NULL PRIMARY KEY,
  deleted_at INTEGER NOT NULL
);

CREATE TABLE org_email_domains (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  domain TEXT NOT NULL COLLATE NOCASE,
  txt_token TEXT NOT NULL,
  verified_at INTEGER,
  last_check_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, domain)
);
CREATE UNIQUE INDEX org_email_domains_verified ON org_email_domains (domain) WHERE verified_at IS NOT NULL;

CREATE TABLE instance_settings (
  id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
  public_url TEXT NOT NULL,
  replication_config_enc BLOB,
  shared_derp_map TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(shared_derp_map)),
  org_defaults TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(org_defaults)),
  acme_email TEXT NOT NULL DEFAULT '',
  external_resolvers TEXT NOT NULL DEFAULT '["1.1.1.1:53","9.9.9.9:53"]' CHECK (json_valid(external_resolvers)),
  updated_at INTEGER NOT NULL
);

CREATE TABLE instance_secrets (
  name TEXT NOT NULL PRIMARY KEY,
  value_enc BLOB NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE support_accesses (
  id TEXT NOT NULL PRIMARY KEY,
  superadmin_id TEXT NOT NULL REFERENCES superadmins (id) ON DELETE CASCADE,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  reason TEXT NOT NULL CHECK (length(reason) > 0),
  started_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  ended_at INTEGER,
  UNIQUE (org_id, id)
);
CREATE INDEX support_accesses_org ON support_accesses (org_id, started_at);

CREATE TABLE instance_audit_events (
  id TEXT NOT NULL PRIMARY KEY,
  ts INTEGER NOT NULL,
  actor_type TEXT NOT NULL CHECK (actor_type IN ('superadmin', 'system', 'anonymous')),
  actor_id TEXT NOT NULL DEFAULT '',
  actor_name TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  target_type TEXT NOT NULL DEFAULT '',
  target_id TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(details)),
  ip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX instance_audit_events_ts ON instance_audit_events (ts);

CREATE TRIGGER instance_audit_events_no_update BEFORE UPDATE ON instance_audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit events are immutable');
END;

CREATE TRIGGER instance_audit_events_no_delete BEFORE DELETE ON instance_audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit events are immutable');
END;
