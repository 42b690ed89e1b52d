-- The purges of expired sessions and tokens read only what has expired:
-- each runs every housekeeping pass (the organisation's purges once per
-- organisation), and without these indexes each read every live row of
-- its table or of the organisation.
CREATE INDEX superadmin_sessions_expiry ON superadmin_sessions (expires_at);
CREATE INDEX user_sessions_expiry ON user_sessions (org_id, expires_at);
CREATE INDEX oidc_sessions_expiry ON oidc_sessions (org_id, expires_at);
CREATE INDEX oidc_refresh_tokens_expiry ON oidc_refresh_tokens (org_id, expires_at);
CREATE INDEX entry_sessions_expiry ON entry_sessions (org_id, expires_at);
