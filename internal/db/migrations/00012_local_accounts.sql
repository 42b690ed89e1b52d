-- migrate: own transaction
-- Local accounts: a user may now have no identity provider (its issuer is
-- empty) and sign in with a password, TOTP and passkeys. SQLite cannot drop
-- the NOT NULL of users.idp_id in place, so users is rebuilt; reference
-- checks are off for the rebuild, which runs on the single writer
-- connection.
PRAGMA foreign_keys = OFF;
BEGIN IMMEDIATE;

CREATE TABLE users_new (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  idp_id TEXT,
  issuer TEXT NOT NULL CHECK (idp_id IS NOT NULL OR issuer = ''),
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
  last_upstream_login_at INTEGER,
  last_idp_check_at INTEGER,
  refresh_token_enc BLOB,
  scim_external_id TEXT,
  scim_user_name TEXT,
  status_reason TEXT NOT NULL DEFAULT '',
  password_hash TEXT CHECK (password_hash IS NULL OR idp_id IS NULL),
  totp_secret_enc BLOB,
  totp_enabled_at INTEGER,
  totp_last_step INTEGER NOT NULL DEFAULT 0,
  webauthn_user_id BLOB,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, issuer, subject),
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id)
);
INSERT INTO users_new (id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role,
                       org_role_source, last_login_at, last_interactive_login_at, last_interactive_amr,
                       last_upstream_login_at, last_idp_check_at, refresh_token_enc, scim_external_id,
                       scim_user_name, status_reason, created_at, updated_at)
SELECT id, org_id, idp_id, issuer, subject, email, name, status, idp_values, org_role,
       org_role_source, last_login_at, last_interactive_login_at, last_interactive_amr,
       last_interactive_login_at, last_idp_check_at, refresh_token_enc, scim_external_id,
       scim_user_name, status_reason, created_at, updated_at
  FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
CREATE INDEX users_org_email ON users (org_id, email);
CREATE UNIQUE INDEX users_org_scim_external ON users (org_id, scim_external_id) WHERE scim_external_id IS NOT NULL;
CREATE UNIQUE INDEX users_local_email ON users (org_id, email) WHERE idp_id IS NULL AND status <> 'deleted';
CREATE UNIQUE INDEX users_webauthn ON users (webauthn_user_id) WHERE webauthn_user_id IS NOT NULL;

CREATE TABLE user_passkeys (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  credential_id BLOB NOT NULL UNIQUE,
  credential TEXT NOT NULL CHECK (json_valid(credential)),
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);
CREATE INDEX user_passkeys_user ON user_passkeys (org_id, user_id);

CREATE TABLE password_resets (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  created_by_type TEXT NOT NULL CHECK (created_by_type IN ('user', 'service_account', 'superadmin')),
  created_by_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, user_id),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);

CREATE TABLE login_ceremonies (
  id TEXT NOT NULL PRIMARY KEY,
  state BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX login_ceremonies_expiry ON login_ceremonies (expires_at);

ALTER TABLE user_sessions ADD COLUMN auth_time INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_sessions ADD COLUMN amr TEXT NOT NULL DEFAULT '[]';
UPDATE user_sessions SET auth_time = created_at, amr = '[]';

ALTER TABLE org_settings ADD COLUMN require_second_factor INTEGER NOT NULL DEFAULT 0
  CHECK (require_second_factor IN (0, 1));
ALTER TABLE idps ADD COLUMN passkeys INTEGER NOT NULL DEFAULT 0 CHECK (passkeys IN (0, 1));
ALTER TABLE idps ADD COLUMN passkey_max_age_s INTEGER NOT NULL DEFAULT 2592000 CHECK (passkey_max_age_s >= 3600);
ALTER TABLE invitations ADD COLUMN local INTEGER NOT NULL DEFAULT 0 CHECK (local IN (0, 1));

COMMIT;
PRAGMA foreign_keys = ON;
