-- An OIDC client may belong to one app resource, whose access rules then
-- decide who signs in. A linked resource cannot be deleted while the link
-- exists.
CREATE TABLE oidc_client_resources (
  id TEXT NOT NULL PRIMARY KEY,
  org_id TEXT NOT NULL REFERENCES orgs (id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  UNIQUE (org_id, id),
  UNIQUE (org_id, client_id),
  FOREIGN KEY (org_id, client_id) REFERENCES oidc_clients (org_id, id) ON DELETE CASCADE,
  FOREIGN KEY (org_id, resource_id) REFERENCES resources (org_id, id)
);
CREATE INDEX oidc_client_resources_app ON oidc_client_resources (org_id, resource_id);
