-- VPN exits run on instance gateways; each organisation gets one stack per
-- gateway and VPN exit, the gateway's own stack counting as the exit ''.
CREATE TABLE shared_vpn_exits (
  id TEXT NOT NULL PRIMARY KEY,
  gateway_id TEXT NOT NULL REFERENCES shared_gateways (id) ON DELETE CASCADE,
  name TEXT NOT NULL UNIQUE CHECK (length(name) BETWEEN 1 AND 64),
  type TEXT NOT NULL CHECK (type IN ('wireguard', 'openvpn')),
  config_enc BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX shared_vpn_exits_gateway ON shared_vpn_exits (gateway_id);

ALTER TABLE devices ADD COLUMN shared_vpn_exit_id TEXT REFERENCES shared_vpn_exits (id) ON DELETE CASCADE;

DROP INDEX devices_gateway_stack;
CREATE UNIQUE INDEX devices_gateway_stack ON devices (org_id, shared_gateway_id, coalesce(shared_vpn_exit_id, ''))
  WHERE shared_gateway_id IS NOT NULL;
