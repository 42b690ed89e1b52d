-- An identity provider may be reached through a resource over the
-- organisation's network.
ALTER TABLE idps ADD COLUMN network_resource_id TEXT REFERENCES resources (id) ON DELETE SET NULL;
