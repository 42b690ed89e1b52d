-- The instance settings' shared relay map column takes the name the rest of
-- the schema uses for the relay. SQLite rewrites the column's CHECK
-- constraint with it; databases migrated before keep their value.
ALTER TABLE instance_settings RENAME COLUMN shared_derp_map TO shared_relay_map;
