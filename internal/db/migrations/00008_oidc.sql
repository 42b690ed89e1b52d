-- The organisation's OpenID Connect provider: clients with their subjects,
-- authorization requests, sessions, refresh and access tokens. Upstream
-- sign-in states gain the purpose "oidc" and the browser binding; pending
-- upstream sign-ins are discarded.

CREATE TABLE oidc_clients (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  client_id TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL CHECK (type IN ('confidential', 'public')),
  secret_hash BLOB,
  redirect_uris TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(redirect_uris)),
  post_logout_redirect_uris TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(post_logout_redirect_uris)),
  backchannel_logout_uri TEXT NOT NULL DEFAULT '',
  allowed_scopes TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(allowed_scopes)),
  claim_mapping TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(claim_mapping)),
  silent_login INTEGER NOT NULL DEFAULT 1,
  require_fresh_interactive INTEGER NOT NULL DEFAULT 0,
  nonce_optional INTEGER NOT NULL DEFAULT 0,
  max_session_age_s INTEGER,
  device_check_id TEXT,
  signing_alg TEXT NOT NULL DEFAULT 'RS256' CHECK (signing_alg IN ('RS256', 'ES256')),
  id_token_ttl_s INTEGER NOT NULL,
  access_token_ttl_s INTEGER NOT NULL,
  refresh_token_ttl_s INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name),
  CHECK ((type = 'confidential') = (secret_hash IS NOT NULL)),
  FOREIGN KEY (org_id, device_check_id) REFERENCES device_checks (org_id, id) ON DELETE RESTRICT
);

CREATE TABLE oidc_client_subjects (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  user_id TEXT,
  team_id TEXT,
  team_role_id TEXT,
  UNIQUE (org_id, id),
  CHECK ((user_id IS NOT NULL) + (team_id IS NOT NULL) + (team_role_id IS NOT NULL) = 1),
  FOREIGN KEY (org_id, client_id) REFERENCES oidc_clients (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_id) REFERENCES teams (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, team_role_id) REFERENCES team_roles (org_id, id) ON DELETE CASCADE
);
CREATE INDEX oidc_client_subjects_client ON oidc_client_subjects (org_id, client_id);

CREATE TABLE oidc_auth_requests (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  request TEXT NOT NULL CHECK (json_valid(request)),
  user_id TEXT,
  device_id TEXT,
  kind TEXT CHECK (kind IN ('silent', 'interactive')),
  amr TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(amr)),
  acr TEXT NOT NULL DEFAULT '',
  auth_time INTEGER,
  session_id TEXT,
  code_hash BLOB UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, client_id) REFERENCES oidc_clients (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);
CREATE INDEX oidc_auth_requests_expiry ON oidc_auth_requests (expires_at);

CREATE TABLE oidc_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  device_id TEXT,
  client_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('silent', 'interactive')),
  amr TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(amr)),
  acr TEXT NOT NULL,
  auth_time INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  renewed_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER,
  revoke_reason TEXT NOT NULL DEFAULT '',
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, client_id) REFERENCES oidc_clients (org_id, id) ON DELETE CASCADE
);
CREATE INDEX oidc_sessions_active ON oidc_sessions (org_id, revoked_at);

CREATE TABLE oidc_refresh_tokens (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  scopes TEXT NOT NULL CHECK (json_valid(scopes)),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  revoked_at INTEGER,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, session_id) REFERENCES oidc_sessions (org_id, id) ON DELETE CASCADE
);
CREATE INDEX oidc_refresh_tokens_session ON oidc_refresh_tokens (org_id, session_id);

CREATE TABLE oidc_access_tokens (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  session_id TEXT,
  client_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  scopes TEXT NOT NULL CHECK (json_valid(scopes)),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER,
  UNIQUE (org_id, id),
  FOREIGN KEY (org_id, session_id) REFERENCES oidc_sessions (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, client_id) REFERENCES oidc_clients (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, user_id) REFERENCES users (org_id, id) ON DELETE CASCADE
);
CREATE INDEX oidc_access_tokens_expiry ON oidc_access_tokens (expires_at);

DROP TABLE login_states;
CREATE TABLE login_states (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  idp_id TEXT NOT NULL,
  purpose TEXT NOT NULL CHECK (purpose IN ('login', 'invitation', 'device', 'oidc')),
  code_verifier TEXT NOT NULL,
  nonce TEXT NOT NULL,
  return_to TEXT NOT NULL DEFAULT '',
  invitation_id TEXT,
  ref_id TEXT,
  browser_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  FOREIGN KEY (org_id, idp_id) REFERENCES idps (org_id, id) ON DELETE CASCADE
);
CREATE INDEX login_states_expiry ON login_states (expires_at);
