-- Apps behind a gateway whose target is a host name get an address of the
-- organisation's virtual pool.
CREATE TABLE app_addresses (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL REFERENCES resources (id) ON DELETE CASCADE,
  ipv4 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, resource_id),
  UNIQUE (org_id, ipv4)
);
