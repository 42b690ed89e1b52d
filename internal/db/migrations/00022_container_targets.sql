-- An app behind a gateway may be a container on the gateway's host.
ALTER TABLE resources ADD COLUMN host_type TEXT NOT NULL DEFAULT 'address'
  CHECK (host_type = 'address' OR (host_type = 'container' AND kind = 'app' AND gateway_device_id IS NOT NULL));
ALTER TABLE resources ADD COLUMN container_network TEXT NOT NULL DEFAULT '';
