-- Apps carry an icon choice; uploaded icon images are kept per app.
ALTER TABLE resources ADD COLUMN icon TEXT NOT NULL DEFAULT '';
CREATE TABLE resource_icons (
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  content_type TEXT NOT NULL CHECK (content_type IN ('image/png', 'image/jpeg', 'image/webp', 'image/svg+xml')),
  data BLOB NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, resource_id),
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id) ON DELETE CASCADE
);
