-- Apps may be grouped; each app is in at most one group.
CREATE TABLE app_groups (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, name)
);

CREATE TABLE app_group_members (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  app_group_id TEXT NOT NULL,
  PRIMARY KEY (org_id, resource_id),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, app_group_id) REFERENCES app_groups (org_id, id) ON DELETE CASCADE
);
CREATE INDEX app_group_members_group ON app_group_members (org_id, app_group_id);
