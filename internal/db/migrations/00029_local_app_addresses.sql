-- A second virtual address of an app for the device that serves it, used by
-- that device's own host only.
CREATE TABLE local_app_addresses (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL REFERENCES resources (id) ON DELETE CASCADE,
  ipv4 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, resource_id),
  UNIQUE (org_id, ipv4)
);
