-- At most one instance gateway runs inside the server process.
ALTER TABLE shared_gateways ADD COLUMN builtin INTEGER NOT NULL DEFAULT 0 CHECK (builtin IN (0, 1));
CREATE UNIQUE INDEX shared_gateways_builtin ON shared_gateways (builtin) WHERE builtin = 1;
