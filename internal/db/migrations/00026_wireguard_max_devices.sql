ALTER TABLE shared_gateways ADD COLUMN wireguard_max_devices INTEGER NOT NULL DEFAULT 200
  CHECK (wireguard_max_devices >= 1);
